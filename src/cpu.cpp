#include "cpu.h"

#include <cpuid.h>

#include <cstdint>

namespace {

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

}  // namespace

const RecursosCpu& recursosCpu() {
    // The program is single-threaded: a plain flag, no guarded static.
    static bool pronto = false;
    static RecursosCpu recursos;
    if (!pronto) {
        recursos = detecta();
        pronto = true;
    }
    return recursos;
}
