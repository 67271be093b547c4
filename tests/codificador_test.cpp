// The block coder's two paths, by pairs and byte by byte, against the plain
// bit-by-bit writer; the full tree's byte map against them; and the block
// writer's placement of its buffer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "mapa.h"
#include "support.h"
#include "codifica.h"
#include "decodifica.h"

namespace {

// How many lotes leave each path's one-store case: for pairs, lotes of six
// bytes with a pair too long for its entry, or whose three pairs add up to
// over ACRESCIMO_MAX_BITS; byte by byte, lotes of four whose codes do. A case that
// leaves neither holds nothing to the plain writer there.
struct Desvios {
    size_t parLongo = 0;
    size_t paresLongos = 0;
    size_t bytes = 0;
};

Desvios desvios(const Bytes& d) {
    uint32_t freq[256] = {};
    contaFrequencias(d.data(), d.size(), freq);
    Modelo* m = criaModelo(freq);
    preencheModelo(m, d.size(), PARES_SEMPRE);
    Desvios r;
    auto bits = [&](size_t i) { return m->codigos->porPar[d[i] | d[i + 1] << 8] & 63; };
    for (size_t i = 0; i + 6 <= d.size(); i += 6) {
        if (bits(i) == PAR_LONGO || bits(i + 2) == PAR_LONGO || bits(i + 4) == PAR_LONGO)
            r.parLongo++;
        else if (bits(i) + bits(i + 2) + bits(i + 4) > ACRESCIMO_MAX_BITS)
            r.paresLongos++;
    }
    for (size_t i = 0; i + 4 <= d.size(); i += 4) {
        uint64_t soma = 0;
        for (size_t k = 0; k < 4; k++) soma += m->codigos->porByte[d[i + k]] & 63;
        if (soma > ACRESCIMO_MAX_BITS) r.bytes++;
    }
    destroiModelo(m);
    return r;
}

}  // namespace

TEST(Codificador, OsDoisCaminhosEscrevemOsBytesDoEscritorSimples) {
    struct Caso {
        std::string nome;
        Bytes dados;
    };
    std::vector<Caso> casos = {
        {"dois valores", aleatorio(300001, 2, 1)},
        {"todos os valores", aleatorio(400003, 256, 2)},
        {"inclinado", inclinado(500002, 0.3, 3)},
        {"muito inclinado", inclinado(200001, 0.85, 4)},
        // Codes of 1 to 24 bits: pairs too long for an entry, shuffled among
        // short ones; in runs, lotes of four long codes wider than a store.
        {"codigos longos", fibonacci(25, 3)},
        {"codigos longos em sequencia", fibonacci(25, 3, false)},
    };
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 31u, 33u})
        casos.push_back({"tamanho " + std::to_string(n), aleatorio(n, 40, static_cast<uint32_t>(n))});

    auto dados = [&](const std::string& nome) -> const Bytes& {
        return std::find_if(casos.begin(), casos.end(), [&](const Caso& c) { return c.nome == nome; })->dados;
    };
    const Desvios longos = desvios(dados("codigos longos")), emSequencia = desvios(dados("codigos longos em sequencia"));
    EXPECT_GT(longos.parLongo, 0u);
    EXPECT_GT(emSequencia.parLongo, 100u);
    EXPECT_GT(emSequencia.paresLongos, 100u);
    EXPECT_GT(emSequencia.bytes, 100u);

    const std::pair<const char*, std::function<size_t(size_t)>> pedacos[] = {
        {"inteiro", [](size_t) { return BLOCO_BYTES; }},
        // Calls that end at every offset within a lote, so that lotes and
        // codes straddle them.
        {"picado", [](size_t i) { return 1 + (i * 7 + i / 3) % 13; }},
    };
    for (const Caso& c : casos) {
        const Bytes referencia = comprimeReferencia(c.dados);
        for (Pares pares : {PARES_SEMPRE, PARES_NUNCA})
            for (const auto& [como, pedaco] : pedacos) {
                SCOPED_TRACE(c.nome + (pares == PARES_SEMPRE ? ", por pares, " : ", byte a byte, ") + como);
                EXPECT_TRUE(comprimeEmPedacos(c.dados, pares, pedaco) == referencia);
            }
    }
}

TEST(Codificador, UmByteSemCodigoEVistoNosDoisCaminhos) {
    // Trees for "ab", and for long codes: a foreign byte must be reported
    // wherever it falls (a lote of either path, a lote that goes code by
    // code, the last bytes of a call).
    const Bytes longos = fibonacci(20, 1);
    for (const Bytes& base : {Bytes{'a', 'a', 'a', 'b'}, longos}) {
        uint32_t freq[256] = {};
        contaFrequencias(base.data(), base.size(), freq);
        for (Pares pares : {PARES_SEMPRE, PARES_NUNCA}) {
            Modelo* m = criaModelo(freq);
            preencheModelo(m, base.size(), pares);
            FILE* nulo = std::fopen("/dev/null", "wb");
            for (size_t tamanho : {1u, 3u, 4u, 9u, 1000u})
                for (size_t onde = 0; onde < tamanho; onde++) {
                    Bytes d(tamanho);
                    for (size_t i = 0; i < tamanho; i++) d[i] = base[(i * 7) % base.size()];
                    d[onde] = 0xee;
                    BlockOutput* out = criaBlockOutput(nulo);
                    EXPECT_EQ(codificaBloco(m->codigos, d.data(), d.size(), out), 1)
                        << pares << " " << tamanho << " " << onde;
                    destroiBlockOutput(out);
                }
            std::fclose(nulo);
            destroiModelo(m);
        }
    }

    // A one-leaf tree writes no bits at all: every other byte value is
    // foreign, even with no output to write to.
    uint32_t so[256] = {};
    so[uint8_t{'z'}] = 10;
    Modelo* um = criaModelo(so);
    preencheModelo(um, 10);
    const Bytes boa(10, 'z');
    Bytes ruim = boa;
    ruim[9] = 'y';
    EXPECT_EQ(codificaBloco(um->codigos, boa.data(), boa.size(), nullptr), 0);
    EXPECT_EQ(codificaBloco(um->codigos, ruim.data(), ruim.size(), nullptr), 1);
    destroiModelo(um);
}

TEST(Codificador, OsParesSoParaEntradasQueOsPagam) {
    for (uint64_t bytes : {uint64_t{0}, PARES_MIN_BYTES - 1, PARES_MIN_BYTES}) {
        uint32_t freq[256] = {};
        freq[static_cast<uint8_t>('x')] = static_cast<uint32_t>(bytes / 2);
        freq[static_cast<uint8_t>('y')] = static_cast<uint32_t>(bytes - bytes / 2);
        Modelo* m = criaModelo(freq);
        preencheModelo(m, bytes);
        EXPECT_EQ(m->codigos->porPar != nullptr, bytes >= PARES_MIN_BYTES) << bytes;
        destroiModelo(m);
    }
}

TEST(Codificador, CadaEscritaDoBlocoComecaNaPosicaoDoArquivoDentroDaPagina) {
    // Wherever the writer starts in the file and however much each write
    // call takes, its buffer's address and the file position agree modulo a
    // page; and the file gets every byte in order.
    for (size_t antes : {size_t{0}, size_t{5}, PAGINA_BYTES - 1, PAGINA_BYTES, PAGINA_BYTES + 9}) {
        SCOPED_TRACE(antes);
        FILE* f = std::tmpfile();
        Bytes esperado(antes, 0x5a);
        if (antes > 0) std::fwrite(esperado.data(), 1, antes, f);
        BlockOutput* out = criaBlockOutput(f);
        uint8_t valor = 0;
        for (size_t escrita : {size_t{1}, size_t{4095}, BLOCO_BYTES, size_t{3}, BLOCO_BYTES - 7}) {
            EXPECT_EQ((reinterpret_cast<uintptr_t>(out->bloco) - esperado.size()) % PAGINA_BYTES, 0u);
            for (size_t i = 0; i < escrita; i++, valor = static_cast<uint8_t>(valor * 5 + 1)) {
                blockOutputBits(out, valor, 8);
                esperado.push_back(valor);
            }
            blockOutputEsvazia(out);
        }
        blockOutputFinaliza(out);
        EXPECT_EQ(out->estado, ESTADO_OK);
        destroiBlockOutput(out);
        EXPECT_TRUE(conteudo(f) == esperado);
        std::fclose(f);
    }
}

// ---------------------------------------------------------------------------
// The full tree's byte map against the general coder

namespace {

// A way to code a full tree: the general coder, or one build of the map.
struct ComoCodificar {
    const char* nome;
    bool mapa;
    ConstrucaoMapa construcao;
};
constexpr ComoCodificar MODOS[] = {
    {"geral", false, MAPA_CONSTRUCOES},
    {"mapa generico", true, MAPA_GENERICO},
    {"mapa avx2", true, MAPA_AVX2},
    {"mapa vbmi", true, MAPA_VBMI},
};

// What a block writer holding `antes` whole bytes (zeros) and the
// `pendentes` low bits of 0x5b makes of `d`, coded one way in pieces of
// `pedaco(i)` bytes.
Bytes codificaDepoisDe(const PackedCodeTable* codigos, const ComoCodificar& modo, size_t antes, uint32_t pendentes,
                       const Bytes& d, const std::function<size_t(size_t)>& pedaco) {
    Ajustes a;
    a.usaMapa = modo.mapa;
    a.construcaoMapa = modo.construcao;
    const ComAjustes com(a);
    char* dados = nullptr;
    size_t tamanho = 0;
    FILE* f = open_memstream(&dados, &tamanho);
    BlockOutput* out = criaBlockOutput(f);
    std::memset(out->bloco, 0, antes);
    out->prontos = antes;
    if (pendentes > 0) blockOutputBits(out, 0x5b & ((1u << pendentes) - 1), pendentes);
    for (size_t i = 0, k = 0; i < d.size(); i += k) {
        k = std::min(pedaco(i), d.size() - i);
        EXPECT_EQ(codificaBloco(codigos, d.data() + i, k, out), 0);
    }
    blockOutputFinaliza(out);
    EXPECT_EQ(out->estado, ESTADO_OK);
    destroiBlockOutput(out);
    std::fclose(f);
    const Bytes r(dados, dados + tamanho);
    std::free(dados);
    return r;
}

}  // namespace

TEST(Codificador, OMapaDaArvoreCheiaEscreveOsBytesDoCodificadorGeral) {
    // Every code 8 bits long: the map codes any byte string. Wherever the
    // writer stands (0 to 7 bits pending, its block empty or about to
    // fill), for every length up to a few vectors and across blocks, and
    // in pieces of every size, each build writes what the general coder
    // writes, and each build the CPU has is shown to have run.
    Modelo* m = criaModelo(std::vector<uint32_t>(256, 1000).data());
    preencheModelo(m, 256 * 1000, PARES_SEMPRE);
    ASSERT_TRUE(m->codigos->cheia);

    std::vector<Bytes> entradas;
    for (size_t n = 0; n <= 160; n++) entradas.push_back(aleatorio(n, 256, static_cast<uint32_t>(n)));
    for (size_t n : {BLOCO_BYTES - 1, BLOCO_BYTES + 1, 2 * BLOCO_BYTES + 65})
        entradas.push_back(aleatorio(n, 256, static_cast<uint32_t>(n)));
    const std::pair<const char*, std::function<size_t(size_t)>> pedacos[] = {
        {"inteiro", [](size_t) { return 3 * BLOCO_BYTES; }},
        {"picado", [](size_t i) { return 1 + (i * 7 + i / 3) % 13; }},
        {"em vetores", [](size_t i) { return 60 + (i * 11) % 75; }},
    };

    const ContagemMapa antes = contagemMapa;
    for (size_t bytesAntes : {size_t{0}, size_t{1}, BLOCO_BYTES - 70, BLOCO_BYTES - 1})
        for (uint32_t pendentes = 0; pendentes < 8; pendentes++)
            for (const Bytes& d : entradas)
                for (const auto& [como, pedaco] : pedacos) {
                    if (d.size() > BLOCO_BYTES && (pendentes % 3 != 0 || std::string(como) == "picado")) continue;
                    SCOPED_TRACE(std::to_string(bytesAntes) + " bytes and " + std::to_string(pendentes) +
                                 " bits before " + std::to_string(d.size()) + ", " + como);
                    const Bytes geral = codificaDepoisDe(m->codigos, MODOS[0], bytesAntes, pendentes, d, pedaco);
                    for (const ComoCodificar& modo : MODOS) {
                        if (!modo.mapa) continue;
                        EXPECT_TRUE(codificaDepoisDe(m->codigos, modo, bytesAntes, pendentes, d, pedaco) == geral)
                            << modo.nome;
                    }
                }
    for (const ComoCodificar& modo : MODOS) {
        if (!modo.mapa) continue;
        Ajustes a;
        a.construcaoMapa = modo.construcao;
        const ConstrucaoMapa roda = [&] {
            const ComAjustes com(a);
            return construcaoMapa();
        }();
        if (roda != modo.construcao) {
            std::printf("[ SKIPPED  ] %s: this CPU lacks it\n", modo.nome);
            continue;
        }
        EXPECT_GT(contagemMapa.codificados[modo.construcao], antes.codificados[modo.construcao] + 1000000) << modo.nome;
    }
    destroiModelo(m);
}

TEST(Codificador, ArvoreCheiaSoQuandoTodosOsCodigosTem8Bits) {
    // 256 equal counts make the full tree; one count much larger makes a
    // shorter code and longer ones, and one value fewer a tree of 255
    // leaves: neither is coded by the map. The map needs no pair table, so
    // a full tree gets none, however large its input.
    std::vector<uint32_t> iguais(256, 2000);
    std::vector<uint32_t> umMaior = iguais, umFaltando = iguais;
    umMaior[200] = 5000;
    umFaltando[17] = 0;
    for (const auto& [freq, cheia] : {std::pair{iguais, true}, {umMaior, false}, {umFaltando, false}}) {
        const uint64_t bytes = std::accumulate(freq.begin(), freq.end(), uint64_t{0});
        ASSERT_GE(bytes, PARES_MIN_BYTES);
        Modelo* m = criaModelo(freq.data());
        preencheModelo(m, bytes);
        EXPECT_EQ(m->codigos->cheia != 0, cheia);
        EXPECT_EQ(m->codigos->porPar == nullptr, cheia);
        destroiModelo(m);
    }
}
