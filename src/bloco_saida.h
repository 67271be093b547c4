// The block writer: the bits of the fast coder and decoder's output, whole
// words at a time, to a file in blocks of BLOCO_BYTES.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bitstream.h"
#include "blocos.h"
#include "estado.h"

// BlockOutput: whole bytes go to `bloco`, which is written out when it
// fills; up to 7 bits wait in `acc`. `bloco` has room for BLOCO_BYTES bytes
// plus the slack, and moves after each write so that its first byte sits at
// the offset within its page of the file offset it will be written to (the
// offset where the writer started plus what it wrote); whoever writes into
// it takes its address again after each blockOutputEsvazia.
//
// Where the bytes go: a descriptor (write()), a buffer in memory of a fixed
// capacity, or, for now, a stdio stream.
//
// State between appends: the low `nbits` bits of `acc` are pending output,
// most significant first; 0 <= nbits <= 7; bits of `acc` above them are
// garbage and are shifted out before they can reach a byte.
enum DestinoDoBloco {
    DESTINO_DESCRITOR,
    DESTINO_MEMORIA,
    DESTINO_FLUXO,
};

struct BlockOutput {
    DestinoDoBloco destino;
    int fd;          // DESTINO_DESCRITOR: not owned
    uint8_t* saida;  // DESTINO_MEMORIA: the buffer, not owned, and its size
    size_t capacidade;
    FILE* arquivo;   // DESTINO_FLUXO: not owned
    uint8_t* bloco;
    uint8_t* memoria;  // page-aligned; `bloco` lies in its first page
    size_t prontos;    // bytes of `bloco` ready to be written
    uint64_t deslocamento;  // file offset of bloco[0]
    uint64_t acc;
    uint32_t nbits;
    uint64_t bytesEscritos;  // bytes the destination has accepted
    // ESTADO_ERRO_ESCRITA once a write took fewer bytes than asked;
    // ESTADO_SEM_ESPACO once the buffer in memory was too small (it then
    // holds the bytes that fitted).
    Estado estado;
};

// Each returns nullptr when memory runs out.
// The descriptor's bytes start at its offset now (0 where it has none, as a
// pipe); written with write(), as much as each call takes, again after
// EINTR.
BlockOutput* criaBlockOutputNoDescritor(int fd);
// The bytes go to saida[0..capacidade).
BlockOutput* criaBlockOutputEmMemoria(uint8_t* saida, size_t capacidade);
// The stream's bytes start at its position now.
BlockOutput* criaBlockOutput(FILE* arquivo);
// Takes over the bits an EncodedOutput still holds, so that the block writer
// continues its bit sequence exactly; the EncodedOutput is left empty.
void blockOutputAssume(BlockOutput* out, EncodedOutput* de);
// Writes the whole bytes of `bloco` to the file (the pending bits stay).
void blockOutputEsvazia(BlockOutput* out);
// The widest single append: the accumulator is one word, and up to 7 bits may
// be pending in it.
inline constexpr uint32_t ACRESCIMO_MAX_BITS = 64 - 7;
// Appends the `len` bits of `codigo`, most significant first. Needs
// len <= ACRESCIMO_MAX_BITS and codigo < 2^len: higher bits would be ORed
// into the pending ones.
void blockOutputBits(BlockOutput* out, uint64_t codigo, uint32_t len);
// Pads the last byte with zero bits and writes everything out.
void blockOutputFinaliza(BlockOutput* out);
void destroiBlockOutput(BlockOutput* out);

