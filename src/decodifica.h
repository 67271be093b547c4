// The decompressor's decoding: the plain tree walk, and the decoder that
// replaces it in the hot path (the table decoder, or the byte map of a full
// tree). The table's layout, the decoder's loops and their bounds are
// internals of decodifica.cpp (decodifica_interno.h); what is here is all
// its callers need. The stages around it (header, tree, the data stage, the
// stream) are descomprime.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream.h"
#include "bloco_entrada.h"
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
// ones with repeated leaves included. criaDecodeTable flattens the nodes
// (nullptr when memory runs out); a decoding (criaDecodificacao) fills the
// table.
struct DecodeTable;
DecodeTable* criaDecodeTable(const Arvore* raiz);
void destroiDecodeTable(DecodeTable* t);

// A decoding of n symbols of one tree's codes from a block reader, which
// goes on where it stopped at each call: the byte map of the tree where it
// is full (mapa.h), its table otherwise, filled as wide as n repays. Each
// call decodes into the room it is given, exactly as decodeByte would from
// the reader's next bit on, and stops:
// - DECODIFICACAO_FEITA once the n symbols are written;
// - DECODIFICACAO_SAIDA_CHEIA when the room is full: the next call goes on
//   into new room;
// - DECODIFICACAO_ESPERA when it needs more bytes than a fed reader holds
//   and the reader is not at its end: the next call goes on once more are
//   fed (it waits for enough for its fast loops, and decodes the last
//   symbols with checked reads only at the end of the input);
// - DECODIFICACAO_FALHOU when the input has no more symbols (`in->estado`
//   says why: ESTADO_TRUNCADO, ESTADO_ERRO_LEITURA; the symbols before were
//   written) or when memory ran out (`in->estado` is then ESTADO_OK).
// A descriptor's reader is refilled as the decoding needs; one in memory
// needs none.
struct Decodificacao;
enum ParadaDaDecodificacao {
    DECODIFICACAO_FEITA,
    DECODIFICACAO_SAIDA_CHEIA,
    DECODIFICACAO_ESPERA,
    DECODIFICACAO_FALHOU,
};
// Why a decoding ended DECODIFICACAO_FALHOU on `in`.
inline Estado estadoDaFalha(const BlockInput* in) { return in->estado != ESTADO_OK ? in->estado : ESTADO_MEMORIA; }
// nullptr when memory runs out.
Decodificacao* criaDecodificacao(const Arvore* raiz, uint32_t n);
void destroiDecodificacao(Decodificacao* d);
// Writes to o[0..livre), and nothing past it; *feitos is what it wrote.
ParadaDaDecodificacao decodifica(Decodificacao* d, BlockInput* in, uint8_t* o, size_t livre, size_t* feitos);
// Whether it decodes by the byte map.
bool peloMapa(const Decodificacao* d);
