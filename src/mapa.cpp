#include "mapa.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "cpu.h"

thread_local ContagemMapa contagemMapa;

// ---------------------------------------------------------------------------
// The maps

bool mapaDosCodigos(const BitStream codigos[256], MapaDeBytes* m) {
    for (int b = 0; b < 256; b++) {
        if (codigos[b].bits != 8) return false;
        // Bit 0 of the code is the most significant of its byte (bitstream.h).
        m->de[b] = codigos[b].stream[0];
    }
    return true;
}

namespace {

bool folhasNoNivel8(const Arvore* a, uint32_t nivel, uint32_t caminho, MapaDeBytes* m) {
    if (a->esq == nullptr) {
        if (nivel != 8) return false;
        m->de[caminho] = a->simbolo;
        return true;
    }
    return nivel < 8 && folhasNoNivel8(a->esq, nivel + 1, caminho << 1, m) &&
           folhasNoNivel8(a->dir, nivel + 1, caminho << 1 | 1, m);
}

}  // namespace

bool mapaDaArvore(const Arvore* raiz, MapaDeBytes* m) { return folhasNoNivel8(raiz, 0, 0, m); }

// ---------------------------------------------------------------------------
// The loops
//
// Each build's loop maps the bytes i in [0, n) of p to o and may read p[-1];
// it does as many as its vector width allows and returns how many, and the
// byte-by-byte loop does the rest. `k` is the shift (0..7).

namespace {

// Byte by byte, for the ends of each piece; `ant` is the byte before p[0]
// (for coding, its code).
void codificaUmAUm(const uint8_t* de, const uint8_t* p, size_t n, uint8_t* o, uint32_t k, uint32_t ant) {
    for (size_t i = 0; i < n; i++) {
        const uint32_t c = de[p[i]];
        o[i] = static_cast<uint8_t>((ant << 8 | c) >> k);
        ant = c;
    }
}

void decodificaUmAUm(const uint8_t* de, const uint8_t* p, size_t n, uint8_t* o, uint32_t k, uint32_t ant) {
    for (size_t i = 0; i < n; i++) {
        const uint32_t b = p[i];
        o[i] = de[((ant << 8 | b) >> k) & 0xff];
        ant = b;
    }
}

// The generic build: 8 bytes a word, the shift on the whole word (the byte
// before it comes in at the top, by two shifts so that k = 0 shifts it out
// entirely).
size_t codificaGenerico(const uint8_t* de, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    uint64_t ant = de[p[-1]];
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);  // little-endian: p[i] in the low byte
        uint64_t c = 0;             // the codes, the first in the top byte
        for (int j = 0; j < 8; j++) c |= uint64_t{de[(w >> (8 * j)) & 0xff]} << (56 - 8 * j);
        guarda64be(o + i, (c >> k) | (ant << 56 << (8 - k)));
        ant = c & 0xff;
    }
    return i;
}

size_t decodificaGenerico(const uint8_t* de, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    uint64_t ant = p[-1];
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = carrega64be(p + i);
        const uint64_t c = (w >> k) | (ant << 56 << (8 - k));  // the codes, the first in the top byte
        uint64_t s = 0;
        for (int j = 0; j < 8; j++) s |= uint64_t{de[(c >> (56 - 8 * j)) & 0xff]} << (8 * j);
        std::memcpy(o + i, &s, 8);
        ant = w & 0xff;
    }
    return i;
}

// The shift, on 16-bit lanes: shifted right by k, each byte keeps its own
// top 8 - k bits in its low ones (the bits that come in from the byte above
// are masked off); shifted left by 8 - k, each byte of `ant` puts its low k
// bits in the top ones. `baixos` selects the low 8 - k bits of each byte.

#define ALVO_VBMI gnu::target("avx512f,avx512bw,avx512vbmi")

// A 256-byte table in four registers: vpermi2b looks 64 bytes up in two of
// them by the low 7 bits of each index, and the top bit picks the pair.
struct TabelaVbmi {
    __m512i t0, t1, t2, t3;
};

[[ALVO_VBMI, gnu::always_inline]] inline __m512i consultaVbmi(const TabelaVbmi& t, __m512i x) {
    const __m512i baixa = _mm512_permutex2var_epi8(t.t0, x, t.t1);
    const __m512i alta = _mm512_permutex2var_epi8(t.t2, x, t.t3);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), baixa, alta);
}

// The shift by k: its counts, and the mask of each byte's low 8 - k bits.
struct DeslocamentoVbmi {
    __m128i k, oitoMenosK;
    __m512i baixos;
};

[[ALVO_VBMI, gnu::always_inline]] inline DeslocamentoVbmi deslocamentoVbmi(uint32_t k) {
    return {_mm_cvtsi32_si128(static_cast<int>(k)), _mm_cvtsi32_si128(static_cast<int>(8 - k)),
            _mm512_set1_epi8(static_cast<char>(0xff >> k))};
}

[[ALVO_VBMI, gnu::always_inline]] inline __m512i deslocaVbmi(__m512i ant, __m512i atual, const DeslocamentoVbmi& d) {
    // 0xca: the first operand's bits choose the second's, its zeros the third's.
    return _mm512_ternarylogic_epi64(d.baixos, _mm512_srl_epi16(atual, d.k), _mm512_sll_epi16(ant, d.oitoMenosK),
                                     0xca);
}

[[ALVO_VBMI]] TabelaVbmi carregaVbmi(const uint8_t* de) {
    return {_mm512_loadu_si512(de), _mm512_loadu_si512(de + 64), _mm512_loadu_si512(de + 128),
            _mm512_loadu_si512(de + 192)};
}

// Each vector of codes and the one before it give the codes one byte back:
// index 63 + j of the pair (before, now) is code j - 1.
struct IndicesVbmi {
    uint8_t i[64];
};
constexpr IndicesVbmi indicesUmAntes = [] {
    IndicesVbmi r{};
    for (int j = 0; j < 64; j++) r.i[j] = static_cast<uint8_t>(63 + j);
    return r;
}();

[[ALVO_VBMI]] size_t codificaVbmi(const uint8_t* de, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    const TabelaVbmi t = carregaVbmi(de);
    const DeslocamentoVbmi d = deslocamentoVbmi(k);
    const __m512i umAntes = _mm512_loadu_si512(indicesUmAntes.i);
    __m512i antes = _mm512_set1_epi8(static_cast<char>(de[p[-1]]));
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i agora = consultaVbmi(t, _mm512_loadu_si512(p + i));
        const __m512i ant = _mm512_permutex2var_epi8(antes, umAntes, agora);
        _mm512_storeu_si512(o + i, deslocaVbmi(ant, agora, d));
        antes = agora;
    }
    return i;
}

[[ALVO_VBMI]] size_t decodificaVbmi(const uint8_t* de, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    const TabelaVbmi t = carregaVbmi(de);
    const DeslocamentoVbmi d = deslocamentoVbmi(k);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i codigos =
            deslocaVbmi(_mm512_loadu_si512(p + i - 1), _mm512_loadu_si512(p + i), d);
        _mm512_storeu_si512(o + i, consultaVbmi(t, codigos));
    }
    return i;
}

#define ALVO_AVX2 gnu::target("avx2")

// A 256-byte table as 16 rows of 16, each in both lanes of a register.
// vpshufb looks a row up by the low 4 bits of each index, and gives 0 where
// the index's top bit is set: row h with the index and row h + 8 with its top
// bit flipped, ORed, give the right one of the two for each index. Bits 4-6
// then pick among the 8 such pairs, by a tree of blends (vpblendvb chooses
// by each byte's top bit, so each bit is first shifted up there).
struct TabelaAvx2 {
    __m256i linha[16];
};

[[ALVO_AVX2, gnu::always_inline]] inline __m256i consultaAvx2(const TabelaAvx2& t, __m256i x) {
    const __m256i trocado = _mm256_xor_si256(x, _mm256_set1_epi8(static_cast<char>(0x80)));
    __m256i par[8];
    for (int h = 0; h < 8; h++)
        par[h] = _mm256_or_si256(_mm256_shuffle_epi8(t.linha[h], x), _mm256_shuffle_epi8(t.linha[h + 8], trocado));
    const __m256i bit4 = _mm256_slli_epi16(x, 3), bit5 = _mm256_slli_epi16(x, 2), bit6 = _mm256_slli_epi16(x, 1);
    __m256i quatro[4];
    for (int j = 0; j < 4; j++) quatro[j] = _mm256_blendv_epi8(par[2 * j], par[2 * j + 1], bit4);
    const __m256i dois0 = _mm256_blendv_epi8(quatro[0], quatro[1], bit5);
    const __m256i dois1 = _mm256_blendv_epi8(quatro[2], quatro[3], bit5);
    return _mm256_blendv_epi8(dois0, dois1, bit6);
}

struct DeslocamentoAvx2 {
    __m128i k, oitoMenosK;
    __m256i baixos;
};

[[ALVO_AVX2, gnu::always_inline]] inline DeslocamentoAvx2 deslocamentoAvx2(uint32_t k) {
    return {_mm_cvtsi32_si128(static_cast<int>(k)), _mm_cvtsi32_si128(static_cast<int>(8 - k)),
            _mm256_set1_epi8(static_cast<char>(0xff >> k))};
}

[[ALVO_AVX2, gnu::always_inline]] inline __m256i deslocaAvx2(__m256i ant, __m256i atual, const DeslocamentoAvx2& d) {
    return _mm256_or_si256(_mm256_and_si256(d.baixos, _mm256_srl_epi16(atual, d.k)),
                           _mm256_andnot_si256(d.baixos, _mm256_sll_epi16(ant, d.oitoMenosK)));
}

[[ALVO_AVX2]] TabelaAvx2 carregaAvx2(const uint8_t* de) {
    TabelaAvx2 t;
    for (int h = 0; h < 16; h++)
        t.linha[h] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(de + 16 * h)));
    return t;
}

[[ALVO_AVX2]] size_t codificaAvx2(const uint8_t* de, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    const TabelaAvx2 t = carregaAvx2(de);
    const DeslocamentoAvx2 d = deslocamentoAvx2(k);
    __m256i antes = _mm256_set1_epi8(static_cast<char>(de[p[-1]]));
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i agora = consultaAvx2(t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        // The codes one byte back: the upper lane of `antes` and the lower
        // of `agora` side by side, then each lane of `agora` after the
        // lane before it, 15 bytes in.
        const __m256i meio = _mm256_permute2x128_si256(antes, agora, 0x21);
        const __m256i ant = _mm256_alignr_epi8(agora, meio, 15);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), deslocaAvx2(ant, agora, d));
        antes = agora;
    }
    return i;
}

[[ALVO_AVX2]] size_t decodificaAvx2(const uint8_t* de, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    const TabelaAvx2 t = carregaAvx2(de);
    const DeslocamentoAvx2 d = deslocamentoAvx2(k);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i codigos = deslocaAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 1)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), d);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), consultaAvx2(t, codigos));
    }
    return i;
}

// ---------------------------------------------------------------------------
// The choice

struct LacosMapa {
    size_t (*codifica)(const uint8_t*, const uint8_t*, size_t, uint8_t*, uint32_t);
    size_t (*decodifica)(const uint8_t*, const uint8_t*, size_t, uint8_t*, uint32_t);
    ConstrucaoMapa construcao;
};

bool mapaLigado = true;
ConstrucaoMapa forcada = MAPA_CONSTRUCOES;

LacosMapa escolheLacosMapa() {
    switch (construcaoMapa()) {
        case MAPA_VBMI: return {codificaVbmi, decodificaVbmi, MAPA_VBMI};
        case MAPA_AVX2: return {codificaAvx2, decodificaAvx2, MAPA_AVX2};
        default: return {codificaGenerico, decodificaGenerico, MAPA_GENERICO};
    }
}

}  // namespace

ConstrucaoMapa construcaoMapa() {
    const RecursosCpu& cpu = recursosCpu();
    const ConstrucaoMapa melhor = cpu.avx512vbmi ? MAPA_VBMI : cpu.avx2 ? MAPA_AVX2 : MAPA_GENERICO;
    switch (forcada) {
        case MAPA_VBMI: return cpu.avx512vbmi ? MAPA_VBMI : MAPA_GENERICO;
        case MAPA_AVX2: return cpu.avx2 ? MAPA_AVX2 : MAPA_GENERICO;
        case MAPA_GENERICO: return MAPA_GENERICO;
        default: return melhor;
    }
}

void forcaConstrucaoMapa(ConstrucaoMapa c) { forcada = c; }
void usaMapa(bool sim) { mapaLigado = sim; }
bool mapaEmUso() { return mapaLigado; }

// ---------------------------------------------------------------------------
// Coding and decoding

namespace {

// Maps one piece of q >= 1 bytes: the first one byte by byte (it needs the
// pending bits, `ant`), then the build's loop from the second on (p[0] is
// the byte before it), then the rest byte by byte.
template <bool CODIFICA>
void mapeiaPedaco(const LacosMapa& l, const uint8_t* de, const uint8_t* p, size_t q, uint8_t* o, uint32_t k,
                  uint32_t ant) {
    const auto umAUm = CODIFICA ? codificaUmAUm : decodificaUmAUm;
    umAUm(de, p, 1, o, k, ant);
    const size_t laco = (CODIFICA ? l.codifica : l.decodifica)(de, p + 1, q - 1, o + 1, k);
    const size_t v = 1 + laco;
    umAUm(de, p + v, q - v, o + v, k, CODIFICA ? de[p[v - 1]] : p[v - 1]);
    (CODIFICA ? contagemMapa.codificados : contagemMapa.decodificados)[l.construcao] += laco;
    contagemMapa.umAUm += q - laco;
}

// Below this many unread bytes the decoder refills first, so that the vector
// loop has whole vectors to work on; the refill keeps them (BLOCO_RESTO_MAX).
constexpr size_t MAPA_MIN_ENTRADA = 64;
static_assert(MAPA_MIN_ENTRADA <= BLOCO_RESTO_MAX);

}  // namespace

void codificaPorMapa(const MapaDeBytes* m, const uint8_t* p, size_t n, BlockOutput* out) {
    if (n == 0) return;
    const LacosMapa l = escolheLacosMapa();
    const uint32_t k = out->nbits;
    // The block writer's pending bits are the low k of `acc`.
    uint32_t ant = static_cast<uint32_t>(out->acc & 0xff);
    while (n > 0) {
        if (out->prontos >= BLOCO_BYTES) blockOutputEsvazia(out);
        const size_t q = std::min(n, BLOCO_BYTES - out->prontos);
        mapeiaPedaco<true>(l, m->de, p, q, out->bloco + out->prontos, k, ant);
        ant = m->de[p[q - 1]];
        out->prontos += q;
        p += q;
        n -= q;
    }
    out->acc = ant;
}

void decodificaPorMapa(const MapaDeBytes* m, BlockInput* in, BlockOutput* out, uint32_t n) {
    const LacosMapa l = escolheLacosMapa();
    LeitorDeBits& leitor = in->leitor;
    uint64_t restantes = n;
    // As decodificaDados: the output block is written out when it is full
    // and more symbols are to come.
    while (restantes > 0 && in->estado == ESTADO_OK && out->estado == ESTADO_OK) {
        if (out->prontos == BLOCO_BYTES) {
            blockOutputEsvazia(out);
            continue;
        }
        const size_t cabem = std::min<uint64_t>(restantes, BLOCO_BYTES - out->prontos);
        uint8_t* const o = out->bloco + out->prontos;
        size_t feitos = 0;
        // Whole codes in the bit buffer (right after the tree, at most 7 of
        // them), then a whole number of bytes with fewer than 8 bits before.
        while (feitos < cabem && leitorBits(leitor) >= 8) {
            o[feitos++] = m->de[leitor.bitbuf >> 56];
            leitor.bitbuf <<= 8;
        }
        if (feitos == 0) {
            size_t naoLidos = static_cast<size_t>(in->fim - leitor.proximo);
            if (naoLidos < MAPA_MIN_ENTRADA && in->acabou == ESTADO_OK) naoLidos = blockInputLeBloco(in);
            if (naoLidos == 0) {
                // The bits left, fewer than 8, are no whole code.
                ZEMPRA_CHECK(in->acabou != ESTADO_OK);
                in->estado = in->acabou;
                break;
            }
            const size_t q = std::min(cabem, naoLidos);
            const uint8_t* const p = leitor.proximo;
            const uint32_t k = leitorBits(leitor);
            // The k valid bits of the buffer, as the low bits of a byte.
            const uint32_t ant = static_cast<uint32_t>(leitor.bitbuf >> 56) >> (8 - k);
            mapeiaPedaco<false>(l, m->de, p, q, o, k, ant);
            // The last byte's low k bits are left, and the mark after them.
            leitor.bitbuf = (uint64_t{p[q - 1]} << 56 << (8 - k)) | (uint64_t{1} << (63 - k));
            leitor.proximo = p + q;
            feitos = q;
        }
        out->prontos += feitos;
        restantes -= feitos;
    }
}
