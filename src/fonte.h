// The compressor's input, handed to its passes a piece at a time, from its
// first byte to its last; each pass (abreFonte, proximoPedaco until it gives
// 0, fechaFonte) reads it all again.
//
// Two kinds, as its creator asks:
// - bytes in memory: the pieces point into them;
// - a descriptor, read with pread() from a given offset, which the
//   descriptor's own offset never follows: each piece is read into a block
//   placed so that its address is the file offset's within a page, where the
//   kernel copies fast (blocos.h). This measured faster than reading through
//   a mapping of the file, with a sixth of the memory (doc/compressor.md),
//   and a file cut short under it only reads shorter: nothing here can raise
//   a signal. A regular file whose size is not the same at the end of a pass
//   as at its start has changed under it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocos.h"
#include "estado.h"

enum TipoDeFonte {
    FONTE_MEMORIA,
    FONTE_DESCRITOR,
};

struct Fonte {
    TipoDeFonte tipo;
    const uint8_t* dados;  // FONTE_MEMORIA: the bytes, and their number
    uint64_t tamanho;
    int fd;             // FONTE_DESCRITOR: not owned
    uint64_t inicio;    // the file offset of the input's first byte
    uint8_t* memoria;   // where the block of a read piece lies, in its first page
    bool regular;       // this pass: a regular file, of size `tamanhoNoInicio` when it began
    uint64_t tamanhoNoInicio;
    size_t pedacoMax;   // the longest piece handed out
    uint64_t entregue;  // bytes handed out by this pass so far
    // How this pass's reading went: ESTADO_OK, ESTADO_ERRO_LEITURA (`erro`
    // is then the errno of the failed read) or ESTADO_MUDOU.
    Estado estado;
    int erro;
};

// Each prepares `f`; pieces are at most BLOCO_BYTES long, or `pedacoMax`
// where that is smaller (the tests cut the input finer). The descriptor's
// allocates its block: ESTADO_MEMORIA when memory runs out, and `f` then
// needs no liberaFonte.
void fonteEmMemoria(Fonte* f, const uint8_t* p, size_t n, size_t pedacoMax = BLOCO_BYTES);
Estado fonteNoDescritor(Fonte* f, int fd, uint64_t inicio, size_t pedacoMax = BLOCO_BYTES);
void liberaFonte(Fonte* f);

// Starts a pass from the input's first byte.
void abreFonte(Fonte* f);
// The next piece, in *p. 0 at the end of the input, or when reading failed
// (`estado` then says how).
size_t proximoPedaco(Fonte* f, const uint8_t** p);
// Ends the pass: a regular file whose size is no longer what it was sets
// `estado` to ESTADO_MUDOU. Returns `estado`.
Estado fechaFonte(Fonte* f);
