// The compressor's side: byte counts, the code tree built from them, each
// byte value's code, and the coder that appends the codes of a file.
//
// Two versions of the coder live here. The plain one (`EncodingTable`,
// `codificaSimples`) appends every code bit by bit through an EncodedOutput:
// it is the reference. The fast one (`PackedCodeTable`, `codificaBloco`)
// appends up to six codes per 8-byte store through a BlockOutput, by pairs of
// bytes on inputs large enough to repay the pair table and byte by byte on
// the others; the tests and the fuzz targets hold both ways to the plain one
// byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bitstream.h"
#include "bloco_saida.h"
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

struct PackedCodeTable {
    uint64_t porByte[256];
    uint32_t* porPar;  // PARES entries; nullptr for the byte-by-byte coder
    int umaFolha;      // one-leaf tree: no bits at all, only `simbolo` may occur
    uint8_t simbolo;
    int cheia;         // every code is 8 bits long: the codes are `mapa` (mapa.h)
    MapaDeBytes mapa;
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

// Fills `porByte` and `mapa`, and `porPar` too (allocating it) where `pares`
// asks for it, for codes of an input of `bytes` bytes. A full tree is coded
// by its byte map, which needs no pairs.
void preparaCodigos(const EncodingTable* table, const Arvore* raiz, Pares pares, uint64_t bytes,
                    PackedCodeTable* codigos);
void liberaCodigos(PackedCodeTable* codigos);
// Appends the codes of p[0..n), by pairs when the table has them. Returns
// nonzero when a byte without a code was met (the input is not what the tree
// was built from). Both ways write the same bytes.
int codificaBloco(const PackedCodeTable* codigos, const uint8_t* p, size_t n, BlockOutput* out);

// ---------------------------------------------------------------------------
// The compressor's work on open files, without messages or exits: encode()
// runs these between its stage labels, and the tests and fuzz targets run
// them on files in memory.

// Everything the compressor builds from the byte counts; owns it all.
struct Modelo {
    Arvore* raiz;
    EncodingTable* table;
    PackedCodeTable* codigos;
};

// The tree; its tables are filled by preencheModelo, a stage of its own, for
// an input of `bytes` bytes (the sum of the counts), which decides whether the
// pair table pays.
Modelo* criaModelo(const uint32_t freq[256]);
void preencheModelo(Modelo* m, uint64_t bytes, Pares pares = PARES_PELO_TAMANHO);
void destroiModelo(Modelo* m);

// The 4-byte header: N, little-endian.
void escreveCabecalho(uint32_t n, uint8_t cabecalho[4]);

// Writes the header and the tree section. Returns the plain writer, which may
// still hold the tree's last bits, for the codes to follow; nullptr when the
// header was not written.
EncodedOutput* iniciaComprimido(FILE* arquivo, uint32_t n, Arvore* raiz);

// The plain compressor's whole file: header, tree, the codes of p[0..n) bit
// by bit, padding. N is n. Returns the bytes written; 0 when the header was
// not.
uint64_t comprimeSimples(FILE* arquivo, Arvore* raiz, const EncodingTable* table, const uint8_t* p, size_t n);

// A compressed file being written by the fast coder. comecaComprimido writes
// the header and the tree through the plain writer and hands its last bits
// over to `codigos`, the block writer that every code then goes to
// (codificaBloco, codificaArquivo); terminaComprimido pads the last byte and
// writes everything out.
struct Comprimido {
    BlockOutput* codigos;
    uint64_t escritos;  // bytes the file has taken, the header included
};

// False, with nothing to finish, when the header was not written.
bool comecaComprimido(Comprimido* c, FILE* arquivo, uint32_t n, Arvore* raiz);
// ESTADO_OK, or ESTADO_ERRO_ESCRITA when the file took fewer bytes than it
// was given; `escritos` is final either way. Releases the block writer.
Estado terminaComprimido(Comprimido* c);

// The block both passes read into when the input cannot be mapped (see
// entrada.h): BLOCO_BYTES, page-aligned. Each pass starts at the file's start
// and asks for whole blocks, which glibc's fread reads straight into the
// caller's buffer (its own is empty then), so every read() lands at the offset
// within a page of the position it reads from.
uint8_t* criaBlocoEntrada();
void destroiBlocoEntrada(uint8_t* bloco);

// The first pass: adds the byte counts of `arquivo`, from its start to its
// end, to freq, and puts their number in *total, reading through its mapping
// or into `bloco`. Counted in 64 bits, so that an input too long for the header
// is seen: ESTADO_GRANDE, as soon as it is past the limit. Otherwise
// ESTADO_OK, ESTADO_ERRO_LEITURA, or ESTADO_MUDOU for a mapped file whose
// size changed under the pass.
Estado contaArquivo(FILE* arquivo, uint8_t* bloco, uint32_t freq[256], uint32_t* total);

// The second pass: appends the code of every byte of `arquivo`, from its
// start to its end, to `out`. The pass must see the bytes the tree was built
// from: exactly `total` of them, none without a code; anything else is
// ESTADO_MUDOU, since it would write a file whose header disagrees with its
// payload. Otherwise ESTADO_OK, ESTADO_ERRO_LEITURA or ESTADO_ERRO_ESCRITA.
Estado codificaArquivo(FILE* arquivo, uint8_t* bloco, const PackedCodeTable* codigos, uint32_t total,
                       BlockOutput* out);
