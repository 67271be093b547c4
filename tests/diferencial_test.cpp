// The fast paths against the plain ones they replace: the block coder
// against the bit-by-bit writer, the table decoder (one and two streams)
// against the tree walk, the four-table count against one counter per byte.
// Both sides must give the same bytes, and fail at the same symbol.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "support.h"
#include "zempra.h"

namespace {

// What the compressor writes, through its fast path, in memory.
Bytes comprimeRapido(const Bytes& dados) {
    uint32_t freq[256] = {};
    contaFrequencias(dados.data(), dados.size(), freq);
    Modelo* m = criaModelo(freq);
    preencheModelo(m);
    FILE* f = std::tmpfile();
    EncodedOutput* writer = iniciaComprimido(f, static_cast<uint32_t>(dados.size()), m->raiz);
    BlockOutput* out = criaBlockOutput(f);
    blockOutputAssume(out, writer);
    // In uneven pieces, so that groups straddle the calls.
    size_t feito = 0, passo = 1;
    while (feito < dados.size()) {
        const size_t k = std::min(passo, dados.size() - feito);
        EXPECT_EQ(codificaBloco(m->codigos, dados.data() + feito, k, out), 0);
        feito += k;
        passo = passo * 3 + 1;
    }
    blockOutputFinaliza(out);
    destroiBlockOutput(out);
    destroiEncodedOutput(writer);
    Bytes r = conteudo(f);
    std::fclose(f);
    destroiModelo(m);
    return r;
}

struct Descompressao {
    Bytes saida;
    Estado estado = ESTADO_OK;  // ESTADO_OK, or how the input ran out
    bool arvoreRecusada = false;

    bool operator==(const Descompressao&) const = default;
};

// Decodes a compressed file the plain way (decodeByte, one bit per step) or
// the fast way (table, block reader); on failure, what was decoded so far.
Descompressao descomprime(const Bytes& arquivo, bool rapido) {
    Descompressao r;
    FILE* f = arquivoCom(arquivo);
    uint8_t cab[4];
    if (std::fread(cab, 4, 1, f) != 1) {
        r.estado = ESTADO_FIM;
        std::fclose(f);
        return r;
    }
    EncodedInput* in = criaEncodedInput(f);
    Arvore* raiz = encodedInputReadTree(in);
    if (raiz == nullptr) {
        r.estado = in->estado;
        r.arvoreRecusada = in->estado == ESTADO_OK;
    } else {
        FILE* g = std::tmpfile();
        r.estado = rapido ? descomprimeDados(raiz, in, g, leCabecalho(cab))
                         : descomprimeDadosSimples(raiz, in, g, leCabecalho(cab));
        r.saida = conteudo(g);
        std::fclose(g);
    }
    destroiArvore(raiz);
    destroiEncodedInput(in);
    std::fclose(f);
    return r;
}

struct Forma {
    const char* nome;
    Bytes dados;
};

std::vector<Forma> formas() {
    std::vector<Forma> f;
    f.push_back({"um_byte", {0x41}});
    f.push_back({"um_valor", Bytes(300000, 0x61)});
    f.push_back({"dois_valores", aleatorio(500000, 2, 1)});
    f.push_back({"todos_os_valores", aleatorio(700000, 256, 2)});
    Bytes ciclo(1 << 20);
    for (size_t i = 0; i < ciclo.size(); i++) ciclo[i] = static_cast<uint8_t>(i);
    // Equal weights: every code is 8 bits, so a decoder started at a bit
    // that is not a code boundary never falls back into step.
    f.push_back({"codigo_de_8_bits", ciclo});
    f.push_back({"inclinado", inclinado(2000000, 0.3, 3)});
    f.push_back({"muito_inclinado", inclinado(1500000, 0.85, 4)});
    // Codes of 13 to 24 bits: lookups that continue in the tree, and groups
    // of four codes too wide for one store.
    f.push_back({"codigos_longos", fibonacci(25, 3)});
    // The same in runs: four long codes side by side, too wide for one store.
    f.push_back({"codigos_longos_em_sequencia", fibonacci(25, 3, false)});
    for (size_t n : {2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 4097u, 100001u})
        f.push_back({"tamanho", aleatorio(n, 40, static_cast<uint32_t>(n))});
    return f;
}

}  // namespace

TEST(Diferencial, ContagemIgualAUmContadorPorByte) {
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 1000u, 123457u}) {
        const Bytes d = inclinado(n, 0.2, static_cast<uint32_t>(n));
        uint32_t rapido[256] = {}, simples[256] = {};
        contaFrequencias(d.data(), d.size(), rapido);
        for (uint8_t b : d) simples[b]++;
        EXPECT_TRUE(std::equal(rapido, rapido + 256, simples)) << n;
    }
}

TEST(Diferencial, CompressaoEDescompressaoIguaisAsSimples) {
    for (const Forma& f : formas()) {
        SCOPED_TRACE(std::string(f.nome) + " " + std::to_string(f.dados.size()));
        const Bytes arquivo = comprimeRapido(f.dados);
        ASSERT_EQ(arquivo, comprimeReferencia(f.dados));
        const Descompressao rapida = descomprime(arquivo, true);
        EXPECT_EQ(rapida.estado, ESTADO_OK);
        EXPECT_TRUE(rapida.saida == f.dados);
        EXPECT_TRUE(rapida == descomprime(arquivo, false));
    }
}

TEST(Diferencial, CodigosDeMaisDe32Bits) {
    // 36 values with Fibonacci counts: about 39 million bytes, and codes up
    // to 35 bits, beyond what a 32-bit container could hold.
    const Bytes d = fibonacci(36, 1);
    EXPECT_EQ(codigoMaisLongo(d), 35u);

    const Bytes arquivo = comprimeRapido(d);
    ASSERT_TRUE(arquivo == comprimeReferencia(d));
    EXPECT_TRUE(descomprime(arquivo, true).saida == d);
}

TEST(Diferencial, ArquivosCortadosFalhamNoMesmoSimbolo) {
    for (const Bytes& d : {inclinado(400000, 0.3, 9), fibonacci(20, 2), Bytes(5000, 7)}) {
        const Bytes arquivo = comprimeRapido(d);
        std::mt19937 g(11);
        std::vector<size_t> cortes = {0, 3, 4, 5, arquivo.size() / 2, arquivo.size() - 1};
        if (arquivo.size() > 9) cortes.push_back(arquivo.size() - 9);
        for (int i = 0; i < 40; i++) cortes.push_back(g() % arquivo.size());
        for (size_t corte : cortes) {
            SCOPED_TRACE(corte);
            const Bytes cortado(arquivo.begin(), arquivo.begin() + static_cast<ptrdiff_t>(corte));
            const Descompressao rapida = descomprime(cortado, true);
            EXPECT_TRUE(rapida == descomprime(cortado, false));
            // A one-leaf tree needs no payload: only a cut in the header or
            // tree fails it.
            if (d.size() != 5000 || corte < 6) {
                EXPECT_NE(rapida.estado, ESTADO_OK);
            }
        }
    }
}

TEST(Diferencial, ArvoresDanificadasDecodificamComoOPercursoSimples) {
    // Random tree sections, most with repeated leaves, over random payloads:
    // whatever the tree reader accepts, the table decodes as the walk does.
    std::mt19937 g(5);
    for (int caso = 0; caso < 60; caso++) {
        SCOPED_TRACE(caso);
        FILE* f = std::tmpfile();
        const auto n = static_cast<uint32_t>(caso % 3 == 0 ? 200000 + g() % 300000 : g() % 5000);
        const uint8_t cab[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), 0};
        std::fwrite(cab, 4, 1, f);
        EncodedOutput* out = criaEncodedOutput(f);
        // A random full binary tree of up to 200 leaves, in pre-order.
        const int folhas = 1 + static_cast<int>(g() % 200);
        int abertas = 1, feitas = 0;
        while (abertas > 0) {
            BitStream b;
            bsClean(&b);
            const bool folha = feitas + abertas >= folhas || g() % 2;
            bsPushInPlace(folha ? 1 : 0, &b);
            encodedOutputWrite(out, &b);
            if (folha) {
                encodedOutputRawWrite(out, static_cast<uint8_t>(g() % 12));
                abertas--;
                feitas++;
            } else {
                abertas++;
            }
        }
        const size_t payload = g() % 3 == 0 ? g() % 2000 : 100000 + g() % 200000;
        for (size_t i = 0; i < payload; i++) encodedOutputRawWrite(out, static_cast<uint8_t>(g()));
        destroiEncodedOutput(out);
        const Bytes arquivo = conteudo(f);
        std::fclose(f);
        const Descompressao rapida = descomprime(arquivo, true);
        EXPECT_TRUE(rapida == descomprime(arquivo, false));
    }
}

TEST(Diferencial, CodigosDe200BitsPertoDoFimDoArquivo) {
    // A caterpillar tree: each internal node has a leaf on its 0 side and
    // goes on on its 1 side, 200 levels deep. Over a payload of 1 bits every
    // code is 200 bits long and walks past the end of the table's reach, the
    // last one into the end of the file, wherever the file is cut.
    for (size_t payload : {0u, 20u, 25u, 26u, 30u, 100u, 20000u, 20025u}) {
        SCOPED_TRACE(payload);
        FILE* f = std::tmpfile();
        const uint8_t cab[4] = {0xe8, 0x03, 0, 0};  // N = 1000
        std::fwrite(cab, 4, 1, f);
        EncodedOutput* out = criaEncodedOutput(f);
        BitStream zero, um;
        bsClean(&zero);
        bsClean(&um);
        bsPushInPlace(0, &zero);
        bsPushInPlace(1, &um);
        for (int nivel = 0; nivel < 200; nivel++) {
            encodedOutputWrite(out, &zero);  // internal node
            encodedOutputWrite(out, &um);    // its 0 side: a leaf
            encodedOutputRawWrite(out, static_cast<uint8_t>(nivel));
        }
        encodedOutputWrite(out, &um);  // the deepest leaf
        encodedOutputRawWrite(out, 0xff);
        for (size_t i = 0; i < payload; i++) encodedOutputRawWrite(out, 0xff);
        destroiEncodedOutput(out);
        const Bytes arquivo = conteudo(f);
        std::fclose(f);
        const Descompressao rapida = descomprime(arquivo, true);
        EXPECT_TRUE(rapida == descomprime(arquivo, false));
        // Whole 200-bit codes, then the 7 padding zeros: the ones left over
        // and a 0 make one more code, each further 0 the leaf of level 0.
        EXPECT_EQ(rapida.saida.size(), std::min<size_t>(1000, payload * 8 / 200 + 7));
    }
}

TEST(Diferencial, SimboloAusenteNaSegundaPassagemEDetectado) {
    // The coder is built for "ab" and then meets a 'c': it must say so,
    // whichever path (group, pair, single code) the byte falls in.
    uint32_t freq[256] = {};
    freq['a'] = 3;
    freq['b'] = 1;
    Modelo* m = criaModelo(freq);
    preencheModelo(m);
    FILE* nulo = std::fopen("/dev/null", "wb");
    for (size_t tamanho : {1u, 3u, 4u, 9u, 1000u})
        for (size_t onde = 0; onde < tamanho; onde += 1 + tamanho / 7) {
            Bytes d(tamanho, 'a');
            d[onde] = 'c';
            BlockOutput* out = criaBlockOutput(nulo);
            EXPECT_EQ(codificaBloco(m->codigos, d.data(), d.size(), out), 1) << tamanho << " " << onde;
            destroiBlockOutput(out);
        }
    std::fclose(nulo);
    destroiModelo(m);

    // One-leaf tree: every other byte value is foreign.
    uint32_t so[256] = {};
    so['z'] = 10;
    Modelo* um = criaModelo(so);
    preencheModelo(um);
    const Bytes boa(10, 'z');
    Bytes ruim = boa;
    ruim[9] = 'y';
    EXPECT_EQ(codificaBloco(um->codigos, boa.data(), boa.size(), nullptr), 0);
    EXPECT_EQ(codificaBloco(um->codigos, ruim.data(), ruim.size(), nullptr), 1);
    destroiModelo(um);
}
