#include "codifica.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "memoria.h"

// ---------------------------------------------------------------------------
// Code table

void preencheEncodingTable(EncodingTable* table, Arvore* huff) {
    BitStream vazio;
    bsClean(&vazio);
    preencheEncodingTable2(table, huff, vazio);
}

void preencheEncodingTable2(EncodingTable* table, Arvore* huff, BitStream code) {
    if (huff == nullptr) return;
    if (huff->esq) {
        ZEMPRA_CHECK(huff->dir);
        preencheEncodingTable2(table, huff->esq, bsPush(0, code));
        preencheEncodingTable2(table, huff->dir, bsPush(1, code));
    } else {
        ZEMPRA_CHECK(!huff->dir);
        table->codigos[huff->simbolo] = code;
    }
}

// A leaf of `simbolo` inserted with weight `freq`; false, with the leaf
// released, when memory runs out.
static bool insereFolha(Heap* heap, uint8_t simbolo, uint32_t freq) {
    Arvore* folha = criaFolha(simbolo);
    if (folha != nullptr && insere(heap, folha, freq)) return true;
    destroiArvore(folha);
    return false;
}

Arvore* arvoreDasFrequencias(Heap* heap, const uint32_t freq[256]) {
    bool ok = true;
    for (int b = 0; b < 256 && ok; b++)
        if (freq[b] != 0) ok = insereFolha(heap, static_cast<uint8_t>(b), freq[b]);
    if (ok && getTamanho(heap) == 0) ok = insereFolha(heap, 0, 0);
    if (ok) return huffman(heap);
    esvaziaHeap(heap);
    return nullptr;
}

void codificaSimples(const EncodingTable* table, const uint8_t* p, size_t n, EncodedOutput* out) {
    for (size_t i = 0; i < n; i++) encodedOutputWrite(out, &table->codigos[p[i]]);
}

// ---------------------------------------------------------------------------
// Counting

void contaFrequencias(const uint8_t* p, size_t n, uint32_t freq[256]) {
    // Four tables, so that runs of one byte value do not serialise on one
    // counter's load-increment-store.
    uint32_t t[4][256] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = carrega64le(p + i);  // p[i] is the low byte
        t[0][w & 0xff]++;
        t[1][(w >> 8) & 0xff]++;
        t[2][(w >> 16) & 0xff]++;
        t[3][(w >> 24) & 0xff]++;
        t[0][(w >> 32) & 0xff]++;
        t[1][(w >> 40) & 0xff]++;
        t[2][(w >> 48) & 0xff]++;
        t[3][w >> 56]++;
    }
    for (; i < n; i++) t[0][p[i]]++;
    for (int b = 0; b < 256; b++) freq[b] += t[0][b] + t[1][b] + t[2][b] + t[3][b];
}

// ---------------------------------------------------------------------------
// Packed codes and the block coder

constinit thread_local ContagemCodificador contagemCodificador = {};

Estado preparaCodigos(const EncodingTable* table, const Arvore* raiz, Pares pares, uint64_t bytes,
                      PackedCodeTable* c) {
    c->simbolo = raiz->simbolo;
    c->cheia = mapaDosCodigos(table->codigos, &c->mapa);
    c->construcao = MAPA_GENERICO;
    c->porPar = nullptr;
    for (int b = 0; b < 256; b++) {
        const BitStream* codigo = &table->codigos[b];
        if (codigo->bits == 0) {
            c->porByte[b] = CODIGO_AUSENTE | 1;
            continue;
        }
        ZEMPRA_CHECK(codigo->bits <= CODIGO_MAX_BITS);
        uint64_t v = 0;
        for (uint32_t i = 0; i < codigo->bits; i++)
            v = (v << 1) | static_cast<uint64_t>(bsAt(static_cast<int32_t>(i), codigo));
        c->porByte[b] = (v << 6) | codigo->bits;
    }
    if (raiz->esq == nullptr) {
        c->caminho = CODIFICA_UMA_FOLHA;
        return ESTADO_OK;
    }
    if (c->cheia && ajustes.usaMapa) {
        c->caminho = CODIFICA_POR_MAPA;
        // Asked of the CPU only here, so that a run that codes by no map
        // never asks.
        c->construcao = construcaoMapa();
        return ESTADO_OK;
    }
    // The byte map needs no pairs, and does not get them by size.
    const bool pagam = bytes >= PARES_MIN_BYTES && !c->cheia;
    c->caminho = CODIFICA_POR_BYTES;
    if (!(pares == PARES_SEMPRE || (pares == PARES_PELO_TAMANHO && pagam))) return ESTADO_OK;
    // The codes that may go into a pair, in 32 bits: length PAR_MAX_BITS + 1
    // for a value without a code or with one too long, which makes every pair
    // it is in too long.
    uint32_t codigo[256];
    uint32_t bits[256];
    for (int b = 0; b < 256; b++) {
        const uint64_t e = c->porByte[b];
        const bool cabe = !(e & CODIGO_AUSENTE) && (e & 63) <= PAR_MAX_BITS;
        codigo[b] = cabe ? static_cast<uint32_t>(e >> 6) : 0;
        bits[b] = cabe ? static_cast<uint32_t>(e & 63) : PAR_MAX_BITS + 1;
    }
    auto* tabela = static_cast<uint32_t*>(aloca(PARES * sizeof(uint32_t)));
    if (tabela == nullptr) return ESTADO_MEMORIA;
    // One row per second byte: its length is the same shift for the whole
    // row, and the row's loop is branch-free (the compiler vectorises it).
    for (uint32_t segundo = 0; segundo < 256; segundo++) {
        uint32_t* linha = tabela + (segundo << 8);
        const uint32_t lb = bits[segundo], cb = codigo[segundo];
        if (lb >= PAR_MAX_BITS) {  // the first code takes at least one bit
            std::fill(linha, linha + 256, PAR_LONGO);
            continue;
        }
        for (uint32_t primeiro = 0; primeiro < 256; primeiro++) {
            // Where the pair is too long the shifts overflow, harmlessly: the
            // entry is PAR_LONGO then.
            const uint32_t len = bits[primeiro] + lb;
            const uint32_t par = (((codigo[primeiro] << lb) | cb) << 8) | len;
            linha[primeiro] = len <= PAR_MAX_BITS ? par : PAR_LONGO;
        }
    }
    c->porPar = tabela;
    c->caminho = CODIFICA_POR_PARES;
    return ESTADO_OK;
}

void liberaCodigos(PackedCodeTable* empacotados) {
    std::free(empacotados->porPar);
    empacotados->porPar = nullptr;
}

namespace {

// The block writer's state, taken into registers for a run of appends and
// handed back after it. Between appends 0 <= nbits <= 7, as in BlockOutput.
struct Acumulador {
    uint64_t acc;
    uint32_t nbits;
    uint8_t* o;
};

[[gnu::always_inline]] inline Acumulador abreAcumulador(const BlockOutput* out) {
    return {out->acc, out->nbits, out->bloco + out->prontos};
}
[[gnu::always_inline]] inline void fechaAcumulador(BlockOutput* out, const Acumulador& a) {
    out->acc = a.acc;
    out->nbits = a.nbits;
    out->prontos = static_cast<size_t>(a.o - out->bloco);
}

// Appends the `len` bits (1..ACRESCIMO_MAX_BITS) of `codigo`, which must have
// no bits above them (they would be ORed into the pending ones). One 8-byte
// store at `o` writes every whole byte pending, and `o` moves past them: by
// at most 8 bytes, since 7 + ACRESCIMO_MAX_BITS = 64 bits are at most pending.
[[gnu::always_inline]] inline void acrescenta(Acumulador& a, uint64_t codigo, uint32_t len) {
    a.acc = (a.acc << len) | codigo;
    a.nbits += len;
    guarda64be(a.o, a.acc << (64 - a.nbits));
    a.o += a.nbits / 8;
    a.nbits %= 8;
}

// Code by code: one store per code, for the lotes that do not fit one store
// and the last few bytes. Returns the OR (`uniao`) of the entries.
[[gnu::always_inline]] inline uint64_t porCodigo(const PackedCodeTable* c, const uint8_t* p, int n, Acumulador& a) {
    uint64_t uniao = 0;
    for (int k = 0; k < n; k++) {
        const uint64_t e = c->porByte[p[k]];
        uniao |= e;
        acrescenta(a, (e & ~CODIGO_AUSENTE) >> 6, static_cast<uint32_t>(e & 63));
    }
    return uniao;
}

// One pair of a lote whose pairs do not fit one store together: at most
// PAR_MAX_BITS bits, or code by code. Returns the OR of the byte entries used.
[[gnu::always_inline]] inline uint64_t parAParte(const PackedCodeTable* c, uint32_t e, const uint8_t* p,
                                                  Acumulador& a) {
    if ((e & 63) == PAR_LONGO) return porCodigo(c, p, 2, a);
    acrescenta(a, e >> 8, e & 63);
    return 0;
}

// Six codes per store, looked up as three pairs, when they add up to at most
// ACRESCIMO_MAX_BITS: nearly every lote of text and binaries, and every lote
// of codes of up to 9 bits, so the branch is well predicted. A byte without a
// code is in a PAR_LONGO pair, which makes the lote too long: the common path
// keeps no flags.
[[gnu::always_inline]] inline uint64_t lotePorPares(const PackedCodeTable* c, const uint32_t* __restrict pares,
                                                     const uint8_t* p, Acumulador& a) {
    // p[0] in the low byte of each index.
    const uint16_t ia = carrega16le(p), ib = carrega16le(p + 2), ic = carrega16le(p + 4);
    const uint32_t ea = pares[ia], eb = pares[ib], ec = pares[ic];
    const uint32_t len = (ea + eb + ec) & 255;
    if (len <= ACRESCIMO_MAX_BITS) [[likely]] {
        const uint64_t codigo = (((static_cast<uint64_t>(ea >> 8) << (eb & 63)) | (eb >> 8)) << (ec & 63)) | (ec >> 8);
        acrescenta(a, codigo, len);
        return 0;
    }
    const bool parLongo = ((ea & 63) == PAR_LONGO) | ((eb & 63) == PAR_LONGO) | ((ec & 63) == PAR_LONGO);
    (parLongo ? contagemCodificador.lotesComParLongo : contagemCodificador.lotesDeParesLongos)++;
    // In order: the operands of | could be evaluated in any.
    uint64_t uniao = parAParte(c, ea, p, a);
    uniao |= parAParte(c, eb, p + 2, a);
    return uniao | parAParte(c, ec, p + 4, a);
}

// Four codes per store, looked up one by one, when their lengths add up to at
// most ACRESCIMO_MAX_BITS. A missing value's flag is left in its code here and
// garbles the output, which is then thrown away. Returns the OR of the
// entries.
[[gnu::always_inline]] inline uint64_t lotePorBytes(const PackedCodeTable* c, const uint8_t* p, Acumulador& a) {
    const uint64_t e0 = c->porByte[p[0]], e1 = c->porByte[p[1]], e2 = c->porByte[p[2]], e3 = c->porByte[p[3]];
    const auto l1 = static_cast<uint32_t>(e1 & 63), l2 = static_cast<uint32_t>(e2 & 63),
               l3 = static_cast<uint32_t>(e3 & 63);
    const uint32_t len = static_cast<uint32_t>(e0 & 63) + l1 + l2 + l3;
    if (len > ACRESCIMO_MAX_BITS) {
        contagemCodificador.lotesDeBytesLongos++;
        return porCodigo(c, p, 4, a);
    }
    acrescenta(a, (((((e0 >> 6) << l1) | (e1 >> 6)) << l2 | (e2 >> 6)) << l3) | (e3 >> 6), len);
    return e0 | e1 | e2 | e3;
}

// Bytes of a lote, by pairs and byte by byte, and the most output a lote
// touches: at worst it goes code by code, one store per code, each writing 8
// bytes at the output and moving it by at most 8 (acrescenta). So a lote
// started LOTE_MAX_BYTES or more before the end of the block writes nothing
// past it.
inline constexpr size_t LOTE_PARES = 6;
inline constexpr size_t LOTE_BYTES = 4;
inline constexpr size_t LOTE_MAX_BYTES = std::max(LOTE_PARES, LOTE_BYTES) * sizeof(uint64_t);

// Codes `lotes` lotes; the output has room for them. Returns nonzero when a
// byte without a code was met.
template <bool PORPARES>
int codificaLotes(const PackedCodeTable* c, const uint8_t* p, size_t lotes, BlockOutput* out) {
    // A local copy: the stores through a byte pointer could otherwise change
    // it, for all the compiler knows, and it would be loaded again each lote.
    const uint32_t* __restrict const pares = c->porPar;
    Acumulador a = abreAcumulador(out);
    uint64_t uniao = 0;
    for (size_t i = 0; i < lotes; i++, p += (PORPARES ? LOTE_PARES : LOTE_BYTES)) {
        if constexpr (PORPARES)
            uniao |= lotePorPares(c, pares, p, a);
        else
            uniao |= lotePorBytes(c, p, a);
    }
    fechaAcumulador(out, a);
    return (uniao & CODIGO_AUSENTE) != 0;
}

// The general coder: lotes while the input has whole ones, the block written
// out whenever too little of it is left for one, then the last bytes code by
// code.
template <bool PORPARES>
int codificaPorLotes(const PackedCodeTable* c, const uint8_t* p, size_t n, BlockOutput* out) {
    constexpr size_t lote = PORPARES ? LOTE_PARES : LOTE_BYTES;
    int ausente = 0;
    while (n >= lote) {
        const size_t lotesQueCabem = (BLOCO_BYTES - out->prontos) / LOTE_MAX_BYTES;
        if (lotesQueCabem == 0) {
            blockOutputEsvazia(out);
            continue;
        }
        const size_t lotes = std::min(n / lote, lotesQueCabem);
        ausente |= codificaLotes<PORPARES>(c, p, lotes, out);
        p += lotes * lote;
        n -= lotes * lote;
    }
    // Fewer bytes than a lote are left: code by code, which takes up to
    // LOTE_MAX_BYTES too.
    if (BLOCO_BYTES - out->prontos < LOTE_MAX_BYTES) blockOutputEsvazia(out);
    Acumulador a = abreAcumulador(out);
    const uint64_t uniao = porCodigo(c, p, static_cast<int>(n), a);
    fechaAcumulador(out, a);
    return ausente | ((uniao & CODIGO_AUSENTE) ? 1 : 0);
}

// Appends the codes of p[0..n) by the full tree's byte map, as the general
// coder would; the output block is written out whenever it is full.
void codificaPorMapa(const PackedCodeTable* c, const uint8_t* p, size_t n, BlockOutput* out) {
    const uint32_t k = out->nbits;
    // The block writer's pending bits are the low k of `acc`.
    uint32_t ant = static_cast<uint32_t>(out->acc & 0xff);
    while (n > 0) {
        if (out->prontos >= BLOCO_BYTES) blockOutputEsvazia(out);
        const size_t q = std::min(n, BLOCO_BYTES - out->prontos);
        codificaPedacoPorMapa(&c->mapa, c->construcao, p, q, out->bloco + out->prontos, k, ant);
        ant = c->mapa.imagem[p[q - 1]];
        out->prontos += q;
        p += q;
        n -= q;
    }
    out->acc = ant;
}

// A one-leaf tree: nothing to write, only bytes that are not its value to
// find.
int outroQueOSimbolo(const PackedCodeTable* c, const uint8_t* p, size_t n) {
    uint8_t diferente = 0;
    for (size_t i = 0; i < n; i++) diferente |= static_cast<uint8_t>(p[i] ^ c->simbolo);
    return diferente != 0;
}

}  // namespace

int codificaBloco(const PackedCodeTable* c, const uint8_t* p, size_t n, BlockOutput* out) {
    switch (c->caminho) {
        case CODIFICA_UMA_FOLHA: return outroQueOSimbolo(c, p, n);
        case CODIFICA_POR_MAPA: codificaPorMapa(c, p, n, out); return 0;
        case CODIFICA_POR_PARES: return codificaPorLotes<true>(c, p, n, out);
        case CODIFICA_POR_BYTES: return codificaPorLotes<false>(c, p, n, out);
    }
    verificacaoFalhou("caminho desconhecido", __FILE__, __LINE__);
}
