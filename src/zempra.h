// zempra: command line, code table, compressor and decompressor.
//
// A compressed file is a 4-byte little-endian length N, the code tree in
// pre-order, the N codes most significant bit first, and zero bits up to the
// next byte. The header's length bounds the output; nothing bounds the input
// but the tree and N, so the decoder stops after N symbols and ignores the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream.h"
#include "heap.h"

// ---------------------------------------------------------------------------
// Command line

[[noreturn]] void instrucoes();
// Both return on success; a failure prints its message and exits with status 1.
void encode(const char* entrada, const char* saida);
void decode(const char* entrada, const char* saida);
int zempraMain(int argc, char** argv);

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

// The plain walk: one bit per step from the root down to a leaf.
uint8_t decodeByte(Arvore* huff, EncodedInput* bsi);

// ---------------------------------------------------------------------------
// Fast paths. Each has a plain twin above or in bitstream.h that the tests
// hold it to.

// Adds the byte counts of p[0..n) to freq.
void contaFrequencias(const uint8_t* p, size_t n, uint32_t freq[256]);

// Codes ready for the accumulator. Entry layout, 64 bits:
//   bits 0-5   code length
//   bits 6-62  the code, right-aligned
//   bit 63     CODIGO_AUSENTE: a value without a code in the tree
// `entrada` is indexed by one byte value; `par` by two, the first in the low
// byte (a little-endian 16-bit load), and holds the two codes one after the
// other. A value without a code gets length 1, so that every shift in the
// coder moves at least one bit; the coder reports its use and the output is
// then thrown away. A pair longer than CODIGO_MAX_BITS gets length 63, which
// sends its group of four bytes to the code-by-code path.
inline constexpr uint64_t CODIGO_AUSENTE = uint64_t{1} << 63;
// Why 57 is enough for one code: a code of depth d needs a total weight of at
// least the Fibonacci number F(d+2); inputs are below 2^32 bytes and
// F(48) > 2^32, so codes are at most 45 bits long.
inline constexpr uint32_t CODIGO_MAX_BITS = 57;

// About 514 KiB: allocate it, don't put it on the stack.
struct CodeTable {
    uint64_t entrada[256];
    uint64_t par[65536];
    int umaFolha;     // one-leaf tree: no bits at all, only `simbolo` may occur
    uint8_t simbolo;
};

void preparaCodigos(const EncodingTable* table, const Arvore* raiz, CodeTable* codigos);
// Appends the codes of p[0..n). Returns nonzero when a byte without a code
// was met (the input is not what the tree was built from).
int codificaBloco(const CodeTable* codigos, const uint8_t* p, size_t n, BlockOutput* out);

// Table-driven decoding. The next TABELA_BITS bits of the stream index
// `entrada`; an entry is 32 bits:
//   bits 0-3    bits consumed (1..TABELA_BITS); bits 4-5 are zero
//   bits 6-7    number of symbols decoded (1..3), or 0 for a code longer than
//               the index
//   bits 8-31   the symbols, the first in bits 8-15; for a longer code, bits
//               8-23 hold the node reached after TABELA_BITS bits, from which
//               the walk goes on bit by bit
// The count sits in the low 6 bits so that the entry itself is the shift
// count of the bit buffer (a shift uses only those bits): nothing is
// extracted on the loop's serial chain, load -> shift -> next index. The
// symbols come out with one 32-bit store of `entrada >> 8`; its spare bytes
// are overwritten by what follows.
inline constexpr int TABELA_BITS = 12;

struct DecodeNo {
    uint16_t filho[2];  // by bit value; both 0 in a leaf
    uint8_t simbolo;
    uint8_t folha;
};

struct DecodeTable {
    uint32_t entrada[1u << TABELA_BITS];
    DecodeNo nos[2 * ARVORE_MAX_INTERNOS + 1];
    int umaFolha;  // the root is a leaf: every symbol is `nos[0].simbolo`, no bits
};

// The entries are made by walking the tree bit by bit, so they decode every
// tree exactly as decodeByte does, damaged ones with repeated leaves included.
void preparaDecodeTable(DecodeTable* t, const Arvore* raiz);
// Decodes n symbols from `in` to `out`. Stops early when the input runs out
// (`in->falha` says why) or the output fails (`out->falhou`).
void decodificaDados(const DecodeTable* t, BlockInput* in, BlockOutput* out, uint32_t n);

// ---------------------------------------------------------------------------
// The modes' work on open files, without messages or exits: encode() and
// decode() run these between their stage labels, and the tests and fuzz
// targets run them on files in memory.

void escreveCabecalho(uint32_t n, uint8_t cabecalho[4]);
uint32_t leCabecalho(const uint8_t cabecalho[4]);

// Everything the compressor builds from the byte counts; owns it all.
struct Modelo {
    Heap* heap;
    Arvore* raiz;
    EncodingTable* table;
    CodeTable* codigos;
};

// The tree; its tables are filled by preencheModelo, a stage of its own.
Modelo* criaModelo(const uint32_t freq[256]);
void preencheModelo(Modelo* m);
void destroiModelo(Modelo* m);

// Writes the header and the tree section. Returns the plain writer, which may
// still hold the tree's last bits, for the codes to follow; nullptr when the
// header was not written.
EncodedOutput* iniciaComprimido(FILE* arquivo, uint32_t n, Arvore* raiz);

// Decodes the n symbols that follow the tree `reader` has just read and
// writes them to `saida`, flushing what was decoded in every case. Returns
// BSI_OK, how the input ran out (BSI_FIM, BSI_ERRO), or SAIDA_FALHOU.
inline constexpr int SAIDA_FALHOU = 3;
int descomprimeDados(const Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n);
// The plain twin: decodeByte and one byte written per symbol.
int descomprimeDadosSimples(Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n);
