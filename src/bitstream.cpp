/*
 * Moves bits one at a time between memory and stdio files through an 8-byte buffer. Written codes
 * and raw bytes pass through encodedOutputPush into that buffer, which flushBSOBuffer hands to
 * fwrite; destroiEncodedOutput must end the sequence, or the bits still buffered never reach the
 * file. Reading mirrors this: bsiPop serves the buffer and calls fread once it is used up.
 */
#include "bitstream.h"

#include <cstdlib>
#include <cstring>

#include "memoria.h"

// ---------------------------------------------------------------------------
// BitStream

void bsClean(BitStream* bs) {
    std::memset(bs->stream, 0, sizeof bs->stream);
    bs->bits = 0;
}

int bsFull(const BitStream* bs) { return bs->bits == 64 ? 1 : 0; }

void bsPushInPlace(int32_t bit, BitStream* bs) {
    ZEMPRA_CHECK(!bsFull(bs));
    const int32_t stream_pos = static_cast<int32_t>(bs->bits / 8);
    ZEMPRA_CHECK(stream_pos >= 0 && stream_pos < BISTREAM_MAX_BYTES);
    // Bit 10 lands in byte 1 under mask 0x80 >> 2 = 0x20.
    const auto mask = static_cast<uint8_t>(0x80u >> (bs->bits % 8));
    if (bit)
        bs->stream[stream_pos] = static_cast<uint8_t>(bs->stream[stream_pos] | mask);
    else
        bs->stream[stream_pos] = static_cast<uint8_t>(bs->stream[stream_pos] & ~mask);
    bs->bits++;
}

BitStream bsPush(int32_t bit, BitStream bs) {
    bsPushInPlace(bit, &bs);
    return bs;
}

int bsAt(int32_t posicao, const BitStream* bs) {
    // Compared unsigned, so that a negative position fails too.
    const auto pos = static_cast<uint32_t>(posicao);
    ZEMPRA_CHECK(pos < bs->bits);
    return (bs->stream[pos / 8] >> (7 - pos % 8)) & 1;
}

// ---------------------------------------------------------------------------
// EncodedOutput

EncodedOutput* criaEncodedOutput(FILE* arquivo) {
    auto* out = alocaRegistro<EncodedOutput>();
    if (out != nullptr) out->arquivo = arquivo;
    return out;
}

void flushBSOBuffer(EncodedOutput* out) {
    while (out->buffer.bits % 8 != 0) bsPushInPlace(0, &out->buffer);
    // With 13 bits buffered, the padding has made them 16, so n is 2.
    const size_t n = out->buffer.bits / 8;
    if (n > 0) out->bytesEscritos += static_cast<uint32_t>(std::fwrite(out->buffer.stream, 1, n, out->arquivo));
    // Cleared whatever the write reported: bytes it did not take are dropped.
    bsClean(&out->buffer);
}

uint32_t destroiEncodedOutput(EncodedOutput* out) {
    flushBSOBuffer(out);
    // Taken after the flush, to count the last bytes, and before the free.
    const uint32_t escritos = out->bytesEscritos;
    std::free(out);
    return escritos;
}

static void encodedOutputPush(EncodedOutput* out, int32_t bit) {
    // At 64 bits the flush pads nothing, so codes stay contiguous across blocks.
    if (bsFull(&out->buffer)) flushBSOBuffer(out);
    bsPushInPlace(bit, &out->buffer);
}

void encodedOutputWrite(EncodedOutput* out, const BitStream* bs) {
    for (uint32_t i = 0; i < bs->bits; i++) encodedOutputPush(out, bsAt(static_cast<int32_t>(i), bs));
}

void encodedOutputRawWrite(EncodedOutput* out, uint8_t byte) {
    for (int i = 7; i >= 0; i--) encodedOutputPush(out, (byte >> i) & 1);
}

// ---------------------------------------------------------------------------
// EncodedInput

EncodedInput* criaEncodedInput(FILE* arquivo) {
    auto* in = alocaRegistro<EncodedInput>();
    if (in != nullptr) in->arquivo = arquivo;
    return in;
}

void destroiEncodedInput(EncodedInput* in) { std::free(in); }

int bsiPop(EncodedInput* in) {
    if (static_cast<uint32_t>(in->pos) < in->buffer.bits) return bsAt(in->pos++, &in->buffer);
    // A failure is final: fread is not tried again.
    if (in->estado != ESTADO_OK) return 0;
    const size_t n = std::fread(in->buffer.stream, 1, BISTREAM_MAX_BYTES, in->arquivo);
    // A short read is no error: 3 bytes give 24 bits, and only the pop after them tries the file
    // again.
    in->buffer.bits = static_cast<uint32_t>(8 * n);
    if (n == 0) {
        in->pos = 0;
        in->estado = std::ferror(in->arquivo) ? ESTADO_ERRO_LEITURA : ESTADO_TRUNCADO;
        return 0;
    }
    // Bit 0 is delivered by this very call.
    in->pos = 1;
    return bsAt(0, &in->buffer);
}

unsigned bsiPopByte(EncodedInput* in) {
    unsigned byte = 0;
    // If the input ends midway, the missing low bits are zeros, so the value alone does not show
    // it; `estado` does.
    for (int i = 0; i < 8; i++) byte = (byte << 1) | static_cast<unsigned>(bsiPop(in));
    return byte;
}

