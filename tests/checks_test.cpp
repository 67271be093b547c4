// Internal consistency checks stay on in every build type: a failed one names
// its text on standard error and aborts, whatever NDEBUG says.
#ifndef NDEBUG
#define NDEBUG
#endif

#include <csignal>

#include "bitstream.h"
#include "heap.h"
#include <ostream>

#include "support.h"

namespace {

BitStream cheio() {
    BitStream bs;
    bsClean(&bs);
    for (int i = 0; i < 64; i++) bsPushInPlace(1, &bs);
    return bs;
}

BitStream tresBits() {
    BitStream bs;
    bsClean(&bs);
    for (int i = 0; i < 3; i++) bsPushInPlace(1, &bs);
    return bs;
}

void pushNoCheio() {
    BitStream bs = cheio();
    bsPushInPlace(0, &bs);
}

void pushPorValorNoCheio() {
    const BitStream bs = cheio();
    (void)bsPush(1, bs);
}

void leNaPosicao(int32_t pos) {
    const BitStream bs = tresBits();
    (void)bsAt(pos, &bs);
}

void insereNoHeapCheio() {
    Heap* h = criaHeap(2);
    insere(h, criaFolha('a'), 1);
    insere(h, criaFolha('b'), 1);
    insere(h, criaFolha('c'), 1);
}

void verificacaoNestaUnidade() {
    const int dois = 2;
    ZEMPRA_CHECK(dois == 3);
}

struct Caso {
    const char* nome;
    void (*corpo)();
    const char* texto;  // a regular expression of the check's text
};
void PrintTo(const Caso& c, std::ostream* os) { *os << c.nome; }

void leMenosUm() { leNaPosicao(-1); }
void leAlemDoFim() { leNaPosicao(3); }

class InternalCheck : public ::testing::TestWithParam<Caso> {};

TEST_P(InternalCheck, AbortsNamingItsText) {
    // An emulated program cannot exec itself again (the kernel does not run
    // its machine's code): under emulation the death test forks only.
    GTEST_FLAG_SET(death_test_style, sobEmulacao() ? "fast" : "threadsafe");
    EXPECT_EXIT(GetParam().corpo(), ::testing::KilledBySignal(SIGABRT), GetParam().texto);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, InternalCheck,
    ::testing::Values(Caso{"PushIntoAFullBuffer", pushNoCheio, "!bsFull\\(bs\\)"},
                      Caso{"PushByValueIntoAFullBuffer", pushPorValorNoCheio, "!bsFull\\(bs\\)"},
                      Caso{"ReadAtTheFillCount", leAlemDoFim, "pos < bs->bits"},
                      // compared unsigned: a negative position is out of range too
                      Caso{"ReadAtANegativePosition", leMenosUm, "pos < bs->bits"},
                      Caso{"InsertIntoAFullHeap", insereNoHeapCheio, "h->last < h->size"},
                      // the macro itself, expanded here with NDEBUG defined
                      Caso{"CheckExpandedUnderNdebug", verificacaoNestaUnidade, "dois == 3"}),
    [](const auto& caso) { return std::string(caso.param.nome); });

}  // namespace
