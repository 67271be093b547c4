// What this CPU runs beyond its architecture's baseline, for the fast paths
// that are built more than once and chosen at run time.
//
// Asked of the CPU itself, once, the first time a fast path is chosen: a run
// that never chooses one never asks. (__builtin_cpu_supports would bring in
// libgcc's detection instead, a constructor that runs at every start.)
// Threads may race to ask: each gets the same answer.
//
// The answer is a pure function of what the CPU reports (recursosX86,
// recursosArm), built on every machine, so that the tests hold it and every
// choice made from it to the CPUs it must serve, whatever CPU runs them.
#pragma once

#include <cstdint>

#include "ajustes.h"

#if defined(__x86_64__) || defined(__i386__)
#define ZEMPRA_X86 1
#else
#define ZEMPRA_X86 0
#endif

// The NEON builds: AArch64, where the compiler targets Advanced SIMD (every
// AArch64 Linux compiler does unless told not to).
#if defined(__aarch64__) && defined(__ARM_NEON)
#define ZEMPRA_NEON 1
#else
#define ZEMPRA_NEON 0
#endif

struct RecursosCpu {
    bool bmi;         // BMI1 and BMI2
    bool avx2;        // AVX2, with the ymm registers saved by the kernel
    bool avx512vbmi;  // AVX-512 F, BW and VBMI, with the zmm and mask registers saved by the kernel
    bool neon;        // AArch64's Advanced SIMD

    bool operator==(const RecursosCpu&) const = default;
};

// What an x86 CPU reports: cpuid leaves 0, 1 and 7 (subleaf 0), and XCR0,
// the register state the kernel saves and restores. A value the CPU was not
// asked for is whatever it is: leaf 7 means nothing when leaf 0 says the
// highest leaf is below 7 (Intel's then answer with the highest one's
// values), XCR0 nothing when leaf 1 lacks OSXSAVE (xgetbv would fault).
struct LeituraX86 {
    uint32_t maiorFolha;         // cpuid 0: eax
    uint32_t folha1Ecx;          // cpuid 1: ecx
    uint32_t folha7Ebx, folha7Ecx;  // cpuid 7.0: ebx, ecx
    uint64_t xcr0;               // xgetbv(0)
};

RecursosCpu recursosX86(const LeituraX86& l);
// What an AArch64 CPU reports: the kernel's hardware capabilities (AT_HWCAP).
RecursosCpu recursosArm(uint64_t hwcap);

// The answer for this CPU, asked once.
RecursosCpu recursosCpu();

// What each fast path runs on a CPU with `cpu`: a pure function of it, so
// that the tests can hold each choice to the CPUs it must serve. A build
// forced (ajustes.h) runs only where the CPU has it.
ConstrucaoMapa construcaoMapaPara(const RecursosCpu& cpu, ConstrucaoMapa forcada);
ConstrucaoLacos lacosPara(const RecursosCpu& cpu, bool genericos);
