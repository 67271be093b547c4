// Choices the codec makes for itself, forced from outside: only the tests,
// the fuzz targets and the benchmarks set these, to hold each fast path to
// the plain one on any input and any CPU. The library and the program never
// write them, so that nothing here races between threads that only decode.
#pragma once

#include <cstdint>

// The builds of the full tree's byte map (mapa.h).
enum ConstrucaoMapa {
    MAPA_GENERICO,  // 8 bytes a word, any machine
    MAPA_AVX2,      // x86 with AVX2
    MAPA_VBMI,      // x86 with AVX-512 VBMI
    MAPA_NEON,      // AArch64 with Advanced SIMD
    MAPA_CONSTRUCOES,
};

// The builds of the decoder's fast loops (decodifica.cpp).
enum ConstrucaoLacos {
    LACOS_GENERICOS,  // any machine
    LACOS_BMI2,       // x86 with BMI1 and BMI2
};

struct Ajustes {
    // The decoder's loops in their generic build, whatever the CPU runs.
    bool lacosGenericos = false;
    // The decoder's table this wide (TABELA_BITS_MIN..TABELA_BITS,
    // decodifica_interno.h) whatever the file; 0: as the file repays.
    uint32_t larguraDaTabela = 0;
    // The byte map in this build where the CPU runs it (MAPA_GENERICO where
    // it does not); MAPA_CONSTRUCOES: the CPU's best.
    ConstrucaoMapa construcaoMapa = MAPA_CONSTRUCOES;
    // false: full trees go through the general coder and decoder like any
    // other tree.
    bool usaMapa = true;
};

extern Ajustes ajustes;
