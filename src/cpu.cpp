#include "cpu.h"

#include <atomic>
#include <cstdint>

#if ZEMPRA_X86
#include <cpuid.h>
#endif

namespace {

#if ZEMPRA_X86

// XCR0: the register state the kernel saves and restores. An instruction
// set whose registers it does not save must not be used, whatever cpuid says.
uint64_t estadoSalvo() {
    uint32_t baixo, alto;
    __asm__ volatile("xgetbv" : "=a"(baixo), "=d"(alto) : "c"(0));
    return uint64_t{alto} << 32 | baixo;
}

constexpr uint64_t XCR0_YMM = 0x6;   // the xmm and the upper ymm halves
constexpr uint64_t XCR0_ZMM = 0xe0;  // the mask registers, the upper zmm halves, zmm16-31

RecursosCpu detecta() {
    RecursosCpu r{};
    unsigned a, b, c, d;
    // Each cpuid may leave a virtual machine for its host: three of them.
    __cpuid(0, a, b, c, d);
    if (a < 7) return r;
    __cpuid(1, a, b, c, d);
    const uint64_t salvo = (c & bit_OSXSAVE) ? estadoSalvo() : 0;
    const bool ymm = (c & bit_AVX) && (salvo & XCR0_YMM) == XCR0_YMM;
    const bool zmm = ymm && (salvo & XCR0_ZMM) == XCR0_ZMM;
    __cpuid_count(7, 0, a, b, c, d);
    r.bmi = (b & bit_BMI) && (b & bit_BMI2);
    r.avx2 = ymm && (b & bit_AVX2);
    r.avx512vbmi = zmm && (b & bit_AVX512F) && (b & bit_AVX512BW) && (c & bit_AVX512VBMI);
    return r;
}

#else

RecursosCpu detecta() { return RecursosCpu{}; }

#endif

// The answer, packed with a flag that it is there: threads that race to
// detect store the same bits.
constexpr uint32_t PRONTO = 1u << 31;
std::atomic<uint32_t> recursosGuardados{0};

uint32_t empacota(const RecursosCpu& r) {
    return PRONTO | uint32_t{r.bmi} | uint32_t{r.avx2} << 1 | uint32_t{r.avx512vbmi} << 2;
}

}  // namespace

ConstrucaoMapa construcaoMapaPara(const RecursosCpu& cpu, ConstrucaoMapa forcada) {
    const ConstrucaoMapa melhor = cpu.avx512vbmi ? MAPA_VBMI : cpu.avx2 ? MAPA_AVX2 : MAPA_GENERICO;
    switch (forcada) {
        case MAPA_VBMI: return cpu.avx512vbmi ? MAPA_VBMI : MAPA_GENERICO;
        case MAPA_AVX2: return cpu.avx2 ? MAPA_AVX2 : MAPA_GENERICO;
        case MAPA_GENERICO: return MAPA_GENERICO;
        default: return melhor;
    }
}

ConstrucaoLacos lacosPara(const RecursosCpu& cpu, bool genericos) {
    return cpu.bmi && !genericos ? LACOS_BMI2 : LACOS_GENERICOS;
}

RecursosCpu recursosCpu() {
    uint32_t v = recursosGuardados.load(std::memory_order_relaxed);
    if (!(v & PRONTO)) {
        v = empacota(detecta());
        recursosGuardados.store(v, std::memory_order_relaxed);
    }
    return {(v & 1) != 0, (v & 2) != 0, (v & 4) != 0};
}
