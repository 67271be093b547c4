// The compressor's two passes over inputs that misbehave: an input that is
// shorter, longer or different the second time; reads that fail in the
// middle of a pass; a file cut short in the middle of a pass. And the same
// bytes through each kind of source.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comprime.h"
#include "fonte.h"
#include "support.h"

namespace {

struct Passagens {
    Modelo* modelo = nullptr;
    uint32_t total = 0;

    ~Passagens() { destroiModelo(modelo); }

    Estado primeira(Fonte* f) {
        uint32_t freq[256] = {};
        const Estado e = contaFonte(f, freq, &total);
        if (e == ESTADO_OK) {
            modelo = criaModelo(freq);
            EXPECT_EQ(preencheModelo(modelo, total), ESTADO_OK);
        }
        return e;
    }

    // The second pass, as encode() runs it; the compressed file goes into
    // *arquivo.
    Estado segunda(Fonte* f, Bytes* arquivo) {
        BlocoEmMemoria saida(2 * size_t{total} + 2 * BLOCO_BYTES);
        const Estado e = comprimeDados(modelo, total, f, saida.out);
        *arquivo = saida.escritos();
        return e;
    }
    // The same to a descriptor.
    Estado segundaPara(Fonte* f, int fd) {
        BlockOutput* out = criaBlockOutputNoDescritor(fd);
        const Estado e = comprimeDados(modelo, total, f, out);
        destroiBlockOutput(out);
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
        Fonte f;
        fonteEmMemoria(&f, dados.data(), dados.size());
        ASSERT_EQ(p.primeira(&f), ESTADO_OK);
        EXPECT_EQ(p.total, c.tamanho);
        const Bytes outros = c.muda(dados);
        fonteEmMemoria(&f, outros.data(), outros.size());
        Bytes arquivo;
        EXPECT_EQ(p.segunda(&f, &arquivo), ESTADO_MUDOU);
    }
}

TEST(Passagens, TheSameBytesTwiceGiveThePlainWritersFileFromEachSource) {
    // From memory, and from a descriptor read with pread from an offset other
    // than the descriptor's own, in whole blocks and in pieces.
    for (size_t tamanho : {size_t{0}, size_t{1}, BLOCO_BYTES, 2 * BLOCO_BYTES + 3}) {
        SCOPED_TRACE(tamanho);
        const Bytes dados = inclinado(tamanho, 0.2, 4);
        const Bytes esperado = comprimeReferencia(dados);
        const size_t antes = 1000;
        Bytes comAntes(antes + dados.size(), 0x33);
        std::copy(dados.begin(), dados.end(), comAntes.begin() + antes);
        FILE* arquivo = arquivoCom(comAntes);
        const int fd = fileno(arquivo);
        for (const size_t pedaco : {size_t{0}, BLOCO_BYTES, size_t{13}}) {
            SCOPED_TRACE(pedaco);
            Fonte f;
            if (pedaco == 0)
                fonteEmMemoria(&f, dados.data(), dados.size());
            else
                ASSERT_EQ(fonteNoDescritor(&f, fd, antes, pedaco), ESTADO_OK);
            ASSERT_EQ(lseek(fd, 17, SEEK_SET), 17);
            Passagens p;
            ASSERT_EQ(p.primeira(&f), ESTADO_OK);
            Bytes compactado;
            ASSERT_EQ(p.segunda(&f, &compactado), ESTADO_OK);
            EXPECT_TRUE(compactado == esperado);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 17);
            liberaFonte(&f);
        }
        std::fclose(arquivo);
    }
}

TEST(Passagens, AReadErrorInTheMiddleOfEitherPassIsReported) {
    PULA_SOB_EMULACAO("/proc/self/mem is the emulator's memory, where the program's addresses are not its own");
    // The process's own memory as a file (/proc/self/mem), whose reads fail
    // with EIO at an address that is not mapped: the input's bytes, with a
    // page past the first block unmapped, read by the first pass, or by the
    // second after a first one over the same bytes in a file.
    const size_t tamanho = 3 * BLOCO_BYTES;
    void* regiao = mmap(nullptr, tamanho, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(regiao, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(regiao);
    const Bytes dados = aleatorio(tamanho, 40, 5);
    std::memcpy(bytes, dados.data(), tamanho);
    const size_t antesDoBuraco = BLOCO_BYTES + 2 * PAGINA_BYTES;
    ASSERT_EQ(munmap(bytes + antesDoBuraco, PAGINA_BYTES), 0);
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        munmap(bytes, tamanho);
        GTEST_SKIP() << "no /proc/self/mem here";
    }
    const auto endereco = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bytes));
    FILE* arquivo = arquivoCom(dados);
    for (const bool naSegunda : {false, true}) {
        SCOPED_TRACE(naSegunda ? "second pass" : "first pass");
        Fonte f;
        Passagens p;
        if (naSegunda) {
            ASSERT_EQ(fonteNoDescritor(&f, fileno(arquivo), 0), ESTADO_OK);
            ASSERT_EQ(p.primeira(&f), ESTADO_OK);
            f.fd = mem;
            f.inicio = endereco;
            Bytes compactado;
            EXPECT_EQ(p.segunda(&f, &compactado), ESTADO_ERRO_LEITURA);
        } else {
            ASSERT_EQ(fonteNoDescritor(&f, mem, endereco), ESTADO_OK);
            EXPECT_EQ(p.primeira(&f), ESTADO_ERRO_LEITURA);
        }
        EXPECT_EQ(f.erro, EIO);
        EXPECT_EQ(f.entregue, antesDoBuraco);
        liberaFonte(&f);
    }
    std::fclose(arquivo);
    close(mem);
    munmap(bytes, tamanho);
}

TEST(Passagens, AFileCutShortDuringThePassHasChanged) {
    // Cut to nothing, to half or by one byte when the second pass first
    // writes, in the middle of the pass: it reads less than the first did, or
    // (cut within its last piece) the file's size is no longer what it was
    // when the pass began.
    const Bytes dados = ruido(3 << 20, 2);
    for (const size_t para : {size_t{0}, dados.size() / 2, dados.size() - 1}) {
        SCOPED_TRACE(para);
        FILE* entrada = arquivoCom(dados);
        Fonte f;
        ASSERT_EQ(fonteNoDescritor(&f, fileno(entrada), 0), ESTADO_OK);
        Passagens p;
        ASSERT_EQ(p.primeira(&f), ESTADO_OK);
        TuboQueCorta saida(fileno(entrada), static_cast<off_t>(para));
        EXPECT_EQ(p.segundaPara(&f, saida.escrita), ESTADO_MUDOU);
        saida.fecha();
        EXPECT_TRUE(saida.cortou);
        liberaFonte(&f);
        std::fclose(entrada);
    }
    // Cut by a byte after a pass's first piece, or grown by one: the pass
    // reads a file that looks whole, but its size has changed.
    for (const off_t muda : {off_t{-1}, off_t{1}}) {
        SCOPED_TRACE(muda);
        FILE* entrada = arquivoCom(dados);
        Fonte f;
        ASSERT_EQ(fonteNoDescritor(&f, fileno(entrada), 0), ESTADO_OK);
        abreFonte(&f);
        const uint8_t* p;
        ASSERT_GT(proximoPedaco(&f, &p), 0u);
        ASSERT_EQ(ftruncate(fileno(entrada), static_cast<off_t>(dados.size()) + muda), 0);
        while (proximoPedaco(&f, &p) > 0) {
        }
        EXPECT_EQ(f.entregue, dados.size() + static_cast<uint64_t>(muda));
        EXPECT_EQ(fechaFonte(&f), ESTADO_MUDOU);
        liberaFonte(&f);
        std::fclose(entrada);
    }
}

}  // namespace
