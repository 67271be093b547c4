// Bit streams of zempra.
//
// Read me first:
// - Bits are most significant first. Bit number p of a sequence lives in byte
//   p / 8, at the position of value 0x80 >> (p % 8). Codes, the tree section
//   and the payload all follow this order.
// - Two families move bits to and from files. The plain ones (`BitStream`,
//   `EncodedOutput`, `EncodedInput`) move one bit per call through an 8-byte
//   block; they are the reference. The block ones (`BlockOutput`,
//   `BlockInput`) move whole words and are what the hot loops use; the tests
//   hold them to the plain ones bit for bit.
// - Nothing here reports to the user. A reader that runs out of input sets
//   its `estado` field and delivers 0 bits from then on; its caller decides.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Internal consistency checks. Always compiled in (NDEBUG has no effect):
// a failed check names its text on standard error and aborts. Only a bug can
// trip one; everything a file can cause is reported to the user instead.
[[noreturn]] void verificacaoFalhou(const char* texto, const char* arquivo, int linha);
#define ZEMPRA_CHECK(cond) ((cond) ? (void)0 : verificacaoFalhou(#cond, __FILE__, __LINE__))

#define BISTREAM_MAX_BYTES 8

// The byte-swapping loads and stores below, and the word loads and stores of
// the coder and the decoder, take a word's first byte as its least
// significant one.
static_assert(std::endian::native == std::endian::little, "zempra assumes a little-endian host");

// Checks too costly for a hot loop of a release build: on in the sanitizer
// and fuzzing builds, which define ZEMPRA_VERIFICACOES_CARAS.
#ifdef ZEMPRA_VERIFICACOES_CARAS
#define ZEMPRA_CHECK_CARO(cond) ZEMPRA_CHECK(cond)
#else
#define ZEMPRA_CHECK_CARO(cond) ((void)0)
#endif

// How reading, writing or a pass over a file ended: the one status type of
// every reader, writer, decoder and pass. A bit reader's state is sticky once
// it is not ESTADO_OK.
enum Estado {
    ESTADO_OK = 0,
    ESTADO_FIM,           // the input has no more bytes (in a reader's `estado`:
                          // and one more bit was needed)
    ESTADO_ERRO_LEITURA,  // a read call failed
    ESTADO_ERRO_ESCRITA,  // the output took fewer bytes than it was given
    // The compressor's passes only:
    ESTADO_GRANDE,  // the input is 2^32 bytes or more: too long for the header
    ESTADO_MUDOU,   // the second pass did not read what the first one counted
    // The decompressor's prologue only:
    ESTADO_ARVORE_IMPOSSIVEL,  // a tree no compressor writes (heap.h)
};

// ---------------------------------------------------------------------------
// BitStream: a 64-bit buffer and its fill count. A plain value.
// Bits at positions `bits` and above are not part of the value and may be
// stale; whoever writes a partial last byte out must clear them.
struct BitStream {
    uint8_t stream[BISTREAM_MAX_BYTES];
    uint32_t bits;
};

void bsClean(BitStream* bs);
int bsFull(const BitStream* bs);
// Any nonzero `bit` counts as 1. Overwrites the target bit, leaves the rest.
void bsPushInPlace(int32_t bit, BitStream* bs);
BitStream bsPush(int32_t bit, BitStream bs);
int bsAt(int32_t pos, const BitStream* bs);

// ---------------------------------------------------------------------------
// EncodedOutput: bits to an open file, one 8-byte block per write call.
// A full buffer is written only when one more bit arrives or at the final
// flush, never right after it fills.
struct EncodedOutput {
    FILE* arquivo;  // not owned
    BitStream buffer;
    uint32_t bytesEscritos;  // sum of what the write calls reported
};

EncodedOutput* criaEncodedOutput(FILE* arquivo);
// Pads the last byte with zero bits, writes 0 to 8 bytes in one call.
void flushBSOBuffer(EncodedOutput* out);
// Flushes, releases the writer and returns `bytesEscritos`; the file stays open.
uint32_t destroiEncodedOutput(EncodedOutput* out);
void encodedOutputWrite(EncodedOutput* out, const BitStream* bs);
void encodedOutputRawWrite(EncodedOutput* out, uint8_t byte);

// ---------------------------------------------------------------------------
// EncodedInput: bits from an open file, refilled in blocks of up to 8 bytes.
// It has no idea where the meaningful bits end: padding reads like data.
struct EncodedInput {
    FILE* arquivo;  // not owned
    BitStream buffer;  // bytes of the last refill; bits = 8 * bytes obtained
    int32_t pos;       // next bit of `buffer` to deliver, 0..buffer.bits
    Estado estado;     // ESTADO_OK until a refill obtains nothing
};

EncodedInput* criaEncodedInput(FILE* arquivo);
void destroiEncodedInput(EncodedInput* in);
// After a failed refill these return 0 bits and leave `estado` set: the
// reader never delivers a bit it did not read.
int bsiPop(EncodedInput* in);
unsigned bsiPopByte(EncodedInput* in);

// ---------------------------------------------------------------------------
// Block I/O for the hot loops.
//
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

// BlockOutput: whole bytes go to `bloco`, which is written to the file when it
// fills; up to 7 bits wait in `acc`. `bloco` has room for BLOCO_BYTES bytes
// plus the slack, and moves after each write so that its first byte sits at
// the offset within its page of the file offset it will be written to (the
// offset where the writer started, from ftell, plus what it wrote); whoever
// writes into it takes its address again after each blockOutputEsvazia.
//
// State between appends: the low `nbits` bits of `acc` are pending output,
// most significant first; 0 <= nbits <= 7; bits of `acc` above them are
// garbage and are shifted out before they can reach a byte.
struct BlockOutput {
    FILE* arquivo;  // not owned
    uint8_t* bloco;
    uint8_t* memoria;  // page-aligned; `bloco` lies in its first page
    size_t prontos;    // bytes of `bloco` ready to be written
    uint64_t deslocamento;  // file offset of bloco[0]
    uint64_t acc;
    uint32_t nbits;
    uint64_t bytesEscritos;  // bytes the file has accepted
    Estado estado;           // ESTADO_ERRO_ESCRITA once a write took fewer bytes than asked
};

// The file's bytes start at its position now (0 where it has none, as a pipe).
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

// Big-endian 64-bit load and store at any address.
inline uint64_t carrega64be(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}
inline void guarda64be(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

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

// Counted by every BlockInput in the process, for the fuzz targets to show
// which ways they read: bytes read from the descriptor directly (read()) and
// through the stream (fread).
struct ContagemLeitura {
    uint64_t descritor;
    uint64_t fluxo;
};
extern ContagemLeitura contagemLeitura;
