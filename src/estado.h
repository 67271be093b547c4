// How reading, writing or a pass over a file ended: the one status type of
// every reader, writer, decoder and pass of the codec. A reader's state is
// sticky once it is not ESTADO_OK. An input that has no more bytes is not
// yet a failure (the block reader keeps that apart): it is one only once a
// bit is needed past its end, ESTADO_TRUNCADO. The command line turns each
// status into its message; the C API (zempra.h) into a zempra_status.
#pragma once

enum Estado {
    ESTADO_OK = 0,
    ESTADO_TRUNCADO,      // a bit or byte was needed that the input does not have
    ESTADO_ERRO_LEITURA,  // a read call failed
    ESTADO_ERRO_ESCRITA,  // the output took fewer bytes than it was given
    ESTADO_SEM_ESPACO,    // an output in memory is full: its buffer is too small
    // The compressor's passes only:
    ESTADO_GRANDE,  // the input is 2^32 bytes or more: too long for the header
    ESTADO_MUDOU,   // the second pass did not read what the first one counted
    // The decompressor's prologue only:
    ESTADO_ARVORE_IMPOSSIVEL,  // a tree no compressor writes (heap.h)
    ESTADO_MEMORIA,            // an allocation failed
};
