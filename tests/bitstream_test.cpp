// The bit buffer, the bit writer and the bit reader: bit order, block sizes
// and the moments at which the file is touched.
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "bitstream.h"
#include "support.h"

namespace {

// Starts from bsClean, which zeroes the count and all eight bytes, so a test that pushes only a
// few bits can still compare whole bytes.
BitStream vazio() {
    BitStream bs;
    bsClean(&bs);
    return bs;
}

// Pushes the text from left to right, so the leftmost character becomes position 0: "101" gives
// 0xA0 in byte 0. A character other than '1' counts as 0. The text may have at most 64 characters,
// because a push into a full stream aborts.
BitStream deBits(const std::string& bits) {
    BitStream bs = vazio();
    for (char c : bits) bsPushInPlace(c == '1', &bs);
    return bs;
}

// ---------------------------------------------------------------------------
// BitStream

TEST(BitStream, FirstBitIsTheMostSignificantOfByteZero) {
    BitStream bs = vazio();
    bsPushInPlace(1, &bs);
    bsPushInPlace(0, &bs);
    bsPushInPlace(1, &bs);
    EXPECT_EQ(bs.bits, 3u);
    EXPECT_EQ(bs.stream[0], 0xA0);
    EXPECT_EQ(bsAt(0, &bs), 1);
    EXPECT_EQ(bsAt(1, &bs), 0);
    EXPECT_EQ(bsAt(2, &bs), 1);
}

TEST(BitStream, AnyNonzeroBitCountsAsOne) {
    BitStream bs = vazio();
    bsPushInPlace(7, &bs);
    bsPushInPlace(-1, &bs);
    // The low byte of 0x100 is zero, so a push that narrowed its argument to eight bits would
    // store 0 here and give 0xC0 instead of 0xE0.
    bsPushInPlace(0x100, &bs);
    EXPECT_EQ(bs.stream[0], 0xE0);
}

TEST(BitStream, PushOverwritesAStaleBitAndLeavesTheRestOfTheByte) {
    BitStream bs = vazio();
    bs.stream[0] = 0xFF;  // stale bits above `bits`
    bs.stream[1] = 0x5A;
    bsPushInPlace(0, &bs);
    // A push has to clear as well as set: 1111 1111 loses its top bit and becomes 0111 1111. The
    // next two pushes, 1 and 0, touch only the following two positions and give 0101 1111, which
    // is 0x5F.
    EXPECT_EQ(bs.stream[0], 0x7F);
    bsPushInPlace(1, &bs);
    bsPushInPlace(0, &bs);
    EXPECT_EQ(bs.stream[0], 0x5F);
    EXPECT_EQ(bs.stream[1], 0x5A);
    EXPECT_EQ(bs.bits, 3u);
}

TEST(BitStream, SixtyFourPushesFillIt) {
    BitStream bs = vazio();
    // Byte k gets the value 0x11 * k + 1, so every byte is distinct.
    for (int k = 0; k < 8; k++) {
        const int v = 0x11 * k + 1;
        for (int i = 7; i >= 0; i--) {
            // Asked before each push, so bsFull has to stay 0 for the counts 0 to 63 and may turn
            // 1 only at 64.
            EXPECT_EQ(bsFull(&bs), 0);
            bsPushInPlace((v >> i) & 1, &bs);
        }
    }
    EXPECT_EQ(bs.bits, 64u);
    EXPECT_EQ(bsFull(&bs), 1);
    for (int k = 0; k < 8; k++) EXPECT_EQ(bs.stream[k], 0x11 * k + 1) << "byte " << k;
    // The last byte is 0x11 * 7 + 1 = 0x78. Position 56 is its top bit and position 63 its lowest.
    EXPECT_EQ(bsAt(63, &bs), 0x78 & 1);
    EXPECT_EQ(bsAt(56, &bs), (0x78 >> 7) & 1);
}

TEST(BitStream, CleanZeroesEveryByte) {
    // Nineteen ones reach into the third byte, so clearing just the count or the first byte would
    // be noticed.
    BitStream bs = deBits("1111111111111111111");
    bsClean(&bs);
    EXPECT_EQ(bs.bits, 0u);
    for (uint8_t b : bs.stream) EXPECT_EQ(b, 0);
}

TEST(BitStream, PushByValueLeavesTheCallersCodeUntouched) {
    const BitStream prefixo = deBits("110");
    // Both codes grow from the same prefix 110. Appending 0 leaves the byte at 0xC0, so only the
    // count tells com0 from its prefix; appending 1 gives 1101 0000, which is 0xD0.
    const BitStream com0 = bsPush(0, prefixo);
    const BitStream com1 = bsPush(1, prefixo);
    EXPECT_EQ(prefixo.bits, 3u);
    EXPECT_EQ(prefixo.stream[0], 0xC0);
    EXPECT_EQ(com0.bits, 4u);
    EXPECT_EQ(com0.stream[0], 0xC0);
    EXPECT_EQ(com1.bits, 4u);
    EXPECT_EQ(com1.stream[0], 0xD0);
}

// ---------------------------------------------------------------------------
// A file that records every write call it receives. Unbuffered, so each
// fwrite of the writer reaches it as one call of the same size.

struct Gravador {
    // One entry per write call, holding its size, while dados joins the bytes of all calls.
    // Together they show both what was written and in which portions.
    std::vector<size_t> chamadas;
    Bytes dados;
    FILE* f = nullptr;

    Gravador() {
        cookie_io_functions_t io{};
        // The lambda captures nothing, as it must convert to a plain function pointer; the
        // recorder comes back through the cookie argument.
        io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
            auto* g = static_cast<Gravador*>(c);
            g->chamadas.push_back(n);
            g->dados.insert(g->dados.end(), buf, buf + n);
            // Reports the whole request as accepted. A smaller count would look like a write error
            // to stdio.
            return static_cast<ssize_t>(n);
        };
        f = fopencookie(this, "w", io);
        setvbuf(f, nullptr, _IONBF, 0);
    }
    ~Gravador() { std::fclose(f); }
    // The stream's cookie is the address of this object, and the destructor closes f. A copy would
    // record into the original and close the same stream twice.
    Gravador(const Gravador&) = delete;
    Gravador& operator=(const Gravador&) = delete;
};

// Writes a one-bit code n times, which brings the writer's buffer to any chosen fill level.
void empurra(EncodedOutput* out, int n, int bit = 1) {
    BitStream um = vazio();
    bsPushInPlace(bit, &um);
    for (int i = 0; i < n; i++) encodedOutputWrite(out, &um);
}

TEST(BitWriter, OneZeroOneFlushedIsTheSingleByteA0) {
    Gravador g;
    EncodedOutput* out = criaEncodedOutput(g.f);
    const BitStream codigo = deBits("101");
    encodedOutputWrite(out, &codigo);
    // Three bits do not fill the buffer, so nothing reaches the file before the explicit flush,
    // which pads 101 with zeros to 1010 0000.
    EXPECT_TRUE(g.chamadas.empty());
    flushBSOBuffer(out);
    EXPECT_EQ(g.chamadas, std::vector<size_t>{1});
    EXPECT_EQ(g.dados, hex("a0"));
    EXPECT_EQ(out->bytesEscritos, 1u);
    EXPECT_EQ(destroiEncodedOutput(out), 1u);
    EXPECT_EQ(g.chamadas.size(), 1u);  // nothing left for the final flush
}

TEST(BitWriter, AFullBufferWaitsForTheNextBit) {
    Gravador g;
    EncodedOutput* out = criaEncodedOutput(g.f);
    empurra(out, 64);
    EXPECT_TRUE(g.chamadas.empty());
    // The block goes out when another bit needs room, not when the buffer becomes full. An empty
    // code brings no bit and so must not trigger the write.
    const BitStream nada = vazio();
    encodedOutputWrite(out, &nada);  // an empty code onto a full buffer
    EXPECT_TRUE(g.chamadas.empty());
    empurra(out, 1, 0);
    EXPECT_EQ(g.chamadas, std::vector<size_t>{8});
    EXPECT_EQ(g.dados, hex("ff ff ff ff ff ff ff ff"));
    // The 65th bit is alone in the buffer and is a 0, so the final flush pads it to one 0x00 byte:
    // 8 + 1 = 9.
    EXPECT_EQ(destroiEncodedOutput(out), 9u);
    EXPECT_EQ(g.chamadas, (std::vector<size_t>{8, 1}));
    EXPECT_EQ(g.dados.back(), 0x00);
}

TEST(BitWriter, AFullBufferIsWrittenByTheFinalFlush) {
    Gravador g;
    EncodedOutput* out = criaEncodedOutput(g.f);
    empurra(out, 64);
    // No 65th bit arrives here, so the block is still pending when the writer is destroyed. It has
    // to go out once, with no empty write after it.
    EXPECT_EQ(destroiEncodedOutput(out), 8u);
    EXPECT_EQ(g.chamadas, std::vector<size_t>{8});
}

TEST(BitWriter, RawByteGoesMostSignificantFirstAfterAnyBits) {
    Gravador g;
    EncodedOutput* out = criaEncodedOutput(g.f);
    empurra(out, 1);
    // The leading 1 shifts 0x61 off the byte boundary: 1 followed by 0110 0001 reads 1011 0000 1,
    // which is b0 and, padded, 80.
    encodedOutputRawWrite(out, 0x61);
    EXPECT_EQ(destroiEncodedOutput(out), 2u);
    EXPECT_EQ(g.dados, hex("b0 80"));
}

// Block sizes of the writer for a number of appended 1 bits.
struct Blocos {
    int bits;
    std::vector<size_t> chamadas;
    Bytes dados;
};
// GoogleTest uses this to show a failing parameter by its bit count.
void PrintTo(const Blocos& c, std::ostream* os) { *os << "bits " << c.bits; }

class BitWriterBlocks : public ::testing::TestWithParam<Blocos> {};

TEST_P(BitWriterBlocks, WritesWholeBlocksThenOnePaddedRest) {
    const Blocos& c = GetParam();
    Gravador g;
    EncodedOutput* out = criaEncodedOutput(g.f);
    empurra(out, c.bits);
    const uint32_t escritos = destroiEncodedOutput(out);
    EXPECT_EQ(g.chamadas, c.chamadas);
    EXPECT_EQ(g.dados, c.dados);
    EXPECT_EQ(escritos, c.dados.size());
}

// Zero bits must cause no write call at all, not one of size 0. 129 bits are two full blocks and a
// single 1, padded to 80.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BitWriterBlocks,
    ::testing::Values(Blocos{0, {}, {}},
                      // the last byte's low 2 bits are padding
                      Blocos{70, {8, 1}, hex("ff ff ff ff ff ff ff ff fc")},
                      Blocos{128, {8, 8}, Bytes(16, 0xff)},
                      Blocos{129, {8, 8, 1}, hex("ffffffffffffffff ffffffffffffffff 80")}),
    [](const auto& caso) { return "Bits" + std::to_string(caso.param.bits); });

TEST(BitWriter, ACodeIsAppendedBitZeroFirstAcrossABlockBoundary) {
    Gravador g;
    EncodedOutput* out = criaEncodedOutput(g.f);
    // Sixty zeros leave room for four bits. The code's 1111 completes byte 7 as 0f; its other
    // seven bits, 0000101, start the next block and are padded to 0a.
    empurra(out, 60, 0);
    const BitStream codigo = deBits("11110000101");
    encodedOutputWrite(out, &codigo);
    EXPECT_EQ(destroiEncodedOutput(out), 9u);
    EXPECT_EQ(g.dados, hex("00 00 00 00 00 00 00 0f 0a"));
    EXPECT_EQ(g.chamadas, (std::vector<size_t>{8, 1}));
}

// ---------------------------------------------------------------------------
// Bit reader

struct Arquivo {
    FILE* f;
    explicit Arquivo(const Bytes& dados) : f(std::tmpfile()) {
        std::fwrite(dados.data(), 1, dados.size(), f);
        // Going back to the start is also what lets the stream change from writing to reading.
        std::rewind(f);
    }
    ~Arquivo() { std::fclose(f); }
    Arquivo(const Arquivo&) = delete;
    Arquivo& operator=(const Arquivo&) = delete;
};

TEST(BitReader, SingleByteThenTheRefillFails) {
    Arquivo a(hex("80"));
    EncodedInput* in = criaEncodedInput(a.f);
    EXPECT_EQ(bsiPop(in), 1);
    for (int i = 0; i < 7; i++) EXPECT_EQ(bsiPop(in), 0);
    // Taking the last bit that exists is no error. The state changes only at the ninth pop, which
    // needs data that is not there.
    EXPECT_EQ(in->estado, ESTADO_OK);
    // The failed pop returns 0, the same as a real 0 bit, so a caller can tell them apart only by
    // estado.
    EXPECT_EQ(bsiPop(in), 0);
    EXPECT_EQ(in->estado, ESTADO_TRUNCADO);
    // Sticky, and never a bit it did not read.
    EXPECT_EQ(bsiPop(in), 0);
    EXPECT_EQ(in->estado, ESTADO_TRUNCADO);
    destroiEncodedInput(in);
}

TEST(BitReader, NineBytesAreReadAsEightThenOne) {
    const Bytes dados = hex("01 23 45 67 89 ab cd ef ff");
    Arquivo a(dados);
    EncodedInput* in = criaEncodedInput(a.f);
    EXPECT_EQ(std::ftell(a.f), 0);  // the first pop reads, not the creation
    for (int p = 0; p < 72; p++) {
        // Bit p lies in byte p / 8, counted from the top: p = 10 is byte 1, 0x23, shifted right by
        // 5, which gives 1.
        const int esperado = (dados[static_cast<size_t>(p / 8)] >> (7 - p % 8)) & 1;
        ASSERT_EQ(bsiPop(in), esperado) << "bit " << p;
        // The file moves only at the pops that start a block: 1st and 65th.
        if (p < 64) {
            // ftell gives the logical position, so any reading ahead inside stdio does not disturb
            // this check.
            ASSERT_EQ(std::ftell(a.f), 8) << "bit " << p;
            ASSERT_EQ(in->buffer.bits, 64u);
        } else {
            ASSERT_EQ(std::ftell(a.f), 9) << "bit " << p;
            ASSERT_EQ(in->buffer.bits, 8u);
        }
    }
    EXPECT_EQ(in->estado, ESTADO_OK);
    // The bytes past the short refill still hold the first block; they must
    // not be delivered.
    EXPECT_EQ(in->buffer.stream[1], 0x23);
    EXPECT_EQ(bsiPop(in), 0);
    EXPECT_EQ(in->estado, ESTADO_TRUNCADO);
    destroiEncodedInput(in);
}

TEST(BitReader, PopByteTakesTheNextEightBitsMostSignificantFirst) {
    Arquivo a(hex("b0 80"));
    EncodedInput* in = criaEncodedInput(a.f);
    // These are the two bytes of the raw-byte writer test; after the leading 1 the next eight bits
    // are 0110 0001.
    EXPECT_EQ(bsiPop(in), 1);
    EXPECT_EQ(bsiPopByte(in), 0x61u);
    EXPECT_EQ(in->estado, ESTADO_OK);
    destroiEncodedInput(in);
}

TEST(BitReader, PopByteAcrossABlockBoundary) {
    Arquivo a(hex("00 00 00 00 00 00 00 0f a5"));
    EncodedInput* in = criaEncodedInput(a.f);
    // Leaves the low half of 0f in the buffer. The next byte joins that 1111 with the 1010 that
    // opens the second block, giving 0xfa.
    for (int i = 0; i < 60; i++) bsiPop(in);
    EXPECT_EQ(bsiPopByte(in), 0xfau);
    // Four bits are left; the pops past the end deliver 0, not stale bits.
    EXPECT_EQ(bsiPopByte(in), 0x50u);
    EXPECT_EQ(in->estado, ESTADO_TRUNCADO);
    destroiEncodedInput(in);
}

TEST(BitReader, AReadErrorIsToldFromTheEnd) {
    Servida s(Bytes{}, 0);
    EncodedInput* in = criaEncodedInput(s.f);
    // The popped value is 0 just as at the end of the data; only the state separates the two.
    EXPECT_EQ(bsiPop(in), 0);
    EXPECT_EQ(in->estado, ESTADO_ERRO_LEITURA);
    destroiEncodedInput(in);
}

}  // namespace
