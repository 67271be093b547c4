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

#include <cstdint>
#include <cstdio>

#include "estado.h"
#include "verifica.h"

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

// nullptr when memory runs out.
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

// nullptr when memory runs out.
EncodedInput* criaEncodedInput(FILE* arquivo);
void destroiEncodedInput(EncodedInput* in);
// After a failed refill these return 0 bits and leave `estado` set: the
// reader never delivers a bit it did not read.
int bsiPop(EncodedInput* in);
unsigned bsiPopByte(EncodedInput* in);

