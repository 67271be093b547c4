// The compressor's side: byte counts, the code tree built from them, each
// byte value's code, and the coder that appends the codes of a file.
//
// Two versions of the coder live here. The plain one (`EncodingTable`,
// `codificaSimples`) appends every code bit by bit through an EncodedOutput:
// it is the reference. The fast one (`PackedCodeTable`, `codificaBloco`)
// goes through a BlockOutput one of four ways, chosen once, when its table
// is prepared: a one-leaf tree writes no bits at all (it only checks that
// every byte is the tree's one value); a full tree, whose every code is 8
// bits long, is coded by its byte map (mapa.h); any other tree by pairs of
// bytes, six codes per 8-byte store, on inputs large enough to repay the
// pair table, and byte by byte, four codes per store, on the others. The
// tests and the fuzz targets hold every way to the plain one byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ajustes.h"
#include "bitstream.h"
#include "bloco_saida.h"
#include "estado.h"
#include "heap.h"
#include "mapa.h"

// ---------------------------------------------------------------------------
// Code table: each byte value's code, as the path from the root (bit 0 of a
// code is the first branch). Values not in the tree keep the empty code, and
// so does the only value of a one-leaf tree.
struct EncodingTable {
    BitStream codigos[256];
};

void preencheEncodingTable(EncodingTable* table, Arvore* huff);
void preencheEncodingTable2(EncodingTable* table, Arvore* huff, BitStream code);

// Builds the tree for a byte histogram: one leaf per occurring value, inserted
// in increasing byte order (part of the tie-breaks). With no byte at all it
// builds the one-leaf tree of byte 0. The heap must be empty, capacity 256.
// nullptr when memory runs out, with nothing left in the heap.
Arvore* arvoreDasFrequencias(Heap* heap, const uint32_t freq[256]);

// The plain second pass: each byte's code appended bit by bit.
void codificaSimples(const EncodingTable* table, const uint8_t* p, size_t n, EncodedOutput* out);

// Adds the byte counts of p[0..n) to freq.
void contaFrequencias(const uint8_t* p, size_t n, uint32_t freq[256]);

// ---------------------------------------------------------------------------
// Packed codes: each value's code ready to shift into the block writer's
// accumulator.
//
// `porByte` is indexed by one byte value. Entry layout, 64 bits:
//   bits 0-5   code length
//   bits 6-62  the code, right-aligned
//   bit 63     CODIGO_AUSENTE: a value without a code in the tree
// A value without a code gets length 1, so that every shift in the coder
// moves at least one bit; the coder reports its use and the output is then
// thrown away.
inline constexpr uint64_t CODIGO_AUSENTE = uint64_t{1} << 63;
// The longest code: a leaf d levels down needs a total weight of at least the
// Fibonacci number F(d+2) (F(1) = F(2) = 1), the counts add up to less than
// 2^32, and F(47) < 2^32 <= F(48), so d <= 45. One code therefore always fits
// one append of the block writer.
inline constexpr uint32_t CODIGO_MAX_BITS = 45;
static_assert(CODIGO_MAX_BITS <= ACRESCIMO_MAX_BITS);

// `porPar` is indexed by two byte values, the first in the low byte (a
// little-endian 16-bit load), and holds their two codes one after the other.
// Entry layout, 32 bits, so that the table is 256 KiB and leaves room in a
// 512 KiB L2 cache for the blocks being read and written:
//   bits 0-5   length of the two codes (2..PAR_MAX_BITS), or PAR_LONGO
//   bits 6-7   zero: the lengths of three entries add up in the low byte of
//              their sum
//   bits 8-31  the two codes, right-aligned
// PAR_LONGO marks a pair too long for its entry (only possible with a code
// over 12 bits) or with a value that has no code: it goes code by code,
// through `porByte`.
inline constexpr uint32_t PAR_MAX_BITS = 24;
inline constexpr uint32_t PAR_LONGO = 63;
inline constexpr size_t PARES = size_t{1} << 16;

// The fast coder's four ways.
enum CaminhoDoCodificador {
    CODIFICA_UMA_FOLHA,  // no bits; only `simbolo` may occur
    CODIFICA_POR_MAPA,   // the full tree's byte map, in the build `construcao`
    CODIFICA_POR_PARES,  // six codes per store through `porPar`
    CODIFICA_POR_BYTES,  // four codes per store through `porByte`
};

struct PackedCodeTable {
    CaminhoDoCodificador caminho;
    uint64_t porByte[256];
    uint32_t* porPar;  // PARES entries, for CODIFICA_POR_PARES only; else nullptr
    uint8_t simbolo;   // a one-leaf tree's value
    bool cheia;        // every code is 8 bits long: the codes are `mapa`
    MapaDeBytes mapa;
    ConstrucaoMapa construcao;
};

// The pair table takes a fixed time to fill, most of it faulting in its 64
// pages, and saves a little on every byte: whole runs are faster by pairs
// from about this size on (the README's Benchmark section has the figures).
inline constexpr uint64_t PARES_MIN_BYTES = uint64_t{352} << 10;

// Whether the coder gets its pair table.
enum Pares {
    PARES_PELO_TAMANHO,  // for PARES_MIN_BYTES bytes or more, unless the tree is full (mapa.h)
    PARES_SEMPRE,
    PARES_NUNCA,
};

// Fills `empacotados` for the codes of `table` (the tree `raiz`'s) and an
// input of `bytes` bytes, and chooses its way: the byte map for a full tree
// (unless ajustes.usaMapa is off), the pairs where `pares` asks for them
// (allocating the pair table: ESTADO_MEMORIA when memory runs out, with
// nothing to release), else byte by byte.
Estado preparaCodigos(const EncodingTable* table, const Arvore* raiz, Pares pares, uint64_t bytes,
                      PackedCodeTable* empacotados);
void liberaCodigos(PackedCodeTable* empacotados);
// Appends the codes of p[0..n) the way the table chose. Returns nonzero when
// a byte without a code was met (the input is not what the tree was built
// from). Every way writes the same bytes.
int codificaBloco(const PackedCodeTable* empacotados, const uint8_t* p, size_t n, BlockOutput* out);

// Counted by every coding of the thread: the lotes that could not go in one
// store (by pairs: those with a pair too long for its entry, and the others
// whose three pairs are too long together; byte by byte: those whose four
// codes are), which the tests use to show that their inputs reach those
// paths.
struct ContagemCodificador {
    uint64_t lotesComParLongo;
    uint64_t lotesDeParesLongos;
    uint64_t lotesDeBytesLongos;
};
extern constinit thread_local ContagemCodificador contagemCodificador;
