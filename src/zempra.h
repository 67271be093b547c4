// zempra: the program's interface, for its main, its tests, its fuzz targets
// and its benchmarks.
//
// A compressed file is a 4-byte little-endian length N, the code tree in
// pre-order, the N codes most significant bit first, and zero bits up to the
// next byte. The header's length bounds the output; nothing bounds the input
// but the tree and N, so the decoder stops after N symbols and ignores the rest.
#pragma once

#include "bitstream.h"
#include "codifica.h"
#include "decodifica.h"
#include "heap.h"

// Prints the usage text and ends the process with status 1.
[[noreturn]] void instrucoes();
// The two modes. Both return on success; a failure prints its message and
// exits with status 1.
void encode(const char* entrada, const char* saida);
void decode(const char* entrada, const char* saida);
// The command line: `zempra c|d INPUT OUTPUT`.
int zempraMain(int argc, char** argv);
