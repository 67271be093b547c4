// The block reader: it continues the stream where stdio left it, keeps the
// bytes not yet read across a refill, and reads at the address whose page
// offset is the file offset's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "bloco_entrada.h"
#include "support.h"

#ifdef TESTE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Takes bytes from the reader the way the decoder does: by moving `proximo`
// through [proximo, fim) and refilling, with bytes still unread, once fewer than
// `guardar` are left. Returns every byte taken, and checks after every refill
// that the block stays in its bounds and, with a descriptor, that the bytes
// read sit where their file offsets put them within a page.
Bytes leComoODecodificador(BlockInput* in, size_t guardar, uint32_t semente) {
    std::mt19937 g(semente);
    Bytes r;
    for (;;) {
        if (static_cast<size_t>(in->fim - in->leitor.proximo) < guardar && in->acabou == ESTADO_OK) {
            blockInputLeBloco(in);
            EXPECT_GE(in->leitor.proximo, in->memoria);
            EXPECT_LE(in->fim, in->dados + BLOCO_BYTES);
            if (in->fd >= 0) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(in->fim) % PAGINA_BYTES, in->deslocamento % PAGINA_BYTES);
            }
        }
        const auto resto = static_cast<size_t>(in->fim - in->leitor.proximo);
        if (resto == 0) break;
        const size_t k = std::min<size_t>(resto, 1 + g() % 40000);
        r.insert(r.end(), in->leitor.proximo, in->leitor.proximo + k);
        in->leitor.proximo += k;
    }
    return r;
}

}  // namespace

TEST(LeituraEmBlocos, ContinuaOndeOStdioParouEGuardaOQueNaoFoiLido) {
    // Reads of several refills, from several points where stdio stopped (the
    // header and the tree are read through it), keeping up to the most a
    // refill may keep.
    const Bytes dados = aleatorio(3 * BLOCO_BYTES + 12345, 256, 1);
    for (size_t lidos : {size_t{0}, size_t{1}, size_t{324}, size_t{4095}, size_t{4096}, size_t{5000}}) {
        for (size_t guardar : {size_t{1}, size_t{8}, BLOCO_RESTO_MAX}) {
            SCOPED_TRACE(std::to_string(lidos) + " " + std::to_string(guardar));
            FILE* f = arquivoCom(dados);
            Bytes inicio(lidos);
            ASSERT_EQ(std::fread(inicio.data(), 1, lidos, f), lidos);
            BlockInput* in = criaBlockInput(f);
            EXPECT_GE(in->fd, 0);
            const Bytes lido = leComoODecodificador(in, guardar, static_cast<uint32_t>(lidos + guardar));
            EXPECT_EQ(in->acabou, ESTADO_TRUNCADO);
            EXPECT_TRUE(lido == Bytes(dados.begin() + static_cast<ptrdiff_t>(lidos), dados.end()));
            destroiBlockInput(in);
            std::fclose(f);
        }
    }
}

TEST(LeituraEmBlocos, SemDescritorNemPosicaoLeAtravesDoStdio) {
    // A memory stream has no descriptor and a pipe no offset: both are read
    // through stdio, from where it stopped.
    const Bytes dados = aleatorio(2 * BLOCO_BYTES + 777, 256, 2);
    FILE* memoria = fmemopen(const_cast<uint8_t*>(dados.data()), dados.size(), "rb");
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    FILE* escrita = fdopen(tubo[1], "wb");
    FILE* leitura = fdopen(tubo[0], "rb");
    ASSERT_NE(escrita, nullptr);
    ASSERT_NE(leitura, nullptr);
    // The whole stream fits the pipe only in pieces: write from a child.
    const pid_t filho = fork();
    if (filho == 0) {
        std::fclose(leitura);
        std::fwrite(dados.data(), 1, dados.size(), escrita);
        std::fclose(escrita);
        _exit(0);
    }
    std::fclose(escrita);
    for (FILE* f : {memoria, leitura}) {
        uint8_t primeiro[10];
        ASSERT_EQ(std::fread(primeiro, 1, 10, f), 10u);
        BlockInput* in = criaBlockInput(f);
        EXPECT_EQ(in->fd, -1);
        const Bytes lido = leComoODecodificador(in, 100, 3);
        EXPECT_TRUE(lido == Bytes(dados.begin() + 10, dados.end()));
        destroiBlockInput(in);
        std::fclose(f);
    }
    waitpid(filho, nullptr, 0);
}

#ifdef TESTE_ASAN
TEST(LeituraEmBlocos, ForaDosBytesLidosNadaEAcessivel) {
    // What makes a fast loop that reads one byte too far fail at once under
    // the sanitizers: the bytes past `fim`, and those before `proximo` (but for
    // the 8-byte granule `proximo` is in), are poisoned after every refill.
    const Bytes dados = aleatorio(BLOCO_BYTES + 1000, 256, 4);
    FILE* f = arquivoCom(dados);
    BlockInput* in = criaBlockInput(f);
    for (int refill = 0; refill < 2; refill++) {
        blockInputLeBloco(in);
        EXPECT_TRUE(__asan_address_is_poisoned(in->fim));
        EXPECT_TRUE(__asan_address_is_poisoned(in->dados + BLOCO_BYTES + PAGINA_BYTES - 1));
        EXPECT_FALSE(__asan_address_is_poisoned(in->fim - 1));
        EXPECT_FALSE(__asan_address_is_poisoned(in->leitor.proximo));
        if (in->leitor.proximo - in->memoria >= 16) {
            EXPECT_TRUE(__asan_address_is_poisoned(in->leitor.proximo - 9));
        }
        in->leitor.proximo = in->fim - 3;  // three bytes left for the next refill to keep
    }
    destroiBlockInput(in);
    std::fclose(f);
}
#endif
