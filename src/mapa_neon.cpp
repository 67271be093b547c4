// The full tree's byte map on AArch64: the Advanced SIMD build of its loops
// (mapa_construcoes.h), run where the kernel says the CPU has it (cpu.h).
#include "mapa_construcoes.h"

#if ZEMPRA_NEON

#include <arm_neon.h>

#include <cstdint>

namespace {

// A 256-byte table as four quarters of 64 bytes, each in four registers. tbl
// looks 64 bytes up and gives 0 for an index past them: each quarter, looked
// up with the index less the quarter's start, gives its own bytes and zeros
// for the others' indices, and the four ORed give the entry. The quarters
// are four variables of their own, handed to the lookup by value: gcc keeps
// them in registers so, but a record or an array of them in memory, and
// loads all 256 bytes again in every round.
[[gnu::always_inline]] inline void carregaNeon(const uint8_t* imagem, uint8x16x4_t& q0, uint8x16x4_t& q1,
                                             uint8x16x4_t& q2, uint8x16x4_t& q3) {
    q0 = vld1q_u8_x4(imagem);
    q1 = vld1q_u8_x4(imagem + 64);
    q2 = vld1q_u8_x4(imagem + 128);
    q3 = vld1q_u8_x4(imagem + 192);
}

[[gnu::always_inline]] inline uint8x16_t consultaNeon(uint8x16x4_t q0, uint8x16x4_t q1, uint8x16x4_t q2,
                                                     uint8x16x4_t q3, uint8x16_t x) {
    const uint8x16_t e0 = vqtbl4q_u8(q0, x);
    const uint8x16_t e1 = vqtbl4q_u8(q1, vsubq_u8(x, vdupq_n_u8(64)));
    const uint8x16_t e2 = vqtbl4q_u8(q2, vsubq_u8(x, vdupq_n_u8(128)));
    const uint8x16_t e3 = vqtbl4q_u8(q3, vsubq_u8(x, vdupq_n_u8(192)));
    return vorrq_u8(vorrq_u8(e0, e1), vorrq_u8(e2, e3));
}

// The shift by k, as counts for ushl, which shifts right by a negative
// count and gives 0 for a count of 8: each byte's top 8 - k bits come down
// to its low ones, and the byte before puts its low k bits on top (none at
// k = 0).
struct DesvioNeon {
    int8x16_t direita, esquerda;
};

[[gnu::always_inline]] inline DesvioNeon desvioNeon(uint32_t k) {
    return {vdupq_n_s8(static_cast<int8_t>(-static_cast<int32_t>(k))), vdupq_n_s8(static_cast<int8_t>(8 - k))};
}

[[gnu::always_inline]] inline uint8x16_t desviaNeon(uint8x16_t ant, uint8x16_t atual, const DesvioNeon& d) {
    return vorrq_u8(vshlq_u8(atual, d.direita), vshlq_u8(ant, d.esquerda));
}

}  // namespace

// Two vectors a round, so that the lookups of one overlap the other's.
size_t codificaNeon(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    uint8x16x4_t q0, q1, q2, q3;
    carregaNeon(imagem, q0, q1, q2, q3);
    const DesvioNeon d = desvioNeon(k);
    uint8x16_t antes = vdupq_n_u8(imagem[p[-1]]);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const uint8x16_t a0 = consultaNeon(q0, q1, q2, q3, vld1q_u8(p + i));
        const uint8x16_t a1 = consultaNeon(q0, q1, q2, q3, vld1q_u8(p + i + 16));
        // The codes one byte back: the last of the vector before, then the
        // first 15 of this one.
        vst1q_u8(o + i, desviaNeon(vextq_u8(antes, a0, 15), a0, d));
        vst1q_u8(o + i + 16, desviaNeon(vextq_u8(a0, a1, 15), a1, d));
        antes = a1;
    }
    contagemMapa.codificados[MAPA_NEON] += i;
    return i;
}

size_t decodificaNeon(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    uint8x16x4_t q0, q1, q2, q3;
    carregaNeon(imagem, q0, q1, q2, q3);
    const DesvioNeon d = desvioNeon(k);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const uint8x16_t c0 = desviaNeon(vld1q_u8(p + i - 1), vld1q_u8(p + i), d);
        const uint8x16_t c1 = desviaNeon(vld1q_u8(p + i + 15), vld1q_u8(p + i + 16), d);
        vst1q_u8(o + i, consultaNeon(q0, q1, q2, q3, c0));
        vst1q_u8(o + i + 16, consultaNeon(q0, q1, q2, q3, c1));
    }
    contagemMapa.decodificados[MAPA_NEON] += i;
    return i;
}

#endif
