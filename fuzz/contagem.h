// What a fuzzing run proves depends on the code it reaches: at exit, each
// target reports how many of the decoder's groups of three ran and how many
// joins they made, for .ci/run to show (and to fail on when none ran).
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "decodifica_interno.h"

inline void relataContagemAoSair() {
    std::atexit([] {
        std::fprintf(stderr, "zempra: grupos de decodificadores: %" PRIu64 ", juncoes: %" PRIu64 "\n",
                     contagemDecodificador.grupos, contagemDecodificador.juncoes);
    });
}
