// The compressor's input, handed to its passes a piece at a time, from its
// first byte to its last; each pass (abreFonte, proximoPedaco until it gives
// 0, fechaFonte) reads it all again.
//
// Three kinds, as its creator asks:
// - bytes in memory: the pieces point into them;
// - a descriptor, read with pread() from a given offset, which the
//   descriptor's own offset never follows: each piece is read into a block
//   placed so that its address is the file offset's within a page, where the
//   kernel copies fast (blocos.h);
// - a descriptor of a file to be mapped, from its start: a regular file is
//   mapped one window of JANELA_BYTES at a time, and its pieces point into
//   the mapping, so that its bytes are never copied (the measurement against
//   pread() is in doc/). The window bounds what the mapping adds to the
//   process's memory. A window that cannot be mapped (no address space left,
//   say) and everything after it is read as the descriptor kind reads, and
//   so is anything that cannot be mapped at all (a device, a file of /proc).
//
// A file cut short under its mapping raises SIGBUS at the first page past its
// new end, which ends the process unless the caller handles it: only a
// caller that does may ask for the mapping (the command line, whose guard is
// guarda_mapeamento.h). For such a handler `janela` tells, at any moment,
// where the window mapped now lies. A cut inside the window's last page reads
// zeros instead of faulting, so a mapped file's size is checked again when
// each pass ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocos.h"
#include "estado.h"

inline constexpr size_t JANELA_BYTES = size_t{8} << 20;

enum TipoDeFonte {
    FONTE_MEMORIA,
    FONTE_DESCRITOR,
    FONTE_MAPEADA,
};

// The window mapped now, or none. A signal handler may read it: `inicio` is
// set last when a window is mapped and cleared first when it goes.
struct Janela {
    const uint8_t* volatile inicio;
    volatile size_t bytes;
    uint64_t deslocamento;  // its offset in the file
};

struct Fonte {
    TipoDeFonte tipo;
    const uint8_t* dados;  // FONTE_MEMORIA: the bytes
    uint64_t tamanho;      // FONTE_MEMORIA: their number; a mapped file: its size when the pass began
    int fd;                // not owned
    uint64_t inicio;       // FONTE_DESCRITOR: the file offset of the input's first byte
    uint8_t* memoria;      // where the block of a read piece lies, in its first page
    size_t pedacoMax;      // the longest piece handed out
    bool mapeada;          // FONTE_MAPEADA: this pass reads through the mapping (so far)
    Janela janela;
    uint64_t entregue;  // bytes handed out by this pass so far
    // How this pass's reading went: ESTADO_OK, ESTADO_ERRO_LEITURA (`erro`
    // is then the errno of the failed read) or ESTADO_MUDOU.
    Estado estado;
    int erro;
};

// Counted by every pass of the thread: the bytes handed out from a mapping,
// and those read.
struct ContagemFonte {
    uint64_t mapeados;
    uint64_t lidos;
};
extern thread_local ContagemFonte contagemFonte;

// Each prepares `f`; pieces are at most BLOCO_BYTES long, or `pedacoMax`
// where that is smaller (the tests cut the input finer). Those that read
// allocate their block: ESTADO_MEMORIA when memory runs out, and `f` then
// needs no liberaFonte.
void fonteEmMemoria(Fonte* f, const uint8_t* p, size_t n, size_t pedacoMax = BLOCO_BYTES);
Estado fonteNoDescritor(Fonte* f, int fd, uint64_t inicio, size_t pedacoMax = BLOCO_BYTES);
Estado fonteMapeada(Fonte* f, int fd);
void liberaFonte(Fonte* f);

// Starts a pass from the input's first byte.
void abreFonte(Fonte* f);
// The next piece, in *p. 0 at the end of the input, or when reading failed
// (`estado` then says how).
size_t proximoPedaco(Fonte* f, const uint8_t** p);
// Ends the pass: unmaps what is mapped and, for a mapped file whose size is
// no longer what it was, sets `estado` to ESTADO_MUDOU. Returns `estado`.
Estado fechaFonte(Fonte* f);
