// The decompressor's stages, without messages or exits: the header, the tree
// and the data stage of a compressed file read through its block reader from
// the first byte on; the streaming decompressor, fed a piece at a time; and
// the plain twins. decode() runs the stages between its labels; the C API
// (zempra.cpp), the tests, the fuzz targets and the benchmark run them on
// descriptors and buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bitstream.h"
#include "bloco_entrada.h"
#include "bloco_saida.h"
#include "estado.h"
#include "heap.h"

// A block reader on a descriptor, with the head room the decoder keeps
// across a refill. nullptr when memory runs out.
BlockInput* criaEntradaDoDescompressor(int fd);

// The header: N. ESTADO_OK, ESTADO_TRUNCADO (fewer than 4 bytes) or
// ESTADO_ERRO_LEITURA.
Estado leCabecalhoDe(BlockInput* in, uint32_t* n);
// The tree after it, into *raiz, which the caller releases (destroiArvore).
// ESTADO_OK; how the bits ran out (ESTADO_TRUNCADO, ESTADO_ERRO_LEITURA);
// ESTADO_ARVORE_IMPOSSIVEL; ESTADO_MEMORIA. On failure *raiz is nullptr.
Estado leArvoreDe(BlockInput* in, Arvore** raiz);

// The data stage: decodes the n symbols that follow the tree and writes them
// to `out`, a whole block at a time, and what is left at the end: what was
// decoded, in every case. ESTADO_OK; how the input ran out (ESTADO_TRUNCADO,
// ESTADO_ERRO_LEITURA); how the output failed (ESTADO_ERRO_ESCRITA,
// ESTADO_SEM_ESPACO); ESTADO_MEMORIA.
Estado descomprimeDados(const Arvore* raiz, BlockInput* in, BlockOutput* out, uint32_t n);
// The same into destino[0..n) itself, in place (the caller's buffer, say),
// from a reader that is not fed; *feitos is the symbols written, all n on
// ESTADO_OK and those decoded before the failure otherwise.
Estado descomprimeDados(const Arvore* raiz, BlockInput* in, uint8_t* destino, uint32_t n, size_t* feitos);

// The plain twins: the header read as one 4-byte item, and decodeByte with
// one byte written per symbol, through the plain reader on a stream.
Estado leCabecalhoSimples(FILE* arquivo, uint32_t* n);
Estado descomprimeDadosSimples(Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n);

// The streaming decompressor: a whole compressed file fed in pieces of any
// size, its symbols given out in pieces of any size, in memory that does not
// grow with the file. It decodes the header once it holds 4 bytes, the tree
// once it holds the most a tree section may take (or the end), and symbols
// while it holds what its fast loops need; the last symbols, with checked
// reads, only once the input's end is known. So it gives out exactly the
// symbols decodeByte would, and at the end of the input fails where
// decodeByte would. nullptr when memory runs out.
struct Fluxo;
Fluxo* criaFluxo();
void destroiFluxo(Fluxo* f);
// One call: takes bytes from entrada[0..tamanhoEntrada) (*tomados of them),
// gives symbols to saida[0..tamanhoSaida) (*dados of them); `ultimo` when
// the input ends with these bytes. Returns ESTADO_OK, *feito once all N
// symbols have been given (bytes after the data are then taken and
// ignored); or how it failed (ESTADO_TRUNCADO, only with `ultimo`;
// ESTADO_ARVORE_IMPOSSIVEL; ESTADO_MEMORIA), once every symbol decoded before
// has been given, and from then on at every call.
Estado fluxoDescomprime(Fluxo* f, const uint8_t* entrada, size_t tamanhoEntrada, size_t* tomados, uint8_t* saida,
                        size_t tamanhoSaida, size_t* dados, bool ultimo, bool* feito);
// N, once the header has been decoded.
bool fluxoTamanho(const Fluxo* f, uint32_t* n);

// Counted by every stream of the thread, for the tests and the fuzz target to
// show the ways they took: calls that stopped to wait for input, and for
// room; symbols decoded straight into the caller's room, and through the
// stream's own block.
struct ContagemFluxo {
    uint64_t esperas, cheias;
    uint64_t diretos, peloBloco;
};
extern thread_local constinit ContagemFluxo contagemFluxo;
