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
// The map is built three times, for AVX-512 VBMI (a lookup of 64 bytes in
// four registers), for AVX2 (16 in-lane lookups and a tree of blends) and
// for any x86-64 (8 lookups a word), and the CPU's build is chosen at run
// time.
// The general coder and decoder stay its twins: the tests and the fuzz
// targets hold the map to them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream.h"
#include "bloco_entrada.h"
#include "bloco_saida.h"
#include "heap.h"

struct MapaDeBytes {
    uint8_t de[256];  // coding: each byte value's code; decoding: each code's symbol
};

// The map of a code table whose every code is 8 bits long; false otherwise.
bool mapaDosCodigos(const BitStream codigos[256], MapaDeBytes* m);
// The map of a tree whose every leaf is 8 levels down; false otherwise. A
// damaged file's tree may repeat symbols: each code then still decodes to
// its own leaf's symbol, as the walk does.
bool mapaDaArvore(const Arvore* raiz, MapaDeBytes* m);

// Appends the codes of p[0..n) to `out`, as codificaBloco does for the tree
// the map was made from. The output block is written out whenever it is
// full.
void codificaPorMapa(const MapaDeBytes* m, const uint8_t* p, size_t n, BlockOutput* out);
// Decodes n symbols from `in` to `out`, as decodificaDados does for the tree
// the map was made from: stops early when the input runs out (`in->estado`
// says why, after every whole code has been decoded) or when the output
// fails (`out->estado`). The output block is written out only when it is
// full; the caller writes out the rest.
void decodificaPorMapa(const MapaDeBytes* m, BlockInput* in, BlockOutput* out, uint32_t n);

// ---------------------------------------------------------------------------
// For the tests and the fuzz targets

enum ConstrucaoMapa {
    MAPA_GENERICO,  // 8 bytes a word, any x86-64
    MAPA_AVX2,
    MAPA_VBMI,
    MAPA_CONSTRUCOES,
};

// The build the map runs: the CPU's best, or the one forced.
ConstrucaoMapa construcaoMapa();
// Forces a build; one the CPU lacks runs as MAPA_GENERICO. MAPA_CONSTRUCOES
// gives the choice back to the CPU.
void forcaConstrucaoMapa(ConstrucaoMapa c);
// false: full trees go through the general coder and decoder like any other,
// for the tests that hold the map to them. true again by default.
void usaMapa(bool sim);
bool mapaEmUso();

// Counted by every coding and decoding of the thread: the bytes mapped by
// each build's loop, and byte by byte (the first byte of each piece, and the
// last ones, fewer than the loop's width).
struct ContagemMapa {
    uint64_t codificados[MAPA_CONSTRUCOES];
    uint64_t decodificados[MAPA_CONSTRUCOES];
    uint64_t umAUm;
};
extern thread_local ContagemMapa contagemMapa;
