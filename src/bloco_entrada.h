// The block reader: the bits of a compressed file for the fast decoder,
// read from the file in blocks of BLOCO_BYTES.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bitstream.h"
#include "blocos.h"
#include "bytes.h"
#include "estado.h"

// LeitorDeBits: the word-at-a-time read state of BlockInput and of each of
// the decoder's loops.
//
// The next bit to deliver is the most significant bit of `bitbuf`. The valid
// bits (0..63 of them, from the bytes before `proximo`) are followed by one 1
// bit, the mark, and then zeros only: the number of valid bits is 63 minus
// the mark's position, the count of trailing zeros. So the state is two
// words, and consuming bits is a shift alone, with no count to keep: the mark
// moves up with the bits and zeros come in behind it.
struct LeitorDeBits {
    const uint8_t* proximo;  // the next byte to load into `bitbuf`
    uint64_t bitbuf;
};

// The state with no valid bit: the mark alone, at the top.
inline constexpr uint64_t LEITOR_VAZIO = uint64_t{1} << 63;

// The mark makes `bitbuf` nonzero, which __builtin_ctzll needs (unlike
// std::countr_zero, it then costs no test for zero).
[[gnu::always_inline]] inline uint32_t leitorMarca(const LeitorDeBits& l) {
    return static_cast<uint32_t>(__builtin_ctzll(l.bitbuf));
}
[[gnu::always_inline]] inline uint32_t leitorBits(const LeitorDeBits& l) { return 63 - leitorMarca(l); }

// Tops the buffer up to 56..63 valid bits with one 8-byte load from memory:
// the bytes that fit whole go in, `proximo` moves past them. Needs 8
// readable bytes at `proximo`. (BlockInput's own refill, from the file, is
// blockInputLeBloco.)
//
// With z = the mark's position (63 - valid bits), z / 8 bytes fit, and the
// new mark goes to z % 8. The loaded word shifted right by 63 - 8 * (z / 8)
// holds those bytes and one more bit in its lowest place, which becomes the
// mark; shifted back left by z % 8 it lines up below the valid bits, whose
// old mark is cleared. With 0 bytes to add the result is the old state.
[[gnu::always_inline]] inline void leitorCompleta(LeitorDeBits& l) {
    const uint32_t z = leitorMarca(l);
    const uint64_t novos = carrega64be(l.proximo) >> 7;
    l.bitbuf = (l.bitbuf & (l.bitbuf - 1)) | (((novos >> (56 - (z & 56))) | 1) << (z & 7));
    l.proximo += z >> 3;
}

// Position of the next bit, counted in bits from `base`. Negative for bits
// that came from before a refill of the block moved its bytes to `base`.
[[gnu::always_inline]] inline int64_t leitorPosicao(const LeitorDeBits& l, const uint8_t* base) {
    return (l.proximo - base) * 8 - static_cast<int64_t>(leitorBits(l));
}

// BlockInput: bytes from the file into its block, bits from there into
// `leitor`, whose `proximo` lies in [memoria, fim]: [proximo, fim) are bytes
// read from the file and not yet counted in the bit buffer. Nothing reads
// outside [proximo, fim): in the sanitizer builds the rest of the block is poisoned after
// every refill, so that a fast loop that reads one byte too far fails at once.
//
// Reads land where the kernel copies fast (see PAGINA_BYTES): the block is
// page-aligned, and every read() goes to the address whose offset within its
// page is the file offset's. The first read after the header and the tree
// continues at the file offset stdio has reached, and every later read is a
// whole BLOCO_BYTES at a page-aligned file offset, into the page-aligned
// `dados`. The unread bytes a refill keeps go just before the read's
// destination (into the head room before `dados`), not to a fixed start.
// Streams without a usable descriptor and offset (pipes, memory streams) are
// read with fread into the same layout, from the start of `dados`, with no
// file offset to line up with. The input is read, not mapped: every kind of
// input takes the same way through the decoder's refills, and a file cut
// short under the reader is an end of file, not a signal.
//
// Layout of `memoria`: BLOCO_RESTO_MAX bytes of head room, then `dados`
// (BLOCO_BYTES), then one page that is never delivered.

// The most unread bytes a refill may keep. The decoder refills while it has
// fewer than a whole group of three 16 KiB segments needs, 48 KiB and a
// round's margin (decodifica_interno.h checks that this covers it), and
// 52 KiB is that rounded up to whole pages.
inline constexpr size_t BLOCO_RESTO_MAX = 52 * 1024;
static_assert(BLOCO_RESTO_MAX % PAGINA_BYTES == 0 && BLOCO_BYTES % PAGINA_BYTES == 0);

struct BlockInput {
    FILE* arquivo;  // not owned
    int fd;            // the descriptor read directly, or -1: read through `arquivo`
    uint64_t deslocamento;  // with `fd`: the file offset of the next read
    uint8_t* memoria;  // the allocation
    uint8_t* dados;    // page-aligned, BLOCO_RESTO_MAX bytes into `memoria`
    LeitorDeBits leitor;
    const uint8_t* fim;
    Estado estado;  // ESTADO_OK until a bit is needed that the file cannot give
    Estado acabou;  // ESTADO_OK while the file may hold more; then why it stopped
};

// Reads `arquivo` from where it stands. When the stream has a descriptor
// whose offset matches the stream's position (a regular file), the bytes
// stdio has buffered are taken over here and the descriptor is read directly
// from then on: nothing may read the stream through stdio afterwards.
BlockInput* criaBlockInput(FILE* arquivo);
// Takes over the bits an EncodedInput has read but not delivered.
void blockInputAssume(BlockInput* in, const EncodedInput* de);
// Keeps the unread bytes (at most BLOCO_RESTO_MAX of them) and reads more of
// the file after them. Returns the number of unread bytes now in
// [proximo, fim).
size_t blockInputLeBloco(BlockInput* in);
// One bit, checked; 0 with `estado` set when the file has ended.
int blockInputPop(BlockInput* in);
void destroiBlockInput(BlockInput* in);

// Counted by every BlockInput of the thread, for the fuzz targets to show
// which ways they read: bytes read from the descriptor directly (read()) and
// through the stream (fread).
struct ContagemLeitura {
    uint64_t descritor;
    uint64_t fluxo;
};
extern thread_local constinit ContagemLeitura contagemLeitura;
