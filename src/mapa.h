// The full tree's byte map.
//
// When all 256 codes are 8 bits long (the complete tree of depth 8, which
// random and already-compressed data make from about 64 KiB on), each code
// is one byte, and coding and decoding are a map of bytes: one output byte
// per input byte, looked up in 256, with the bits only shifted by where the
// stream stands within a byte. The tree's 2,559 bits after the 4 header
// bytes leave the payload at bit 7 of a byte, but nothing here assumes it:
// the shift is taken from the writer's or the reader's state.
//
// With the k bits (0..7) the stream holds before a whole byte, byte i of the
// stream (i = 0, 1, ...) is
//   ((c[i-1] << 8 | c[i]) >> k) & 0xff
// where c[i] is the code of input byte i and the low k bits of c[-1] are the
// pending ones. Decoding reads the same formula backwards: the bytes of the
// file and the pending bits give the codes, c[i] = ((b[i-1] << 8 | b[i]) >> k)
// & 0xff, which the map turns into symbols. After n bytes the pending bits
// are the low k bits of the n-th: k never changes.
//
// The map's loops are built for AVX-512 VBMI (a lookup of 64 bytes in four
// registers) and AVX2 (16 in-lane lookups and a tree of blends) on x86
// (mapa_x86.cpp), for Advanced SIMD on AArch64 (four lookups of 64 bytes,
// mapa_neon.cpp), and for any machine (8 lookups a word), and the CPU's
// build is chosen at run time. The general coder and decoder stay its
// twins: the tests and the fuzz targets hold the map to them. The coder and
// the decoder run it over their blocks (codificaPorMapa; a decoding of a
// full tree, decodifica.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ajustes.h"
#include "bitstream.h"
#include "heap.h"

struct MapaDeBytes {
    uint8_t imagem[256];  // coding: each byte value's code; decoding: each code's symbol
};

// The map of a code table whose every code is 8 bits long; false otherwise.
bool mapaDosCodigos(const BitStream codigos[256], MapaDeBytes* m);
// The map of a tree whose every leaf is 8 levels down; false otherwise. A
// damaged file's tree may repeat symbols: each code then still decodes to
// its own leaf's symbol, as the walk does.
bool mapaDaArvore(const Arvore* raiz, MapaDeBytes* m);

// The build the map runs: the CPU's best, or the one forced (ajustes.h)
// where the CPU runs it.
ConstrucaoMapa construcaoMapa();

// One piece of n >= 1 bytes, p[0..n) to o[0..n), with the stream `k` bits
// (0..7) into a byte. Coding: `ant` holds the pending bits of the output in
// its low k bits (the code of the byte before, or the bits before the
// piece), and o gets the stream's bytes. Decoding: `ant` holds the k bits of
// the stream before p[0] in its low bits, and o gets the symbols.
void codificaPedacoPorMapa(const MapaDeBytes* m, ConstrucaoMapa c, const uint8_t* p, size_t n, uint8_t* o,
                           uint32_t k, uint32_t ant);
void decodificaPedacoPorMapa(const MapaDeBytes* m, ConstrucaoMapa c, const uint8_t* p, size_t n, uint8_t* o,
                             uint32_t k, uint32_t ant);

// Counted by every coding and decoding of the thread, inside the loops that
// did the work: the bytes mapped by each build's loop, and byte by byte (the
// first byte of each piece, and the last ones, fewer than the loop's width).
struct ContagemMapa {
    uint64_t codificados[MAPA_CONSTRUCOES];
    uint64_t decodificados[MAPA_CONSTRUCOES];
    uint64_t umAUm;
};
// constinit: zero from the start, so that a use in another file reaches it
// directly, with no call to ask whether it needs initialising first.
extern thread_local constinit ContagemMapa contagemMapa;
