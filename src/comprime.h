// The compressor's work, without messages or exits: the two passes over a
// source (fonte.h), the model built between them, and the compressed file
// written to a block writer. The command line runs the stages one by one
// between its labels; the C interface, the tests, the fuzz targets and the
// benchmark run them through comprimeFonte.
//
//   contaFonte      the first pass: the byte counts
//   criaModelo      the tree
//   preencheModelo  the code table and the coder's tables
//   comprimeDados   the header, the tree and the second pass's codes, padded
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bloco_saida.h"
#include "codifica.h"
#include "estado.h"
#include "fonte.h"
#include "heap.h"

// Everything the compressor builds from the byte counts; owns it all.
struct Modelo {
    Arvore* raiz;
    EncodingTable* table;
    PackedCodeTable* empacotados;
};

// The most the header and the tree section take: 4 bytes and the largest
// tree's bits, rounded up to a byte. The payload never takes more bits than
// 8 a byte (a Huffman code is never longer on average than the 8-bit one),
// so a compressed file of n bytes takes at most n + this many.
inline constexpr size_t CABECALHO_E_ARVORE_MAX_BYTES = 4 + (ARVORE_MAX_BITS + 7) / 8;

// The first pass: adds the byte counts of the source to freq and puts their
// number in *total. Counted in 64 bits, so that an input too long for the
// header is seen: ESTADO_GRANDE, as soon as it is past the limit. Otherwise
// ESTADO_OK, or how reading went (fonte.h).
Estado contaFonte(Fonte* f, uint32_t freq[256], uint32_t* total);

// The tree; nullptr when memory runs out. Its tables are filled by
// preencheModelo, a stage of its own, for an input of `bytes` bytes (the sum
// of the counts), which decides whether the pair table pays: ESTADO_OK or
// ESTADO_MEMORIA.
Modelo* criaModelo(const uint32_t freq[256]);
Estado preencheModelo(Modelo* m, uint64_t bytes, Pares pares = PARES_PELO_TAMANHO);
// nullptr is accepted.
void destroiModelo(Modelo* m);

// The 4-byte header: N, little-endian.
void escreveCabecalho(uint32_t n, uint8_t cabecalho[4]);
// Whether a length fits the header; in 64 bits, so that a 32-bit size_t
// needs no test that cannot fail.
inline bool cabeNoCabecalho(uint64_t n) { return n <= UINT32_MAX; }

// The compressed file of the source, whose first pass counted `n` bytes, to
// `saida` from where it stands: the header, the tree, then the second pass,
// and the last byte padded and everything written out. The pass must see
// the bytes the tree was built from: exactly n of them, none without a code;
// anything else is ESTADO_MUDOU, since it would write a file whose header
// disagrees with its payload. Otherwise ESTADO_OK, how reading went, or how
// writing did (ESTADO_ERRO_ESCRITA, ESTADO_SEM_ESPACO), as soon as either
// fails. `saida->bytesEscritos` counts what the destination took.
Estado comprimeDados(const Modelo* m, uint32_t n, Fonte* f, BlockOutput* saida);

// All the stages, for callers that report none: the first pass, the model
// (its pair table as `pares` says) and comprimeDados. *comprimidos, when
// given, is what the second pass read (0 when it never began).
Estado comprimeFonte(Fonte* f, BlockOutput* saida, Pares pares = PARES_PELO_TAMANHO,
                     uint64_t* comprimidos = nullptr);

// The plain compressor's whole file: header, tree, the codes of p[0..n) bit
// by bit, padding, written to `arquivo`. N is n. Returns the bytes written;
// 0 when the header was not, or memory ran out.
uint64_t comprimeSimples(FILE* arquivo, Arvore* raiz, const EncodingTable* table, const uint8_t* p, size_t n);
