// The C interface's decompression: in memory, between descriptors and as a
// stream fed in pieces. Each gives exactly the plain decoder's bytes, fails
// where it does (after giving what came before), says why with its status,
// refuses what it must, and never ends the process when memory runs out.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "descomprime.h"
#include "memoria.h"
#include "support.h"
#include "zempra.h"

namespace {

const Bytes ABRACADABRA = hex("0b 00 00 00 58 56 25 c9 63 b2 2c e7 ac");

// Files of every kind the decoder takes: the small examples, text (groups
// that join), random bytes (the full tree's byte map), the deepest codes.
std::vector<std::pair<std::string, Bytes>> originais() {
    return {{"abracadabra", bytesDe("abracadabra")},
            {"aaaa", bytesDe("aaaa")},
            {"texto", textoComum(700000, 1)},
            {"aleatorio", aleatorio(400000, 256, 2)},
            {"fibonacci", fibonacci(25, 3)},
            {"pequeno", textoComum(5000, 3)}};
}

// The stream's pieces: in and out sizes drawn from `pedacos`, the last
// input piece marked `last`. Returns what it gave and its last status;
// `feito` whether it said done.
struct PeloFluxo {
    Bytes saida;
    zempra_status status = ZEMPRA_OK;
    bool feito = false;
};

PeloFluxo peloFluxo(const Bytes& arquivo, const std::vector<size_t>& entradas, const std::vector<size_t>& saidas,
                    const Bytes& depois = {}) {
    PeloFluxo r;
    zempra_dstream* s = zempra_dstream_create();
    if (s == nullptr) {
        r.status = ZEMPRA_ERROR_MEMORY;
        return r;
    }
    Bytes tudo = arquivo;
    tudo.insert(tudo.end(), depois.begin(), depois.end());
    Bytes buffer(1 << 20);
    size_t lidos = 0;
    for (size_t i = 0; i < 100000000; i++) {
        const size_t k = std::min(entradas[i % entradas.size()], tudo.size() - lidos);
        zempra_in in{tudo.data() + lidos, k, 0};
        zempra_out out{buffer.data(), saidas[i % saidas.size()], 0};
        int feito = 0;
        r.status = zempra_dstream_decompress(s, &out, &in, lidos + k == tudo.size(), &feito);
        lidos += in.pos;
        r.saida.insert(r.saida.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(out.pos));
        r.feito = feito != 0;
        if (r.status != ZEMPRA_OK || r.feito) break;
        if (in.pos == 0 && out.pos == 0 && lidos == tudo.size() && out.size > 0) {
            ADD_FAILURE() << "the stream stopped with its whole input and room to give";
            break;
        }
    }
    zempra_dstream_free(s);
    return r;
}

}  // namespace

TEST(InterfaceC, NaMemoriaComoODecodificadorSimples) {
    for (const auto& [nome, original] : originais()) {
        SCOPED_TRACE(nome);
        const Bytes arquivo = comprimeReferencia(original);
        uint32_t n = 0;
        ASSERT_EQ(zempra_decompressed_size(arquivo.data(), arquivo.size(), &n), ZEMPRA_OK);
        EXPECT_EQ(n, original.size());
        // Exactly N bytes of room: under the sanitizers a write past them fails.
        Bytes saida(n);
        size_t tamanho = 0;
        EXPECT_EQ(zempra_decompress(saida.data(), saida.size(), arquivo.data(), arquivo.size(), &tamanho), ZEMPRA_OK);
        EXPECT_EQ(tamanho, n);
        EXPECT_TRUE(saida == original);
        if (n > 0) {
            tamanho = 7;
            EXPECT_EQ(zempra_decompress(saida.data(), n - 1, arquivo.data(), arquivo.size(), &tamanho),
                      ZEMPRA_ERROR_BUFFER_TOO_SMALL);
            EXPECT_EQ(tamanho, 0u);
        }
    }
    // An empty original: no room needed.
    size_t tamanho = 1;
    EXPECT_EQ(zempra_decompress(nullptr, 0, hex("00 00 00 00 80 00").data(), 6, &tamanho), ZEMPRA_OK);
    EXPECT_EQ(tamanho, 0u);
}

TEST(InterfaceC, DadosQueNaoSeDecodificam) {
    // Cut anywhere, the data is truncated; a tree no compressor writes is
    // refused; a header alone is no size. Null pointers are refused.
    const Bytes texto = comprimeReferencia(textoComum(100000, 4));
    Bytes saida(100000);
    size_t tamanho;
    std::mt19937 g(5);
    for (int i = 0; i < 30; i++) {
        const size_t corte = i < 6 ? static_cast<size_t>(i) : g() % texto.size();
        SCOPED_TRACE(corte);
        EXPECT_EQ(zempra_decompress(saida.data(), saida.size(), texto.data(), corte, &tamanho),
                  ZEMPRA_ERROR_TRUNCATED);
    }
    const Bytes pente256 = arquivoEmPente(1, 256, "");
    EXPECT_EQ(zempra_decompress(saida.data(), saida.size(), pente256.data(), pente256.size(), &tamanho),
              ZEMPRA_ERROR_TREE);
    uint32_t n;
    EXPECT_EQ(zempra_decompressed_size(texto.data(), 3, &n), ZEMPRA_ERROR_TRUNCATED);
    EXPECT_EQ(zempra_decompressed_size(nullptr, 0, &n), ZEMPRA_ERROR_TRUNCATED);
    EXPECT_EQ(zempra_decompressed_size(nullptr, 4, &n), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(zempra_decompressed_size(texto.data(), 4, nullptr), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(zempra_decompress(nullptr, 10, texto.data(), texto.size(), &tamanho), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(zempra_decompress(saida.data(), saida.size(), nullptr, 10, &tamanho), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(zempra_decompress(saida.data(), saida.size(), texto.data(), texto.size(), nullptr),
              ZEMPRA_ERROR_ARGUMENT);
}

TEST(InterfaceC, EntreDescritoresDeQualquerTipo) {
    // From a file at an offset and from a pipe, to a file and to a pipe; a
    // file cut short writes what the plain decoder would, then says so.
    for (const auto& [nome, original] : originais()) {
        SCOPED_TRACE(nome);
        const Bytes arquivo = comprimeReferencia(original);
        for (const size_t corte : {arquivo.size(), arquivo.size() / 2}) {
            const Bytes cortado(arquivo.begin(), arquivo.begin() + static_cast<ptrdiff_t>(corte));
            const Decodificado esperado = decodificaReferencia(cortado);
            // A descriptor 5 bytes into its file, to a new file.
            Bytes comPrefixo = bytesDe("12345");
            comPrefixo.insert(comPrefixo.end(), cortado.begin(), cortado.end());
            const int in = descritorCom(comPrefixo);
            ASSERT_EQ(lseek(in, 5, SEEK_SET), 5);
            const int out = descritorCom({});
            uint64_t escritos = 99;
            EXPECT_EQ(zempra_decompress_fd(in, out, &escritos),
                      esperado.estado == ESTADO_OK ? ZEMPRA_OK : ZEMPRA_ERROR_TRUNCATED);
            EXPECT_EQ(escritos, esperado.dados.size());
            EXPECT_TRUE(conteudoDoDescritor(out) == esperado.dados);
            close(in);
            close(out);
        }
        // Pipes both ways, written and drained by children.
        pid_t escritor;
        const int entrada = tuboEscritoPorUmFilho(arquivo, 3000, &escritor);
        TuboQueCorta saida(-1, 0);
        uint64_t escritos = 0;
        EXPECT_EQ(zempra_decompress_fd(entrada, saida.escrita, &escritos), ZEMPRA_OK);
        EXPECT_EQ(escritos, original.size());
        close(entrada);
        saida.fecha();
        int st;
        waitpid(escritor, &st, 0);
        EXPECT_TRUE(saida.recebidos == original);
    }
}

TEST(InterfaceC, EntreDescritoresFalhasDeLeituraEDeEscrita) {
    const Bytes original = textoComum(3 * BLOCO_BYTES, 6);
    const Bytes arquivo = comprimeReferencia(original);
    // A read that fails: errno says why.
    const int diretorio = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int out = descritorCom({});
    uint64_t escritos = 99;
    errno = 0;
    EXPECT_EQ(zempra_decompress_fd(diretorio, out, &escritos), ZEMPRA_ERROR_READ);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(escritos, 0u);
    close(diretorio);
    close(out);
    // A write that fails past a whole block, as a full disk does.
    const int in = descritorCom(arquivo);
    const int cheio = descritorQueAceita(BLOCO_BYTES + 100);
    errno = 0;
    EXPECT_EQ(zempra_decompress_fd(in, cheio, &escritos), ZEMPRA_ERROR_WRITE);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(escritos, BLOCO_BYTES);
    close(in);
    close(cheio);
    EXPECT_EQ(zempra_decompress_fd(-1, 1, nullptr), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(zempra_decompress_fd(0, -1, nullptr), ZEMPRA_ERROR_ARGUMENT);
}

TEST(InterfaceC, FluxoEmPedacosDeQualquerTamanho) {
    // Pieces of 1 byte each way, of uneven sizes, of 64 KiB, and the whole
    // file at once: the same bytes each time, and done once all are given.
    const std::vector<std::pair<std::vector<size_t>, std::vector<size_t>>> jeitos = {
        {{1}, {1}}, {{1, 7, 3000, 100000}, {5, 70000, 1, 20000}}, {{65536}, {65536}}, {{SIZE_MAX}, {1 << 20}}};
    for (const auto& [nome, original] : originais()) {
        const Bytes arquivo = comprimeReferencia(original);
        for (size_t j = 0; j < jeitos.size(); j++) {
            // A byte at a time each way is slow on the long files.
            if (j == 0 && original.size() > 10000) continue;
            SCOPED_TRACE(nome + " " + std::to_string(j));
            const PeloFluxo r = peloFluxo(arquivo, jeitos[j].first, jeitos[j].second);
            EXPECT_EQ(r.status, ZEMPRA_OK);
            EXPECT_TRUE(r.feito);
            EXPECT_TRUE(r.saida == original);
        }
    }
    // Bytes after the data are taken and ignored.
    const PeloFluxo r = peloFluxo(ABRACADABRA, {3}, {4}, bytesDe("lixo depois"));
    EXPECT_TRUE(r.feito);
    EXPECT_EQ(r.saida, bytesDe("abracadabra"));
}

TEST(InterfaceC, FluxoQueAcabaCedoDaOQueDecodificouEDizPorQue) {
    // Cut anywhere: every symbol the plain decoder gives comes out first,
    // then ZEMPRA_ERROR_TRUNCATED, and the same again at every later call.
    const Bytes arquivo = comprimeReferencia(textoComum(400000, 7));
    std::mt19937 g(8);
    for (int i = 0; i < 12; i++) {
        const size_t corte = i < 5 ? static_cast<size_t>(i) * 100 : g() % arquivo.size();
        SCOPED_TRACE(corte);
        const Bytes cortado(arquivo.begin(), arquivo.begin() + static_cast<ptrdiff_t>(corte));
        const PeloFluxo r = peloFluxo(cortado, {1000, 65536}, {3000, 65536});
        EXPECT_EQ(r.status, ZEMPRA_ERROR_TRUNCATED);
        EXPECT_FALSE(r.feito);
        EXPECT_TRUE(r.saida == decodificaReferencia(cortado).dados);
    }
    // A tree no compressor writes, once the whole of it may be there.
    const Bytes pente256 = arquivoEmPente(1, 256, std::string(4000, '1'));
    EXPECT_EQ(peloFluxo(pente256, {1}, {1}).status, ZEMPRA_ERROR_TREE);

    zempra_dstream* s = zempra_dstream_create();
    Bytes saida(100);
    zempra_in in{ABRACADABRA.data(), 6, 0};
    zempra_out out{saida.data(), saida.size(), 0};
    int feito = 1;
    uint32_t n = 0;
    EXPECT_EQ(zempra_dstream_size(s, &n), ZEMPRA_ERROR_TRUNCATED);
    EXPECT_EQ(zempra_dstream_decompress(s, &out, &in, 0, &feito), ZEMPRA_OK);
    EXPECT_EQ(feito, 0);
    EXPECT_EQ(in.pos, 6u);
    EXPECT_EQ(zempra_dstream_size(s, &n), ZEMPRA_OK);
    EXPECT_EQ(n, 11u);
    // Its end, without the rest: truncated, and so from then on.
    zempra_in nada{nullptr, 0, 0};
    EXPECT_EQ(zempra_dstream_decompress(s, &out, &nada, 1, &feito), ZEMPRA_ERROR_TRUNCATED);
    zempra_in resto{ABRACADABRA.data(), ABRACADABRA.size(), 6};
    EXPECT_EQ(zempra_dstream_decompress(s, &out, &resto, 1, &feito), ZEMPRA_ERROR_TRUNCATED);
    EXPECT_EQ(feito, 0);
    EXPECT_EQ(zempra_dstream_decompress(nullptr, &out, &in, 0, &feito), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(zempra_dstream_decompress(s, nullptr, &in, 0, &feito), ZEMPRA_ERROR_ARGUMENT);
    zempra_in alem{ABRACADABRA.data(), 3, 4};
    EXPECT_EQ(zempra_dstream_decompress(s, &out, &alem, 0, &feito), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(zempra_dstream_size(nullptr, &n), ZEMPRA_ERROR_ARGUMENT);
    zempra_dstream_free(s);
    zempra_dstream_free(nullptr);
}

TEST(InterfaceC, FluxoSoDecodificaOFimComOUltimo) {
    // Short of `last`, the stream keeps back what its fast loops need, and
    // gives out the rest only once the end is said; what it gave before
    // stays the first bytes.
    const Bytes original = textoComum(300000, 9);
    const Bytes arquivo = comprimeReferencia(original);
    zempra_dstream* s = zempra_dstream_create();
    Bytes saida(original.size());
    zempra_in in{arquivo.data(), arquivo.size(), 0};
    zempra_out out{saida.data(), saida.size(), 0};
    int feito = 1;
    ASSERT_EQ(zempra_dstream_decompress(s, &out, &in, 0, &feito), ZEMPRA_OK);
    EXPECT_EQ(feito, 0);
    EXPECT_EQ(in.pos, in.size);
    EXPECT_GT(out.pos, 0u);
    EXPECT_LT(out.pos, original.size());
    zempra_in nada{nullptr, 0, 0};
    ASSERT_EQ(zempra_dstream_decompress(s, &out, &nada, 1, &feito), ZEMPRA_OK);
    EXPECT_EQ(feito, 1);
    EXPECT_TRUE(saida == original);
    zempra_dstream_free(s);
}

TEST(InterfaceC, CadaAlocacaoQueFalhaEMemoriaEsgotada) {
    // The n-th allocation of a call fails, for each n until the call needs no
    // more: the call says so and leaves nothing allocated (the sanitizer
    // build checks that at exit); then it gives the right bytes. Text (the
    // groups' buffers), random bytes (the byte map) and a one-leaf tree, in
    // memory, between descriptors and through the stream (in small pieces,
    // so that its own output block is allocated too).
    for (const Bytes& d : {textoComum(300000, 11), aleatorio(200000, 256, 12), bytesDe("aaaa")}) {
        const Bytes arquivo = comprimeReferencia(d);
        for (int jeito = 0; jeito < 3; jeito++) {
            SCOPED_TRACE(std::to_string(d.size()) + " bytes, way " + std::to_string(jeito));
            int falhas = 0;
            for (uint64_t n = 1;; n++) {
                Bytes saida(d.size());
                zempra_status s;
                alocacoesAteFalhar = n;
                if (jeito == 0) {
                    size_t tamanho;
                    s = zempra_decompress(saida.data(), saida.size(), arquivo.data(), arquivo.size(), &tamanho);
                } else if (jeito == 1) {
                    const int in = descritorCom(arquivo), out = descritorCom({});
                    s = zempra_decompress_fd(in, out, nullptr);
                    saida = conteudoDoDescritor(out);
                    close(in);
                    close(out);
                } else {
                    const PeloFluxo r = peloFluxo(arquivo, {70000}, {1000});
                    s = r.status;
                    saida = r.saida;
                }
                const bool falhou = alocacoesAteFalhar == 0;
                alocacoesAteFalhar = 0;
                if (!falhou) {
                    EXPECT_EQ(s, ZEMPRA_OK);
                    EXPECT_TRUE(saida == d);
                    break;
                }
                EXPECT_EQ(s, ZEMPRA_ERROR_MEMORY) << n;
                falhas++;
            }
            // The reader and, past the one-leaf tree, its nodes, the
            // decoding, its table or none; for text the groups' buffers.
            EXPECT_GE(falhas, d.size() > 4 ? 8 : 3);
        }
    }
}
