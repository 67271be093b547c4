// The table decoder's internals: the table and its entry layout, the bounds
// of the fast loops, and what the tests, the fuzz targets and the
// microbenchmarks ask of them; everyone else goes through decodifica.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decodifica.h"

// ---------------------------------------------------------------------------
// The table
//
// The next TABELA_BITS bits of the stream index `porIndice`. An entry is 32
// bits, laid out for the loop that reads it (`consulta` in decodifica.cpp),
// whose serial chain is: index = the top bits of the bit buffer, load the
// entry, shift the buffer by the entry. Nothing on that chain tests the entry
// or extracts a field from it:
//   bits 0-5    the bits the entry consumes: 1..TABELA_BITS, or 0 for a code
//               longer than the index. The entry itself is the shift count,
//               since a 64-bit shift uses only the low 6 bits of its count.
//               A long code shifts by 0: the decoder stays where it is, the
//               rest of its round looks the same entry up again, and one
//               test per round, of the round's last entry, finds it.
//   bits 6-7    the symbols decoded: 1..3, or 0 for a long code.
//   bits 8-31   the symbols, the first in bits 8-15. For a long code, bits
//               8-23 hold the tree node reached after TABELA_BITS bits, from
//               which the walk goes on bit by bit.
// Off the chain, the output: rotated right by 8, the entry has its symbols in
// its low 3 bytes and its count in its top 2 bits, so one 4-byte store writes
// the symbols (the spare bytes are overwritten by what follows) and the
// output pointer moves by the rotated entry >> 30. No bit count is kept: the
// buffer's mark bit (LeitorDeBits) moves with the shift.
//
// 12 bits: the 16 KiB table stays in the 32 KiB L1 cache, and an index that
// wide covers nearly every code of text and binaries (longer codes are rare
// by construction) and often two or three of them. In memory, 13 bits
// measured about the same (4% faster on text, 8% slower on random bytes) and
// 11 bits up to 11% slower.
inline constexpr int TABELA_BITS = 12;
inline constexpr uint32_t CAMPO_SIMBOLOS = 0xc0;  // bits 6-7: 0 for a long code

struct DecodeNo {
    uint16_t filho[2];  // by bit value; both 0 in a leaf
    uint8_t simbolo;
    uint8_t folha;
};

struct DecodeTable {
    uint32_t porIndice[1u << TABELA_BITS];
    DecodeNo nos[2 * ARVORE_MAX_INTERNOS + 1];
    int umaFolha;  // the root is a leaf: every symbol is `nos[0].simbolo`, no bits
};

void preparaDecodeTable(DecodeTable* t, const Arvore* raiz);
// The plain twin: each entry by walking the tree from the root, one bit of
// its index at a time.
void preparaDecodeTableSimples(DecodeTable* t, const Arvore* raiz);

// ---------------------------------------------------------------------------
// Bounds of the fast loops, in bits
//
// A leaf's depth is at most the number of internal nodes above it, so no code
// is longer than ARVORE_MAX_INTERNOS bits.
inline constexpr uint32_t CODIGO_LIDO_MAX_BITS = ARVORE_MAX_INTERNOS;  // 255
// A round is a refill and 4 lookups. Its longest: 3 lookups of 12 bits, then
// a long code, which ends the round: 36 + 255 = 291 bits.
inline constexpr uint32_t RODADA_MAX_BITS = 3 * TABELA_BITS + CODIGO_LIDO_MAX_BITS;
// The most symbols a round writes: 3 per lookup (with a long code, 3 * 3 + 1).
inline constexpr size_t SIMBOLOS_POR_RODADA = 4 * 3;
// The unread bytes with which a round never runs out of input. Its refill,
// unchecked, loads 8 bytes at `proximo` and moves it by up to 7. A long code's
// walk checks each of its own refills and stops short rather than read past
// the end, but with this many bytes it never has to: it goes on for up to
// 255 - 12 = 243 bits after the index, which takes at most 5 more refills of
// 56 bits, each at most 7 bytes further on, the last of them loading 8 bytes
// at most 7 + 4 * 7 = 35 bytes past where the round began.
inline constexpr size_t RAPIDO_MIN_ENTRADA = 35 + 8;

// The group: three decoders on three consecutive segments of the input,
// stepped side by side (decodifica.cpp explains the joins).
//
// 16 KiB a segment: longer segments mean fewer joins and stragglers per
// byte; 4 and 8 KiB measured 2-4% slower on text, 32 KiB about the same
// while it needs twice the head room in the input block and an output bound
// too large for A ever to write into the output block directly. Where the
// file ends with less input than three such segments need, the group halves
// its segments, down to SEGMENTO_MIN, rather than leave the rest to one
// decoder. Segments stay powers of two of bytes, so that a code length that
// divides 8 * SEGMENTO keeps dividing them.
inline constexpr size_t SEGMENTO = 16 * 1024;
inline constexpr size_t SEGMENTO_MIN = 4 * 1024;
// The rounds of B and C whose start is noted. A joins B at one of them, so
// they must reach past where A stops (at most 56 + 291 bits past B's start,
// see below; on text about 50) and past where B has fallen back into step (a
// few codes on text). On text 32 rounds reach about 1300 bits. With codes so
// short that rounds consume only a few bits they may not, and the join then
// fails, which costs speed only.
inline constexpr size_t PONTOS = 32;
// The input a group of segments of `segmento` bytes needs. C starts rounds
// while its proximo is below 3 segments past A's proximo, so their unchecked refills
// read at most 7 bytes past that, and a round that starts just below it needs
// RAPIDO_MIN_ENTRADA bytes for its walk never to stop short (A's and B's
// targets come before C's). PONTOS rounds take at most 32 * 291 bits, far
// less than SEGMENTO_MIN, so no decoder reaches its target among them.
constexpr size_t entradaDoGrupo(size_t segmento) { return 3 * segmento + RAPIDO_MIN_ENTRADA; }
static_assert(entradaDoGrupo(SEGMENTO) <= BLOCO_RESTO_MAX, "a refill must keep a whole group's input");
static_assert(PONTOS * RODADA_MAX_BITS < 8 * SEGMENTO_MIN);
// The most symbols a decoder of the group writes, its join walk included,
// with segments of SEGMENTO bytes (less with shorter ones). Every symbol
// takes at least one bit, so this is a span of bits:
// - A starts at most 63 bits before its proximo (the bits in its buffer)
//   and starts rounds while its proximo is below B's start + 8 bytes, that is at
//   most 56 bits past B's start; its last round ends at most 291 bits later.
// - The join walk stops at the first point of B at or past A, or one symbol
//   past B's last point, which is at most (PONTOS - 1) * 291 bits past B's
//   start: at most 255 bits past that.
// So A writes at most 8 * SEGMENTO + 63 + max(56 + 291, 31 * 291 + 255) bits'
// worth, 8 * SEGMENTO + 9339. B and its walk towards C's points span the same
// without the 63, and C (which stops a segment after its start) less.
inline constexpr size_t GRUPO_MAX_SIMBOLOS =
    8 * SEGMENTO + 63 + (PONTOS - 1) * RODADA_MAX_BITS + CODIGO_LIDO_MAX_BITS;
static_assert(56 + RODADA_MAX_BITS <= (PONTOS - 1) * RODADA_MAX_BITS + CODIGO_LIDO_MAX_BITS);
// The last 4-byte store of a decoder writes up to 4 bytes at its final
// output position, which the output block's slack takes.
inline constexpr size_t SAIDA_FOLGA = 4;
static_assert(SAIDA_FOLGA <= BLOCO_FOLGA);

// ---------------------------------------------------------------------------
// For the tests

// Counted by every decoding in the process; a test or a fuzz target reads it
// to show that the groups ran and that their decoders joined.
struct ContagemDecodificador {
    uint64_t grupos;   // groups of decoders run
    uint64_t juncoes;  // joins made, two at most per group
};
extern ContagemDecodificador contagemDecodificador;

// The fast loops are built twice: with BMI1 and BMI2, run when the CPU has
// them, and for any x86-64. true makes decodificaDados run the second build
// whatever the CPU, so that the tests hold it to the plain walk too.
void forcaLacosGenericos(bool sim);
