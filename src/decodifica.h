// The decompressor's side: the plain tree walk, and the table decoder that
// replaces it in the hot path. The table's layout, the decoder's loops and
// their scheduler are internals of decodifica.cpp (decodifica_interno.h);
// what is here is all its callers need.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bitstream.h"
#include "bloco_entrada.h"
#include "bloco_saida.h"
#include "heap.h"

// The 4-byte header: N, little-endian.
uint32_t leCabecalho(const uint8_t cabecalho[4]);

// The plain walk: one bit per step from the root down to a leaf.
uint8_t decodeByte(Arvore* huff, EncodedInput* bsi);

// The decoder's tables for one tree: the tree's nodes, flattened, and a table
// of what the next bits of the stream begin with, filled from the tree's
// leaves by code ranges (a plain twin fills it by walking the tree for each
// index, and the tests hold the two equal). Either way it follows the tree
// itself, so the table decodes every tree exactly as decodeByte does, damaged
// ones with repeated leaves included. criaDecodeTable flattens the nodes; the
// first decoding fills the table, as wide as its length repays.
struct DecodeTable;
DecodeTable* criaDecodeTable(const Arvore* raiz);
void destroiDecodeTable(DecodeTable* t);

// Decodes n symbols from `in` to `out`. Stops early when the input runs out
// (`in->estado` says why) or the output fails (`out->estado`). Fills `t`'s
// table the first time.
void decodificaDados(DecodeTable* t, BlockInput* in, BlockOutput* out, uint32_t n);

// Decodes n symbols from `in` to `out` by the byte map of a full tree (mapa.h),
// as decodificaDados does for the tree the map was made from: stops early
// when the input runs out (`in->estado` says why, after every whole code
// has been decoded) or when the output fails (`out->estado`). The output
// block is written out only when it is full; the caller writes out the rest.
struct MapaDeBytes;
void decodificaPorMapa(const MapaDeBytes* m, BlockInput* in, BlockOutput* out, uint32_t n);

// The decompressor's work on open files, without messages or exits: decode()
// runs it, and the tests and fuzz targets run it on files in memory.

// A compressed file's prologue, read in two steps so that decode() can report
// the length before the tree is read: the header, then the tree.
struct Prologo {
    uint32_t n;            // the header's N
    EncodedInput* reader;  // on the file, after the header; after the tree once it is read
    Arvore* raiz;          // the tree, once read
};
// Reads the header from `arquivo` and puts a plain reader on what follows.
// ESTADO_OK, ESTADO_TRUNCADO (fewer than 4 bytes) or ESTADO_ERRO_LEITURA.
Estado leCabecalhoDe(FILE* arquivo, Prologo* p);
// Reads the tree. ESTADO_OK, how the bits ran out (ESTADO_TRUNCADO,
// ESTADO_ERRO_LEITURA), or ESTADO_ARVORE_IMPOSSIVEL.
Estado leArvoreDe(Prologo* p);
// Releases the reader and the tree; the file stays open.
void liberaPrologo(Prologo* p);

//
// Decodes the n symbols that follow the tree `reader` has just read and
// writes them to `saida`, flushing what was decoded in every case. Returns
// ESTADO_OK, how the input ran out (ESTADO_TRUNCADO, ESTADO_ERRO_LEITURA), or
// ESTADO_ERRO_ESCRITA.
Estado descomprimeDados(const Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n);
// The plain twin: decodeByte and one byte written per symbol.
Estado descomprimeDadosSimples(Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n);
