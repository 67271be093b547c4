/*
 * zempra: a static Huffman codec of byte values, as a C library.
 *
 * A compressed file is the 4-byte little-endian length N of the original,
 * one code tree for the whole file in pre-order, the N codes (most
 * significant bit first) and zero bits up to the next byte. There is no
 * magic number and no checksum: damaged codes decode to other bytes, and a
 * stream that is not compressed data may still decode (into as many as
 * 2^32 - 1 bytes). Bytes after the last code are ignored.
 *
 * Three ways in:
 *   - in memory: zempra_compress_bound, zempra_compress,
 *     zempra_decompressed_size, zempra_decompress;
 *   - between file descriptors, in constant memory: zempra_compress_fd (a
 *     seekable input, read twice), zempra_decompress_fd (any input, pipes
 *     included);
 *   - streaming decompression in constant memory: a zempra_dstream fed the
 *     compressed bytes in chunks of any size, giving the original in chunks.
 *
 * Every call returns a zempra_status. The library never exits, never
 * prints, never installs a signal handler, never jumps out of a call and
 * starts no thread; running out of memory is ZEMPRA_ERROR_MEMORY. The one
 * exception is an internal consistency check that only a bug in the library
 * can trip: it writes one line naming the check to standard error and
 * aborts the process. No input, however damaged, reaches one.
 *
 * Threads: the library keeps no state between calls except a word that
 * caches what the CPU runs, which threads may race to fill. Separate calls,
 * and separate zempra_dstream objects, may run in separate threads at once;
 * one zempra_dstream may not be used by two threads at once.
 *
 * Buffers: the caller owns every buffer it passes; the library reads or
 * writes it only during the call and keeps no pointer to it. Sizes in
 * memory are size_t; file sizes and the counts of the descriptor calls are
 * uint64_t.
 */
#ifndef ZEMPRA_H
#define ZEMPRA_H

#include <stddef.h>
#include <stdint.h>

#if defined(ZEMPRA_COMPILANDO) && defined(__GNUC__)
#define ZEMPRA_API __attribute__((visibility("default")))
#else
#define ZEMPRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Version */

#define ZEMPRA_VERSION_MAJOR 1
#define ZEMPRA_VERSION_MINOR 1
#define ZEMPRA_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH */
#define ZEMPRA_VERSION_NUMBER (ZEMPRA_VERSION_MAJOR * 10000 + ZEMPRA_VERSION_MINOR * 100 + ZEMPRA_VERSION_PATCH)
#define ZEMPRA_VERSION_STRING "1.1.0"

/* The version of the library linked in, which may differ from the header's. */
ZEMPRA_API unsigned zempra_version_number(void);
ZEMPRA_API const char* zempra_version_string(void);

/* ------------------------------------------------------------------------ */
/* Status */

typedef enum zempra_status {
    ZEMPRA_OK = 0,
    /* The compressed data ends before its header, its tree or its last code. */
    ZEMPRA_ERROR_TRUNCATED,
    /* The tree section describes a tree that no compressor writes (more than
       255 internal nodes). */
    ZEMPRA_ERROR_TREE,
    /* A read from the input descriptor failed; errno tells why. */
    ZEMPRA_ERROR_READ,
    /* A write to the output descriptor failed or took fewer bytes than it was
       given; errno tells why where the system said. */
    ZEMPRA_ERROR_WRITE,
    /* The input is 2^32 bytes or more: too long for the 4-byte header. */
    ZEMPRA_ERROR_TOO_LARGE,
    /* The input changed between the two readings of zempra_compress_fd. */
    ZEMPRA_ERROR_CHANGED,
    /* An allocation failed. */
    ZEMPRA_ERROR_MEMORY,
    /* The destination buffer cannot hold the result. */
    ZEMPRA_ERROR_BUFFER_TOO_SMALL,
    /* zempra_compress_fd: the input cannot be read twice (a pipe, a socket,
       a terminal). */
    ZEMPRA_ERROR_NOT_SEEKABLE,
    /* A null pointer where a buffer or an object is needed, a position past
       the end of its buffer, or a negative descriptor. */
    ZEMPRA_ERROR_ARGUMENT
} zempra_status;

/* A short English text for the status, never NULL (for an unknown value:
   "unknown status"). The text is static: do not free it. */
ZEMPRA_API const char* zempra_status_string(zempra_status status);

/* ------------------------------------------------------------------------ */
/* In memory */

/* The largest compressed size of `src_size` bytes: src_size + 324 (the
   header, the largest tree and never more than 8 bits a byte). 0 when
   src_size is 2^32 or more, which the format cannot describe, or when the
   sum does not fit a size_t (with a 32-bit size_t, for src_size within 324
   of SIZE_MAX). */
ZEMPRA_API size_t zempra_compress_bound(size_t src_size);

/* Compresses src[0..src_size) into dst[0..dst_capacity). On ZEMPRA_OK,
   *dst_size is the compressed size. A dst_capacity of
   zempra_compress_bound(src_size) always suffices; with less the call may
   return ZEMPRA_ERROR_BUFFER_TOO_SMALL, dst's contents then unspecified.
   Bytes of dst past *dst_size may have been written too (the coder writes
   whole words). ZEMPRA_ERROR_TOO_LARGE for src_size >= 2^32. src may be
   NULL when src_size is 0 (an empty input compresses to 00 00 00 00 80 00),
   and dst when dst_capacity is 0. */
ZEMPRA_API zempra_status zempra_compress(void* dst, size_t dst_capacity, const void* src, size_t src_size,
                                         size_t* dst_size);

/* The original's length, read from the header of compressed data:
   ZEMPRA_ERROR_TRUNCATED when src_size < 4. */
ZEMPRA_API zempra_status zempra_decompressed_size(const void* src, size_t src_size, uint32_t* size);

/* Decompresses src[0..src_size) into dst[0..dst_capacity). On ZEMPRA_OK,
   *dst_size is the original's length N. ZEMPRA_ERROR_BUFFER_TOO_SMALL when
   dst_capacity < N (nothing is decoded then); ZEMPRA_ERROR_TRUNCATED or
   ZEMPRA_ERROR_TREE for data that cannot be decoded, dst's contents then
   unspecified. dst may be NULL when dst_capacity is 0. */
ZEMPRA_API zempra_status zempra_decompress(void* dst, size_t dst_capacity, const void* src, size_t src_size,
                                           size_t* dst_size);

/* ------------------------------------------------------------------------ */
/* Between file descriptors */

/* Compresses what `in_fd` holds from its current offset to its end into
   `out_fd`, reading the input twice (positioned reads: in_fd's offset is
   left where it was). in_fd must be seekable (a regular file, a block
   device): otherwise ZEMPRA_ERROR_NOT_SEEKABLE, before anything is written.
   out_fd is written from where it stands and may be anything writable: a
   file, a pipe, a socket. Neither descriptor is closed. On return, when
   not NULL, *in_size holds the bytes compressed and *out_size the bytes
   written, also after a failure (what the output took). Memory stays under
   a few MiB whatever the size. A failure may leave part of the output
   written: the caller removes it if need be. ZEMPRA_ERROR_TOO_LARGE, before
   anything is read, for a regular file with 2^32 bytes or more from where
   it stands, and as soon as the first reading passes 2^32 - 1 bytes for
   anything else. ZEMPRA_ERROR_CHANGED when the second reading is seen to
   differ from the first: another length, or a byte value the first never
   saw. A change that keeps both is not seen: the output then holds the
   second reading, coded with the first one's tree, and decodes to it. */
ZEMPRA_API zempra_status zempra_compress_fd(int in_fd, int out_fd, uint64_t* in_size, uint64_t* out_size);

/* Decompresses the compressed data that `in_fd` holds from where it stands
   into `out_fd`. Either may be any descriptor (a file, a pipe, a socket);
   neither is closed. The input is read in blocks, so in_fd's offset ends up
   past the data, by as much as a block. *out_size, when not NULL, holds the
   bytes written, also after a failure: what the data decoded to up to where
   it could go no further is written first. ZEMPRA_ERROR_READ,
   ZEMPRA_ERROR_WRITE, ZEMPRA_ERROR_TRUNCATED, ZEMPRA_ERROR_TREE,
   ZEMPRA_ERROR_MEMORY; ZEMPRA_ERROR_ARGUMENT for a negative descriptor.
   Memory stays under a few MiB. */
ZEMPRA_API zempra_status zempra_decompress_fd(int in_fd, int out_fd, uint64_t* out_size);

/* ------------------------------------------------------------------------ */
/* Streaming decompression */

typedef struct zempra_dstream zempra_dstream;

/* Where a zempra_dstream reads and writes: bytes [pos, size) of the
   buffer, `pos` moved past what the call took or gave. */
typedef struct zempra_in {
    const void* src;
    size_t size;
    size_t pos;
} zempra_in;

typedef struct zempra_out {
    void* dst;
    size_t size;
    size_t pos;
} zempra_out;

/* A new stream, ready for the start of a compressed file; NULL when out of
   memory. Its memory is a few MiB at most, allocated as it goes. */
ZEMPRA_API zempra_dstream* zempra_dstream_create(void);
/* Releases the stream; NULL is accepted. */
ZEMPRA_API void zempra_dstream_free(zempra_dstream* stream);

/* Takes compressed bytes from `in` and gives decompressed ones to `out`, as
   many as it can, moving in->pos and out->pos. `last` is nonzero when `in`
   holds the last of the compressed data (its end is the end of the input).
   On ZEMPRA_OK, *done (when not NULL) is 1 once all N bytes have been given
   to `out`, and 0 while more are to come: the stream then waits for more
   input (in->pos == in->size) or more room (out->pos == out->size). Until a
   call says `last`, the stream decodes only while it holds what its fast
   loops need (about 48 KiB of compressed data, or the 324 bytes a header
   and a tree may take): the last symbols of the data come out of a call
   with `last`, which may hold no more bytes. Bytes after the last code may
   be taken in and are ignored. Errors:
   ZEMPRA_ERROR_TRUNCATED (only with `last`, when the data ends before its
   last code), ZEMPRA_ERROR_TREE, ZEMPRA_ERROR_MEMORY, ZEMPRA_ERROR_ARGUMENT;
   a stream that has failed returns the same error from then on. The output
   given before an error is what the data decoded to, up to where it could
   go no further. */
ZEMPRA_API zempra_status zempra_dstream_decompress(zempra_dstream* stream, zempra_out* out, zempra_in* in, int last,
                                                   int* done);

/* The original's length N, once the stream has taken the 4 header bytes:
   ZEMPRA_OK and *size; before that, ZEMPRA_ERROR_TRUNCATED. */
ZEMPRA_API zempra_status zempra_dstream_size(const zempra_dstream* stream, uint32_t* size);

#ifdef __cplusplus
}
#endif

#endif
