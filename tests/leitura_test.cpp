// The block reader: from a descriptor (where it stands, pipes included),
// from memory in place, and fed in pieces; the bytes it keeps across a
// refill, the reads placed at the file offset's place within a page, and
// checked reads that deliver no bit the input does not have.
#include <fcntl.h>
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

constexpr size_t GUARDA = 16 * PAGINA_BYTES;

// Moves the reader k bytes on from a byte boundary, as a fast loop does.
void pula(BlockInput* in, size_t k) {
    in->leitor = {leitorByte(in->leitor) + k, 1};
    blockInputRecarrega(in);
}

// Takes the bytes from the reader the way the decoder does: some by checked
// reads, some by moving the reader over them, and a refill with bytes still
// unread whenever fewer than `guardar` are left. Returns every byte taken,
// and checks after every refill that the block stays in its bounds and, with
// a descriptor, that the bytes read sit where their file offsets put them
// within a page.
Bytes leComoODecodificador(BlockInput* in, size_t guardar, uint32_t semente) {
    std::mt19937 g(semente);
    Bytes r;
    for (;;) {
        if (blockInputNaoLidos(in) < guardar && !in->acabou) {
            EXPECT_TRUE(blockInputLeMais(in, guardar));
            EXPECT_GE(leitorByte(in->leitor), in->memoria);
            EXPECT_LE(in->fim, in->dados + BLOCO_BYTES);
            if (in->origem == ORIGEM_DESCRITOR) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(in->fim) % PAGINA_BYTES, in->deslocamento % PAGINA_BYTES);
            }
        }
        const size_t resto = blockInputNaoLidos(in);
        if (resto == 0) break;
        const size_t k = std::min<size_t>(resto, 1 + g() % 40000);
        if (g() % 2) {
            const uint8_t* p = leitorByte(in->leitor);
            r.insert(r.end(), p, p + k);
            pula(in, k);
        } else {
            for (size_t i = 0; i < k; i++) r.push_back(static_cast<uint8_t>(blockInputPopByte(in)));
        }
    }
    return r;
}

}  // namespace

TEST(LeituraEmBlocos, DoDescritorDeOndeEleEstaGuardandoOQueNaoFoiLido) {
    // Reads of several refills, from several offsets the descriptor stands
    // at, keeping up to the most a refill may keep.
    const Bytes dados = aleatorio(3 * BLOCO_BYTES + 12345, 256, 1);
    for (size_t inicio : {size_t{0}, size_t{1}, size_t{324}, size_t{4095}, size_t{4096}, size_t{5000}}) {
        for (size_t guardar : {size_t{1}, size_t{8}, GUARDA}) {
            SCOPED_TRACE(std::to_string(inicio) + " " + std::to_string(guardar));
            const int fd = descritorCom(dados);
            ASSERT_EQ(lseek(fd, static_cast<off_t>(inicio), SEEK_SET), static_cast<off_t>(inicio));
            BlockInput* in = criaBlockInputNoDescritor(fd, GUARDA);
            const Bytes lido = leComoODecodificador(in, guardar, static_cast<uint32_t>(inicio + guardar));
            EXPECT_TRUE(in->acabou);
            EXPECT_FALSE(in->falhou);
            EXPECT_EQ(in->estado, ESTADO_OK);
            EXPECT_TRUE(lido == Bytes(dados.begin() + static_cast<ptrdiff_t>(inicio), dados.end()));
            EXPECT_EQ(blockInputPosicao(in), 8 * (dados.size() - inicio));
            destroiBlockInput(in);
            close(fd);
        }
    }
}

TEST(LeituraEmBlocos, DeUmTuboQueNaoTemPosicao) {
    // A pipe has no offset: read as it comes, in as many reads as it takes,
    // from where it stands.
    const Bytes dados = aleatorio(2 * BLOCO_BYTES + 777, 256, 2);
    pid_t filho;
    const int tubo = tuboEscritoPorUmFilho(dados, 1000, &filho);
    uint8_t primeiros[10];
    ASSERT_EQ(read(tubo, primeiros, 10), 10);
    BlockInput* in = criaBlockInputNoDescritor(tubo, GUARDA);
    const Bytes lido = leComoODecodificador(in, 100, 3);
    EXPECT_TRUE(lido == Bytes(dados.begin() + 10, dados.end()));
    destroiBlockInput(in);
    close(tubo);
    waitpid(filho, nullptr, 0);
}

TEST(LeituraEmBlocos, NaMemoriaLeOsBytesDoChamadorOndeEstao) {
    const Bytes dados = aleatorio(1000, 256, 5);
    BlockInput* in = criaBlockInputEmMemoria(dados.data(), dados.size());
    EXPECT_EQ(in->memoria, nullptr);
    EXPECT_EQ(in->leitor.carga, dados.data());
    EXPECT_TRUE(in->acabou);
    EXPECT_TRUE(blockInputLeMais(in, 1));
    for (uint8_t b : dados) ASSERT_EQ(blockInputPopByte(in), b);
    EXPECT_EQ(in->estado, ESTADO_OK);
    EXPECT_EQ(blockInputPop(in), 0);
    EXPECT_EQ(in->estado, ESTADO_TRUNCADO);
    destroiBlockInput(in);
}

TEST(LeituraEmBlocos, AlimentadaEmPedacosGuardaOQueNaoFoiLido) {
    // Pieces of every size handed in while the reader takes bytes at its own
    // pace: the block takes what it has room for and no more, keeps the
    // unread bytes when its end is reached, and gives every byte once, in
    // order. A fed reader never reads of itself: it waits.
    const Bytes dados = aleatorio(4 * BLOCO_BYTES + 99, 256, 6);
    std::mt19937 g(7);
    BlockInput* in = criaBlockInputAlimentada(GUARDA);
    EXPECT_FALSE(blockInputLeMais(in, 1));
    Bytes lido;
    size_t dado = 0;
    while (lido.size() < dados.size()) {
        if (dado < dados.size()) {
            const size_t pedido = std::min<size_t>(dados.size() - dado, g() % 3 == 0 ? 1 + g() % 16 : g() % 200000);
            const size_t antes = blockInputNaoLidos(in);
            const size_t tomados = blockInputAlimenta(in, dados.data() + dado, pedido);
            EXPECT_EQ(blockInputNaoLidos(in), antes + tomados);
            EXPECT_LE(blockInputNaoLidos(in), BLOCO_BYTES + GUARDA);
            if (tomados < pedido) {
                EXPECT_EQ(in->fim, in->dados + BLOCO_BYTES);
            }
            dado += tomados;
            if (dado == dados.size()) blockInputTermina(in);
        }
        // Take at most what is there, leaving at most GUARDA for the block
        // to keep when it reaches its end.
        const size_t resto = blockInputNaoLidos(in);
        const size_t k = std::min<size_t>(resto, g() % 150000);
        for (size_t i = 0; i < k; i++) lido.push_back(static_cast<uint8_t>(blockInputPopByte(in)));
        if (resto - k > GUARDA && dado < dados.size()) {
            const size_t mais = resto - k - GUARDA;
            for (size_t i = 0; i < mais; i++) lido.push_back(static_cast<uint8_t>(blockInputPopByte(in)));
        }
    }
    EXPECT_EQ(in->estado, ESTADO_OK);
    EXPECT_TRUE(lido == dados);
    EXPECT_EQ(blockInputPop(in), 0);
    EXPECT_EQ(in->estado, ESTADO_TRUNCADO);
    destroiBlockInput(in);
}

TEST(LeituraEmBlocos, UmBitQueNaoFoiLidoNuncaEEntregue) {
    // The checked reads stop exactly where the bytes do, on each way in,
    // with 1 to 9 bytes (the word loaded from fewer than 8 of them), and a
    // failed read is told from the end of the input.
    for (size_t n = 1; n <= 9; n++) {
        const Bytes dados = aleatorio(n, 256, static_cast<uint32_t>(n));
        const int fd = descritorCom(dados);
        BlockInput* fontes[] = {criaBlockInputNoDescritor(fd, GUARDA), criaBlockInputEmMemoria(dados.data(), n),
                                criaBlockInputAlimentada(GUARDA)};
        EXPECT_EQ(blockInputAlimenta(fontes[2], dados.data(), n), n);
        blockInputTermina(fontes[2]);
        for (BlockInput* in : fontes) {
            SCOPED_TRACE(std::to_string(n) + " bytes, way " + std::to_string(in->origem));
            for (size_t bit = 0; bit < 8 * n; bit++) {
                ASSERT_EQ(blockInputPop(in), (dados[bit / 8] >> (7 - bit % 8)) & 1);
                ASSERT_EQ(in->estado, ESTADO_OK);
            }
            EXPECT_EQ(blockInputPop(in), 0);
            EXPECT_EQ(in->estado, ESTADO_TRUNCADO);
            EXPECT_EQ(blockInputPop(in), 0);
            EXPECT_EQ(in->estado, ESTADO_TRUNCADO);
            EXPECT_EQ(blockInputPosicao(in), 8 * n);
            destroiBlockInput(in);
        }
        close(fd);
    }
    const int diretorio = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(diretorio, 0);
    BlockInput* in = criaBlockInputNoDescritor(diretorio, GUARDA);
    EXPECT_EQ(blockInputPop(in), 0);
    EXPECT_TRUE(in->falhou);
    EXPECT_EQ(in->estado, ESTADO_ERRO_LEITURA);
    destroiBlockInput(in);
    close(diretorio);
}

#ifdef TESTE_ASAN
TEST(LeituraEmBlocos, ForaDosBytesLidosNadaEAcessivel) {
    // What makes a fast loop that reads one byte too far fail at once under
    // the sanitizers: the bytes past `fim`, and those before the next bit's
    // byte (but for the 8-byte granule it is in), are poisoned after every
    // refill, and after every piece a fed reader takes.
    const Bytes dados = aleatorio(BLOCO_BYTES + 1000, 256, 4);
    const int fd = descritorCom(dados);
    BlockInput* descritor = criaBlockInputNoDescritor(fd, GUARDA);
    BlockInput* alimentada = criaBlockInputAlimentada(GUARDA);
    for (int refill = 0; refill < 2; refill++) {
        EXPECT_TRUE(blockInputLeMais(descritor, BLOCO_BYTES));
        blockInputAlimenta(alimentada, dados.data(), refill == 0 ? BLOCO_BYTES : 1000);
        for (BlockInput* in : {descritor, alimentada}) {
            const uint8_t* const proximo = leitorByte(in->leitor);
            EXPECT_TRUE(__asan_address_is_poisoned(in->fim));
            EXPECT_TRUE(__asan_address_is_poisoned(in->dados + BLOCO_BYTES - 1) || in->fim == in->dados + BLOCO_BYTES);
            EXPECT_FALSE(__asan_address_is_poisoned(in->fim - 1));
            EXPECT_FALSE(__asan_address_is_poisoned(proximo));
            if (proximo - in->memoria >= 16) {
                EXPECT_TRUE(__asan_address_is_poisoned(proximo - 9));
            }
            // Three bytes left for the next refill to keep.
            pula(in, blockInputNaoLidos(in) - 3);
        }
    }
    destroiBlockInput(descritor);
    destroiBlockInput(alimentada);
    close(fd);
}
#endif
