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
// The next `bits` bits of the stream index `porIndice`, `bits` being the
// table's width. A cell tells what those bits begin with: up to
// SIMBOLOS_POR_CELULA whole codes, or the first `bits` bits of a longer one.
// It is 8 bytes, and the loop (`consulta` in decodifica.cpp) reads its fields
// with loads of their own, so that nothing is shifted or masked out of it:
// the serial chain is index = the top bits of the bit buffer, load
// `consumidos`, shift the buffer by it; off the chain, one 4-byte store of
// `simbolos` (its spare bytes are overwritten by what follows) and the output
// pointer moved by `n`.
//
// A code longer than the index has consumidos = n = 0: the decoder stays where
// it is, the rest of its round looks the same cell up again and writes
// nothing, and one test per round, of its last cell, finds it. Its walk goes
// on from `no`, the tree node its first `bits` bits lead to.
struct Celula {
    uint8_t consumidos;  // bits: 1..width, or 0 for a long code
    uint8_t n;           // symbols decoded: 1..SIMBOLOS_POR_CELULA, or 0 for a long code
    uint16_t no;         // a long code's node; 0 otherwise
    uint8_t simbolos[4];  // the first n; the others 0
};
inline constexpr uint32_t SIMBOLOS_POR_CELULA = sizeof(Celula::simbolos);
static_assert(sizeof(Celula) == 8);

// A wider table decodes more codes per lookup and meets fewer long ones, and
// costs more to fill: its width is the widest from TABELA_BITS_MIN to
// TABELA_BITS that has SIMBOLOS_POR_INDICE symbols or more to decode for each
// of its indices.
inline constexpr uint32_t TABELA_BITS = 13;
inline constexpr uint32_t TABELA_BITS_MIN = 10;
inline constexpr uint64_t SIMBOLOS_POR_INDICE = 128;
constexpr uint32_t larguraDaTabela(uint64_t simbolos) {
    uint32_t bits = TABELA_BITS_MIN;
    while (bits < TABELA_BITS && simbolos >= (SIMBOLOS_POR_INDICE << (bits + 1))) bits++;
    return bits;
}

struct DecodeNo {
    uint16_t filho[2];  // by bit value; both 0 in a leaf
    uint8_t simbolo;
    uint8_t folha;
};

struct DecodeTable {
    Celula porIndice[1u << TABELA_BITS];  // the first 2^bits
    DecodeNo nos[2 * ARVORE_MAX_INTERNOS + 1];
    uint32_t bits;  // the width; 0 until porIndice is filled
};

// A one-leaf tree needs no bits at all: every symbol is its leaf's, and the
// table has no index.
inline bool umaFolha(const DecodeTable* t) { return t->nos[0].folha != 0; }

// The table of a tree, `bits` wide (TABELA_BITS_MIN..TABELA_BITS): its nodes,
// then the cells, filled by code ranges.
void preparaDecodeTable(DecodeTable* t, const Arvore* raiz, uint32_t bits);
// The plain twin: each cell by walking the tree from the root, one bit of
// its index at a time.
void preparaDecodeTableSimples(DecodeTable* t, const Arvore* raiz, uint32_t bits);

// ---------------------------------------------------------------------------
// Bounds of the fast loops
//
// They read their bits through the reload state of LeitorDeBits
// (bloco_entrada.h) and test their bounds before each step, not before each
// load: what follows says how far a step may read, so that the block always
// holds it.
//
// A leaf's depth is at most the number of internal nodes above it, so no code
// of a tree read from a file is longer than ARVORE_MAX_INTERNOS bits.
inline constexpr uint32_t CODIGO_LIDO_MAX_BITS = ARVORE_MAX_INTERNOS;  // 255
// A round is a refill and 4 lookups. A refill leaves at least 63 - 7 valid
// bits, and 4 whole indices must fit in them.
inline constexpr uint32_t RECARGA_MIN_BITS = 63 - 7;
static_assert(4 * TABELA_BITS <= RECARGA_MIN_BITS);
// The longest round, in bits: 3 lookups, then a long code, which ends it.
inline constexpr uint32_t RODADA_MAX_BITS = 3 * TABELA_BITS + CODIGO_LIDO_MAX_BITS;
// The most symbols a step writes: a round's 4 lookups, or 3 and a long code's
// walk.
inline constexpr size_t SIMBOLOS_POR_RODADA = 4 * SIMBOLOS_POR_CELULA;

// The bytes a round reads, from the byte its refill loads at, to decode
// `bits` bits from its first one (which lies at most 7 bits into that byte).
// The refill's word holds the bits up to 63 bits in; a walk of a long code
// refills each time its word runs out, at 63 + 56 j bits in (j = 0, 1, ...),
// loading 8 bytes 7 + 7 j bytes in, as long as a bit is still needed: the
// last such load reads up to 15 + 7 j bytes in, for the largest j that has
// 63 + 56 j at or before the last bit.
constexpr size_t bytesDeUmaRodada(uint32_t bits) {
    const uint32_t ultimo = 7 + bits - 1;
    return ultimo < 63 ? 8 : 15 + 7 * static_cast<size_t>((ultimo - 63) / 56);
}
// The unread bytes with which the single decoder's first step always writes
// a symbol: its first code, at most CODIGO_LIDO_MAX_BITS long, starts at the
// round's first bit, and its walk never stops for want of input. (Any later
// step may stop short, and the checked tail then goes on where it stood.)
inline constexpr size_t RAPIDO_MIN_ENTRADA = bytesDeUmaRodada(CODIGO_LIDO_MAX_BITS);
// The single decoder starts a step while the byte its word was loaded from
// is at least 8 + 7 bytes short of the end (its refill loads 8 bytes at most
// 7 past that byte): with RAPIDO_MIN_ENTRADA bytes its first step starts.
static_assert(RAPIDO_MIN_ENTRADA >= 8 + 7);

// The group: GRUPO_DECODIFICADORES decoders on as many consecutive segments
// of the input, stepped side by side (decodifica.cpp explains the joins).
// Segments are SEGMENTO bytes where the block holds enough input; where the
// file ends with less, the group halves its segments, down to SEGMENTO_MIN,
// rather than leave the rest to one decoder. Segments stay powers of two of
// bytes, so that a code length that divides 8 * SEGMENTO keeps dividing them.
inline constexpr size_t GRUPO_DECODIFICADORES = 6;
inline constexpr size_t SEGMENTO = 8 * 1024;
inline constexpr size_t SEGMENTO_MIN = 2 * 1024;
// The rounds of each later decoder whose start is noted, as points. The one
// before joins it at one of them, so they must reach past where that one
// stops (about where this one started) and past where this one has fallen
// back into step. With codes so short that rounds consume only a few bits
// they may not, and the join then fails, which costs speed only.
inline constexpr size_t PONTOS = 32;
// Each decoder starts steps while the byte its word was loaded from is below
// its target, the byte where the next one starts (for the last, where one
// more would). Its word holds bits up to 63 bits past that byte, so a
// decoder's last round starts at most ULTIMO_INICIO_BITS past its target's
// first bit.
inline constexpr uint32_t ULTIMO_INICIO_BITS = 63 - 8;
// The input a group of segments of `segmento` bytes needs, from the next
// bit's byte. The first decoder starts at that byte, so the last one's
// target is GRUPO_DECODIFICADORES segments past it; its last step starts with
// its word loaded at most 1 byte before the target, the round's refill loads
// at most 7 bytes past that, and the longest round reads
// bytesDeUmaRodada(RODADA_MAX_BITS) from there. The other decoders' targets
// come before the last one's, and their join walks end within the segment
// after them (below).
constexpr size_t entradaDoGrupo(size_t segmento) {
    return GRUPO_DECODIFICADORES * segmento - 1 + 7 + bytesDeUmaRodada(RODADA_MAX_BITS);
}
// The most unread bytes the decoder keeps across a refill of its block
// reader: it refills while it holds less than a whole group needs. Its
// block readers are created with this much head room (descomprime.cpp),
// whole pages. The byte map's decoder keeps fewer (MAPA_MIN_ENTRADA), the
// checked reads none but the next bit's byte.
inline constexpr size_t BLOCO_RESTO_MAX = (entradaDoGrupo(SEGMENTO) + PAGINA_BYTES - 1) / PAGINA_BYTES * PAGINA_BYTES;
static_assert(entradaDoGrupo(SEGMENTO) <= BLOCO_RESTO_MAX && BLOCO_RESTO_MAX % PAGINA_BYTES == 0);
static_assert(BLOCO_RESTO_MAX < BLOCO_BYTES, "a refill must read more than it keeps");
// The segment for a group over `naoLidos` unread bytes: the longest whose
// group fits, or 0 when not even SEGMENTO_MIN's does.
constexpr size_t segmentoPara(size_t naoLidos) {
    size_t s = SEGMENTO;
    while (s > SEGMENTO_MIN && naoLidos < entradaDoGrupo(s)) s /= 2;
    return naoLidos < entradaDoGrupo(s) ? 0 : s;
}
// The first PONTOS rounds are stepped without looking at the targets, and no
// decoder may reach its target among them: its target is a segment past its
// start. A join walk stops at most one code past the next decoder's last
// point, and its last refill loads 8 bytes at a byte before that, which must
// be within the segment after the next decoder's start: then no walk of the
// group ever runs out of its input.
static_assert(PONTOS * RODADA_MAX_BITS + 8 < 8 * SEGMENTO_MIN);
static_assert((PONTOS * RODADA_MAX_BITS + CODIGO_LIDO_MAX_BITS) / 8 + 8 <= SEGMENTO_MIN);
// The most symbols a decoder of the group writes, its join walk included,
// with segments of SEGMENTO bytes (fewer with shorter ones). Every symbol
// takes at least one bit, so this is a span of bits. A decoder that the next
// one joins starts 8 * SEGMENTO bits before that one; its last round starts at
// most ULTIMO_INICIO_BITS past the next one's start and ends at most
// RODADA_MAX_BITS later; its join walk stops at the first point of the next
// one at or past where it stands, or one code past that one's last point,
// which is at most PONTOS - 1 rounds past that one's start. The last decoder
// ends at most ULTIMO_INICIO_BITS + RODADA_MAX_BITS past its segment.
inline constexpr size_t GRUPO_MAX_SIMBOLOS =
    8 * SEGMENTO + (PONTOS - 1) * RODADA_MAX_BITS + CODIGO_LIDO_MAX_BITS;
static_assert(ULTIMO_INICIO_BITS + RODADA_MAX_BITS <= (PONTOS - 1) * RODADA_MAX_BITS + CODIGO_LIDO_MAX_BITS);
// A lookup stores the whole of `simbolos`, however few it writes, so a
// decoder's last store may reach that many bytes past its final output
// position: the group's buffers have that much more room, and the first
// decoder writes to the caller's room itself only where that room has it too.
inline constexpr size_t SAIDA_FOLGA = SIMBOLOS_POR_CELULA;

// ---------------------------------------------------------------------------
// For the tests

// Counted by every decoding of the thread; a test or a fuzz target reads it
// to show which of the decoder's paths it reached. The runs of the loops are
// counted by each build of them, in its own function, so that a count says
// which build really ran.
struct ContagemDecodificador {
    uint64_t grupos[2];   // groups of decoders run, by build of the loops (ConstrucaoLacos)
    uint64_t unicos[2];   // runs of the single decoder, by build
    uint64_t juncoes;     // joins made, GRUPO_DECODIFICADORES - 1 at most per group
    uint64_t parciais;    // runs of a group's steps after one of its decoders stopped
    uint64_t paradas;     // steps of the single decoder whose walk would have read past the input
    uint64_t tabelas[TABELA_BITS + 1];  // tables filled, by width
    // Widths the decoder chose itself (none forced), by which way: as the
    // file's length repays, or narrower, where no index holds two codes.
    uint64_t largurasPeloTamanho, largurasPeloCodigo;
};
extern thread_local constinit ContagemDecodificador contagemDecodificador;
