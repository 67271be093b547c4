#include "cpu.h"

#include <atomic>

#if ZEMPRA_X86
#include <cpuid.h>
#endif
#if ZEMPRA_NEON
#include <sys/auxv.h>
#endif

namespace {

// The bits of the cpuid leaves and of XCR0 that the x86 builds need.
constexpr uint32_t CPUID1_OSXSAVE = 1u << 27;  // xgetbv runs: the kernel manages XCR0
constexpr uint32_t CPUID1_AVX = 1u << 28;
constexpr uint32_t CPUID7_BMI1 = 1u << 3;
constexpr uint32_t CPUID7_AVX2 = 1u << 5;
constexpr uint32_t CPUID7_BMI2 = 1u << 8;
constexpr uint32_t CPUID7_AVX512F = 1u << 16;
constexpr uint32_t CPUID7_AVX512BW = 1u << 30;
constexpr uint32_t CPUID7C_AVX512VBMI = 1u << 1;  // in ecx
constexpr uint64_t XCR0_YMM = 0x6;   // the xmm and the upper ymm halves
constexpr uint64_t XCR0_ZMM = 0xe0;  // the mask registers, the upper zmm halves, zmm16-31

// AT_HWCAP on AArch64.
constexpr uint64_t HWCAP_ARM_ASIMD = 1u << 1;

#if ZEMPRA_X86
static_assert(CPUID1_OSXSAVE == bit_OSXSAVE && CPUID1_AVX == bit_AVX && CPUID7_BMI1 == bit_BMI &&
              CPUID7_AVX2 == bit_AVX2 && CPUID7_BMI2 == bit_BMI2 && CPUID7_AVX512F == bit_AVX512F &&
              CPUID7_AVX512BW == bit_AVX512BW && CPUID7C_AVX512VBMI == bit_AVX512VBMI);

uint64_t leXcr0() {
    uint32_t baixo, alto;
    __asm__ volatile("xgetbv" : "=a"(baixo), "=d"(alto) : "c"(0));
    return uint64_t{alto} << 32 | baixo;
}

// Each cpuid may leave a virtual machine for its host: three of them, and
// only the leaves that exist.
LeituraX86 leX86() {
    LeituraX86 l{};
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    l.maiorFolha = a;
    if (l.maiorFolha >= 1) {
        __cpuid(1, a, b, c, d);
        l.folha1Ecx = c;
    }
    if (l.maiorFolha >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        l.folha7Ebx = b;
        l.folha7Ecx = c;
    }
    if (l.folha1Ecx & CPUID1_OSXSAVE) l.xcr0 = leXcr0();
    return l;
}

RecursosCpu detecta() { return recursosX86(leX86()); }

#elif ZEMPRA_NEON

static_assert(HWCAP_ARM_ASIMD == HWCAP_ASIMD);

RecursosCpu detecta() { return recursosArm(getauxval(AT_HWCAP)); }

#else

// Nothing is built for anything beyond the baseline here.
RecursosCpu detecta() { return RecursosCpu{}; }

#endif

// The answer, packed with a flag that it is there: threads that race to
// detect store the same bits.
constexpr uint32_t PRONTO = 1u << 31;
std::atomic<uint32_t> recursosGuardados{0};

uint32_t empacota(const RecursosCpu& r) {
    return PRONTO | uint32_t{r.bmi} | uint32_t{r.avx2} << 1 | uint32_t{r.avx512vbmi} << 2 | uint32_t{r.neon} << 3;
}

RecursosCpu desempacota(uint32_t v) { return {(v & 1) != 0, (v & 2) != 0, (v & 4) != 0, (v & 8) != 0}; }

}  // namespace

RecursosCpu recursosX86(const LeituraX86& l) {
    RecursosCpu r{};
    if (l.maiorFolha < 7) return r;
    // An instruction set whose registers the kernel does not save must not
    // be used, whatever cpuid says.
    const uint64_t salvo = (l.folha1Ecx & CPUID1_OSXSAVE) ? l.xcr0 : 0;
    const bool ymm = (l.folha1Ecx & CPUID1_AVX) && (salvo & XCR0_YMM) == XCR0_YMM;
    const bool zmm = ymm && (salvo & XCR0_ZMM) == XCR0_ZMM;
    const uint32_t b = l.folha7Ebx;
    r.bmi = (b & CPUID7_BMI1) && (b & CPUID7_BMI2);
    r.avx2 = ymm && (b & CPUID7_AVX2);
    r.avx512vbmi = zmm && (b & CPUID7_AVX512F) && (b & CPUID7_AVX512BW) && (l.folha7Ecx & CPUID7C_AVX512VBMI);
    return r;
}

RecursosCpu recursosArm(uint64_t hwcap) {
    RecursosCpu r{};
    r.neon = (hwcap & HWCAP_ARM_ASIMD) != 0;
    return r;
}

ConstrucaoMapa construcaoMapaPara(const RecursosCpu& cpu, ConstrucaoMapa forcada) {
    const ConstrucaoMapa melhor = cpu.avx512vbmi ? MAPA_VBMI
                                  : cpu.avx2     ? MAPA_AVX2
                                  : cpu.neon     ? MAPA_NEON
                                                 : MAPA_GENERICO;
    switch (forcada) {
        case MAPA_VBMI: return cpu.avx512vbmi ? MAPA_VBMI : MAPA_GENERICO;
        case MAPA_AVX2: return cpu.avx2 ? MAPA_AVX2 : MAPA_GENERICO;
        case MAPA_NEON: return cpu.neon ? MAPA_NEON : MAPA_GENERICO;
        case MAPA_GENERICO: return MAPA_GENERICO;
        case MAPA_CONSTRUCOES: break;
    }
    return melhor;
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
    return desempacota(v);
}
