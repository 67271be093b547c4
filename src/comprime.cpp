/*
 * Compresses a source by reading it twice, since the codes depend on counts known only at the end
 * of the first reading. comprimeFonte chains the stages: count, build the tree, fill the tables,
 * then write header, tree and codes, leaving at the first stage that fails. The tables must be
 * filled before comprimeDados runs, and it checks the second reading against the first one's
 * total.
 */
#include "comprime.h"

#include <cstdlib>

#include "bytes.h"
#include "memoria.h"

// ---------------------------------------------------------------------------
// The model

Modelo* criaModelo(const uint32_t freq[256]) {
    auto* m = alocaRegistro<Modelo>();
    if (m == nullptr) return nullptr;
    m->table = alocaRegistro<EncodingTable>();
    m->empacotados = alocaRegistro<PackedCodeTable>();
    // The heap is left holding the root alone, which it does not own.
    Heap* heap = criaHeap(256);
    // raiz is set only when all three allocations succeeded, so the one null test below covers
    // every failure. That relies on the record's pointers starting out null.
    if (m->table != nullptr && m->empacotados != nullptr && heap != nullptr) m->raiz = arvoreDasFrequencias(heap, freq);
    if (heap != nullptr) destroiHeap(heap);
    if (m->raiz == nullptr) {
        destroiModelo(m);
        return nullptr;
    }
    return m;
}

Estado preencheModelo(Modelo* m, uint64_t bytes, Pares pares) {
    preencheEncodingTable(m->table, m->raiz);
    return preparaCodigos(m->table, m->raiz, pares, bytes, m->empacotados);
}

void destroiModelo(Modelo* m) {
    if (m == nullptr) return;
    // Goes first because the pair table's pointer lives inside empacotados.
    if (m->empacotados != nullptr) liberaCodigos(m->empacotados);
    std::free(m->empacotados);
    std::free(m->table);
    destroiArvore(m->raiz);
    std::free(m);
}

// ---------------------------------------------------------------------------
// The passes

namespace {

// One pass over the whole source: `trata(p, n)` for each piece, until it
// returns something other than ESTADO_OK, which is then the pass's result;
// else how reading went.
template <typename Trata>
Estado percorre(Fonte* f, Trata trata) {
    abreFonte(f);
    Estado r = ESTADO_OK;
    const uint8_t* p;
    while (r == ESTADO_OK) {
        const size_t n = proximoPedaco(f, &p);
        if (n == 0) break;
        r = trata(p, n);
    }
    // Reached after an early stop too, so each opened pass is closed; the error from trata wins
    // over the reading's.
    const Estado leitura = fechaFonte(f);
    return r != ESTADO_OK ? r : leitura;
}

void escreveCabecalhoEm(BlockOutput* saida, uint32_t n) {
    uint8_t cabecalho[4];
    escreveCabecalho(n, cabecalho);
    for (uint8_t b : cabecalho) blockOutputBits(saida, b, 8);
}

}  // namespace

Estado contaFonte(Fonte* f, uint32_t freq[256], uint32_t* total) {
    uint64_t lidos = 0;
    const Estado r = percorre(f, [&](const uint8_t* p, size_t n) {
        contaFrequencias(p, n, freq);
        lidos += n;
        // A count can wrap only once lidos is past the limit, if freq began at zero, and then the
        // result is ESTADO_GRANDE with *total untouched.
        return cabeNoCabecalho(lidos) ? ESTADO_OK : ESTADO_GRANDE;
    });
    if (r == ESTADO_OK) *total = static_cast<uint32_t>(lidos);
    return r;
}

void escreveCabecalho(uint32_t n, uint8_t cabecalho[4]) { guarda32le(cabecalho, n); }

Estado comprimeDados(const Modelo* m, uint32_t n, Fonte* f, BlockOutput* saida) {
    // Room for the header and the tree, which blockOutputBits needs.
    if (BLOCO_BYTES - saida->prontos < CABECALHO_E_ARVORE_MAX_BYTES) blockOutputEsvazia(saida);
    escreveCabecalhoEm(saida, n);
    escreveArvore(saida, m->raiz);
    uint64_t processados = 0;
    Estado r = percorre(f, [&](const uint8_t* p, size_t k) {
        processados += k;
        // The length is tested before coding: with n = 10 and pieces of 8 and 4 bytes, the second
        // makes 12 and is never coded.
        if (processados > n || codificaBloco(m->empacotados, p, k, saida)) return ESTADO_MUDOU;
        return saida->estado;
    });
    // Catches a source that got shorter, without hiding an earlier error.
    if (r == ESTADO_OK && processados != n) r = ESTADO_MUDOU;
    blockOutputFinaliza(saida);
    // The estado is read after the final flush, which can itself fail.
    return r != ESTADO_OK ? r : saida->estado;
}

Estado comprimeFonte(Fonte* f, BlockOutput* saida, Pares pares, uint64_t* comprimidos) {
    if (comprimidos != nullptr) *comprimidos = 0;
    uint32_t freq[256] = {};
    uint32_t total = 0;
    Estado r = contaFonte(f, freq, &total);
    if (r != ESTADO_OK) return r;
    Modelo* m = criaModelo(freq);
    r = m == nullptr ? ESTADO_MEMORIA : preencheModelo(m, total, pares);
    if (r == ESTADO_OK) {
        r = comprimeDados(m, total, f, saida);
        // Set even when comprimeDados failed, to show how far it got.
        if (comprimidos != nullptr) *comprimidos = f->entregue;
    }
    destroiModelo(m);
    return r;
}

// ---------------------------------------------------------------------------
// The plain compressor

uint64_t comprimeSimples(FILE* arquivo, Arvore* raiz, const EncodingTable* table, const uint8_t* p, size_t n) {
    uint8_t cabecalho[4];
    // The cast keeps the low 32 bits, so n must pass cabeNoCabecalho.
    escreveCabecalho(static_cast<uint32_t>(n), cabecalho);
    const size_t itensEscritos = std::fwrite(cabecalho, 4, 1, arquivo);
    if (itensEscritos != 1) return 0;
    EncodedOutput* out = criaEncodedOutput(arquivo);
    if (out == nullptr) return 0;
    encodedOutputWriteTree(out, raiz);
    codificaSimples(table, p, n, out);
    return 4 + uint64_t{destroiEncodedOutput(out)};
}
