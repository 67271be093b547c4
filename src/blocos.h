// The blocks of the block writer and reader (bloco_saida.h, bloco_entrada.h):
// their size and where they sit in memory.
#pragma once

#include <cstddef>

// Both block records own a buffer of BLOCO_BYTES and some more (below).
// 256 KiB per read or write call makes the call's own cost negligible per
// byte, and the block still fits the L2 cache beside the coder's or the
// decoder's tables. The fast loops store whole 8-byte words near the end of
// the valid output without a bounds check per byte: the furthest such store
// is an 8-byte word that starts at the last valid byte, 7 bytes past the end,
// and BlockOutput's BLOCO_FOLGA slack is a whole cache line. The loads of the
// input side stay within the bytes read (see BlockInput).
inline constexpr size_t BLOCO_BYTES = size_t{1} << 18;
inline constexpr size_t BLOCO_FOLGA = 64;

// The kernel's copy between a buffer and the page cache runs slower when the
// buffer's address and the file position lie at different offsets within a
// cache line, as they do for a malloc'd block (16 bytes past a page) and a
// file read from its start; the README's Benchmark section has what that
// costs. The block buffers are placed so that every read() and write() call
// has the buffer at the file position's offset within its page, which lines
// up the cache lines too.
inline constexpr size_t PAGINA_BYTES = 4096;

