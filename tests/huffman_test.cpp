// The Huffman model: the heap's tie-breaks, the tree and codes they give, the
// tree section of a compressed file and the prologue that reads it, and the
// plain one-symbol decoder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "heap.h"
#include "support.h"
#include "codifica.h"
#include "decodifica.h"
#include "descomprime.h"

namespace {

// "c1 d1 b2": each occupied slot in order, as the leaf's symbol and weight.
std::string slots(Heap* h) {
    std::string s;
    for (int32_t k = 1; k <= h->last; k++) {
        if (!s.empty()) s += ' ';
        s += static_cast<char>(h->itens[k]->arvore->simbolo);
        s += std::to_string(h->itens[k]->freq);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Heap

struct OrdemHeap {
    const char* nome;
    std::vector<std::pair<char, uint32_t>> itens;  // in insertion order
    const char* slotsDepois;
    const char* ordemDeSaida;
};
void PrintTo(const OrdemHeap& c, std::ostream* os) { *os << c.nome; }

class HeapOrder : public ::testing::TestWithParam<OrdemHeap> {};

TEST_P(HeapOrder, SlotsAfterInsertionAndOrderOfRemoval) {
    const OrdemHeap& c = GetParam();
    Heap* h = criaHeap(256);
    for (const auto& [simbolo, peso] : c.itens) insere(h, criaFolha(static_cast<uint8_t>(simbolo)), peso);
    EXPECT_EQ(slots(h), c.slotsDepois);
    std::string saiu;
    uint32_t anterior = 0;
    while (getTamanho(h) > 0) {
        const uint32_t peso = getMenorFreq(h);
        EXPECT_GE(peso, anterior);
        anterior = peso;
        Arvore* a = retiraMenor(h);
        saiu += static_cast<char>(a->simbolo);
        destroiArvore(a);
    }
    EXPECT_EQ(saiu, c.ordemDeSaida);
    destroiHeap(h);
}

INSTANTIATE_TEST_SUITE_P(
    TieBreaks, HeapOrder,
    ::testing::Values(
        // d stops under c: only a strictly lighter item rises. After the two
        // removals of weight 1 the slots are r2 a5 b2, so r leaves before b.
        OrdemHeap{"Abracadabra", {{'a', 5}, {'b', 2}, {'c', 1}, {'d', 1}, {'r', 2}}, "c1 d1 b2 a5 r2", "cdrba"},
        // z sinks from the top between the equal x and y: the left one, x,
        // moves up and so leaves first.
        OrdemHeap{"EqualChildrenLeftMovesUp", {{'p', 1}, {'x', 2}, {'y', 2}, {'z', 5}}, "p1 x2 y2 z5", "pxyz"},
        // c, moved to the top by the first removal, stays above b.
        OrdemHeap{"ThreeEqual", {{'a', 1}, {'b', 1}, {'c', 1}}, "a1 b1 c1", "acb"}),
    [](const auto& caso) { return std::string(caso.param.nome); });

TEST(Heap, CapacityOf256TakesTheLastItemInSlot256) {
    Heap* h = criaHeap(256);
    for (int b = 0; b < 256; b++) insere(h, criaFolha(static_cast<uint8_t>(b)), 7);
    EXPECT_EQ(getTamanho(h), 256);
    ASSERT_NE(h->itens[256], nullptr);
    EXPECT_EQ(h->itens[256]->arvore->simbolo, 255);
    EXPECT_EQ(restaUm(h), 0);
    for (int k = 1; k <= 256; k++) destroiArvore(h->itens[k]->arvore);
    destroiHeap(h);
}

TEST(Heap, WeightsCompareUnsigned) {
    Heap* h = criaHeap(4);
    insere(h, criaFolha('g'), 0x80000000u);
    insere(h, criaFolha('s'), 1);
    EXPECT_EQ(getMenorFreq(h), 1u);
    EXPECT_EQ(copiaMenor(h)->simbolo, 's');
    destroiArvore(retiraMenor(h));
    destroiArvore(retiraMenor(h));
    EXPECT_EQ(restaUm(h), 1);
    destroiHeap(h);
}

// ---------------------------------------------------------------------------
// Tree and code table

struct TabelaDe {
    Heap* heap = criaHeap(256);
    Arvore* raiz = nullptr;
    EncodingTable* tabela = static_cast<EncodingTable*>(std::calloc(1, sizeof(EncodingTable)));

    explicit TabelaDe(const std::vector<uint32_t>& freq) {
        raiz = arvoreDasFrequencias(heap, freq.data());
        preencheEncodingTable(tabela, raiz);
    }
    ~TabelaDe() {
        std::free(tabela);
        destroiArvore(raiz);
        destroiHeap(heap);
    }
    TabelaDe(const TabelaDe&) = delete;
    TabelaDe& operator=(const TabelaDe&) = delete;
    const BitStream& operator[](int b) const { return tabela->codigos[b]; }
};

std::vector<uint32_t> histograma(const std::string& s) {
    std::vector<uint32_t> f(256, 0);
    for (char c : s) f[static_cast<unsigned char>(c)]++;
    return f;
}

struct Codigos {
    const char* nome;
    const char* entrada;
    std::map<char, std::string> codigos;  // every value of the input
};
void PrintTo(const Codigos& c, std::ostream* os) { *os << c.nome; }

class HuffmanCodes : public ::testing::TestWithParam<Codigos> {};

TEST_P(HuffmanCodes, EachValueGetsItsPathAndTheOthersStayEmpty) {
    const Codigos& c = GetParam();
    TabelaDe t(histograma(c.entrada));
    for (int b = 0; b < 256; b++) {
        const auto it = c.codigos.find(static_cast<char>(b));
        if (it == c.codigos.end())
            EXPECT_EQ(t[b].bits, 0u) << "value " << b;
        else
            EXPECT_EQ(bitsDoCodigo(t[b]), it->second) << "value " << static_cast<char>(b);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, HuffmanCodes,
    ::testing::Values(
        // b comes out first and goes left.
        Codigos{"Aab", "aab", {{'a', "1"}, {'b', "0"}}}, Codigos{"Ab", "ab", {{'a', "0"}, {'b', "1"}}},
        Codigos{"Abracadabra", "abracadabra", {{'a', "0"}, {'b', "10"}, {'r', "110"}, {'c', "1110"}, {'d', "1111"}}},
        // a and c merge first; a queue that sifts down on ties pairs a with b.
        Codigos{"ThreeEqual", "abc", {{'a', "10"}, {'b', "0"}, {'c', "11"}}},
        Codigos{"FourEqual", "abcd", {{'a', "00"}, {'b', "11"}, {'c', "10"}, {'d', "01"}}},
        // Values far apart, the absent ones between them left out: inserted
        // in byte order the heap is 41:1 fe:1 80:2 01:2; 41 and fe merge,
        // then 80 with them, then 01 with the rest. Inserted from 0xff down,
        // 01 would join fe and 41, and 80 take the 1-bit code.
        Codigos{"GapsBetweenValues", "\x01\x41\x80\xfe\x01\x80",
                {{'\x01', "0"}, {'\x80', "10"}, {'\x41', "110"}, {'\xfe', "111"}}},
        // a single leaf is the root: its code is empty
        Codigos{"OneValue", "aaaa", {{'a', ""}}}),
    [](const auto& caso) { return std::string(caso.param.nome); });

TEST(HuffmanCodes, All256ValuesEquallyWeighted) {
    TabelaDe t(std::vector<uint32_t>(256, 3));
    for (int b = 0; b < 256; b++) EXPECT_EQ(t[b].bits, 8u) << "value " << b;
    EXPECT_EQ(bitsDoCodigo(t[0]), "00000000");
    EXPECT_EQ(bitsDoCodigo(t[1]), "10101011");
    EXPECT_EQ(bitsDoCodigo(t[2]), "01010111");
    EXPECT_EQ(bitsDoCodigo(t[3]), "00010111");
    EXPECT_EQ(bitsDoCodigo(t[255]), "00000001");
    // 256 different codes of 8 bits: every byte pattern once.
    std::vector<bool> visto(256, false);
    for (int b = 0; b < 256; b++) visto[static_cast<size_t>(t[b].stream[0])] = true;
    EXPECT_EQ(std::count(visto.begin(), visto.end(), true), 256);
}

// Fibonacci-like weights give the deepest trees for their total weight.
TEST(HuffmanCodes, SkewedWeightsGiveCodesLongerThan32Bits) {
    // 40 values, and 45: total weight F(47) - 1, just below 2^32, about the
    // deepest tree an input that the header can describe gives.
    for (const int valores : {40, 45}) {
        const std::vector<uint32_t> freq = contagensFibonacci(valores);
        ASSERT_LT(std::accumulate(freq.begin(), freq.end(), uint64_t{0}), uint64_t{1} << 32);
        TabelaDe t(freq);
        uint32_t maisLongo = 0;
        // Kraft: the codes of a full binary tree sum to exactly 1.
        long double kraft = 0;
        for (int i = 0; i < valores; i++) {
            const BitStream& bs = t[i];
            maisLongo = std::max(maisLongo, bs.bits);
            kraft += 1.0L / static_cast<long double>(uint64_t{1} << bs.bits);
        }
        EXPECT_EQ(maisLongo, static_cast<uint32_t>(valores - 1)) << valores << " values";
        EXPECT_EQ(kraft, 1.0L);
    }
}

// ---------------------------------------------------------------------------
// Tree section

std::string bitsDe(const Bytes& b, size_t inicio, size_t n) {
    std::string s;
    for (size_t p = 0; p < n; p++) s += (b[inicio + p / 8] >> (7 - p % 8)) & 1 ? '1' : '0';
    return s;
}

int folhas(const Arvore* a) { return a->esq == nullptr ? 1 : folhas(a->esq) + folhas(a->dir); }

TEST(TreeSection, AbracadabraTreeInPreOrder) {
    TabelaDe t(histograma("abracadabra"));
    const Bytes b = arvoreEBits(t.raiz);
    ASSERT_EQ(b.size(), 7u);  // 49 bits
    EXPECT_EQ(bitsDe(b, 0, 56), "0" "101100001" "0" "101100010" "0" "101110010" "0" "101100011" "101100100" "0000000");
}

struct Compactado {
    const char* nome;
    Bytes arquivo;
    std::string original;
};
void PrintTo(const Compactado& c, std::ostream* os) { *os << c.nome; }

std::vector<Compactado> exemplos() {
    std::string todos;
    for (int b = 0; b < 256; b++) todos += static_cast<char>(b);
    return {
        {"Abracadabra", hex("0b 00 00 00 58 56 25 c9 63 b2 2c e7 ac"), "abracadabra"},
        {"Aaaa", hex("04 00 00 00 b0 80"), "aaaa"},
        {"Ab", hex("02 00 00 00 58 6c 48"), "ab"},
        {"Aab", hex("03 00 00 00 58 ac 38"), "aab"},
        {"All256Values", comprimeReferencia(bytesDe(todos)), todos},
    };
}

// A tree section read by one of the two readers of the template leArvore:
// the plain one on a stream, or the block reader in memory, which also says
// how many bits the tree took.
struct Lida {
    Estado estado;
    Arvore* raiz;
    uint64_t bits;
};

Lida leSecao(const Bytes& secao, bool blocos) {
    Lida r{ESTADO_OK, nullptr, 0};
    if (blocos) {
        BlockInput* in = criaBlockInputEmMemoria(secao.data(), secao.size());
        r.estado = leArvore(in, &r.raiz);
        r.bits = blockInputPosicao(in);
        destroiBlockInput(in);
    } else {
        FILE* f = arquivoCom(secao);
        EncodedInput* in = criaEncodedInput(f);
        r.raiz = encodedInputReadTree(in);
        r.estado = r.raiz != nullptr ? ESTADO_OK : in->estado != ESTADO_OK ? in->estado : ESTADO_ARVORE_IMPOSSIVEL;
        destroiEncodedInput(in);
        std::fclose(f);
    }
    EXPECT_EQ(r.raiz != nullptr, r.estado == ESTADO_OK);
    return r;
}

class ExampleFile : public ::testing::TestWithParam<Compactado> {};

TEST_P(ExampleFile, TreeReadBackIsWrittenWithTheSameBits) {
    const Compactado& c = GetParam();
    for (const bool blocos : {false, true}) {
        SCOPED_TRACE(blocos ? "block reader" : "plain reader");
        const Lida l = leSecao(Bytes(c.arquivo.begin() + 4, c.arquivo.end()), blocos);
        ASSERT_EQ(l.estado, ESTADO_OK);
        const size_t n = static_cast<size_t>(10 * folhas(l.raiz) - 1);
        if (blocos) {
            EXPECT_EQ(l.bits, n);
        }
        const Bytes denovo = arvoreEBits(l.raiz);
        EXPECT_EQ(bitsDe(denovo, 0, n), bitsDe(c.arquivo, 4, n));
        destroiArvore(l.raiz);
    }
}

TEST_P(ExampleFile, PlainDecoderRestoresTheInput) {
    const Compactado& c = GetParam();
    FILE* f = arquivoCom(Bytes(c.arquivo.begin() + 4, c.arquivo.end()));
    EncodedInput* in = criaEncodedInput(f);
    Arvore* raiz = encodedInputReadTree(in);
    ASSERT_NE(raiz, nullptr);
    std::string saida;
    for (size_t i = 0; i < c.original.size(); i++) saida += static_cast<char>(decodeByte(raiz, in));
    EXPECT_EQ(in->estado, ESTADO_OK);
    EXPECT_EQ(saida, c.original);
    destroiArvore(raiz);
    destroiEncodedInput(in);
    std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Files, ExampleFile, ::testing::ValuesIn(exemplos()),
                         [](const auto& caso) { return std::string(caso.param.nome); });

TEST(TreeSection, OneLeafTreeDecodesWithoutReadingABit) {
    FILE* f = arquivoCom(hex("b0 80"));
    EncodedInput* in = criaEncodedInput(f);
    Arvore* raiz = encodedInputReadTree(in);
    ASSERT_NE(raiz, nullptr);
    EXPECT_EQ(in->pos, 9);
    for (int i = 0; i < 4; i++) EXPECT_EQ(decodeByte(raiz, in), 'a');
    EXPECT_EQ(in->pos, 9);
    destroiArvore(raiz);
    destroiEncodedInput(in);
    std::fclose(f);
}

TEST(TreeSection, EndingInsideTheTreeIsRefused) {
    for (const bool blocos : {false, true}) {
        for (const Bytes& parte : {Bytes{}, hex("58"), hex("58 56 25 c9 63 b2")}) {
            SCOPED_TRACE(std::to_string(parte.size()) + (blocos ? " bytes, block reader" : " bytes, plain reader"));
            EXPECT_EQ(leSecao(parte, blocos).estado, ESTADO_TRUNCADO);
        }
    }
}

TEST(TreeSection, ReaderAcceptsAt255InternalNodesAndRefusesThe256th) {
    for (const bool blocos : {false, true}) {
        for (const int internos : {255, 256}) {
            SCOPED_TRACE(std::to_string(internos) + (blocos ? " nodes, block reader" : " nodes, plain reader"));
            Arvore* a = pente(internos);
            Bytes secao = arvoreEBits(a);
            destroiArvore(a);
            secao.resize(secao.size() + 64, 0x00);
            const Lida l = leSecao(secao, blocos);
            if (internos == 255) {
                ASSERT_EQ(l.estado, ESTADO_OK);
                EXPECT_EQ(folhas(l.raiz), 256);
                if (blocos) {
                    EXPECT_EQ(l.bits, ARVORE_MAX_BITS);
                }
                destroiArvore(l.raiz);
            } else {
                EXPECT_EQ(l.estado, ESTADO_ARVORE_IMPOSSIVEL);
                if (blocos) {
                    EXPECT_LT(l.bits, ARVORE_MAX_BITS);
                }
            }
        }
    }
}

TEST(TreeSection, ARunOfZeroBitsIsRefusedBeforeTheDataEnds) {
    FILE* f = arquivoCom(Bytes(1 << 20, 0x00));
    EncodedInput* in = criaEncodedInput(f);
    EXPECT_EQ(encodedInputReadTree(in), nullptr);
    EXPECT_EQ(in->estado, ESTADO_OK);
    EXPECT_LE(std::ftell(f), 40);  // 256 bits and one block
    destroiEncodedInput(in);
    std::fclose(f);
    const Lida l = leSecao(Bytes(1 << 20, 0x00), true);
    EXPECT_EQ(l.estado, ESTADO_ARVORE_IMPOSSIVEL);
    EXPECT_EQ(l.bits, 256u);
}

TEST(TreeSection, AReadErrorInsideItIsNotTheEndOfTheFile) {
    // The abracadabra file's tree takes its bytes 4 to 10. Wherever in them
    // the reads start to fail, the tree step says so; where the file ends
    // there instead, it says that. From byte 11 on the tree is whole.
    const Bytes arquivo = hex("0b 00 00 00 58 56 25 c9 63 b2 2c e7 ac");
    for (size_t em = 4; em <= 11; em++) {
        for (const bool erro : {true, false}) {
            SCOPED_TRACE(std::to_string(em) + (erro ? ", read error" : ", end of file"));
            Servida s(erro ? arquivo : Bytes(arquivo.begin(), arquivo.begin() + static_cast<ptrdiff_t>(em)),
                      erro ? em : SIZE_MAX);
            uint32_t n;
            ASSERT_EQ(leCabecalhoSimples(s.f, &n), ESTADO_OK);
            EncodedInput* in = criaEncodedInput(s.f);
            Arvore* raiz;
            EXPECT_EQ(leArvore(in, &raiz), em == 11 ? ESTADO_OK : erro ? ESTADO_ERRO_LEITURA : ESTADO_TRUNCADO);
            destroiArvore(raiz);
            destroiEncodedInput(in);
        }
    }
}

#ifdef TESTE_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();

TEST(TreeSection, AFailedTreeIsReleasedWhole) {
    // A tree step that gives up releases what it built, counted by the
    // sanitizer's allocator, byte for byte, on either reader; one that
    // succeeds leaves the tree alone.
    const Bytes abracadabra = hex("58 56 25 c9 63 b2 2c e7 ac");
    Arvore* a = pente(255);
    const Bytes pente255 = arvoreEBits(a);
    destroiArvore(a);
    a = pente(256);
    const Bytes pente256 = arvoreEBits(a);
    destroiArvore(a);
    const struct {
        const char* nome;
        Bytes secao;
        Estado estado;
    } casos[] = {
        {"whole", abracadabra, ESTADO_OK},
        {"the end of the file in the tree", Bytes(abracadabra.begin(), abracadabra.begin() + 4), ESTADO_TRUNCADO},
        {"a comb of 255 nodes cut at its last leaf", Bytes(pente255.begin(), pente255.end() - 1), ESTADO_TRUNCADO},
        {"a comb of 256 nodes", pente256, ESTADO_ARVORE_IMPOSSIVEL},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        BlockInput* in = criaBlockInputEmMemoria(c.secao.data(), c.secao.size());
        const size_t antes = __sanitizer_get_current_allocated_bytes();
        Arvore* raiz;
        EXPECT_EQ(leArvore(in, &raiz), c.estado);
        const size_t depois = __sanitizer_get_current_allocated_bytes();
        if (c.estado == ESTADO_OK) {
            EXPECT_GT(depois, antes);
        } else {
            EXPECT_EQ(raiz, nullptr);
            EXPECT_EQ(depois, antes);
        }
        destroiArvore(raiz);
        EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), antes);
        destroiBlockInput(in);
    }
}
#endif

}  // namespace
