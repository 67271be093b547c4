// The compressor's two passes over inputs that misbehave: served through
// fopencookie, an input that is shorter, longer or different the second time,
// and reads that fail in the middle of a pass; a real file, read through its
// mapping, cut short in the middle of a pass.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support.h"
#include "codifica.h"
#include "decodifica.h"

namespace {

struct Passagens {
    Modelo* modelo = nullptr;
    uint32_t total = 0;
    uint8_t* bloco = criaBlocoEntrada();

    ~Passagens() {
        if (modelo) destroiModelo(modelo);
        destroiBlocoEntrada(bloco);
    }

    Estado primeira(FILE* entrada) {
        uint32_t freq[256] = {};
        const Estado e = contaArquivo(entrada, bloco, freq, &total);
        if (e == ESTADO_OK) {
            modelo = criaModelo(freq);
            preencheModelo(modelo, total);
        }
        return e;
    }

    // The second pass over `entrada`, as encode() runs it; the compressed
    // file goes to `saida`, or to *arquivo.
    Estado segunda(FILE* entrada, Bytes* arquivo, FILE* saida = nullptr) {
        FILE* f = saida != nullptr ? saida : std::tmpfile();
        Comprimido z;
        EXPECT_TRUE(comecaComprimido(&z, f, total, modelo->raiz));
        const Estado e = codificaArquivo(entrada, bloco, modelo->codigos, total, z.codigos);
        terminaComprimido(&z);
        if (saida == nullptr) {
            *arquivo = conteudo(f);
            std::fclose(f);
        }
        return e;
    }
};

TEST(Passagens, ASecondReadingThatDiffersIsRefused) {
    const size_t bloco = BLOCO_BYTES;
    const struct {
        const char* nome;
        size_t tamanho;
        // what the second pass reads instead of the first pass's bytes
        Bytes (*muda)(Bytes);
    } casos[] = {
        {"one byte shorter", 1000, [](Bytes d) { return Bytes(d.begin(), d.end() - 1); }},
        {"one byte shorter, at a block boundary", bloco + 1, [](Bytes d) { return Bytes(d.begin(), d.end() - 1); }},
        {"one block shorter", 2 * bloco + 5, [](Bytes d) { return Bytes(d.begin(), d.end() - bloco); }},
        {"empty", 1000, [](Bytes) { return Bytes{}; }},
        {"one byte longer", 1000, [](Bytes d) { d.push_back(d[0]); return d; }},
        {"one byte longer, past a block boundary", bloco, [](Bytes d) { d.push_back(d[0]); return d; }},
        {"a byte value the first pass never saw", 1000, [](Bytes d) { d[500] = 0xff; return d; }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const Bytes dados = aleatorio(c.tamanho, 40, 3);
        Passagens p;
        Servida primeira(dados);
        ASSERT_EQ(p.primeira(primeira.f), ESTADO_OK);
        EXPECT_EQ(p.total, c.tamanho);
        Servida segunda(c.muda(dados));
        Bytes arquivo;
        EXPECT_EQ(p.segunda(segunda.f, &arquivo), ESTADO_MUDOU);
    }
}

TEST(Passagens, TheSameBytesTwiceGiveThePlainWritersFile) {
    for (size_t tamanho : {size_t{0}, size_t{1}, BLOCO_BYTES, 2 * BLOCO_BYTES + 3}) {
        SCOPED_TRACE(tamanho);
        const Bytes dados = inclinado(tamanho, 0.2, 4);
        Passagens p;
        Servida primeira(dados), segunda(dados);
        ASSERT_EQ(p.primeira(primeira.f), ESTADO_OK);
        Bytes arquivo;
        ASSERT_EQ(p.segunda(segunda.f, &arquivo), ESTADO_OK);
        EXPECT_TRUE(arquivo == comprimeReferencia(dados));
        // And the same through a real file, read through its mapping.
        FILE* real = arquivoCom(dados);
        Passagens q;
        ASSERT_EQ(q.primeira(real), ESTADO_OK);
        std::rewind(real);
        ASSERT_EQ(q.segunda(real, &arquivo), ESTADO_OK);
        EXPECT_TRUE(arquivo == comprimeReferencia(dados));
        std::fclose(real);
    }
}

TEST(Passagens, AReadErrorInTheMiddleOfEitherPassIsReported) {
    const Bytes dados = aleatorio(3 * BLOCO_BYTES, 40, 5);
    const size_t falhaEm = BLOCO_BYTES + 1000;
    {
        Passagens p;
        Servida comErro(dados, falhaEm);
        EXPECT_EQ(p.primeira(comErro.f), ESTADO_ERRO_LEITURA);
    }
    Passagens p;
    Servida primeira(dados), segunda(dados, falhaEm);
    ASSERT_EQ(p.primeira(primeira.f), ESTADO_OK);
    Bytes arquivo;
    EXPECT_EQ(p.segunda(segunda.f, &arquivo), ESTADO_ERRO_LEITURA);
}

// An output whose first write cuts the input file down to `para` bytes.
struct Cortadora {
    int entrada;
    off_t para;
    bool cortou = false;
    FILE* f = nullptr;

    Cortadora(int fd, off_t tamanho) : entrada(fd), para(tamanho) {
        cookie_io_functions_t io{};
        io.write = [](void* c, const char*, size_t n) -> ssize_t {
            auto* cortadora = static_cast<Cortadora*>(c);
            if (!cortadora->cortou) cortadora->cortou = ftruncate(cortadora->entrada, cortadora->para) == 0;
            return static_cast<ssize_t>(n);
        };
        f = fopencookie(this, "w", io);
    }
    ~Cortadora() { std::fclose(f); }
    Cortadora(const Cortadora&) = delete;
    Cortadora& operator=(const Cortadora&) = delete;
};

TEST(Passagens, AMappedFileCutShortDuringThePassHasChanged) {
#ifdef __s390x__
    PULA_SOB_EMULACAO("qemu-s390x gives SIGBUS a wrong fault address (si_addr)");
#endif
    // Cut to nothing or to half, the pass's next access past the new end
    // raises SIGBUS; cut by one byte, the last page reads a zero instead.
    // Either way the input has changed, and SIGBUS is left as it was.
    const Bytes dados = ruido(3 << 20, 2);
    for (const size_t para : {size_t{0}, dados.size() / 2, dados.size() - 1}) {
        SCOPED_TRACE(para);
        struct sigaction antes = {}, agora = {};
        sigaction(SIGBUS, nullptr, &antes);
        FILE* entrada = arquivoCom(dados);
        Passagens p;
        ASSERT_EQ(p.primeira(entrada), ESTADO_OK);
        std::rewind(entrada);
        Cortadora saida(fileno(entrada), static_cast<off_t>(para));
        Bytes arquivo;
        EXPECT_EQ(p.segunda(entrada, &arquivo, saida.f), ESTADO_MUDOU);
        EXPECT_TRUE(saida.cortou);
        sigaction(SIGBUS, nullptr, &agora);
        EXPECT_EQ(agora.sa_handler, antes.sa_handler);
        std::fclose(entrada);
    }
}

}  // namespace
