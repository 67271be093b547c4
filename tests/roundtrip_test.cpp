// Compressing then decompressing through the binary gives the input back, and
// the compressed file is exactly what the plain bit-by-bit writer makes of it,
// for data of many shapes and sizes.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"
#include "zempra.h"

namespace {

// Words of a small vocabulary with spaces, punctuation and line breaks.
Bytes textoSimulado(size_t n) {
    static const char* const palavras[] = {"o",      "arquivo", "de",    "entrada", "compactado", "bytes",
                                           "árvore", "Huffman", "tabela", "e",      "uma",        "saida",
                                           "com",    "que",     "para",  "não",    "dados",      "frequência"};
    std::mt19937 g(11);
    std::string s;
    while (s.size() < n) {
        s += palavras[g() % std::size(palavras)];
        const auto r = g() % 20;
        s += r == 0 ? ".\n" : r == 1 ? ", " : " ";
    }
    s.resize(n);
    return bytesDe(s);
}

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
    const std::string estatisticas = "OK\nBytes processados: " + std::to_string(dados.size()) +
                                     " Bytes escritos: " + std::to_string(esperado.size()) + " Taxa de compressão: ";
    EXPECT_NE(c.saida.find(estatisticas), std::string::npos) << c.saida;
    const Bytes compactado = leArquivo(caminho("in.z"));
    ASSERT_EQ(compactado.size(), esperado.size());
    EXPECT_TRUE(compactado == esperado) << "first difference at byte "
                                        << (std::mismatch(compactado.begin(), compactado.end(), esperado.begin()).first -
                                            compactado.begin());

    const Execucao d = roda({"d", caminho("in.z"), caminho("out")});
    ASSERT_EQ(d.status, 0) << d.saida << d.erro;
    EXPECT_EQ(d.erro, "");
    EXPECT_EQ(d.saida, "O arquivo compactado tem " + std::to_string(dados.size()) +
                           " bytes\n1/2 Lendo árvore de Huffman...OK\n2/2 Descomprimindo arquivo...OK\n");
    const Bytes volta = leArquivo(caminho("out"));
    ASSERT_EQ(volta.size(), dados.size());
    EXPECT_TRUE(volta == dados) << "first difference at byte "
                                << (std::mismatch(volta.begin(), volta.end(), dados.begin()).first - volta.begin());
}

constexpr size_t BLOCO = size_t{1} << 18;  // the coder's and decoder's block size

// Shapes whose tree is the full one, which the binary codes and decodes by
// its byte map: every value once, and random bytes around the decoder's
// output block and filling exactly two input blocks (the compressed file
// is its input and 324 bytes).
Bytes todosOsValoresUmaVez() {
    Bytes d(256);
    for (int b = 0; b < 256; b++) d[static_cast<size_t>(b)] = static_cast<uint8_t>(255 - b);
    return d;
}
Bytes cheiaBlocoMenosUm() { return aleatorio(BLOCO - 1, 256, 11); }
Bytes cheiaBlocoMaisUm() { return aleatorio(BLOCO + 1, 256, 12); }
Bytes cheiaEmDoisBlocos() { return aleatorio(2 * BLOCO - 324, 256, 13); }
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
        Forma{"BlockMinusOne", [] { return aleatorio(BLOCO - 1, 5, 7); }},
        Forma{"ExactlyOneBlock", [] { return aleatorio(BLOCO, 5, 8); }},
        Forma{"BlockPlusOne", [] { return aleatorio(BLOCO + 1, 5, 9); }},
        Forma{"OneSymbolPastABlock", [] { return Bytes(3 * BLOCO + 5, 0x41); }},
        Forma{"TextLike", [] { return textoSimulado(600000); }},
        // value k about twice as frequent as value k + 1: codes up to ~20 bits
        Forma{"Geometric", [] { return inclinado(500000, 0.5, 5); }},
        Forma{"RandomFewMegabytes", aleatorioDeAlgunsMegabytes},
        Forma{"FullTreeBlockMinusOne", cheiaBlocoMenosUm},
        Forma{"FullTreeBlockPlusOne", cheiaBlocoMaisUm},
        Forma{"FullTreeFileOfTwoBlocks", cheiaEmDoisBlocos},
        Forma{"FibonacciCounts20Values", [] { return fibonacci(20); }},
        // the smallest Fibonacci chain whose longest code passes 32 bits
        Forma{"FibonacciCodesOver32Bits", [] { return fibonacci(34); }}),
    [](const auto& caso) { return std::string(caso.param.nome); });

TEST(RoundTripShapes, TheFullTreeShapesHaveTheFullTree) {
    for (Bytes (*gera)() : {todosOsValoresUmaVez, cheiaBlocoMenosUm, cheiaBlocoMaisUm, cheiaEmDoisBlocos,
                            aleatorioDeAlgunsMegabytes})
        EXPECT_TRUE(arvoreCheia(gera()));
    EXPECT_EQ(comprimeReferencia(cheiaEmDoisBlocos()).size(), 2 * BLOCO);
}

TEST(RoundTripShapes, FibonacciCountsGiveTheCodeLengthsTheyAreMeantTo) {
    EXPECT_EQ(codigoMaisLongo(fibonacci(20)), 19u);
    EXPECT_EQ(codigoMaisLongo(fibonacci(34)), 33u);
}

}  // namespace
