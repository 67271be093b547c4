// The same compressed bytes on every machine. Each file is made here by the
// shared generators (apoio.h: splitmix64's integers alone, the same on any
// machine and with any standard library), compressed by the binary, and its
// output and statistics held to what the x86-64 build gives, whatever this
// machine's byte order and word size; then restored. The files take each path of the
// coder and the decoder: the full tree's byte map, the general coder with
// and without its pairs, codes longer than 32 bits, one and two values, the
// empty file, and lengths about the coder's block and the decoder's groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "blocos.h"
#include "decodifica_interno.h"
#include "support.h"

namespace {

// FNV-1a, 64 bits: byte by byte, so the same on any machine.
uint64_t fnv1a(const Bytes& d) {
    uint64_t h = 14695981039346656037u;
    for (uint8_t b : d) h = (h ^ b) * 1099511628211u;
    return h;
}

struct Caso {
    const char* nome;
    std::function<Bytes()> dados;
    // What the x86-64 build gives: the output's hash and size, and the rate
    // it prints.
    uint64_t hash;
    uint64_t tamanho;
    const char* taxa;
};

// A group of decoders needs about GRUPO_DECODIFICADORES segments of payload;
// geometric bytes take some 2 bits, so four input bytes a payload byte.
constexpr size_t GRUPO_MIN = GRUPO_DECODIFICADORES * SEGMENTO_MIN * 4;
constexpr size_t GRUPO = GRUPO_DECODIFICADORES * SEGMENTO * 4;

const Caso CASOS[] = {
    {"vazio", [] { return Bytes{}; }, 0xd631fcfa282bdcbdu, 6, "0.00"},
    {"um_byte", [] { return Bytes{0x41}; }, 0xfc9558c73cc1b3e4u, 6, "600.00"},
    {"um_valor", [] { return Bytes(100000, 0xe5); }, 0x4badcfcd7592bd98u, 6, "0.01"},
    {"dois_valores", [] { return aleatorio(30001, 2, 1); }, 0x5c6944306d581f79u, 3757, "12.52"},
    {"dois_valores_desiguais",
     [] {
         Bytes r = aleatorio(7777, 8, 2);
         for (uint8_t& b : r) b = b == 0 ? 'y' : 'x';
         return r;
     },
     0xc995fcbf1cf62683u, 979, "12.59"},
    {"arvore_cheia", [] { return aleatorio(200000, 256, 3); }, 0x6f5a1f115e36ba80u, 200324, "100.16"},
    {"arvore_cheia_bloco_menos_1", [] { return aleatorio(BLOCO_BYTES - 1, 256, 4); }, 0xfd44ff46af461abcu, 262467,
     "100.12"},
    {"arvore_cheia_bloco", [] { return aleatorio(BLOCO_BYTES, 256, 5); }, 0x816f9bc31cdfbd25u, 262468, "100.12"},
    {"arvore_cheia_bloco_mais_1", [] { return aleatorio(BLOCO_BYTES + 1, 256, 6); }, 0x14b09bf195686399u, 262469,
     "100.12"},
    {"texto_pequeno", [] { return textoComum(160, 7); }, 0x8e25bfb25618f02eu, 95, "59.38"},
    // 101 bytes out of 160: a rate of 63.125% exactly, halfway between two
    // hundredths, which prints as the single-precision rate rounds.
    {"taxa_no_meio", [] { return aleatorio(160, 15, 1); }, 0x6c32efdf03eaa853u, 101, "63.13"},
    {"texto", [] { return textoComum(3 * BLOCO_BYTES + 12345, 8); }, 0xe78744516248388eu, 354716, "44.41"},
    {"texto_bloco", [] { return textoComum(BLOCO_BYTES, 9); }, 0xf9cc5b6bcd1a5b75u, 114392, "43.64"},
    {"geometrico_grupo_min_menos", [] { return inclinado(GRUPO_MIN - 600, 0.5, 10); }, 0x160a3cc9ee3f586eu, 12113,
     "24.95"},
    {"geometrico_grupo_min_mais", [] { return inclinado(GRUPO_MIN + 600, 0.5, 11); }, 0xde8f03fd9688263fu, 12404,
     "24.93"},
    {"geometrico_grupo_menos", [] { return inclinado(GRUPO - 3000, 0.5, 12); }, 0x9c977ca1e2c54d1cu, 48376, "24.99"},
    {"geometrico_grupo_mais", [] { return inclinado(GRUPO + 3000, 0.5, 13); }, 0x898c8900bb05e90cu, 49873, "24.99"},
    {"geometrico_blocos", [] { return inclinado(4 * BLOCO_BYTES + 77, 0.5, 14); }, 0xe724a35407658a19u, 262248,
     "25.01"},
    {"fibonacci_34", [] { return fibonacci(34, 1, true, 15); }, 0xaa9b5e3f5a6e167u, 4886063, "32.73"},
};

const Caso& caso(const std::string& nome) {
    for (const Caso& c : CASOS)
        if (nome == c.nome) return c;
    std::abort();
}

// gtest names a case by its name, not by its bytes.
void PrintTo(const Caso& c, std::ostream* os) { *os << c.nome; }

class MesmosBytes : public ComDiretorio, public ::testing::WithParamInterface<Caso> {};

std::string nomeDoCaso(const ::testing::TestParamInfo<Caso>& info) { return info.param.nome; }

}  // namespace

TEST_P(MesmosBytes, ComoNoX86_64) {
    const Caso& c = GetParam();
    const Bytes dados = c.dados();
    escreveArquivo(caminho("f"), dados);
    const Execucao z = roda({"c", caminho("f"), caminho("f.z")});
    ASSERT_EQ(z.status, 0) << z.saida;
    EXPECT_EQ(z.erro, "");
    const Bytes comprimido = leArquivo(caminho("f.z"));

    char estatisticas[200];
    std::snprintf(estatisticas, sizeof estatisticas, "Bytes processados: %u Bytes escritos: %u Taxa de compressão: ",
                  static_cast<unsigned>(dados.size()), static_cast<unsigned>(comprimido.size()));
    const std::string antes = estagiosC() + MSG_OK + "\n" + estatisticas;
    ASSERT_TRUE(terminaCom(z.saida, "%\n") && z.saida.compare(0, antes.size(), antes) == 0) << z.saida;
    const std::string taxa = z.saida.substr(antes.size(), z.saida.size() - antes.size() - 2);
    EXPECT_TRUE(fnv1a(comprimido) == c.hash && comprimido.size() == c.tamanho && taxa == c.taxa)
        << "this machine gives {\"" << c.nome << "\", ..., 0x" << std::hex << fnv1a(comprimido) << "u, " << std::dec
        << comprimido.size() << ", \"" << taxa << "\"}";

    const Execucao d = roda({"d", caminho("f.z"), caminho("f.d")});
    ASSERT_EQ(d.status, 0) << d.saida;
    EXPECT_EQ(d.erro, "");
    EXPECT_EQ(d.saida, saidaD(dados.size()));
    EXPECT_TRUE(leArquivo(caminho("f.d")) == dados);
}

INSTANTIATE_TEST_SUITE_P(Arquivos, MesmosBytes, ::testing::ValuesIn(CASOS), nomeDoCaso);

TEST(MesmosBytesCasos, CadaArquivoTemOQueDiz) {
    // Each hash is that of the plain bit-by-bit writer's file; the longest
    // code is past 32 bits; the full trees are full and the others not; the
    // payloads of the group cases fall on either side of what a group of the
    // shortest and of the longest segments needs (the header and tree are
    // some 30 bytes of their sizes).
    for (const Caso& c : CASOS) {
        const Bytes referencia = comprimeReferencia(c.dados());
        EXPECT_TRUE(fnv1a(referencia) == c.hash && referencia.size() == c.tamanho) << c.nome;
    }
    EXPECT_EQ(codigoMaisLongo(caso("fibonacci_34").dados()), 33u);
    for (const Caso& c : CASOS)
        EXPECT_EQ(arvoreCheiaPara(c.dados()), std::string(c.nome).starts_with("arvore_cheia")) << c.nome;
    EXPECT_LT(caso("geometrico_grupo_min_menos").tamanho, entradaDoGrupo(SEGMENTO_MIN));
    EXPECT_GT(caso("geometrico_grupo_min_mais").tamanho, entradaDoGrupo(SEGMENTO_MIN) + 30);
    EXPECT_LT(caso("geometrico_grupo_menos").tamanho, entradaDoGrupo(SEGMENTO));
    EXPECT_GT(caso("geometrico_grupo_mais").tamanho, entradaDoGrupo(SEGMENTO) + 30);
    EXPECT_GT(caso("geometrico_blocos").tamanho, BLOCO_BYTES);
}
