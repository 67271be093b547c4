// The C interface's compression calls: zempra_compress_bound at its worst
// cases, zempra_compress into buffers of every size that matters, and
// zempra_compress_fd between descriptors of each kind, with each way they
// can fail; every allocation made to fail in turn, with nothing left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "memoria.h"
#include "support.h"
#include "zempra.h"

namespace {

// zempra_compress into a buffer of `capacidade` bytes: the status, and the
// bytes on success.
zempra_status comprimeEm(const Bytes& dados, size_t capacidade, Bytes* saida) {
    saida->assign(capacidade, 0xee);
    size_t tamanho = 12345;
    const zempra_status s = zempra_compress(saida->data(), capacidade, dados.data(), dados.size(), &tamanho);
    saida->resize(s == ZEMPRA_OK ? tamanho : 0);
    return s;
}

// Every byte value `vezes` times, in an order that is not the values' own.
Bytes todosOsValores(size_t vezes) {
    Bytes d(256 * vezes);
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>((i * 97) ^ (i / 256));
    return d;
}

}  // namespace

TEST(CompressaoEmMemoria, OLimiteEAtingidoSoPelaArvoreCheia) {
    EXPECT_EQ(zempra_compress_bound(0), 324u);
    EXPECT_EQ(zempra_compress_bound(1000), 1324u);
    if (sizeof(size_t) > 4) {
        EXPECT_EQ(zempra_compress_bound(size_t{UINT32_MAX}), size_t{UINT32_MAX} + 324);
        EXPECT_EQ(zempra_compress_bound(size_t{UINT32_MAX} + 1), 0u);
    } else {
        EXPECT_EQ(zempra_compress_bound(SIZE_MAX - 323), 0u);
    }
    // The full tree (every value equally often) gives every code 8 bits and
    // the tree its 2,559 bits: the bound exactly, which nothing less takes.
    // So do random bytes, whose tree is the full one from about 64 KiB on.
    // Other shapes near it (255 values, which leaves one code of 7 bits;
    // fewer random bytes; the worst small inputs) stay within it.
    struct Caso {
        const char* nome;
        Bytes dados;
        bool noLimite;
    };
    Bytes quase = todosOsValores(40);
    for (uint8_t& b : quase)
        if (b == 0) b = 1;
    const Caso casos[] = {
        {"empty", {}, false},
        {"one byte", {7}, false},
        {"every value once", todosOsValores(1), true},
        {"every value 3 times", todosOsValores(3), true},
        {"every value 5000 times", todosOsValores(5000), true},
        {"255 values", quase, false},
        {"random, short", aleatorio(3000, 256, 9), false},
        {"random", aleatorio(100000, 256, 9), true},
        {"two values", aleatorio(9, 2, 1), false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const size_t limite = zempra_compress_bound(c.dados.size());
        const Bytes esperado = comprimeReferencia(c.dados);
        EXPECT_LE(esperado.size(), limite);
        EXPECT_EQ(esperado.size() == limite, c.noLimite);
        Bytes saida;
        ASSERT_EQ(comprimeEm(c.dados, limite, &saida), ZEMPRA_OK);
        EXPECT_TRUE(saida == esperado);
        if (c.noLimite) {
            EXPECT_EQ(comprimeEm(c.dados, limite - 1, &saida), ZEMPRA_ERROR_BUFFER_TOO_SMALL);
        }
    }
}

TEST(CompressaoEmMemoria, CabeExatamenteOuNaoCabe) {
    // Capacities around the compressed size, and around where the writer
    // stops writing in place (a block and its slack left): the exact size
    // fits, a byte less does not, whatever the shape and size.
    const size_t noLugar = BLOCO_BYTES + BLOCO_FOLGA;
    const Bytes formas[] = {
        Bytes(1000, 'a'),
        textoComum(5000, 1),
        textoComum(noLugar + 1000, 2),
        aleatorio(noLugar - 300, 256, 3),
        aleatorio(3 * BLOCO_BYTES + 7, 256, 4),
        inclinado(PARES_MIN_BYTES + 100, 0.3, 5),
    };
    for (const Bytes& d : formas) {
        const Bytes esperado = comprimeReferencia(d);
        const size_t z = esperado.size();
        std::vector<size_t> capacidades = {0, 1, 5, 6, z - 1, z, z + 1, zempra_compress_bound(d.size())};
        for (size_t c : {noLugar - 1, noLugar, noLugar + 1, z - noLugar, z - noLugar + 1, z + noLugar})
            if (c < 2 * z) capacidades.push_back(c);
        for (size_t c : capacidades) {
            SCOPED_TRACE(std::to_string(d.size()) + " bytes into " + std::to_string(c));
            Bytes saida;
            const zempra_status s = comprimeEm(d, c, &saida);
            EXPECT_EQ(s, c >= z ? ZEMPRA_OK : ZEMPRA_ERROR_BUFFER_TOO_SMALL);
            if (s == ZEMPRA_OK) {
                EXPECT_TRUE(saida == esperado);
            }
        }
    }
}

TEST(CompressaoEmMemoria, ArgumentosNulos) {
    uint8_t buf[400];
    size_t n = 0;
    const uint8_t um = 1;
    EXPECT_EQ(zempra_compress(buf, sizeof buf, &um, 1, nullptr), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(zempra_compress(buf, sizeof buf, nullptr, 1, &n), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(zempra_compress(nullptr, 10, &um, 1, &n), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(zempra_compress(nullptr, 0, &um, 1, &n), ZEMPRA_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(zempra_compress(buf, sizeof buf, nullptr, 0, &n), ZEMPRA_OK);
    EXPECT_TRUE(Bytes(buf, buf + n) == hex("00 00 00 00 80 00"));
}

TEST(CompressaoEmMemoria, CadaAlocacaoQueFalhaEMemoriaEsgotada) {
    // The n-th allocation of a call fails, for each n until the call needs no
    // more: the call says so, and leaves nothing allocated (the sanitizer
    // build checks that at exit); then it succeeds with the right bytes. A
    // full tree, a tree with its pair table, and a small input, in memory and
    // between descriptors.
    const Bytes formas[] = {aleatorio(300000, 256, 1), textoComum(PARES_MIN_BYTES + 10, 2), bytesDe("abracadabra")};
    for (const Bytes& d : formas) {
        const Bytes esperado = comprimeReferencia(d);
        FILE* entrada = arquivoCom(d);
        for (const bool descritor : {false, true}) {
            SCOPED_TRACE(std::to_string(d.size()) + (descritor ? " bytes, descriptors" : " bytes, memory"));
            int falhas = 0;
            for (uint64_t n = 1;; n++) {
                Bytes saida;
                FILE* f = std::tmpfile();
                alocacoesAteFalhar = n;
                const zempra_status s = descritor ? zempra_compress_fd(fileno(entrada), fileno(f), nullptr, nullptr)
                                                  : comprimeEm(d, zempra_compress_bound(d.size()), &saida);
                const bool falhou = alocacoesAteFalhar == 0;
                alocacoesAteFalhar = 0;
                if (descritor) saida = conteudo(f);
                std::fclose(f);
                if (!falhou) {
                    EXPECT_EQ(s, ZEMPRA_OK);
                    EXPECT_TRUE(saida == esperado);
                    break;
                }
                EXPECT_EQ(s, ZEMPRA_ERROR_MEMORY) << n;
                falhas++;
            }
            // The record of the model, its two tables, the heap and its
            // slots, a leaf and an item per value, a node and an item per
            // merge, the writer and its block, the source's block.
            EXPECT_GE(falhas, 8);
        }
        std::fclose(entrada);
    }
}

// ---------------------------------------------------------------------------
// Between descriptors

class CompressaoDeDescritor : public ComDiretorio {};

TEST_F(CompressaoDeDescritor, DeOndeAEntradaEstaParaOndeASaidaEsta) {
    // The input from its offset to its end, read with positioned reads (its
    // offset stays); the output from its own offset, or into a pipe.
    const Bytes dados = textoComum(700000, 3);
    const size_t pulados = 4099;
    Bytes comAntes(pulados + dados.size(), 'x');
    std::copy(dados.begin(), dados.end(), comAntes.begin() + pulados);
    escreveArquivo(caminho("entrada"), comAntes);
    const Bytes esperado = comprimeReferencia(dados);
    const int in = open(caminho("entrada").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);

    const int out = open(caminho("saida").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(write(out, "ab", 2), 2);
    ASSERT_EQ(lseek(in, static_cast<off_t>(pulados), SEEK_SET), static_cast<off_t>(pulados));
    uint64_t lidos = 0, escritos = 0;
    ASSERT_EQ(zempra_compress_fd(in, out, &lidos, &escritos), ZEMPRA_OK);
    EXPECT_EQ(lidos, dados.size());
    EXPECT_EQ(escritos, esperado.size());
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), static_cast<off_t>(pulados));
    EXPECT_EQ(lseek(out, 0, SEEK_CUR), static_cast<off_t>(2 + esperado.size()));
    close(out);
    Bytes comPrefixo = bytesDe("ab");
    comPrefixo.insert(comPrefixo.end(), esperado.begin(), esperado.end());
    EXPECT_TRUE(leArquivo(caminho("saida")) == comPrefixo);

    TuboQueCorta tubo(-1, 0);
    ASSERT_EQ(zempra_compress_fd(in, tubo.escrita, nullptr, nullptr), ZEMPRA_OK);
    tubo.fecha();
    EXPECT_TRUE(tubo.recebidos == esperado);
    close(in);
}

TEST_F(CompressaoDeDescritor, CadaFalhaComSeuStatus) {
    const Bytes dados = ruido(3 * BLOCO_BYTES, 4);
    escreveArquivo(caminho("entrada"), dados);
    const int in = open(caminho("entrada").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(in, 0);
    const int out = open(caminho("saida").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint64_t lidos = 7, escritos = 7;

    EXPECT_EQ(zempra_compress_fd(-1, out, &lidos, &escritos), ZEMPRA_ERROR_ARGUMENT);
    EXPECT_EQ(lidos, 0u);
    EXPECT_EQ(escritos, 0u);
    EXPECT_EQ(zempra_compress_fd(in, -1, nullptr, nullptr), ZEMPRA_ERROR_ARGUMENT);

    // A pipe cannot be read twice: refused before anything is written.
    {
        int tubo[2];
        ASSERT_EQ(pipe(tubo), 0);
        ASSERT_EQ(write(tubo[1], "abc", 3), 3);
        EXPECT_EQ(zempra_compress_fd(tubo[0], out, nullptr, &escritos), ZEMPRA_ERROR_NOT_SEEKABLE);
        EXPECT_EQ(escritos, 0u);
        close(tubo[0]);
        close(tubo[1]);
    }

    // 4 GiB from where the descriptor stands is too long, said before a byte
    // is read; a byte less from one byte further is not.
    {
        const std::string grande = caminho("grande");
        const int g = open(grande.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_EQ(ftruncate(g, (off_t{1} << 32) + 1), 0);
        EXPECT_EQ(zempra_compress_fd(g, out, &lidos, &escritos), ZEMPRA_ERROR_TOO_LARGE);
        EXPECT_EQ(escritos, 0u);
        close(g);
        std::remove(grande.c_str());
    }

    // A directory: the read fails, errno says why.
    {
        const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        errno = 0;
        EXPECT_EQ(zempra_compress_fd(d, out, nullptr, nullptr), ZEMPRA_ERROR_READ);
        EXPECT_EQ(errno, EISDIR);
        close(d);
    }

    // A full device: the write fails, errno says why, and what it took is
    // counted.
    const int cheio = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (cheio >= 0) {
        errno = 0;
        EXPECT_EQ(zempra_compress_fd(in, cheio, &lidos, &escritos), ZEMPRA_ERROR_WRITE);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(escritos, 0u);
        EXPECT_LE(lidos, dados.size());
        close(cheio);
    }

    // The input cut short when the first block of the output is written, in
    // the middle of the second reading.
    TuboQueCorta tubo(in, static_cast<off_t>(dados.size() / 2));
    EXPECT_EQ(zempra_compress_fd(in, tubo.escrita, &lidos, &escritos), ZEMPRA_ERROR_CHANGED);
    tubo.fecha();
    EXPECT_TRUE(tubo.cortou);
    EXPECT_LT(lidos, dados.size());
    EXPECT_EQ(escritos, tubo.recebidos.size());
    close(in);
    close(out);
}
