// The full tree's byte map on x86: the AVX-512 VBMI and AVX2 builds of its
// loops (mapa_construcoes.h), each compiled for its instruction set whatever
// the build targets, and run only where the CPU has it (cpu.h).
#include "mapa_construcoes.h"

#if ZEMPRA_X86

#include <immintrin.h>

#include <cstdint>

namespace {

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
struct DesvioVbmi {
    __m128i k, oitoMenosK;
    __m512i baixos;
};

[[ALVO_VBMI, gnu::always_inline]] inline DesvioVbmi desvioVbmi(uint32_t k) {
    return {_mm_cvtsi32_si128(static_cast<int>(k)), _mm_cvtsi32_si128(static_cast<int>(8 - k)),
            _mm512_set1_epi8(static_cast<char>(0xff >> k))};
}

[[ALVO_VBMI, gnu::always_inline]] inline __m512i desviaVbmi(__m512i ant, __m512i atual, const DesvioVbmi& d) {
    // 0xca: the first operand's bits choose the second's, its zeros the third's.
    return _mm512_ternarylogic_epi64(d.baixos, _mm512_srl_epi16(atual, d.k), _mm512_sll_epi16(ant, d.oitoMenosK),
                                     0xca);
}

[[ALVO_VBMI]] TabelaVbmi carregaVbmi(const uint8_t* imagem) {
    return {_mm512_loadu_si512(imagem), _mm512_loadu_si512(imagem + 64), _mm512_loadu_si512(imagem + 128),
            _mm512_loadu_si512(imagem + 192)};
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

}  // namespace

[[ALVO_VBMI]] size_t codificaVbmi(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    const TabelaVbmi t = carregaVbmi(imagem);
    const DesvioVbmi d = desvioVbmi(k);
    const __m512i umAntes = _mm512_loadu_si512(indicesUmAntes.i);
    __m512i antes = _mm512_set1_epi8(static_cast<char>(imagem[p[-1]]));
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i agora = consultaVbmi(t, _mm512_loadu_si512(p + i));
        const __m512i ant = _mm512_permutex2var_epi8(antes, umAntes, agora);
        _mm512_storeu_si512(o + i, desviaVbmi(ant, agora, d));
        antes = agora;
    }
    contagemMapa.codificados[MAPA_VBMI] += i;
    return i;
}

[[ALVO_VBMI]] size_t decodificaVbmi(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    const TabelaVbmi t = carregaVbmi(imagem);
    const DesvioVbmi d = desvioVbmi(k);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i codigos =
            desviaVbmi(_mm512_loadu_si512(p + i - 1), _mm512_loadu_si512(p + i), d);
        _mm512_storeu_si512(o + i, consultaVbmi(t, codigos));
    }
    contagemMapa.decodificados[MAPA_VBMI] += i;
    return i;
}

namespace {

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

struct DesvioAvx2 {
    __m128i k, oitoMenosK;
    __m256i baixos;
};

[[ALVO_AVX2, gnu::always_inline]] inline DesvioAvx2 desvioAvx2(uint32_t k) {
    return {_mm_cvtsi32_si128(static_cast<int>(k)), _mm_cvtsi32_si128(static_cast<int>(8 - k)),
            _mm256_set1_epi8(static_cast<char>(0xff >> k))};
}

[[ALVO_AVX2, gnu::always_inline]] inline __m256i desviaAvx2(__m256i ant, __m256i atual, const DesvioAvx2& d) {
    return _mm256_or_si256(_mm256_and_si256(d.baixos, _mm256_srl_epi16(atual, d.k)),
                           _mm256_andnot_si256(d.baixos, _mm256_sll_epi16(ant, d.oitoMenosK)));
}

[[ALVO_AVX2]] TabelaAvx2 carregaAvx2(const uint8_t* imagem) {
    TabelaAvx2 t;
    for (int h = 0; h < 16; h++)
        t.linha[h] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(imagem + 16 * h)));
    return t;
}

}  // namespace

[[ALVO_AVX2]] size_t codificaAvx2(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    const TabelaAvx2 t = carregaAvx2(imagem);
    const DesvioAvx2 d = desvioAvx2(k);
    __m256i antes = _mm256_set1_epi8(static_cast<char>(imagem[p[-1]]));
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i agora = consultaAvx2(t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        // The codes one byte back: the upper lane of `antes` and the lower
        // of `agora` side by side, then each lane of `agora` after the
        // lane before it, 15 bytes in.
        const __m256i meio = _mm256_permute2x128_si256(antes, agora, 0x21);
        const __m256i ant = _mm256_alignr_epi8(agora, meio, 15);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), desviaAvx2(ant, agora, d));
        antes = agora;
    }
    contagemMapa.codificados[MAPA_AVX2] += i;
    return i;
}

[[ALVO_AVX2]] size_t decodificaAvx2(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    const TabelaAvx2 t = carregaAvx2(imagem);
    const DesvioAvx2 d = desvioAvx2(k);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i codigos = desviaAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 1)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), d);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), consultaAvx2(t, codigos));
    }
    contagemMapa.decodificados[MAPA_AVX2] += i;
    return i;
}

#endif
