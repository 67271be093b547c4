// Compressing then decompressing through the binary gives the input back, and
// the compressed file is exactly what the plain bit-by-bit writer makes of it,
// for data of many shapes and sizes.
#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"
#include "codifica.h"
#include "decodifica.h"

namespace {

struct Forma {
    const char* nome;
    Bytes (*gera)();
};
void PrintTo(const Forma& c, std::ostream* os) { *os << c.nome; }

class RoundTrip : public ComDiretorio, public ::testing::WithParamInterface<Forma> {};

TEST_P(RoundTrip, CompressedBytesMatchThePlainWriterAndDecompressBack) {
    const Bytes dados = GetParam().gera();
    const Bytes esperado = comprimeReferencia(dados);
    escreveArquivo(caminho("in"), dados);

    const Execucao c = roda({"c", caminho("in"), caminho("in.z")});
    ASSERT_EQ(c.status, 0) << c.saida << c.erro;
    EXPECT_EQ(c.erro, "");
    // All but the rate, whose rounding the command-line tests hold.
    const std::string saida = saidaC(dados.size(), esperado.size(), 0);
    const std::string semTaxa = saida.substr(0, saida.rfind(' ') + 1);
    EXPECT_EQ(c.saida.substr(0, semTaxa.size()), semTaxa);
    const Bytes compactado = leArquivo(caminho("in.z"));
    ASSERT_EQ(compactado.size(), esperado.size());
    EXPECT_TRUE(compactado == esperado) << "first difference at byte "
                                        << (std::mismatch(compactado.begin(), compactado.end(), esperado.begin()).first -
                                            compactado.begin());

    const Execucao d = roda({"d", caminho("in.z"), caminho("out")});
    ASSERT_EQ(d.status, 0) << d.saida << d.erro;
    EXPECT_EQ(d.erro, "");
    EXPECT_EQ(d.saida, saidaD(dados.size()));
    const Bytes volta = leArquivo(caminho("out"));
    ASSERT_EQ(volta.size(), dados.size());
    EXPECT_TRUE(volta == dados) << "first difference at byte "
                                << (std::mismatch(volta.begin(), volta.end(), dados.begin()).first - volta.begin());
}

// Shapes whose tree is the full one, which the binary codes and decodes by
// its byte map: every value once, and random bytes around the decoder's
// output block and filling exactly two input blocks (the compressed file
// is its input and 324 bytes).
Bytes todosOsValoresUmaVez() {
    Bytes d(256);
    for (int b = 0; b < 256; b++) d[static_cast<size_t>(b)] = static_cast<uint8_t>(255 - b);
    return d;
}
Bytes cheiaBlocoMenosUm() { return aleatorio(BLOCO_BYTES - 1, 256, 11); }
Bytes cheiaBlocoMaisUm() { return aleatorio(BLOCO_BYTES + 1, 256, 12); }
Bytes cheiaEmDoisBlocos() { return aleatorio(2 * BLOCO_BYTES - 324, 256, 13); }
Bytes aleatorioDeAlgunsMegabytes() { return aleatorio(3 << 20, 256, 10); }

INSTANTIATE_TEST_SUITE_P(
    Shapes, RoundTrip,
    ::testing::Values(
        Forma{"OneByte", [] { return bytesDe("x"); }},
        Forma{"TwoEqualBytes", [] { return Bytes(2, 0xff); }},
        // around the bit reader's 8-byte block
        Forma{"SevenBytes", [] { return aleatorio(7, 3, 1); }},
        Forma{"EightBytes", [] { return aleatorio(8, 3, 2); }},
        Forma{"NineBytes", [] { return aleatorio(9, 3, 3); }},
        Forma{"OneSymbol", [] { return Bytes(300000, 0x00); }},
        Forma{"TwoSymbols", [] { return aleatorio(100000, 2, 4); }},
        Forma{"TwoSymbolsSkewed", [] {
                  Bytes d(100000, 'a');
                  for (size_t i = 0; i < d.size(); i += 97) d[i] = 'b';
                  return d;
              }},
        Forma{"All256ValuesOnce", todosOsValoresUmaVez},
        Forma{"All256ValuesRandom", [] { return aleatorio(1 << 20, 256, 6); }},
        // around the coder's and decoder's block boundaries
        Forma{"BlockMinusOne", [] { return aleatorio(BLOCO_BYTES - 1, 5, 7); }},
        Forma{"ExactlyOneBlock", [] { return aleatorio(BLOCO_BYTES, 5, 8); }},
        Forma{"BlockPlusOne", [] { return aleatorio(BLOCO_BYTES + 1, 5, 9); }},
        Forma{"OneSymbolPastABlock", [] { return Bytes(3 * BLOCO_BYTES + 5, 0x41); }},
        Forma{"TextLike", [] { return textoComum(600000, 11); }},
        // value k about twice as frequent as value k + 1: codes up to ~20 bits
        Forma{"Geometric", [] { return inclinado(500000, 0.5, 5); }},
        Forma{"RandomFewMegabytes", aleatorioDeAlgunsMegabytes},
        Forma{"FullTreeBlockMinusOne", cheiaBlocoMenosUm},
        Forma{"FullTreeBlockPlusOne", cheiaBlocoMaisUm},
        Forma{"FullTreeFileOfTwoBlocks", cheiaEmDoisBlocos},
        // codes up to 19 bits (past 32 bits: the same-bytes tests'
        // fibonacci_34)
        Forma{"FibonacciCounts20Values", [] { return fibonacci(20); }}),
    [](const auto& caso) { return std::string(caso.param.nome); });

TEST(RoundTripShapes, TheFullTreeShapesHaveTheFullTree) {
    for (Bytes (*gera)() : {todosOsValoresUmaVez, cheiaBlocoMenosUm, cheiaBlocoMaisUm, cheiaEmDoisBlocos,
                            aleatorioDeAlgunsMegabytes})
        EXPECT_TRUE(arvoreCheiaPara(gera()));
    EXPECT_EQ(comprimeReferencia(cheiaEmDoisBlocos()).size(), 2 * BLOCO_BYTES);
}

TEST(RoundTripShapes, FibonacciCountsGiveTheCodeLengthsTheyAreMeantTo) {
    EXPECT_EQ(codigoMaisLongo(fibonacci(20)), 19u);
}

}  // namespace
