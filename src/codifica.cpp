#include "codifica.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

Arvore* arvoreDasFrequencias(Heap* heap, const uint32_t freq[256]) {
    for (int b = 0; b < 256; b++)
        if (freq[b] != 0) insere(heap, criaFolha(static_cast<uint8_t>(b)), freq[b]);
    if (getTamanho(heap) == 0) insere(heap, criaFolha(0), 0);
    return huffman(heap);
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
        uint64_t w;
        std::memcpy(&w, p + i, 8);  // little-endian: p[i] is the low byte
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

void preparaCodigos(const EncodingTable* table, const Arvore* raiz, PackedCodeTable* codigos) {
    codigos->umaFolha = raiz->esq == nullptr;
    codigos->simbolo = raiz->simbolo;
    for (int b = 0; b < 256; b++) {
        const BitStream* c = &table->codigos[b];
        if (c->bits == 0) {
            codigos->porByte[b] = CODIGO_AUSENTE | 1;
            continue;
        }
        ZEMPRA_CHECK(c->bits <= CODIGO_MAX_BITS);
        uint64_t v = 0;
        for (uint32_t i = 0; i < c->bits; i++) v = (v << 1) | static_cast<uint64_t>(bsAt(static_cast<int32_t>(i), c));
        codigos->porByte[b] = (v << 6) | c->bits;
    }
    for (uint32_t i = 0; i < 65536; i++) {
        const uint64_t a = codigos->porByte[i & 0xff], b = codigos->porByte[i >> 8];
        const uint64_t la = a & 63, lb = b & 63;
        const uint64_t ausente = (a | b) & CODIGO_AUSENTE;
        if (la + lb > CODIGO_MAX_BITS) {
            codigos->porPar[i] = ausente | 63;
            continue;
        }
        const uint64_t codigo = (((a & ~CODIGO_AUSENTE) >> 6) << lb) | ((b & ~CODIGO_AUSENTE) >> 6);
        codigos->porPar[i] = ausente | (codigo << 6) | (la + lb);
    }
}

namespace {

// Four codes per store, looked up as two pairs. Between groups
// 0 <= nbits <= 7. When the four codes add at most 57 bits, the pending bits
// (at most 64) fit `acc` and one 8-byte store writes all of their whole
// bytes; that is almost every group of almost every input, so the branch is
// well predicted. A wider group (only possible with codes over 14 bits) goes
// in code by code, each at most 57 bits. Each group moves `prontos` by at
// most 4 * 8 bytes.
inline constexpr size_t GRUPO_MAX_BYTES = 32;

uint64_t codificaGrupos(const PackedCodeTable* c, const uint8_t* p, size_t grupos, BlockOutput* out) {
    uint64_t acc = out->acc;
    uint32_t nbits = out->nbits;
    uint8_t* o = out->bloco + out->prontos;
    uint64_t marca = 0;
    for (size_t g = 0; g < grupos; g++, p += 4) {
        uint16_t ia, ib;
        std::memcpy(&ia, p, 2);  // little-endian: p[0] in the low byte
        std::memcpy(&ib, p + 2, 2);
        const uint64_t a = c->porPar[ia], b = c->porPar[ib];
        marca |= a | b;
        const auto la = static_cast<uint32_t>(a & 63), lb = static_cast<uint32_t>(b & 63);
        const uint32_t len = la + lb;
        if (len <= CODIGO_MAX_BITS) [[likely]] {
            // A missing value's flag lands in bit 57 of its code here and
            // garbles the output, which is then thrown away.
            acc = (acc << len) | (((a >> 6) << lb) | (b >> 6));
            nbits += len;  // >= 4: every entry is at least one bit long
            guarda64be(o, acc << (64 - nbits));
            o += nbits / 8;
            nbits %= 8;
        } else {
            for (int k = 0; k < 4; k++) {
                const uint64_t e = c->porByte[p[k]];
                const auto l = static_cast<uint32_t>(e & 63);
                acc = (acc << l) | (e >> 6);
                nbits += l;
                guarda64be(o, acc << (64 - nbits));
                o += nbits / 8;
                nbits %= 8;
            }
        }
    }
    out->acc = acc;
    out->nbits = nbits;
    out->prontos = static_cast<size_t>(o - out->bloco);
    return marca;
}

}  // namespace

int codificaBloco(const PackedCodeTable* c, const uint8_t* p, size_t n, BlockOutput* out) {
    if (c->umaFolha) {
        uint8_t diferente = 0;
        for (size_t i = 0; i < n; i++) diferente |= static_cast<uint8_t>(p[i] ^ c->simbolo);
        return diferente != 0;
    }
    uint64_t marca = 0;
    while (n >= 4) {
        const size_t gruposQueCabem = (BLOCO_BYTES - out->prontos) / GRUPO_MAX_BYTES;
        if (gruposQueCabem == 0) {
            blockOutputEsvazia(out);
            continue;
        }
        const size_t grupos = std::min(n / 4, gruposQueCabem);
        marca |= codificaGrupos(c, p, grupos, out);
        p += grupos * 4;
        n -= grupos * 4;
    }
    for (size_t i = 0; i < n; i++) {
        const uint64_t e = c->porByte[p[i]];
        marca |= e;
        blockOutputBits(out, (e & ~CODIGO_AUSENTE) >> 6, static_cast<uint32_t>(e & 63));
    }
    return (marca & CODIGO_AUSENTE) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The compressor's work on open files

Modelo* criaModelo(const uint32_t freq[256]) {
    auto* m = static_cast<Modelo*>(std::malloc(sizeof(Modelo)));
    auto* table = static_cast<EncodingTable*>(std::calloc(1, sizeof(EncodingTable)));
    auto* codigos = static_cast<PackedCodeTable*>(std::malloc(sizeof(PackedCodeTable)));
    ZEMPRA_CHECK(m != nullptr && table != nullptr && codigos != nullptr);
    m->heap = criaHeap(256);
    m->raiz = arvoreDasFrequencias(m->heap, freq);
    m->table = table;
    m->codigos = codigos;
    return m;
}

void preencheModelo(Modelo* m) {
    preencheEncodingTable(m->table, m->raiz);
    preparaCodigos(m->table, m->raiz, m->codigos);
}

void destroiModelo(Modelo* m) {
    std::free(m->codigos);
    std::free(m->table);
    destroiArvore(m->raiz);
    destroiHeap(m->heap);
    std::free(m);
}

void escreveCabecalho(uint32_t n, uint8_t cabecalho[4]) {
    for (int i = 0; i < 4; i++) cabecalho[i] = static_cast<uint8_t>(n >> (8 * i));
}

EncodedOutput* iniciaComprimido(FILE* arquivo, uint32_t n, Arvore* raiz) {
    uint8_t cabecalho[4];
    escreveCabecalho(n, cabecalho);
    const size_t itensEscritos = std::fwrite(cabecalho, 4, 1, arquivo);
    if (itensEscritos != 1) return nullptr;
    EncodedOutput* writer = criaEncodedOutput(arquivo);
    encodedOutputWriteTree(writer, raiz);
    return writer;
}

Estado contaArquivo(FILE* arquivo, uint8_t* bloco, uint32_t freq[256], uint32_t* total) {
    uint64_t lidos = 0;
    for (;;) {
        const size_t n = std::fread(bloco, 1, BLOCO_BYTES, arquivo);
        contaFrequencias(bloco, n, freq);
        lidos += n;
        if (lidos > UINT32_MAX) return ESTADO_GRANDE;
        if (n < BLOCO_BYTES) break;
    }
    if (std::ferror(arquivo)) return ESTADO_ERRO_LEITURA;
    *total = static_cast<uint32_t>(lidos);
    return ESTADO_OK;
}

Estado codificaArquivo(FILE* arquivo, uint8_t* bloco, const PackedCodeTable* codigos, uint32_t total,
                       BlockOutput* out) {
    uint64_t processados = 0;
    for (;;) {
        const size_t n = std::fread(bloco, 1, BLOCO_BYTES, arquivo);
        processados += n;
        if (processados > total) return ESTADO_MUDOU;
        if (codificaBloco(codigos, bloco, n, out)) return ESTADO_MUDOU;
        if (out->estado != ESTADO_OK) return out->estado;
        if (n < BLOCO_BYTES) break;
    }
    if (std::ferror(arquivo)) return ESTADO_ERRO_LEITURA;
    if (processados != total) return ESTADO_MUDOU;
    return ESTADO_OK;
}
