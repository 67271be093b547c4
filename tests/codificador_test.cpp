// The block coder's ways, by pairs and byte by byte, against the plain
// bit-by-bit writer; the full tree's byte map against them; the coder's tail
// in a block nearly full; and the block writer's destinations.
#include <fcntl.h>
#include <unistd.h>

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
#include "comprime.h"

namespace {

// A string of '0' and '1', most significant first, padded with zeros to a
// whole byte.
Bytes empacota(const std::string& bits) {
    Bytes r((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1') r[i / 8] = static_cast<uint8_t>(r[i / 8] | (0x80 >> (i % 8)));
    return r;
}

}  // namespace

TEST(Codificador, OsDoisCaminhosEscrevemOsBytesDoEscritorSimples) {
    // Whole blocks, and pieces of 13 bytes, which end at every offset within
    // a lote of either way, so that lotes and codes straddle the calls. The
    // shapes with codes of 1 to 24 bits put pairs too long for an entry
    // among short ones, and, in runs, lotes of four long codes wider than a
    // store: they must leave the one-store case, by the coder's count.
    for (const Amostra& c : amostras()) {
        const Bytes referencia = comprimeReferencia(c.dados);
        const bool longos = c.nome.starts_with("codigos_longos");
        for (Pares pares : {PARES_SEMPRE, PARES_NUNCA})
            for (size_t pedaco : {BLOCO_BYTES, size_t{13}}) {
                SCOPED_TRACE(c.nome + (pares == PARES_SEMPRE ? ", por pares, " : ", byte a byte, ") +
                             std::to_string(pedaco));
                const ContagemCodificador antes = contagemCodificador;
                EXPECT_TRUE(comprimeEmPedacos(c.dados, pares, pedaco) == referencia);
                if (!longos) continue;
                // In runs, every way out of the one-store case, often.
                const ContagemCodificador& agora = contagemCodificador;
                const uint64_t muitos = c.nome.starts_with("codigos_longos_em_sequencia") ? 100 : 0;
                if (pares == PARES_SEMPRE) {
                    EXPECT_GT(agora.lotesComParLongo, antes.lotesComParLongo + muitos);
                    if (muitos > 0) {
                        EXPECT_GT(agora.lotesDeParesLongos, antes.lotesDeParesLongos + muitos);
                    }
                } else if (muitos > 0) {
                    EXPECT_GT(agora.lotesDeBytesLongos, antes.lotesDeBytesLongos + muitos);
                }
            }
    }
}

TEST(Codificador, UmByteSemCodigoEVistoNosDoisCaminhos) {
    // Trees for "ab", and for long codes: a foreign byte must be reported
    // wherever it falls (a lote of either way, a lote that goes code by
    // code, the last bytes of a call).
    const Bytes longos = fibonacci(20, 1);
    const int nulo = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const Bytes& base : {Bytes{'a', 'a', 'a', 'b'}, longos}) {
        for (Pares pares : {PARES_SEMPRE, PARES_NUNCA}) {
            Modelo* m = modeloDe(base, pares);
            EXPECT_EQ(m->empacotados->caminho, pares == PARES_SEMPRE ? CODIFICA_POR_PARES : CODIFICA_POR_BYTES);
            for (size_t tamanho : {1u, 3u, 4u, 9u, 1000u})
                for (size_t onde = 0; onde < tamanho; onde++) {
                    Bytes d(tamanho);
                    for (size_t i = 0; i < tamanho; i++) d[i] = base[(i * 7) % base.size()];
                    d[onde] = 0xee;
                    BlockOutput* out = criaBlockOutputNoDescritor(nulo);
                    EXPECT_EQ(codificaBloco(m->empacotados, d.data(), d.size(), out), 1)
                        << pares << " " << tamanho << " " << onde;
                    destroiBlockOutput(out);
                }
            destroiModelo(m);
        }
    }
    close(nulo);

    // A one-leaf tree writes no bits at all: every other byte value is
    // foreign, even with no output to write to.
    const Bytes boa(10, 'z');
    Modelo* um = modeloDe(boa);
    EXPECT_EQ(um->empacotados->caminho, CODIFICA_UMA_FOLHA);
    Bytes ruim = boa;
    ruim[9] = 'y';
    EXPECT_EQ(codificaBloco(um->empacotados, boa.data(), boa.size(), nullptr), 0);
    EXPECT_EQ(codificaBloco(um->empacotados, ruim.data(), ruim.size(), nullptr), 1);
    destroiModelo(um);
}

TEST(Codificador, OsParesSoParaEntradasQueOsPagam) {
    for (uint64_t bytes : {uint64_t{0}, PARES_MIN_BYTES - 1, PARES_MIN_BYTES}) {
        uint32_t freq[256] = {};
        freq[static_cast<uint8_t>('x')] = static_cast<uint32_t>(bytes / 2);
        freq[static_cast<uint8_t>('y')] = static_cast<uint32_t>(bytes - bytes / 2);
        Modelo* m = criaModelo(freq);
        ASSERT_EQ(preencheModelo(m, bytes), ESTADO_OK);
        EXPECT_EQ(m->empacotados->porPar != nullptr, bytes >= PARES_MIN_BYTES) << bytes;
        EXPECT_EQ(m->empacotados->caminho == CODIFICA_POR_PARES, bytes >= PARES_MIN_BYTES);
        destroiModelo(m);
    }
}

TEST(Codificador, OFimDeUmBlocoQuaseCheioDosCodigosMaisLongos) {
    // 45 values with the Fibonacci counts 1, 1, 2, ..., F(45): the deepest
    // tree counts under 2^32 make, whose rarest values have codes of 44 to 39
    // bits. With 8 to 48 bytes of the block left, up to a lote's worth of
    // them as the last bytes of a call: the coder must write the block out
    // before they go code by code, or its count runs past the block.
    const std::vector<uint32_t> freq = contagensFibonacci(45);
    const uint64_t total = std::accumulate(freq.begin(), freq.end(), uint64_t{0});
    ASSERT_LT(total, uint64_t{1} << 32);
    for (Pares pares : {PARES_SEMPRE, PARES_NUNCA}) {
        Modelo* m = criaModelo(freq.data());
        ASSERT_EQ(preencheModelo(m, total, pares), ESTADO_OK);
        ASSERT_EQ(m->table->codigos[0].bits, 44u);
        ASSERT_EQ(m->table->codigos[6].bits, 39u);
        const size_t lote = pares == PARES_SEMPRE ? 6 : 4;
        for (size_t livres = 8; livres <= 48; livres++)
            for (size_t n = 1; n < lote; n++)
                for (uint32_t pendentes : {0u, 7u}) {
                    SCOPED_TRACE(std::to_string(pares) + ": " + std::to_string(n) + " codes, " +
                                 std::to_string(livres) + " bytes left, " + std::to_string(pendentes) + " bits");
                    BlocoEmMemoria saida(BLOCO_BYTES + 4 * BLOCO_FOLGA);
                    BlockOutput* out = saida.out;
                    std::memset(out->bloco, 0, BLOCO_BYTES - livres);
                    out->prontos = BLOCO_BYTES - livres;
                    if (pendentes > 0) blockOutputBits(out, 0x5b & ((1u << pendentes) - 1), pendentes);
                    std::string bits = std::string("1011011").substr(7 - pendentes);
                    Bytes cauda(n);
                    for (size_t i = 0; i < n; i++) {
                        cauda[i] = static_cast<uint8_t>(6 - i);
                        bits += bitsDoCodigo(m->table->codigos[cauda[i]]);
                    }
                    EXPECT_EQ(codificaBloco(m->empacotados, cauda.data(), n, out), 0);
                    EXPECT_LE(out->prontos, BLOCO_BYTES);
                    blockOutputFinaliza(out);
                    EXPECT_EQ(out->estado, ESTADO_OK);
                    Bytes esperado(BLOCO_BYTES - livres, 0);
                    const Bytes fim = empacota(bits);
                    esperado.insert(esperado.end(), fim.begin(), fim.end());
                    EXPECT_TRUE(saida.escritos() == esperado);
                }
        destroiModelo(m);
    }
}

// ---------------------------------------------------------------------------
// The block writer's destinations

TEST(BlocoDeSaida, CadaEscritaNoDescritorComecaNaPosicaoDoArquivoDentroDaPagina) {
    // Wherever the writer starts in the file and however much each write
    // call takes, its buffer's address and the file position agree modulo a
    // page; and the file gets every byte in order.
    for (size_t antes : {size_t{0}, size_t{5}, PAGINA_BYTES - 1, PAGINA_BYTES, PAGINA_BYTES + 9}) {
        SCOPED_TRACE(antes);
        FILE* f = std::tmpfile();
        Bytes esperado(antes, 0x5a);
        if (antes > 0) {
            ASSERT_EQ(write(fileno(f), esperado.data(), antes), static_cast<ssize_t>(antes));
        }
        BlockOutput* out = criaBlockOutputNoDescritor(fileno(f));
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
        EXPECT_EQ(out->bytesEscritos, esperado.size() - antes);
        destroiBlockOutput(out);
        EXPECT_TRUE(conteudo(f) == esperado);
        std::fclose(f);
    }
}

TEST(BlocoDeSaida, EmMemoriaNoLugarDepoisNoSeuBlocoAteOFim) {
    // Blocks written straight into the buffer while a block and its slack
    // fit, then into the writer's own block and copied: the buffer gets every
    // byte in order, as many as fit, and a buffer too small says so.
    const size_t noLugar = BLOCO_BYTES + BLOCO_FOLGA;
    for (size_t total : {size_t{0}, size_t{1}, BLOCO_BYTES, 3 * BLOCO_BYTES + 77})
        for (size_t capacidade : {size_t{0}, size_t{1}, noLugar - 1, noLugar, total, total + 1, total + noLugar,
                                  2 * noLugar + 5}) {
            SCOPED_TRACE(std::to_string(total) + " bytes into " + std::to_string(capacidade));
            BlocoEmMemoria saida(capacidade);
            BlockOutput* out = saida.out;
            EXPECT_EQ(out->noLugar, capacidade >= noLugar);
            Bytes esperado;
            for (size_t i = 0; i < total; i++) {
                const auto valor = static_cast<uint8_t>(i * 7 + i / 251);
                if (out->prontos == BLOCO_BYTES) blockOutputEsvazia(out);
                blockOutputBits(out, valor, 8);
                esperado.push_back(valor);
            }
            blockOutputFinaliza(out);
            EXPECT_EQ(out->estado, total > capacidade ? ESTADO_SEM_ESPACO : ESTADO_OK);
            esperado.resize(std::min(total, capacidade));
            EXPECT_TRUE(saida.escritos() == esperado);
        }
}

// ---------------------------------------------------------------------------
// The full tree's byte map against the general coder

namespace {

// A way to code a full tree: the general coder, or one build of the map.
struct ComoCodificar {
    bool mapa;
    ConstrucaoMapa construcao;
};

// What a block writer holding `antes` whole bytes (zeros) and the
// `pendentes` low bits of 0x5b makes of `d`, coded one way (chosen when the
// codes are prepared) in pieces of `pedaco(i)` bytes.
Bytes codificaDepoisDe(const Modelo* m, const ComoCodificar& modo, size_t antes, uint32_t pendentes, const Bytes& d,
                       const std::function<size_t(size_t)>& pedaco) {
    Ajustes a;
    a.usaMapa = modo.mapa;
    a.construcaoMapa = modo.construcao;
    PackedCodeTable empacotados;
    {
        const ComAjustes com(a);
        EXPECT_EQ(preparaCodigos(m->table, m->raiz, PARES_SEMPRE, d.size(), &empacotados), ESTADO_OK);
    }
    EXPECT_EQ(empacotados.caminho, modo.mapa ? CODIFICA_POR_MAPA : CODIFICA_POR_PARES);
    BlocoEmMemoria saida(antes + d.size() + 2 * BLOCO_BYTES);
    BlockOutput* out = saida.out;
    std::memset(out->bloco, 0, antes);
    out->prontos = antes;
    if (pendentes > 0) blockOutputBits(out, 0x5b & ((1u << pendentes) - 1), pendentes);
    for (size_t i = 0, k = 0; i < d.size(); i += k) {
        k = std::min(pedaco(i), d.size() - i);
        EXPECT_EQ(codificaBloco(&empacotados, d.data() + i, k, out), 0);
    }
    blockOutputFinaliza(out);
    EXPECT_EQ(out->estado, ESTADO_OK);
    liberaCodigos(&empacotados);
    return saida.escritos();
}

}  // namespace

TEST(Codificador, OMapaDaArvoreCheiaEscreveOsBytesDoCodificadorGeral) {
    // Every code 8 bits long: the map codes any byte string. Wherever the
    // writer stands (0 to 7 bits pending, its block empty or about to
    // fill), for every length up to a few vectors and across blocks, and
    // in pieces of every size, each build writes what the general coder
    // writes, and each build the CPU has is shown to have run.
    Modelo* m = criaModelo(std::vector<uint32_t>(256, 1000).data());
    ASSERT_EQ(preencheModelo(m, 256 * 1000, PARES_SEMPRE), ESTADO_OK);
    ASSERT_TRUE(m->empacotados->cheia);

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
                    const Bytes geral =
                        codificaDepoisDe(m, {false, MAPA_CONSTRUCOES}, bytesAntes, pendentes, d, pedaco);
                    for (ConstrucaoMapa c : construcoesDoMapa())
                        EXPECT_TRUE(codificaDepoisDe(m, {true, c}, bytesAntes, pendentes, d, pedaco) == geral)
                            << nomeDaConstrucao(c);
                }
    PartesPuladas pulos;
    for (ConstrucaoMapa c : construcoesDoMapa()) {
        if (cpuRoda(c, pulos)) {
            EXPECT_GT(contagemMapa.codificados[c], antes.codificados[c] + 1000000) << nomeDaConstrucao(c);
        }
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
        ASSERT_EQ(preencheModelo(m, bytes), ESTADO_OK);
        EXPECT_EQ(m->empacotados->cheia, cheia);
        EXPECT_EQ(m->empacotados->porPar == nullptr, cheia);
        EXPECT_EQ(m->empacotados->caminho, cheia ? CODIFICA_POR_MAPA : CODIFICA_POR_PARES);
        destroiModelo(m);
    }
}
