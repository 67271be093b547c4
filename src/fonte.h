// The compressor's input, handed to its two passes a piece at a time, from
// the start of the file to its end.
//
// A regular file is mapped, one window of JANELA_BYTES at a time, and its
// pieces point into the mapping: its bytes are never copied into a buffer of
// ours (the README's Benchmark section has the measurement against read()).
// The window bounds what the mapping adds to the process's memory, at any
// size. Anything that cannot be mapped (a device, a file of /proc, a stream
// of the tests) is read into the caller's page-aligned block instead.
//
// A file cut short under its mapping raises SIGBUS at the first page past its
// new end. While a window is mapped, a SIGBUS inside it jumps to
// `fonteCortada`, which each pass sets with sigsetjmp right after abreFonte
// and before it asks for its first piece: the pass then reports the input as
// changed, as it does for a file that reads shorter. A SIGBUS anywhere else
// is handled as it was before the pass began. A cut inside the window's last
// page reads zeros instead of faulting, so a mapped file's size is checked
// again when the pass ends.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "blocos.h"
#include "estado.h"

inline constexpr size_t JANELA_BYTES = size_t{8} << 20;

struct Fonte {
    FILE* arquivo;
    uint8_t* bloco;     // BLOCO_BYTES, page-aligned: where a read piece goes
    bool mapeada;
    uint64_t tamanho;   // a mapped file: its size when the pass began
    uint64_t entregue;  // bytes handed out so far
    Estado estado;      // how reading went: ESTADO_OK, ESTADO_ERRO_LEITURA, ESTADO_MUDOU
};

extern sigjmp_buf fonteCortada;

// Starts a pass over `arquivo`, which stands at its start.
void abreFonte(Fonte* f, FILE* arquivo, uint8_t* bloco);
// The next piece, up to BLOCO_BYTES, in *p. 0 at the end of the input, or
// when reading failed (`estado` then says how).
size_t proximoPedaco(Fonte* f, const uint8_t** p);
// Ends the pass: unmaps what is mapped and, for a mapped file whose size is
// no longer what it was, sets `estado` to ESTADO_MUDOU. Returns `estado`.
Estado fechaFonte(Fonte* f);
// Where a pass goes when fonteCortada is taken: ends it as fechaFonte does
// and returns ESTADO_MUDOU.
Estado fonteFoiCortada();
