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
//   its `falha` field and delivers 0 bits from then on; its caller decides.
#pragma once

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
enum {
    BSI_OK = 0,
    BSI_FIM = 1,   // the file ended while a bit was still needed
    BSI_ERRO = 2,  // the read call failed
};

struct EncodedInput {
    FILE* arquivo;  // not owned
    BitStream buffer;  // bytes of the last refill; bits = 8 * bytes obtained
    int32_t pos;       // next bit of `buffer` to deliver, 0..buffer.bits
    int falha;         // BSI_OK until a refill obtains nothing; then sticky
};

EncodedInput* criaEncodedInput(FILE* arquivo);
void destroiEncodedInput(EncodedInput* in);
// After a failed refill these return 0 bits and leave `falha` set: the reader
// never delivers a bit it did not read.
int bsiPop(EncodedInput* in);
unsigned bsiPopByte(EncodedInput* in);

// ---------------------------------------------------------------------------
// Block I/O for the hot loops.
//
// Both block records own one buffer of BLOCO_BYTES plus BLOCO_FOLGA slack
// bytes: the fast loops store and load whole 8-byte words near the end of the
// valid data without a bounds check per byte.
inline constexpr size_t BLOCO_BYTES = size_t{1} << 18;
inline constexpr size_t BLOCO_FOLGA = 64;

// BlockOutput: whole bytes go to `bloco`, which is written to the file when it
// fills; up to 7 bits wait in `acc`.
//
// State between appends: the low `nbits` bits of `acc` are pending output,
// most significant first; 0 <= nbits <= 7; bits of `acc` above them are
// garbage and are shifted out before they can reach a byte.
struct BlockOutput {
    FILE* arquivo;  // not owned
    uint8_t* bloco;
    size_t usados;  // bytes of `bloco` ready to be written
    uint64_t acc;
    uint32_t nbits;
    uint64_t bytesEscritos;  // bytes the file has accepted
    int falhou;              // a write reported fewer bytes than asked
};

BlockOutput* criaBlockOutput(FILE* arquivo);
// Takes over the bits an EncodedOutput still holds, so that the block writer
// continues its bit sequence exactly; the EncodedOutput is left empty.
void blockOutputAssume(BlockOutput* out, EncodedOutput* de);
// Writes the whole bytes of `bloco` to the file (the pending bits stay).
void blockOutputEsvazia(BlockOutput* out);
// Appends the low `len` bits of `codigo`, most significant first; len <= 57.
void blockOutputBits(BlockOutput* out, uint64_t codigo, uint32_t len);
// Pads the last byte with zero bits and writes everything out.
void blockOutputFinaliza(BlockOutput* out);
void destroiBlockOutput(BlockOutput* out);

// BlockInput: bytes from the file into `bloco`, bits from there into `bitbuf`.
//
// State: the next bit to deliver is the most significant bit of `bitbuf`;
// `bitcount` bits of it are valid (0..63). They came from the bytes before
// `pos`; [pos, fim) are bytes read from the file and not yet counted in
// `bitbuf`. The bits below the valid ones are zero, or are already the next
// bits of the stream, in place: a fast refill loads a whole word but counts
// only the bytes that fit whole, so the next refill ORs the same bits in
// again, which changes nothing. `bloco` holds BLOCO_FOLGA readable bytes past `fim`
// that are never delivered.
struct BlockInput {
    FILE* arquivo;  // not owned
    uint8_t* bloco;
    const uint8_t* pos;
    const uint8_t* fim;
    uint64_t bitbuf;
    uint32_t bitcount;
    int falha;   // BSI_OK until a bit is needed that the file cannot give
    int acabou;  // BSI_OK while the file may hold more; then why it stopped
};

BlockInput* criaBlockInput(FILE* arquivo);
// Takes over the bits an EncodedInput has read but not delivered.
void blockInputAssume(BlockInput* in, const EncodedInput* de);
// Moves the unread bytes to the start of `bloco` and reads more after them.
// Returns the number of unread bytes now in [pos, fim).
size_t blockInputRecarrega(BlockInput* in);
// One bit, checked; 0 with `falha` set when the file has ended.
int blockInputPop(BlockInput* in);
void destroiBlockInput(BlockInput* in);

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
