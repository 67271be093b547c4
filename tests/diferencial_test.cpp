// The fast paths against the plain ones they replace: the block coder
// against the bit-by-bit writer, the table decoder (its single loop and its
// groups of decoders, in both builds of its loops and at every table width)
// and the full tree's byte map (in each of its builds) against the tree walk
// and each other, the four-table count against one counter per byte. Both
// sides must give the same bytes, and fail at the same symbol.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <unistd.h>

#include "codifica.h"
#include "comprime.h"
#include "cpu.h"
#include "decodifica.h"
#include "decodifica_interno.h"
#include "descomprime.h"
#include "mapa.h"
#include "support.h"

namespace {

// What the compressor writes, through its fast path, in memory: in pieces
// of a prime number of bytes, so that lotes of codes straddle the calls.
Bytes comprimeRapido(const Bytes& dados) { return comprimeEmPedacos(dados, PARES_PELO_TAMANHO, 4093); }

struct Descompressao {
    Bytes saida;
    Estado estado = ESTADO_OK;  // ESTADO_OK, or how the input ran out
    bool arvoreRecusada = false;

    bool operator==(const Descompressao&) const = default;
};

enum class Caminho {
    SIMPLES,   // decodeByte, one bit per step
    RAPIDO,    // the table and the block reader, or the byte map, as this CPU runs them
    GENERICO,  // the same with the loops and the map built for any x86-64
    AVX2,      // the map's AVX2 build, where the CPU has it
    SEM_MAPA,  // the table for every tree, the full one included
};

// Where the fast path reads the file from: a descriptor, read a block at a
// time; the file in memory, read in place (and decoded into a buffer of N
// bytes, where N is small enough to allocate); or the streaming
// decompressor, fed in uneven pieces and giving out in uneven ones.
enum class Origem { DESCRITOR, MEMORIA, FLUXO };

Ajustes ajustesDo(Caminho caminho) {
    Ajustes a;
    a.lacosGenericos = caminho == Caminho::GENERICO;
    a.construcaoMapa = caminho == Caminho::GENERICO ? MAPA_GENERICO : caminho == Caminho::AVX2 ? MAPA_AVX2 : MAPA_CONSTRUCOES;
    a.usaMapa = caminho != Caminho::SEM_MAPA;
    return a;
}

Descompressao descomprimeSimples(const Bytes& arquivo, size_t limite) {
    const Decodificado d = decodificaReferencia(arquivo, UINT32_MAX, limite);
    return {d.dados, d.estado, d.recusada};
}

// The stream's pieces: input and output sizes taken in turn from these.
constexpr size_t PEDACOS_DE_ENTRADA[] = {1, 3, 4096, 70000, 13, 200000, 7};
constexpr size_t PEDACOS_DE_SAIDA[] = {100000, 1, 5000, 300000, 17, 65536};

Descompressao descomprimePorFluxo(const Bytes& arquivo) {
    Descompressao r;
    Fluxo* f = criaFluxo();
    Bytes saida(300000);
    size_t lidos = 0;
    for (size_t i = 0;; i++) {
        const size_t k = std::min(PEDACOS_DE_ENTRADA[i % std::size(PEDACOS_DE_ENTRADA)], arquivo.size() - lidos);
        const size_t room = PEDACOS_DE_SAIDA[i % std::size(PEDACOS_DE_SAIDA)];
        size_t tomados, dados;
        bool feito;
        r.estado = fluxoDescomprime(f, arquivo.data() + lidos, k, &tomados, saida.data(), room, &dados,
                                    lidos + k == arquivo.size(), &feito);
        lidos += tomados;
        r.saida.insert(r.saida.end(), saida.begin(), saida.begin() + static_cast<ptrdiff_t>(dados));
        if (r.estado != ESTADO_OK || feito) break;
        if (tomados == 0 && dados == 0 && lidos == arquivo.size() && room > 1) {
            ADD_FAILURE() << "the stream stopped short with its whole input and room to give";
            break;
        }
    }
    r.arvoreRecusada = r.estado == ESTADO_ARVORE_IMPOSSIVEL;
    destroiFluxo(f);
    return r;
}

// Decodes a compressed file one way, to an output that fails past `limite`
// bytes (for the fast path from a descriptor: a buffer of that capacity,
// ESTADO_SEM_ESPACO; otherwise a descriptor); on failure, what was decoded
// (or, for an output that failed, taken) so far.
Descompressao descomprime(const Bytes& arquivo, Caminho caminho, Origem origem = Origem::DESCRITOR,
                          size_t limite = SIZE_MAX) {
    if (caminho == Caminho::SIMPLES) return descomprimeSimples(arquivo, limite);
    const ComAjustes com(ajustesDo(caminho));
    if (origem == Origem::FLUXO) return descomprimePorFluxo(arquivo);
    const bool memoria = origem == Origem::MEMORIA;
    const Decodificado d = decodificaRapido(
        arquivo.data(), arquivo.size(), memoria ? Leitura::MEMORIA : Leitura::DESCRITOR,
        memoria ? Escrita::NO_LUGAR : limite != SIZE_MAX ? Escrita::MEMORIA : Escrita::DESCRITOR, UINT32_MAX, limite);
    return {d.dados, d.estado, d.recusada};
}

// Whether a compressed file's tree is the full one, which the byte map
// decodes.
bool temArvoreCheia(const Bytes& arquivo) {
    return decodificaRapido(arquivo.data(), arquivo.size(), Leitura::MEMORIA, Escrita::NO_LUGAR, 0).cheia;
}

// The largest N that the in-memory way decodes into a buffer of its own.
constexpr uint32_t MEMORIA_MAX = 64u << 20;

// The plain decoding, after checking that the fast one agrees with it: both
// builds of its loops from a descriptor, and from memory and through the
// stream; for a full tree, the map's builds and the table too.
Descompressao descomprimeNosTresCaminhos(const Bytes& arquivo) {
    const Descompressao simples = descomprime(arquivo, Caminho::SIMPLES);
    EXPECT_TRUE(descomprime(arquivo, Caminho::RAPIDO) == simples);
    EXPECT_TRUE(descomprime(arquivo, Caminho::GENERICO) == simples);
    EXPECT_TRUE(descomprime(arquivo, Caminho::RAPIDO, Origem::FLUXO) == simples);
    if (arquivo.size() < 4 || leCabecalho(arquivo.data()) <= MEMORIA_MAX) {
        EXPECT_TRUE(descomprime(arquivo, Caminho::RAPIDO, Origem::MEMORIA) == simples);
    }
    if (temArvoreCheia(arquivo)) {
        EXPECT_TRUE(descomprime(arquivo, Caminho::AVX2) == simples);
        EXPECT_TRUE(descomprime(arquivo, Caminho::SEM_MAPA) == simples);
    }
    return simples;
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
    const ContagemDecodificador antes = contagemDecodificador;
    for (const Amostra& f : amostras()) {
        SCOPED_TRACE(f.nome);
        const Bytes arquivo = comprimeRapido(f.dados);
        ASSERT_EQ(arquivo, comprimeReferencia(f.dados));
        const Descompressao d = descomprimeNosTresCaminhos(arquivo);
        EXPECT_EQ(d.estado, ESTADO_OK);
        EXPECT_TRUE(d.saida == f.dados);
    }
    // The shapes' lengths, from 1 byte to 2 MB, make tables of every width.
    for (uint32_t bits = TABELA_BITS_MIN; bits <= TABELA_BITS; bits++)
        EXPECT_GT(contagemDecodificador.tabelas[bits], antes.tabelas[bits]) << bits;
    // Both builds of the loops ran, groups and single decoder, as each of
    // them counts itself; the BMI2 one, made for x86 only, where this CPU
    // has it.
    PartesPuladas pulos;
    for (ConstrucaoLacos c : {LACOS_GENERICOS, LACOS_BMI2}) {
        if (c == LACOS_BMI2 && !ZEMPRA_X86) continue;
        if (c == LACOS_BMI2 && !recursosCpu().bmi) {
            pulos.pula("the loops' BMI2 build", "this CPU lacks it");
            continue;
        }
        EXPECT_GT(contagemDecodificador.grupos[c], antes.grupos[c]) << c;
        EXPECT_GT(contagemDecodificador.unicos[c], antes.unicos[c]) << c;
    }
}

TEST(Diferencial, CodigosDeMaisDe32Bits) {
    // 36 values with Fibonacci counts: about 39 million bytes, and codes up
    // to 35 bits, beyond what a 32-bit container could hold, in whole
    // files: the block coder against the plain writer, and every way of the
    // decoder against the plain one.
    const Bytes d = fibonacci(36, 1);
    EXPECT_EQ(codigoMaisLongo(d), 35u);

    const Bytes arquivo = comprimeRapido(d);
    ASSERT_TRUE(arquivo == comprimeReferencia(d));
    EXPECT_TRUE(descomprimeNosTresCaminhos(arquivo).saida == d);
}

TEST(Diferencial, ArquivosCortadosFalhamNoMesmoSimbolo) {
    // The last one has the full tree: cut in its header, its tree, its
    // payload's first bytes, and around where the block reader's refills
    // end (a block at a time from the file's start).
    const Bytes cheio = aleatorio(300000, 256, 13);
    ASSERT_TRUE(arvoreCheiaPara(cheio));
    for (const Bytes& d : {inclinado(400000, 0.3, 9), fibonacci(20, 2), Bytes(5000, 7), cheio}) {
        const Bytes arquivo = comprimeRapido(d);
        // A one-leaf tree needs no payload: only a cut in the header or tree
        // fails it.
        const bool umaFolha = codigoMaisLongo(d) == 0;
        std::mt19937 g(11);
        std::vector<size_t> cortes = {0, 3, 4, 5, arquivo.size() / 2, arquivo.size() - 1};
        if (arquivo.size() > 9) cortes.push_back(arquivo.size() - 9);
        if (temArvoreCheia(arquivo)) {
            for (size_t c : {size_t{100}, size_t{323}, size_t{324}, size_t{325}, size_t{388}, size_t{389}})
                cortes.push_back(c);
            for (size_t fim : {BLOCO_BYTES})
                for (size_t c = fim - 2; c <= fim + 66; c += (c < fim + 2 || c >= fim + 62) ? 1 : 20) cortes.push_back(c);
        }
        for (int i = 0; i < 40; i++) cortes.push_back(g() % arquivo.size());
        for (size_t corte : cortes) {
            SCOPED_TRACE(corte);
            const Bytes cortado(arquivo.begin(), arquivo.begin() + static_cast<ptrdiff_t>(corte));
            const Descompressao r = descomprimeNosTresCaminhos(cortado);
            if (!umaFolha || corte < 6) {
                EXPECT_NE(r.estado, ESTADO_OK);
            }
        }
    }
}

namespace {

// A full binary tree of at most `folhas` leaves, from the root down: a node
// of f > 1 leaves at level `nivel` gives its left subtree divide(f, nivel)
// of them and its right one the rest, or is a leaf where that is 0. Leaf i,
// in pre-order, has the symbol simbolo(i).
template <typename Divide, typename Simbolo>
Arvore* arvoreDe(int folhas, Divide divide, Simbolo simbolo, int nivel = 0, int* proxima = nullptr) {
    int primeira = 0;
    if (proxima == nullptr) proxima = &primeira;
    const int esq = folhas > 1 ? divide(folhas, nivel) : 0;
    if (esq == 0) return criaFolha(simbolo((*proxima)++));
    Arvore* esquerda = arvoreDe(esq, divide, simbolo, nivel + 1, proxima);
    return criaInterno(esquerda, arvoreDe(folhas - esq, divide, simbolo, nivel + 1, proxima));
}

// A random one of at most 40 levels, its symbols drawn from `valores`
// (repeated ones included, as in a damaged file).
Arvore* arvoreAleatoria(std::mt19937& g, int folhas, uint32_t valores) {
    const auto divide = [&g](int f, int nivel) {
        return nivel >= 40 || g() % 4 == 0 ? 0 : 1 + static_cast<int>(g() % static_cast<uint32_t>(f - 1));
    };
    return arvoreDe(folhas, divide, [&g, valores](int) { return static_cast<uint8_t>(g() % valores); });
}

// The complete tree of depth 8.
template <typename Simbolo>
Arvore* criaArvoreCheia(Simbolo simbolo) {
    return arvoreDe(256, [](int f, int) { return f / 2; }, simbolo);
}

// A compressed file of a tree: header N, the tree, then `payload` as it is
// (for the complete tree, each of its bytes one 8-bit code) and the padding.
Bytes arquivoDaArvore(Arvore* raiz, uint32_t n, const Bytes& payload) {
    FILE* f = std::tmpfile();
    uint8_t cab[4];
    escreveCabecalho(n, cab);
    std::fwrite(cab, 4, 1, f);
    EncodedOutput* out = criaEncodedOutput(f);
    encodedOutputWriteTree(out, raiz);
    for (uint8_t b : payload) encodedOutputRawWrite(out, b);
    destroiEncodedOutput(out);
    const Bytes r = conteudo(f);
    std::fclose(f);
    return r;
}

}  // namespace

TEST(Diferencial, TabelaIgualAoPercursoDeCadaIndice) {
    // The table filled by code ranges against the one filled by walking the
    // tree for each index, at every width: the trees of every data shape,
    // random trees with repeated leaves, shallow and deep, and a 255-level
    // comb.
    std::vector<Arvore*> arvores;
    for (const Amostra& f : amostras()) {
        uint32_t freq[256] = {};
        contaFrequencias(f.dados.data(), f.dados.size(), freq);
        Heap* heap = criaHeap(256);
        arvores.push_back(arvoreDasFrequencias(heap, freq));
        destroiHeap(heap);
    }
    std::mt19937 g(8);
    for (int i = 0; i < 200; i++) arvores.push_back(arvoreAleatoria(g, 2 + static_cast<int>(g() % 255), 1 + g() % 256));
    arvores.push_back(pente(ARVORE_MAX_INTERNOS));

    auto* rapida = static_cast<DecodeTable*>(std::malloc(sizeof(DecodeTable)));
    auto* simples = static_cast<DecodeTable*>(std::malloc(sizeof(DecodeTable)));
    for (size_t i = 0; i < arvores.size(); i++) {
        for (uint32_t bits = TABELA_BITS_MIN; bits <= TABELA_BITS; bits++) {
            SCOPED_TRACE(std::to_string(i) + " " + std::to_string(bits));
            preparaDecodeTable(rapida, arvores[i], bits);
            preparaDecodeTableSimples(simples, arvores[i], bits);
            EXPECT_EQ(umaFolha(rapida), umaFolha(simples));
            EXPECT_EQ(rapida->bits, simples->bits);
            if (!umaFolha(simples)) {
                EXPECT_EQ(std::memcmp(rapida->porIndice, simples->porIndice, sizeof(Celula) << bits), 0);
            }
        }
        destroiArvore(arvores[i]);
    }
    std::free(rapida);
    std::free(simples);
}

TEST(Diferencial, ArvoresDanificadasDecodificamComoOPercursoSimples) {
    // Random tree sections, most with repeated leaves, over random payloads:
    // whatever the tree reader accepts, the table decodes as the walk does.
    std::mt19937 g(5);
    for (int caso = 0; caso < 60; caso++) {
        SCOPED_TRACE(caso);
        const auto n = static_cast<uint32_t>(caso % 3 == 0 ? 200000 + g() % 300000 : g() % 5000);
        // A random tree of up to 200 leaves over 12 symbols.
        Arvore* raiz = arvoreAleatoria(g, 1 + static_cast<int>(g() % 200), 12);
        Bytes payload(g() % 3 == 0 ? g() % 2000 : 100000 + g() % 200000);
        for (uint8_t& b : payload) b = static_cast<uint8_t>(g());
        descomprimeNosTresCaminhos(arquivoDaArvore(raiz, n, payload));
        destroiArvore(raiz);
    }
}

TEST(Diferencial, CodigosDe200BitsPertoDoFimDoArquivo) {
    // A comb 200 levels deep over 1 bits: every code is 200 bits long, and
    // the last one runs into the end of the file, wherever the file is cut.
    for (size_t payload : {0u, 20u, 25u, 26u, 30u, 100u, 20000u, 20025u}) {
        SCOPED_TRACE(payload);
        const Descompressao r = descomprimeNosTresCaminhos(arquivoEmPente(1000, 200, std::string(8 * payload, '1')));
        // Whole 200-bit codes, then the 7 padding zeros: the ones left over
        // and a 0 make one more code, each further 0 the leaf of level 0.
        EXPECT_EQ(r.saida.size(), std::min<size_t>(1000, payload * 8 / 200 + 7));
    }
}

// ---------------------------------------------------------------------------
// The groups of decoders: that they join where they should, and that their
// bounds hold where the input ends just past what a group needs.

namespace {

struct Contagem {
    uint64_t grupos = 0, juncoes = 0, parciais = 0, unicos = 0;
};

uint64_t soma(const uint64_t (&porLacos)[2]) { return porLacos[0] + porLacos[1]; }

// The groups the fast decoder runs on this file, the joins they make, the
// runs of their steps after one decoder stopped, and the runs of the single
// decoder, counted by the loops themselves.
Contagem contagemDe(const Bytes& arquivo) {
    const ContagemDecodificador antes = contagemDecodificador;
    descomprime(arquivo, Caminho::RAPIDO);
    const ContagemDecodificador& depois = contagemDecodificador;
    return {soma(depois.grupos) - soma(antes.grupos), depois.juncoes - antes.juncoes,
            depois.parciais - antes.parciais, soma(depois.unicos) - soma(antes.unicos)};
}

// The byte of the file the fast loops start at, the next bit's once the
// tree is read: asked of the block reader itself.
size_t inicioDosDados(const Bytes& arquivo) {
    BlockInput* in = criaBlockInputEmMemoria(arquivo.data(), arquivo.size());
    uint32_t n;
    Arvore* raiz = nullptr;
    EXPECT_EQ(leCabecalhoDe(in, &n), ESTADO_OK);
    EXPECT_EQ(leArvoreDe(in, &raiz), ESTADO_OK);
    const auto inicio = static_cast<size_t>(blockInputPosicao(in) / 8);
    destroiArvore(raiz);
    destroiBlockInput(in);
    return inicio;
}

// The complete tree of depth 8 over the byte values, changed in one corner so
// that one code is 7 bits long and two are 9: node 1111111 is a leaf, and
// leaf 11111101 is split in two. Leaves are numbered in pre-order.
Arvore* arvoreDe7a9Bits(const std::string& caminho = "") {
    static int proximo;
    if (caminho.empty()) proximo = 0;
    const bool folha = caminho == "1111111" || caminho.size() == 9 ||
                       (caminho.size() == 8 && caminho != "11111101");
    if (folha) return criaFolha(static_cast<uint8_t>(proximo++));
    Arvore* esq = arvoreDe7a9Bits(caminho + "0");
    Arvore* dir = arvoreDe7a9Bits(caminho + "1");
    return criaInterno(esq, dir);
}

uint8_t simboloDoCodigo(const EncodingTable& tabela, const std::string& codigo) {
    for (int v = 0; v < 256; v++)
        if (bitsDoCodigo(tabela.codigos[v]) == codigo) return static_cast<uint8_t>(v);
    ADD_FAILURE() << "no code " << codigo;
    return 0;
}

}  // namespace

TEST(Grupos, EmTextoComumOsDecodificadoresSeJuntam) {
    const Bytes d = textoComum(1 << 20, 3);
    const Bytes arquivo = comprimeRapido(d);
    const Contagem c = contagemDe(arquivo);
    // About 440 KB of codes: nine groups of full segments, and the single
    // decoder for what is left at the end; every decoder joined to the one
    // before it. Segments of text take their decoders unequal numbers of
    // rounds, so the decoders left when the first ones stop go on without
    // them.
    EXPECT_GE(c.grupos, 8u);
    EXPECT_EQ(c.juncoes, (GRUPO_DECODIFICADORES - 1) * c.grupos);
    EXPECT_GT(c.parciais, 0u);
    EXPECT_TRUE(descomprimeNosTresCaminhos(arquivo).saida == d);
}

TEST(Grupos, CodigosDeUmSoTamanhoNuncaSeJuntam) {
    // 128 values in turn: every code is 7 bits. Each decoder starts 8 times
    // a segment's bytes after the one before, a power of two of bits, which 7
    // never divides: inside a code, and with codes of one length nothing
    // brings them into step.
    Bytes d(1 << 20);
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i % 128);
    const Bytes arquivo = comprimeRapido(d);
    EXPECT_EQ(codigoMaisLongo(d), 7u);
    const Contagem c = contagemDe(arquivo);
    EXPECT_GE(c.grupos, 4u);
    EXPECT_EQ(c.juncoes, 0u);
    EXPECT_TRUE(descomprimeNosTresCaminhos(arquivo).saida == d);
}

TEST(Grupos, OPrimeiroSeJuntaAoSegundoMasOSegundoNaoAoTerceiro) {
    // With codes of 7, 8 and 9 bits, a stream of one 8-bit code X decodes in
    // step only from its own phase: X = 10101010 read one bit off is
    // 01010101, another 8-bit code, forever. The second decoder starts a
    // whole number of bytes after the first, on a code, so they join; a 9-bit
    // code between the second one's and the third one's starts moves the
    // codes one bit off the third one's, and it never falls into step. Just
    // enough codes for one group of the shortest segments: what the group
    // leaves, from the end of the second segment on, is too short for
    // another.
    Arvore* raiz = arvoreDe7a9Bits();
    EncodingTable tabela;
    BitStream vazio;
    bsClean(&vazio);
    preencheEncodingTable2(&tabela, raiz, vazio);
    const uint8_t x = simboloDoCodigo(tabela, "10101010");
    const uint8_t nove = simboloDoCodigo(tabela, "111111010");
    Bytes d(entradaDoGrupo(SEGMENTO_MIN) + 64, x);
    d[3 * SEGMENTO_MIN / 2] = nove;

    FILE* f = std::tmpfile();
    comprimeSimples(f, raiz, &tabela, d.data(), d.size());
    const Bytes arquivo = conteudo(f);
    std::fclose(f);
    destroiArvore(raiz);

    const Contagem c = contagemDe(arquivo);
    EXPECT_EQ(c.grupos, 1u);
    EXPECT_EQ(c.juncoes, 1u);
    EXPECT_TRUE(descomprimeNosTresCaminhos(arquivo).saida == d);
}

// Decodes `arquivo` cut so that the block holds what a group of segments of
// `segmento` bytes needs plus k bytes, for k from `de` to `ate`.
void cortaPertoDoMinimo(const Bytes& arquivo, size_t segmento, int de, int ate) {
    const size_t inicio = inicioDosDados(arquivo);
    ASSERT_GT(arquivo.size(), inicio + entradaDoGrupo(segmento) + static_cast<size_t>(ate));
    for (int k = de; k <= ate; k++) {
        SCOPED_TRACE(std::to_string(segmento) + " " + std::to_string(k));
        const auto corte = static_cast<ptrdiff_t>(inicio + entradaDoGrupo(segmento)) + k;
        const Bytes cortado(arquivo.begin(), arquivo.begin() + corte);
        if (segmento == SEGMENTO_MIN) {
            EXPECT_EQ(contagemDe(cortado).grupos, k >= 0 ? 1u : 0u);
        }
        EXPECT_EQ(descomprimeNosTresCaminhos(cortado).estado, ESTADO_TRUNCADO);
    }
}

TEST(Grupos, EntradaQueAcabaLogoDepoisDoQueUmGrupoPrecisa) {
    // Files cut so that the block holds from 2 bytes less than a group of
    // each segment size needs to RAPIDO_MIN_ENTRADA bytes more: the last
    // decoder's last rounds and the single decoder after the group run into
    // the end of what was read, which the sanitizer builds poison. On text,
    // and with codes of 255 bits, as long as a code may be, whose walks go as
    // far as a walk may. Every cut decodes as the plain walk does, and a group
    // runs exactly from the smallest group's need on.
    const Bytes texto8 = comprimeRapido(textoComum(120000, 8));
    const Bytes pente255 = arquivoEmPente(1 << 20, ARVORE_MAX_INTERNOS, std::string(8 * 60000, '1'));
    constexpr int ALEM = static_cast<int>(RAPIDO_MIN_ENTRADA);
    for (size_t segmento = SEGMENTO_MIN; segmento <= SEGMENTO; segmento *= 2) {
        cortaPertoDoMinimo(texto8, segmento, -2, ALEM);
        cortaPertoDoMinimo(pente255, segmento, -2, ALEM);
    }
}

TEST(Grupos, OUltimoQueCorreNaFrenteParaNoSeuLimite) {
    // 1-bit codes where all but the last decoder decode, and 5- and 6-bit
    // ones from about where the last one starts: the last one consumes more
    // than twice as many bits a round, so it reaches its bound long before
    // the others reach their targets, and there the input ends. The longer
    // codes start 0 to 4 bytes after the last decoder, so that its last
    // rounds begin at different offsets; the cuts put the end of the input
    // at each of the 9 bytes from what the group needs on.
    for (size_t segmento = SEGMENTO_MIN; segmento <= SEGMENTO; segmento *= 2) {
        for (size_t desvio = 0; desvio < 5; desvio++) {
            Bytes d((GRUPO_DECODIFICADORES - 1) * 8 * segmento + 8 * desvio, 'z');
            for (size_t i = 0; i < 6 * segmento; i++) d.push_back(static_cast<uint8_t>(i % 31));
            cortaPertoDoMinimo(comprimeRapido(d), segmento, 0, 8);
        }
    }
}

TEST(Diferencial, LarguraQueODecodificadorEscolheComCodigosDe7a17Bits) {
    // 200 values 5000 times each and 10 rare ones with the Fibonacci counts
    // 1, 1, 2, ... 55, shuffled: a valid file of a million bytes whose codes
    // run from 7 to 17 bits. No index could hold two of the shortest, so the
    // decoder takes the narrowest width that holds the longest code, but
    // never one wider than its table.
    Bytes d;
    for (int v = 0; v < 200; v++) d.insert(d.end(), 5000, static_cast<uint8_t>(v));
    size_t a = 1, b = 1;
    for (int v = 200; v < 210; v++) {
        d.insert(d.end(), a, static_cast<uint8_t>(v));
        const size_t c = a + b;
        a = b;
        b = c;
    }
    std::shuffle(d.begin(), d.end(), std::mt19937(12));
    ASSERT_EQ(codigoMaisLongo(d), 17u);
    const Bytes arquivo = comprimeReferencia(d);
    const ContagemDecodificador antes = contagemDecodificador;
    for (Origem o : {Origem::DESCRITOR, Origem::MEMORIA, Origem::FLUXO}) {
        const Descompressao r = descomprime(arquivo, Caminho::RAPIDO, o);
        EXPECT_EQ(r.estado, ESTADO_OK);
        EXPECT_TRUE(r.saida == d);
    }
    EXPECT_EQ(contagemDecodificador.largurasPeloCodigo, antes.largurasPeloCodigo + 3);
}

// ---------------------------------------------------------------------------
// The single decoder, and the input margins of the fast loops at their worst

TEST(DecodificadorUnico, UltimasRodadasEmDezesseisTamanhosSeguidos) {
    // Files too short for a group, with more codes than their headers ask
    // for: the single decoder stops because its room, N symbols, has less
    // than a step's symbols left, at each of 16 lengths in a row (every
    // remainder of a step's 16 symbols), at a 13-bit width; the checked tail
    // writes the rest. On codes mostly 1 bit long, whose rounds write all 16
    // symbols a round may, and on text. Each decodes as the plain walk does.
    Ajustes a;
    a.larguraDaTabela = TABELA_BITS;
    const ComAjustes com(a);
    for (const Bytes& d : {inclinado(12000, 0.9, 14), textoComum(12000, 13)}) {
        const Bytes arquivo = comprimeReferencia(d);
        ASSERT_LT(arquivo.size(), entradaDoGrupo(SEGMENTO_MIN));
        for (uint32_t n = 8000; n < 8000 + SIMBOLOS_POR_RODADA; n++) {
            SCOPED_TRACE(n);
            Bytes cortado = arquivo;
            escreveCabecalho(n, cortado.data());
            const ContagemDecodificador antes = contagemDecodificador;
            const Descompressao r = descomprimeNosTresCaminhos(cortado);
            EXPECT_EQ(r.estado, ESTADO_OK);
            EXPECT_TRUE(r.saida == Bytes(d.begin(), d.begin() + static_cast<ptrdiff_t>(n)));
            EXPECT_GT(soma(contagemDecodificador.unicos), soma(antes.unicos));
            EXPECT_EQ(soma(contagemDecodificador.grupos), soma(antes.grupos));
        }
    }
}

namespace {

// The bits of codes of the comb of 255 internal nodes (pente): a code of L
// bits, L < 255, is L - 1 ones and a zero; the code of 255 bits is 255 ones.
std::string codigosDoPente(const std::vector<uint32_t>& comprimentos) {
    std::string bits;
    for (uint32_t L : comprimentos) {
        bits.append(L - (L < 255 ? 1 : 0), '1');
        if (L < 255) bits += '0';
    }
    return bits;
}

}  // namespace

TEST(DecodificadorUnico, OPrimeiroPassoCabeNoMinimoDeEntrada) {
    // The tree of the comb of 255 nodes ends 7 bits into a byte, and the
    // first code, of 255 bits, is as long as a code may be: the single
    // decoder's first step walks it to its last bit, which needs exactly
    // RAPIDO_MIN_ENTRADA bytes from that byte on. Cut there and past it, the
    // step walks it (no walk stops short) and the file decodes as the plain
    // walk does; one byte less leaves it to the checked tail.
    std::vector<uint32_t> comprimentos = {255};
    comprimentos.resize(400, 1);
    const Bytes arquivo = arquivoEmPente(100, ARVORE_MAX_INTERNOS, codigosDoPente(comprimentos));
    const size_t inicio = inicioDosDados(arquivo);
    Ajustes a;
    a.larguraDaTabela = TABELA_BITS;
    const ComAjustes com(a);
    for (int k = -1; k <= 8; k++) {
        SCOPED_TRACE(k);
        const Bytes cortado(arquivo.begin(), arquivo.begin() + static_cast<ptrdiff_t>(inicio + RAPIDO_MIN_ENTRADA) + k);
        const ContagemDecodificador antes = contagemDecodificador;
        EXPECT_EQ(descomprimeNosTresCaminhos(cortado).estado, ESTADO_TRUNCADO);
        EXPECT_EQ(soma(contagemDecodificador.unicos) > soma(antes.unicos), k >= 0);
        if (k == 0) {
            EXPECT_EQ(contagemDecodificador.paradas, antes.paradas);
        }
    }
}

TEST(Grupos, ARodadaMaisLongaDoUltimoNoLimiteDaEntrada) {
    // The last decoder of a group of the shortest segments, on the input a
    // group needs and no byte more, meets the longest round as late as a
    // round can start: after a walk that leaves its word empty, loaded 1
    // byte before its target, it refills 7 bytes on, looks up three 13-bit
    // codes, and walks a code of 255 bits to its last bit, whose last load
    // ends where the input does. The comb of 255 nodes gives every code
    // length; the last decoder starts on a code, and 12-bit codes in its
    // first rounds move its rounds by a bit each, `atraso` of them, so that
    // one of these files puts that round exactly there. No walk of the group
    // may stop short, and each decodes as the plain walk does.
    const size_t s = SEGMENTO_MIN;
    // The first five segments: 13-bit codes up to the last decoder's start.
    const size_t antesDoUltimo = 8 * s * (GRUPO_DECODIFICADORES - 1);
    std::vector<uint32_t> inicio(antesDoUltimo / 13, 13);
    inicio.push_back(static_cast<uint32_t>(antesDoUltimo % 13));
    for (uint32_t atraso = 0; atraso < 52; atraso++) {
        SCOPED_TRACE(atraso);
        std::vector<uint32_t> c = inicio;
        for (uint32_t r = 0; r < 311; r++)
            for (uint32_t k = 0; k < 4; k++) c.push_back(k == 0 && r < atraso ? 12 : 13);
        for (uint32_t L : {13u, 13u, 255u, 13u, 13u, 13u, 255u}) c.push_back(L);
        c.resize(c.size() + 400, 13);
        const Bytes arquivo = arquivoEmPente(1 << 20, ARVORE_MAX_INTERNOS, codigosDoPente(c));
        const size_t fim = inicioDosDados(arquivo) + entradaDoGrupo(s);
        const Bytes cortado(arquivo.begin(), arquivo.begin() + static_cast<ptrdiff_t>(fim));
        Ajustes a;
        a.larguraDaTabela = TABELA_BITS;
        const ComAjustes com(a);
        const Contagem antes = contagemDe(cortado);
        EXPECT_EQ(antes.grupos, 1u);
        EXPECT_EQ(descomprimeNosTresCaminhos(cortado).estado, ESTADO_TRUNCADO);
    }
}

// ---------------------------------------------------------------------------
// The full tree's byte map against the table, wherever the stream stands

namespace {

struct Simbolos {
    Bytes saida;
    Estado estado = ESTADO_OK;
    bool operator==(const Simbolos&) const = default;
};

// `payload` read from its start through the decompressor's block reader on a
// descriptor (refilled a block at a time), `pulados` bits taken by checked
// reads, then n symbols decoded from there by the map (when `mapa`) or the
// table.
Simbolos decodificaDepoisDe(const Arvore* raiz, int fd, size_t pulados, uint32_t n, bool mapa) {
    Ajustes a = ajustes;
    a.usaMapa = mapa;
    const ComAjustes com(a);
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    BlockInput* in = criaEntradaDoDescompressor(fd);
    for (size_t i = 0; i < pulados; i++) blockInputPop(in);
    Decodificacao* d = criaDecodificacao(raiz, n);
    EXPECT_EQ(peloMapa(d), mapa);
    Simbolos r;
    r.saida.resize(n);
    size_t feitos;
    decodifica(d, in, r.saida.data(), n, &feitos);
    r.saida.resize(feitos);
    r.estado = in->estado;
    destroiDecodificacao(d);
    destroiBlockInput(in);
    return r;
}

}  // namespace

TEST(MapaDeBytes, SoArvoresDeFolhasTodasNoNivel8) {
    MapaDeBytes m;
    Arvore* cheia = criaArvoreCheia([](int i) { return static_cast<uint8_t>(255 - i); });
    EXPECT_TRUE(mapaDaArvore(cheia, &m));
    EXPECT_EQ(m.imagem[0], 255);
    EXPECT_EQ(m.imagem[0x81], 255 - 0x81);
    destroiArvore(cheia);
    Arvore* de7a9 = arvoreDe7a9Bits();
    EXPECT_FALSE(mapaDaArvore(de7a9, &m));
    destroiArvore(de7a9);
    Arvore* folha = criaFolha(3);
    EXPECT_FALSE(mapaDaArvore(folha, &m));
    destroiArvore(folha);
}

TEST(MapaDeBytes, DecodificaDeQualquerPosicaoComoATabela) {
    // The stream taken up at every bit offset, with 0 to 72 bits read before
    // (the word of the reader loaded at every phase), over payloads of a few
    // bytes to past a block; n symbols from none to past the end of the
    // file. The map must stop where the table stops, with the same symbols
    // and the same state. The second tree repeats symbols, as a damaged file
    // may.
    std::mt19937 g(21);
    Arvore* arvores[] = {criaArvoreCheia([](int i) { return static_cast<uint8_t>(i * 167 + 5); }),
                         criaArvoreCheia([&g](int) { return static_cast<uint8_t>(g() % 9); })};
    const ContagemMapa antes = contagemMapa;
    for (Arvore* raiz : arvores) {
        MapaDeBytes mapa;
        ASSERT_TRUE(mapaDaArvore(raiz, &mapa));
        for (size_t tamanho : {size_t{0}, size_t{1}, size_t{9}, size_t{70}, size_t{200}, BLOCO_BYTES + 4096 + 100}) {
            const int arquivo = descritorCom(aleatorio(tamanho, 256, static_cast<uint32_t>(tamanho)));
            // Past a block, only offsets 0, 1 and 7 of each byte.
            std::vector<size_t> posicoes;
            for (size_t i = 0; i <= 72; i++)
                if (tamanho < 1000 || i % 8 <= 1 || i % 8 == 7) posicoes.push_back(i);
            for (size_t pulados : posicoes) {
                const size_t codigos = tamanho * 8 > pulados ? (tamanho * 8 - pulados) / 8 : 0;
                for (size_t n : {size_t{0}, size_t{1}, codigos / 2, codigos > 0 ? codigos - 1 : 0, codigos,
                                 codigos + 1, codigos + BLOCO_BYTES}) {
                    SCOPED_TRACE(std::to_string(tamanho) + " bytes, " + std::to_string(pulados) + " bits in, " +
                                 std::to_string(n) + " symbols");
                    const auto m = static_cast<uint32_t>(n);
                    const Simbolos tabela = decodificaDepoisDe(raiz, arquivo, pulados, m, false);
                    EXPECT_EQ(tabela.saida.size(), std::min(n, codigos));
                    for (ConstrucaoMapa c : construcoesDoMapa()) {
                        Ajustes a;
                        a.construcaoMapa = c;
                        const ComAjustes com(a);
                        EXPECT_TRUE(decodificaDepoisDe(raiz, arquivo, pulados, m, true) == tabela)
                            << nomeDaConstrucao(c);
                    }
                }
            }
            close(arquivo);
        }
        destroiArvore(raiz);
    }
    PartesPuladas pulos;
    for (ConstrucaoMapa c : construcoesDoMapa()) {
        if (cpuRoda(c, pulos)) {
            EXPECT_GT(contagemMapa.decodificados[c], antes.decodificados[c] + 1000000) << nomeDaConstrucao(c);
        }
    }
}

TEST(MapaDeBytes, ArvoreCheiaComSimbolosRepetidosDecodificaComoOPercurso) {
    // Whole files of full trees whose leaves repeat symbols, as only a
    // damaged file has them: N short of the codes, equal, and past them.
    std::mt19937 g(4);
    for (uint32_t valores : {1u, 2u, 200u}) {
        Arvore* raiz = criaArvoreCheia([&](int) { return static_cast<uint8_t>(g() % valores); });
        for (size_t tamanho : {size_t{3}, size_t{5000}, 2 * BLOCO_BYTES + 77}) {
            const Bytes payload = aleatorio(tamanho, 256, valores + static_cast<uint32_t>(tamanho));
            for (uint32_t n : {static_cast<uint32_t>(tamanho / 2), static_cast<uint32_t>(tamanho),
                               static_cast<uint32_t>(tamanho + 1)}) {
                SCOPED_TRACE(std::to_string(valores) + " values, " + std::to_string(tamanho) + " codes, N = " +
                             std::to_string(n));
                const Bytes arquivo = arquivoDaArvore(raiz, n, payload);
                ASSERT_TRUE(temArvoreCheia(arquivo));
                const Descompressao r = descomprimeNosTresCaminhos(arquivo);
                EXPECT_EQ(r.estado, n > tamanho ? ESTADO_TRUNCADO : ESTADO_OK);
                EXPECT_EQ(r.saida.size(), std::min<size_t>(n, tamanho));
            }
        }
        destroiArvore(raiz);
    }
}

TEST(MapaDeBytes, SaidaQueFalhaParaNoMesmoByteQueATabela) {
    // An output that takes L bytes and fails after them: the decoder says
    // so, and the output holds the first L bytes of the file's (a buffer of
    // L bytes), or those of the whole blocks it took (a descriptor that
    // fails past L, as a full disk does). With the full tree, on the map and
    // on the table; on text, in the table's groups too.
    const Bytes aleatorios = aleatorio(3 * BLOCO_BYTES + 99, 256, 31);
    const Bytes prosa = textoComum(3 * BLOCO_BYTES + 99, 32);
    for (const Bytes* d : {&aleatorios, &prosa}) {
        const Bytes arquivo = comprimeRapido(*d);
        const bool cheia = temArvoreCheia(arquivo);
        EXPECT_EQ(cheia, d == &aleatorios);
        for (size_t limite : {size_t{0}, size_t{1}, size_t{4095}, BLOCO_BYTES - 1, BLOCO_BYTES, BLOCO_BYTES + 1,
                              2 * BLOCO_BYTES + 5, d->size() - 1, d->size(), d->size() + 1}) {
            SCOPED_TRACE(std::to_string(cheia) + " " + std::to_string(limite));
            const Bytes esperado(d->begin(), d->begin() + static_cast<ptrdiff_t>(std::min(limite, d->size())));
            const Estado estado = limite < d->size() ? ESTADO_SEM_ESPACO : ESTADO_OK;
            for (Caminho c : {Caminho::RAPIDO, Caminho::GENERICO, Caminho::AVX2, Caminho::SEM_MAPA}) {
                const Descompressao r = descomprime(arquivo, c, Origem::DESCRITOR, limite);
                EXPECT_EQ(r.estado, estado) << static_cast<int>(c);
                EXPECT_TRUE(r.saida == esperado) << static_cast<int>(c);
            }
            const int fd = descritorCom(arquivo);
            const int g = descritorQueAceita(limite);
            BlockInput* in = criaEntradaDoDescompressor(fd);
            BlockOutput* out = criaBlockOutputNoDescritor(g);
            uint32_t n;
            Arvore* raiz = nullptr;
            ASSERT_EQ(leCabecalhoDe(in, &n), ESTADO_OK);
            ASSERT_EQ(leArvoreDe(in, &raiz), ESTADO_OK);
            EXPECT_EQ(descomprimeDados(raiz, in, out, n), limite < d->size() ? ESTADO_ERRO_ESCRITA : ESTADO_OK);
            const size_t aceitos = static_cast<size_t>(out->bytesEscritos);
            EXPECT_EQ(aceitos, limite < d->size() ? limite / BLOCO_BYTES * BLOCO_BYTES : d->size());
            const Bytes escrito = conteudoDoDescritor(g);
            EXPECT_TRUE(Bytes(escrito.begin(), escrito.begin() + static_cast<ptrdiff_t>(aceitos)) ==
                        Bytes(d->begin(), d->begin() + static_cast<ptrdiff_t>(aceitos)));
            destroiArvore(raiz);
            destroiBlockOutput(out);
            destroiBlockInput(in);
            close(g);
            close(fd);
        }
    }
}
