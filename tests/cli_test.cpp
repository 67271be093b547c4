// The zempra binary end to end: command line, the worked example files and
// their exact output, user-facing errors, damaged compressed files and the
// statistics line.
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"

namespace {

// MSG_USO has no newline of its own, unlike the error messages, so it is added here.
const std::string USO = std::string(MSG_USO) + "\n";

// A user-facing failure: status 1, nothing on standard error.
void esperaFalha(const Execucao& r, const std::string& saida) {
    EXPECT_FALSE(r.sinal);
    EXPECT_EQ(r.status, 1);
    // Error messages belong to the program's normal output, so saida holds them after any stage
    // text already printed. The checks do not stop at the first mismatch, and one failure shows
    // them all.
    EXPECT_EQ(r.saida, saida);
    EXPECT_EQ(r.erro, "");
}

void esperaSucesso(const Execucao& r, const std::string& saida) {
    EXPECT_FALSE(r.sinal);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.saida, saida);
    EXPECT_EQ(r.erro, "");
}

class Cli : public ComDiretorio {};

// The output is spelled out in full here, while the other tests build theirs with saidaC and
// saidaD. A change in the wording therefore shows up against literal text at least once in each
// direction.
TEST_F(Cli, AbracadabraCompressesAndDecompressesWithItsFullOutput) {
    escreveArquivo(caminho("texto"), bytesDe("abracadabra"));
    const Execucao c = roda({"c", caminho("texto"), caminho("texto.z")});
    esperaSucesso(c,
                  "1/4 Calculando frequências...OK\n"
                  "2/4 Criando árvore de Huffman...OK\n"
                  "3/4 Criando tabela de encodings...OK\n"
                  "4/4 Escrevendo arquivo compactado...OK\n"
                  "Bytes processados: 11 Bytes escritos: 13 Taxa de compressão: 118.18%\n");
    // The first four bytes are the input size, lowest byte first. Five leaves of 9 bits and four
    // internal nodes of 1 bit make 49 tree bits, and 23 code bits follow: 72 bits fill exactly 9
    // bytes, so the file has 13.
    EXPECT_EQ(leArquivo(caminho("texto.z")), hex("0b 00 00 00 58 56 25 c9 63 b2 2c e7 ac"));

    const Execucao d = roda({"d", caminho("texto.z"), caminho("texto.out")});
    esperaSucesso(d,
                  "O arquivo compactado tem 11 bytes\n"
                  "1/2 Lendo árvore de Huffman...OK\n"
                  "2/2 Descomprimindo arquivo...OK\n");
    EXPECT_EQ(leArquivo(caminho("texto.out")), bytesDe("abracadabra"));
}

// The texts every other test takes from mensagens.h, held here to the bytes
// the user is promised, with a path where they name one.
TEST(Mensagens, SaoOsTextosCombinados) {
    EXPECT_STREQ(MSG_USO, "Para usar:\n\tzempra [c/d] arquivoEntrada arquivoSaida");
    // The two messages for an unopened input differ on purpose in this table: the one for
    // compression has a colon before the path, the one for decompression has not.
    const struct {
        const char* formato;
        const char* texto;
    } casos[] = {
        {MSG_ABRIR_ENTRADA_C, "Erro ao abrir arquivo de entrada: /d/x\n"},
        {MSG_ABRIR_ENTRADA_D, "Erro ao abrir arquivo de entrada /d/x\n"},
        {MSG_ABRIR_SAIDA, "Erro ao abrir arquivo de saida: /d/x\n"},
        {MSG_CRIAR_SAIDA, "Erro ao criar arquivo de saida: /d/x\n"},
        {MSG_LER, "Erro ao ler arquivo de entrada: /d/x\n"},
        {MSG_ESCREVER, "Erro ao escrever arquivo de saida: /d/x\n"},
        {MSG_TRUNCADO, "Erro: arquivo compactado truncado ou corrompido: /d/x\n"},
        {MSG_GRANDE, "Erro: arquivo de entrada muito grande (maximo 4294967295 bytes): /d/x\n"},
        {MSG_MUDOU, "Erro: arquivo de entrada mudou durante a compressao: /d/x\n"},
        {MSG_MESMO, "Erro: arquivo de entrada e arquivo de saida sao o mesmo: /d/x\n"},
        {MSG_SAIDA_PADRAO, "Erro: arquivo de saida e a saida padrao: /d/x\n"},
        {MSG_RELER, "Erro: arquivo de entrada nao pode ser lido duas vezes: /d/x\n"},
        {MSG_MEMORIA, "Erro: memoria insuficiente: /d/x\n"},
    };
    for (const auto& c : casos) EXPECT_EQ(mensagem(c.formato, "/d/x"), c.texto);
}

// ---------------------------------------------------------------------------
// Command line

struct Invocacao {
    const char* nome;
    std::vector<std::string> args;  // IN and OUT stand for paths in the test's directory
};
void PrintTo(const Invocacao& c, std::ostream* os) { *os << c.nome; }

class Usage : public ComDiretorio, public ::testing::WithParamInterface<Invocacao> {};

TEST_P(Usage, PrintsTheUsageTextAndTouchesNoFile) {
    escreveArquivo(caminho("in"), bytesDe("abracadabra"));
    std::vector<std::string> args;
    // The parameters are fixed before a test has its directory, so the placeholders become real
    // paths only here. Other words, the empty string included, reach the program unchanged.
    for (const auto& a : GetParam().args) args.push_back(a == "IN" ? caminho("in") : a == "OUT" ? caminho("out") : a);
    esperaFalha(roda(args), USO);
    // A missing output and an unchanged input show that the arguments are rejected before either
    // file is opened for writing.
    EXPECT_FALSE(existe(caminho("out")));
    EXPECT_EQ(leArquivo(caminho("in")), bytesDe("abracadabra"));
}

// Exactly three arguments are accepted, and the mode is case-sensitive. "-c" fails because its
// first character is the dash.
INSTANTIATE_TEST_SUITE_P(BadInvocations, Usage,
                         ::testing::Values(Invocacao{"NoArguments", {}},
                                           Invocacao{"TwoArguments", {"c", "IN"}},
                                           Invocacao{"FourArguments", {"c", "IN", "OUT", "extra"}},
                                           Invocacao{"FourArgumentsDecode", {"d", "IN", "OUT", "OUT"}},
                                           Invocacao{"EmptyMode", {"", "IN", "OUT"}},
                                           Invocacao{"UppercaseD", {"D", "IN", "OUT"}},
                                           Invocacao{"UppercaseC", {"C", "IN", "OUT"}},
                                           Invocacao{"OtherLetter", {"x", "IN", "OUT"}},
                                           Invocacao{"LeadingDash", {"-c", "IN", "OUT"}}),
                         [](const auto& caso) { return std::string(caso.param.nome); });

TEST_F(Cli, OnlyTheFirstCharacterOfTheModeCounts) {
    escreveArquivo(caminho("in"), bytesDe("abracadabra"));
    const Bytes compactado = hex("0b 00 00 00 58 56 25 c9 63 b2 2c e7 ac");
    // The output of the previous round is still there, so these runs also replace an existing
    // file. The last mode has a trailing space.
    for (const std::string modo : {"compress", "cx", "c "}) {
        esperaSucesso(roda({modo, caminho("in"), caminho("out")}), saidaC(11, 13, 118.18));
        EXPECT_EQ(leArquivo(caminho("out")), compactado) << modo;
    }
    escreveArquivo(caminho("in.z"), compactado);
    for (const std::string modo : {"decompress", "dc"}) {
        esperaSucesso(roda({modo, caminho("in.z"), caminho("out")}), saidaD(11));
        EXPECT_EQ(leArquivo(caminho("out")), bytesDe("abracadabra")) << modo;
    }
}

// ---------------------------------------------------------------------------
// Worked examples, both ways

struct Exemplo {
    const char* nome;
    Bytes original;
    Bytes compactado;
    // The compressed size as a percentage of the original size, so small files go above 100: "aab"
    // takes 7 bytes for 3, which is 233.33.
    double taxa;
};
void PrintTo(const Exemplo& c, std::ostream* os) { *os << c.nome; }

class Example : public ComDiretorio, public ::testing::WithParamInterface<Exemplo> {};

TEST_P(Example, CompressesToItsBytesAndBack) {
    const Exemplo& e = GetParam();
    escreveArquivo(caminho("in"), e.original);
    esperaSucesso(roda({"c", caminho("in"), caminho("in.z")}), saidaC(e.original.size(), e.compactado.size(), e.taxa));
    EXPECT_EQ(leArquivo(caminho("in.z")), e.compactado);
    // Ties the reference compressor to literal bytes, since later tests take its result as the
    // expected one.
    EXPECT_EQ(comprimeReferencia(e.original), e.compactado);

    // Decoded from a fixture of its own, not from the file just written.
    escreveArquivo(caminho("fixo.z"), e.compactado);
    esperaSucesso(roda({"d", caminho("fixo.z"), caminho("out")}), saidaD(e.original.size()));
    // For the empty example the contents say little, so the existence of the file is what shows
    // that an output was made.
    ASSERT_TRUE(existe(caminho("out")));
    EXPECT_EQ(leArquivo(caminho("out")), e.original);
}

// "ab" needs 19 tree bits and 2 code bits, 21 in all, so 3 bytes after the header. With a single
// distinct byte the tree alone is stored: 1000 times 'a' differs from "aaaa" only in the size
// field, where e8 03 is 1000.
INSTANTIATE_TEST_SUITE_P(
    Files, Example,
    ::testing::Values(
        Exemplo{"Abracadabra", bytesDe("abracadabra"), hex("0b 00 00 00 58 56 25 c9 63 b2 2c e7 ac"), 118.18},
        // a one-leaf tree: 9 tree bits, no payload
        Exemplo{"Aaaa", bytesDe("aaaa"), hex("04 00 00 00 b0 80"), 150.00},
        Exemplo{"Ab", bytesDe("ab"), hex("02 00 00 00 58 6c 48"), 350.00},
        Exemplo{"Aab", bytesDe("aab"), hex("03 00 00 00 58 ac 38"), 233.33},
        Exemplo{"ThousandA", Bytes(1000, 0x61), hex("e8 03 00 00 b0 80"), 0.60},
        // no byte at all: the one-leaf tree of byte 0, and a rate of 0.00
        Exemplo{"Empty", Bytes{}, hex("00 00 00 00 80 00"), 0.00}),
    [](const auto& caso) { return std::string(caso.param.nome); });

struct SoDecodifica {
    const char* nome;
    Bytes compactado;
    Bytes original;
};
void PrintTo(const SoDecodifica& c, std::ostream* os) { *os << c.nome; }

class Decode : public ComDiretorio, public ::testing::WithParamInterface<SoDecodifica> {};

TEST_P(Decode, GivesTheBytesTheHeaderAndTreeDescribe) {
    const SoDecodifica& c = GetParam();
    escreveArquivo(caminho("in.z"), c.compactado);
    esperaSucesso(roda({"d", caminho("in.z"), caminho("out")}), saidaD(c.original.size()));
    ASSERT_TRUE(existe(caminho("out")));
    EXPECT_EQ(leArquivo(caminho("out")), c.original);
}

// In PaddingReadAsCodes the tree takes 19 of the 24 bits and leaves 01000. With a as 0 and b as 1
// this reads "abaaa", although the same bytes with a size of 2 mean "ab". The size in the header
// alone decides where decoding stops. In OneLeafLongRun, a0 86 01 00 is 100000.
INSTANTIATE_TEST_SUITE_P(
    Files, Decode,
    ::testing::Values(
        // the tree is still read, nothing is written
        SoDecodifica{"HeaderZeroWithATree", hex("00 00 00 00 58 56 25 c9 63 b2 2c"), Bytes{}},
        SoDecodifica{"TrailingBytesIgnored", hex("0b 00 00 00 58 56 25 c9 63 b2 2c e7 ac ff ff ff"),
                     bytesDe("abracadabra")},
        // the padding bits of the last byte decode like any others
        SoDecodifica{"PaddingReadAsCodes", hex("05 00 00 00 58 6c 48"), bytesDe("abaaa")},
        // a one-leaf tree never reads the payload, however long N is
        SoDecodifica{"OneLeafLongRun", hex("a0 86 01 00 b0 80"), Bytes(100000, 0x61)}),
    [](const auto& caso) { return std::string(caso.param.nome); });

// ---------------------------------------------------------------------------
// Files that cannot be opened or created

TEST_F(Cli, CompressMissingInput) {
    const std::string entrada = caminho("nao-existe");
    // The label of the first stage is already on standard output when the input fails to open, so
    // it precedes the message.
    esperaFalha(roda({"c", entrada, caminho("out")}), ROTULO_C1 + mensagem(MSG_ABRIR_ENTRADA_C, entrada));
    EXPECT_FALSE(existe(caminho("out")));
}

TEST_F(Cli, CompressOutputThatCannotBeOpened) {
    escreveArquivo(caminho("in"), bytesDe("abracadabra"));
    const std::string saida = caminho("sem-diretorio/out");
    // Compression opens its output only after the earlier stages, so their text comes before the
    // error. Decompression reports a bad output path before any stage text.
    esperaFalha(roda({"c", caminho("in"), saida}), estagiosC() + mensagem(MSG_ABRIR_SAIDA, saida));
    EXPECT_FALSE(existe(saida));
    EXPECT_EQ(leArquivo(caminho("in")), bytesDe("abracadabra"));
}

TEST_F(Cli, DecompressOutputThatCannotBeCreatedIsToldBeforeTheInput) {
    escreveArquivo(caminho("in.z"), hex("04 00 00 00 b0 80"));
    const std::string saida = caminho("sem-diretorio/out");
    // The message is the same whether or not the input exists, which fixes the order: the output
    // path is tried first.
    for (const std::string& entrada : {caminho("in.z"), caminho("nao-existe")}) {
        esperaFalha(roda({"d", entrada, saida}), mensagem(MSG_CRIAR_SAIDA, saida));
        EXPECT_FALSE(existe(saida));
    }
}

TEST_F(Cli, DecompressMissingInputLeavesNoOutputBehind) {
    const std::string entrada = caminho("nao-existe");
    esperaFalha(roda({"d", entrada, caminho("out")}), mensagem(MSG_ABRIR_ENTRADA_D, entrada));
    // Since the output path is tried before the input, a failure at the input must not leave an
    // empty file in its place.
    EXPECT_FALSE(existe(caminho("out")));
}

TEST_F(Cli, MissingInputLeavesAnExistingOutputUntouched) {
    const std::string entrada = caminho("nao-existe");
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        // Written again for each mode, so that damage done in the first round cannot affect the
        // second. In mode d the output path is checked before the input, yet the old contents have
        // to survive until the input is known to open.
        escreveArquivo(caminho("out"), bytesDe("valioso"));
        esperaFalha(roda({modo, entrada, caminho("out")}), modo[0] == 'c'
                                                              ? ROTULO_C1 + mensagem(MSG_ABRIR_ENTRADA_C, entrada)
                                                              : mensagem(MSG_ABRIR_ENTRADA_D, entrada));
        EXPECT_EQ(leArquivo(caminho("out")), bytesDe("valioso"));
    }
}

TEST_F(Cli, DecompressIntoAnExistingFileReplacesItsContents) {
    escreveArquivo(caminho("in.z"), hex("03 00 00 00 58 ac 38"));
    // Much longer than the 3 bytes that replace it, so a file that was overwritten but not
    // shortened would show its old tail.
    escreveArquivo(caminho("out"), Bytes(5000, 0x7a));
    esperaSucesso(roda({"d", caminho("in.z"), caminho("out")}), saidaD(3));
    EXPECT_EQ(leArquivo(caminho("out")), bytesDe("aab"));
}

// ---------------------------------------------------------------------------
// Damaged compressed files

struct Danificado {
    const char* nome;
    // A function instead of the bytes themselves, so the large files are built when their test
    // runs and not while the parameters are registered.
    Bytes (*arquivo)();
    std::string antes;  // standard output before the error message
};
void PrintTo(const Danificado& c, std::ostream* os) { *os << c.nome; }

Bytes cortaAoMeio() {
    // A fixed seed, and a generator whose sequence the C++ standard fixes, give the same file on
    // every run and platform.
    std::mt19937 g(7);
    Bytes dados(200000);
    for (auto& b : dados) b = static_cast<uint8_t>(g() % 23);
    Bytes z = comprimeReferencia(dados);
    // A tree of 23 leaves takes 23 * 9 + 22 = 229 bits, or 29 bytes. Half of the file still
    // contains it whole, so the cut falls in the code bits and the error comes in the last stage.
    z.resize(z.size() / 2);
    return z;
}

class Truncated : public ComDiretorio, public ::testing::WithParamInterface<Danificado> {};

TEST_P(Truncated, IsReportedWithTheInputPathAndLeavesNoOutput) {
    const Danificado& c = GetParam();
    escreveArquivo(caminho("in.z"), c.arquivo());
    const Execucao r = roda({"d", caminho("in.z"), caminho("out")});
    esperaFalha(r, c.antes + mensagem(MSG_TRUNCADO, caminho("in.z")));
    // Some of these inputs fail only after symbols have been decoded, so a partly written output
    // has to be gone as well.
    EXPECT_FALSE(existe(caminho("out")));
}

// The text before the error shows how far decoding got. With fewer than four header bytes no size
// can be printed; a complete header gives the size and the tree label; a complete tree brings the
// label of the data stage too. PaddingRunsOut has 5 bits left after its 19 tree bits, one symbol
// short of 6.
INSTANTIATE_TEST_SUITE_P(
    Files, Truncated,
    ::testing::Values(
        Danificado{"Empty", [] { return Bytes{}; }, ""},
        Danificado{"ThreeBytes", [] { return hex("0b 00 00"); }, ""},
        Danificado{"HeaderOnly", [] { return hex("0b 00 00 00"); }, antesDaArvore(11)},
        Danificado{"InsideTheTree", [] { return hex("0b 00 00 00 58 56 25"); }, antesDaArvore(11)},
        // every 0 bit opens one more level: refused at the 256th internal
        // node, long before the data ends or the stack runs out
        Danificado{"EndlessTree", [] {
                       Bytes z = hex("0b 00 00 00");
                       // Adds 4 MiB of zeros after the four header bytes, over 33 million 0 bits,
                       // so running out of data cannot be what stops the descent early.
                       z.resize(4 + (4 << 20), 0x00);
                       return z;
                   },
                   antesDaArvore(11)},
        Danificado{"LastByteMissing", [] { return hex("0b 00 00 00 58 56 25 c9 63 b2 2c e7"); },
                   antesDosDados(11)},
        // the padding gives 5 symbols, the header asks for 6
        Danificado{"PaddingRunsOut", [] { return hex("06 00 00 00 58 6c 48"); },
                   antesDosDados(6)},
        Danificado{"CutInTheMiddle", cortaAoMeio,
                   antesDosDados(200000)}),
    [](const auto& caso) { return std::string(caso.param.nome); });

// ---------------------------------------------------------------------------
// Statistics line

// The rate is taken in single precision, the multiplication included. Each
// case catches one way of getting it wrong: 101 / 160 * 100 prints 63.12 in
// double precision, and a single-precision quotient multiplied in double
// precision turns 29 / 160 into 18.13.
TEST_F(Cli, RateIsComputedInSinglePrecision) {
    // A 160-byte input that compresses to 101 bytes: the first of a family
    // of simple shapes that does.
    Bytes de101;
    // Both loop conditions test de101, so the search ends at the first match and the same input is
    // chosen on every run.
    for (int k = 2; k <= 64 && de101.empty(); k++)
        for (int passo = 1; passo <= 8 && de101.empty(); passo++) {
            Bytes d(160);
            // Cycles through k symbols and repeats each one passo times: k = 3 and passo = 2 give
            // AABBCCAABB. The largest value, 'A' + 63 = 128, still fits in a byte.
            for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>('A' + (i / static_cast<size_t>(passo)) % static_cast<size_t>(k));
            if (comprimeReferencia(d).size() == 101) de101 = d;
        }
    // Without a match the first case would have no input to test, so the search must not fail
    // silently.
    ASSERT_FALSE(de101.empty());
    // a: 1-bit code, b and c: 2 bits; 29 tree bits + 170 code bits make 25
    // bytes, and the header 4 more.
    Bytes de29(150, 'a');
    de29.insert(de29.end(), 5, 'b');
    de29.insert(de29.end(), 5, 'c');

    // The exact rates, 63.125 and 18.125, lie halfway between two printable values. The tiny error
    // of each precision therefore decides the last digit.
    const struct {
        Bytes dados;
        size_t escritos;
        double taxa;
        const char* errada;  // what the wrong precision prints
        double taxaErrada;
    } casos[] = {
        {de101, 101, 63.13, "63.12", 101.0 / 160.0 * 100.0},
        {de29, 29, 18.12, "18.13", static_cast<double>(29.0f / 160.0f) * 100.0},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.taxa);
        char errada[16];
        std::snprintf(errada, sizeof errada, "%.2f", c.taxaErrada);
        // Computes the rate in the wrong precision and confirms that it really prints the other
        // digit on this platform. Otherwise the case could pass without proving anything.
        ASSERT_STREQ(errada, c.errada);  // so the case tells the two apart
        escreveArquivo(caminho("in"), c.dados);
        // The size 160 is shared by both inputs: the second has 150 + 5 + 5 bytes.
        esperaSucesso(roda({"c", caminho("in"), caminho("in.z")}), saidaC(160, c.escritos, c.taxa));
        EXPECT_EQ(leArquivo(caminho("in.z")), comprimeReferencia(c.dados));
    }
}

}  // namespace
