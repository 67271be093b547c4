// The block writer: the bits of the fast coder and decoder's output, whole
// words at a time, to their destination in blocks of BLOCO_BYTES.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocos.h"
#include "estado.h"

// BlockOutput: whole bytes go to `bloco`, which is written out when it
// fills; up to 7 bits wait in `acc`. Whoever writes into `bloco` takes its
// address again after each blockOutputEsvazia, since the block moves.
//
// Where the bytes go:
// - a descriptor (write()): `bloco` lies in the writer's own allocation,
//   placed so that its first byte sits at the offset within its page of the
//   file offset it will be written to (blocos.h);
// - a buffer in memory of a fixed capacity: `bloco` is the buffer itself,
//   at the end of what was written, for as long as a whole block and its
//   slack fit there (nothing is copied then); in the last stretch it is the
//   writer's own, copied out as far as the buffer takes it. So the buffer's
//   bytes past the last one written may have been written too.
//
// State between appends: the low `nbits` bits of `acc` are pending output,
// most significant first; 0 <= nbits <= 7; bits of `acc` above them are
// garbage and are shifted out before they can reach a byte.
enum DestinoDoBloco {
    DESTINO_DESCRITOR,
    DESTINO_MEMORIA,
};

struct BlockOutput {
    DestinoDoBloco destino;
    int fd;          // DESTINO_DESCRITOR: not owned
    uint8_t* saida;  // DESTINO_MEMORIA: the buffer, not owned, and its size
    size_t capacidade;
    bool noLugar;    // DESTINO_MEMORIA: `bloco` lies in `saida`
    uint8_t* bloco;
    uint8_t* memoria;  // page-aligned; the writer's own block lies in its first page
    size_t prontos;    // bytes of `bloco` ready to be written
    uint64_t deslocamento;  // file offset of bloco[0]
    uint64_t acc;
    uint32_t nbits;
    uint64_t bytesEscritos;  // bytes the destination has accepted
    // ESTADO_ERRO_ESCRITA once a write took fewer bytes than asked (`erro`
    // is then the errno of the failed call, or 0);
    // ESTADO_SEM_ESPACO once the buffer in memory was too small (it then
    // holds the bytes that fitted).
    Estado estado;
    int erro;
};

// Each returns nullptr when memory runs out.
// The descriptor's bytes start at its offset now (0 where it has none, as a
// pipe); written with write(), as much as each call takes, again after
// EINTR.
BlockOutput* criaBlockOutputNoDescritor(int fd);
// The bytes go to saida[0..capacidade).
BlockOutput* criaBlockOutputEmMemoria(uint8_t* saida, size_t capacidade);
// Writes the whole bytes of `bloco` to the destination (the pending bits
// stay).
void blockOutputEsvazia(BlockOutput* out);
// The widest single append: the accumulator is one word, and up to 7 bits may
// be pending in it.
inline constexpr uint32_t ACRESCIMO_MAX_BITS = 64 - 7;
// Appends the `len` bits of `codigo`, most significant first. Needs
// len <= ACRESCIMO_MAX_BITS and codigo < 2^len: higher bits would be ORed
// into the pending ones. The block must have room for the whole bytes the
// append completes: this never writes the block out.
void blockOutputBits(BlockOutput* out, uint64_t codigo, uint32_t len);
// Pads the last byte with zero bits and writes everything out.
void blockOutputFinaliza(BlockOutput* out);
// nullptr is accepted.
void destroiBlockOutput(BlockOutput* out);
