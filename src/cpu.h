// What this CPU runs beyond its architecture's baseline, for the fast paths
// that are built more than once and chosen at run time.
//
// Asked of the CPU itself, once, the first time a fast path is chosen: a run
// that never chooses one never asks. (__builtin_cpu_supports would bring in
// libgcc's detection instead, a constructor that runs at every start.)
// Threads may race to ask: each gets the same answer.
#pragma once

#include "ajustes.h"

#if defined(__x86_64__) || defined(__i386__)
#define ZEMPRA_X86 1
#else
#define ZEMPRA_X86 0
#endif

struct RecursosCpu {
    bool bmi;         // BMI1 and BMI2
    bool avx2;        // AVX2, with the ymm registers saved by the kernel
    bool avx512vbmi;  // AVX-512 F, BW and VBMI, with the zmm and mask registers saved by the kernel
};

RecursosCpu recursosCpu();

// What each fast path runs on a CPU with `cpu`: a pure function of it, so
// that the tests can hold each choice to the CPUs it must serve. A build
// forced (ajustes.h) runs only where the CPU has it.
ConstrucaoMapa construcaoMapaPara(const RecursosCpu& cpu, ConstrucaoMapa forcada);
ConstrucaoLacos lacosPara(const RecursosCpu& cpu, bool genericos);
