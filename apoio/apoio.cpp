/*
 * Makes seeded byte data, names it in one table of shapes, and runs the compressor and
 * decompressor over memory buffers and memfds. The generators feed FORMAS, forma looks a shape up
 * by name, and amostras builds samples from both. Compression and decoding each come in a plain
 * and a fast form that return comparable results. Each decoder runs header, tree and data in that
 * order and stops at the first stage that fails, recording how far it got. Writers and streams are
 * closed or read out before the buffers behind them go.
 */
#include "apoio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "bloco_entrada.h"
#include "descomprime.h"
#include "fonte.h"
#include "heap.h"
#include "mapa.h"
#include "verifica.h"

// ---------------------------------------------------------------------------
// Seeded generators

Bytes aleatorio(size_t n, uint32_t valores, uint64_t semente) {
    SplitMix64 g{semente};
    Bytes r(n);
    // One draw per byte, so a longer n with the same seed only extends the shorter result. Values
    // above 256 would wrap in the cast to a byte.
    for (uint8_t& b : r) b = static_cast<uint8_t>(g.abaixo(valores));
    return r;
}

Bytes inclinado(size_t n, double p, uint64_t semente) {
    // Each trial goes on to the next value unless the number drawn falls in
    // p's share of 2^64 (p * 2^64 is exact: a power of two times a double).
    const auto para = static_cast<uint64_t>(p * 0x1p64);
    SplitMix64 g{semente};
    Bytes r(n);
    for (uint8_t& b : r) {
        // k counts the draws at or above the threshold before the first one below it. With p =
        // 0.25 the threshold is 2^62, so a quarter of the draws stop the count. At 255 the loop
        // ends without drawing again, which keeps the cast below exact.
        unsigned k = 0;
        while (k < 255 && g.next() >= para) k++;
        b = static_cast<uint8_t>(k);
    }
    return r;
}

Bytes ruido(size_t n, uint64_t semente) {
    SplitMix64 g{semente};
    Bytes r(n);
    for (uint8_t& b : r) {
        const uint64_t x = g.next();
        // The low byte of x is ANDed with the byte above it. A bit survives only if it is set in
        // both, 1/2 times 1/2, and one draw serves both bytes.
        b = static_cast<uint8_t>(x & (x >> 8));
    }
    return r;
}

std::vector<uint32_t> contagensFibonacci(int valores) {
    ZEMPRA_CHECK(valores >= 0 && valores <= 47);
    std::vector<uint32_t> r(256, 0);
    // Each count is built from the two before it, so the values must be filled in ascending order.
    // The sum is 32-bit, which is why the check above stops at 47 values.
    for (size_t v = 0; v < static_cast<size_t>(valores); v++) r[v] = v < 2 ? 1 : r[v - 1] + r[v - 2];
    return r;
}

Bytes fibonacci(int valores, uint32_t escala, bool embaralha, uint64_t semente) {
    Bytes r;
    const std::vector<uint32_t> contagens = contagensFibonacci(valores);
    // The product is taken in 64 bits because a count times escala can pass 32 bits. Values go in
    // ascending order, one run each, so without the shuffle the rarest come first.
    for (size_t v = 0; v < static_cast<size_t>(valores); v++)
        r.insert(r.end(), static_cast<size_t>(uint64_t{contagens[v]} * escala), static_cast<uint8_t>(v));
    if (embaralha) {
        SplitMix64 g{semente};
        // A Fisher-Yates shuffle from the end: position i - 1 swaps with one of 0 .. i - 1, itself
        // included. It permutes and never redraws, so the counts stay exactly as built.
        for (size_t i = r.size(); i > 1; i--) std::swap(r[i - 1], r[g.abaixo(i)]);
    }
    return r;
}

Bytes ciclo(size_t n, uint32_t valores) {
    Bytes r(n);
    // valores must not be 0 when n is positive, since it is the divisor.
    for (size_t i = 0; i < n; i++) r[i] = static_cast<uint8_t>(i % valores);
    return r;
}

Bytes textoComum(size_t n, uint64_t semente) {
    // A letter's weight is how often it is repeated here, so a uniform index gives uneven
    // frequencies. The draw uses sizeof letras - 1 to leave out the terminating zero.
    static const char letras[] = "eeeeeeeeeeeetttttttttaaaaaaaaooooooooiiiiiiinnnnnnnsssssshhhhhhrrrrrrddddllllcccuuummwwffggyyppbbvk";
    SplitMix64 g{semente};
    // The vocabulary comes from the same generator as the text, and before it, so the seed decides
    // both the words and their order.
    std::vector<std::string> vocabulario(2000);
    for (std::string& w : vocabulario)
        for (uint32_t i = 0, len = 1 + g.abaixo(8); i < len; i++) w += letras[g.abaixo(sizeof letras - 1)];
    Bytes r;
    // The last word may overshoot n by at most 8 bytes (8 letters and a separator, begun at n -
    // 1), so the spare 16 avoid a reallocation.
    r.reserve(n + 16);
    size_t coluna = 0;
    while (r.size() < n) {
        // Rank ~ 1/u, u uniform in (0, 1], in integers: a few words are very
        // common.
        const uint64_t u = (g.next() >> 11) + 1;
        // Half of the draws have u above 2^52, where the quotient is 1 and the rank 0; u = 2^52
        // gives rank 1, and u = 1 gives 2^53 - 1. The modulo below folds that long tail back into
        // the vocabulary.
        const uint64_t posto = (uint64_t{1} << 53) / u - 1;
        const std::string& w = vocabulario[posto % vocabulario.size()];
        r.insert(r.end(), w.begin(), w.end());
        coluna += w.size() + 1;
        r.push_back(coluna > 70 ? '\n' : ' ');
        if (coluna > 70) coluna = 0;
    }
    // Cuts the overshoot, possibly in the middle of a word.
    r.resize(n);
    return r;
}

// ---------------------------------------------------------------------------
// The data shapes

namespace {

// The Fibonacci counts of 25 values add up to this: their codes run from 1
// to 24 bits.
constexpr size_t SOMA_FIBONACCI_25 = 196417;

// The 25 values with their Fibonacci counts, scaled up to n bytes and cut
// there.
Bytes fibonacciEm(size_t n, bool embaralha, uint64_t semente) {
    // Rounded up, so that at least n bytes are made and the resize only ever cuts. For n = 200000
    // the scale is 2, which makes 392834 bytes. Unshuffled, the cut then falls inside the run of
    // value 23, and value 24, the most frequent, does not appear at all.
    const auto escala = static_cast<uint32_t>(std::max<size_t>(1, (n + SOMA_FIBONACCI_25 - 1) / SOMA_FIBONACCI_25));
    Bytes r = fibonacci(25, escala, embaralha, semente);
    r.resize(n);
    return r;
}

}  // namespace

// The lambdas capture nothing, so they convert to the plain function pointer in Forma. amostras
// refers to entries by name, so a renamed shape must be renamed there too.
const Forma FORMAS[] = {
    {"um_valor", [](size_t n, uint64_t) { return Bytes(n, 'a'); },
     "one value: the one-leaf tree, no payload at all"},
    {"dois_valores", [](size_t n, uint64_t s) { return aleatorio(n, 2, s); }, "two values: 1-bit codes"},
    {"quarenta_valores", [](size_t n, uint64_t s) { return aleatorio(n, 40, s); },
     "40 values about equally often: codes of 5 and 6 bits"},
    {"todos_os_valores", [](size_t n, uint64_t s) { return aleatorio(n, 256, s); },
     "uniform bytes: from about 64 KiB on, the full tree (every code 8 bits) that the byte map codes"},
    {"ciclo_de_256", [](size_t n, uint64_t) { return ciclo(n, 256); },
     "0, 1, ..., 255 in turn: the full tree, and the table decoder's groups never in step"},
    {"ciclo_de_128", [](size_t n, uint64_t) { return ciclo(n, 128); },
     "0, 1, ..., 127 in turn: every code 7 bits, so that decoders started a power of two of bits apart never "
     "join"},
    {"inclinado", [](size_t n, uint64_t s) { return inclinado(n, 0.25, s); },
     "geometric, each value 3/4 as frequent as the one before: some 3.25 bits a byte, codes past the table's "
     "index on long inputs"},
    {"muito_inclinado", [](size_t n, uint64_t s) { return inclinado(n, 0.85, s); },
     "geometric, one value most of the time: codes mostly 1 bit long"},
    {"texto", [](size_t n, uint64_t s) { return textoComum(n, s); },
     "English-like words: some 25 values of uneven weights, whose codes fall back into step"},
    {"codigos_longos", [](size_t n, uint64_t s) { return fibonacciEm(n, true, s); },
     "Fibonacci counts: codes of 1 to 24 bits, the long ones shuffled among the short"},
    {"codigos_longos_em_sequencia", [](size_t n, uint64_t s) { return fibonacciEm(n, false, s); },
     "Fibonacci counts, each value in one run: long codes side by side, too wide for one store"},
};
const size_t NUMERO_DE_FORMAS = std::size(FORMAS);

const Forma* forma(const std::string& nome) {
    // The pointer returned is into the static table, so it stays valid and must not be freed.
    for (const Forma& f : FORMAS)
        if (nome == f.nome) return &f;
    return nullptr;
}

std::vector<Amostra> amostras() {
    // Every name here must be in FORMAS, because the lookup's result is used below without a null
    // test. Three times SOMA_FIBONACCI_25 gives a scale of exactly 3, so those two samples keep
    // their whole Fibonacci counts.
    const struct {
        const char* forma;
        size_t n;
        uint64_t semente;
    } casos[] = {
        {"um_valor", 1, 0},
        {"um_valor", 300000, 0},
        {"dois_valores", 500000, 1},
        {"todos_os_valores", 700000, 2},
        {"ciclo_de_256", size_t{1} << 20, 0},
        {"ciclo_de_128", size_t{1} << 20, 0},
        {"inclinado", 2000000, 3},
        {"muito_inclinado", 1500000, 4},
        {"texto", size_t{1} << 20, 5},
        {"codigos_longos", 3 * SOMA_FIBONACCI_25, 6},
        {"codigos_longos_em_sequencia", 3 * SOMA_FIBONACCI_25, 6},
    };
    std::vector<Amostra> r;
    for (const auto& c : casos)
        r.push_back({std::string(c.forma) + " " + std::to_string(c.n), forma(c.forma)->gera(c.n, c.semente)});
    // The length doubles as the seed, so each short sample has its own data.
    for (size_t n : {2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 4097u, 100001u})
        r.push_back({"quarenta_valores " + std::to_string(n), aleatorio(n, 40, n)});
    return r;
}

// ---------------------------------------------------------------------------
// In memory

int descritorCom(const uint8_t* p, size_t n) {
    const int fd = memfd_create("zempra-apoio", MFD_CLOEXEC);
    ZEMPRA_CHECK(fd >= 0);
    // write may take less than it was offered, so the loop goes on from what was taken. With n = 0
    // it never runs, and p may then be null.
    for (size_t feitos = 0; feitos < n;) {
        const ssize_t r = write(fd, p + feitos, n - feitos);
        ZEMPRA_CHECK(r > 0);
        feitos += static_cast<size_t>(r);
    }
    // Writing left the offset at the end; a reader that uses read() needs it back at the start.
    // The caller owns the descriptor and closes it.
    ZEMPRA_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

Bytes conteudoDoDescritor(int fd) {
    Bytes r;
    uint8_t buf[65536];
    for (off_t onde = 0;;) {
        // pread takes its own position, so the descriptor's offset is neither relied on nor moved.
        const ssize_t n = pread(fd, buf, sizeof buf, onde);
        if (n <= 0) break;
        r.insert(r.end(), buf, buf + n);
        onde += n;
    }
    return r;
}

BlocoEmMemoria::BlocoEmMemoria(size_t capacidade) : bytes(capacidade) {
    // The writer works on the vector's own storage, so bytes must not be resized or reallocated
    // while out lives.
    out = criaBlockOutputEmMemoria(bytes.data(), bytes.size());
    ZEMPRA_CHECK(out != nullptr);
}

// The body runs before the members are destroyed, so the writer goes while its buffer still
// exists.
BlocoEmMemoria::~BlocoEmMemoria() { destroiBlockOutput(out); }

Bytes BlocoEmMemoria::escritos() const {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(out->bytesEscritos));
}

namespace {

// A short count, 0 when nothing fits: glibc takes that as a failed write (it
// would read -1 as a huge count).
ssize_t escreveNaSaidaLimitada(void* registro, const char* p, size_t n) {
    auto* s = static_cast<SaidaLimitada*>(registro);
    // Taking no more than the room left keeps aceitos.size() at or below limite, so this
    // subtraction cannot wrap. With a limit of 10 and 8 bytes held, a write of 5 takes 2 and sets
    // ENOSPC; the next one takes 0.
    const size_t k = std::min(n, s->limite - s->aceitos.size());
    if (k < n) errno = ENOSPC;
    s->aceitos.insert(s->aceitos.end(), p, p + k);
    return static_cast<ssize_t>(k);
}

// A FILE* to read p[0..n) from. fmemopen refuses a zero-sized buffer, so an
// empty file is served from /dev/null.
FILE* leituraDe(const uint8_t* p, size_t n) {
    FILE* f = n == 0 ? std::fopen("/dev/null", "rb") : fmemopen(const_cast<uint8_t*>(p), n, "rb");
    ZEMPRA_CHECK(f != nullptr);
    return f;
}

// How the tree section read.
void arvoreLida(Decodificado* r, Estado e) {
    r->estado = e;
    // Any status other than these two, such as a tree section cut short, leaves both flags false.
    r->arvore = e == ESTADO_OK;
    r->recusada = e == ESTADO_ARVORE_IMPOSSIVEL;
}

}  // namespace

FILE* abreSaidaLimitada(SaidaLimitada* s) {
    // There is no close callback, so s belongs to the caller and must outlive the stream. Without
    // a limit the stream stays buffered, and aceitos is complete only after a flush or fclose.
    FILE* f = fopencookie(s, "wb", cookie_io_functions_t{nullptr, escreveNaSaidaLimitada, nullptr, nullptr});
    ZEMPRA_CHECK(f != nullptr);
    if (s->limite != SIZE_MAX) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// The caller owns the model and releases it with destroiModelo.
Modelo* modeloDe(const uint8_t* p, size_t n, Pares pares) {
    uint32_t freq[256] = {};
    contaFrequencias(p, n, freq);
    Modelo* m = criaModelo(freq);
    ZEMPRA_CHECK(m != nullptr && preencheModelo(m, n, pares) == ESTADO_OK);
    return m;
}

Bytes comprimeReferencia(const uint8_t* p, size_t n) {
    // Counted one byte at a time, not by the coder's count.
    uint32_t freq[256] = {};
    for (size_t i = 0; i < n; i++) freq[p[i]]++;
    Modelo* m = criaModelo(freq);
    ZEMPRA_CHECK(m != nullptr && preencheModelo(m, n) == ESTADO_OK);
    SaidaLimitada saida;
    FILE* f = abreSaidaLimitada(&saida);
    ZEMPRA_CHECK(comprimeSimples(f, m->raiz, m->table, p, n) != 0);
    // fclose flushes what is still buffered into saida.aceitos, so it has to come before the move
    // below.
    ZEMPRA_CHECK(std::fclose(f) == 0);
    destroiModelo(m);
    return std::move(saida.aceitos);
}

Comprimido comprimeEmMemoria(const uint8_t* p, size_t n, size_t pedaco, Pares pares) {
    Fonte fonte;
    fonteEmMemoria(&fonte, p, n, pedaco);
    BlocoEmMemoria saida(n + CABECALHO_E_ARVORE_MAX_BYTES);
    Comprimido r{ESTADO_OK, 0, {}};
    r.estado = comprimeFonte(&fonte, saida.out, pares, &r.lidos);
    liberaFonte(&fonte);
    // Taken whatever the status, so a failed compression still shows what was written before it
    // stopped.
    r.arquivo = saida.escritos();
    return r;
}

Decodificado decodificaReferencia(const uint8_t* p, size_t tamanho, uint32_t limite, size_t saidaMax) {
    Decodificado r;
    FILE* f = leituraDe(p, tamanho);
    r.estado = leCabecalhoSimples(f, &r.n);
    r.cabecalho = r.estado == ESTADO_OK;
    if (r.cabecalho) {
        EncodedInput* reader = criaEncodedInput(f);
        ZEMPRA_CHECK(reader != nullptr);
        // Starts null because destroiArvore below runs even when no tree was accepted.
        Arvore* raiz = nullptr;
        arvoreLida(&r, leArvore(reader, &raiz));
        if (r.arvore) {
            MapaDeBytes mapa;
            r.cheia = mapaDaArvore(raiz, &mapa);
            SaidaLimitada saida;
            saida.limite = saidaMax;
            FILE* g = abreSaidaLimitada(&saida);
            r.estado = descomprimeDadosSimples(raiz, reader, g, std::min(r.n, limite));
            // Closed before aceitos is moved out, since an unlimited stream may still hold decoded
            // bytes.
            std::fclose(g);
            r.dados = std::move(saida.aceitos);
        }
        destroiArvore(raiz);
        destroiEncodedInput(reader);
    }
    std::fclose(f);
    return r;
}

Decodificado decodificaRapido(const uint8_t* p, size_t tamanho, Leitura leitura, Escrita escrita, uint32_t limite,
                              size_t capacidade) {
    Decodificado r;
    // -1 stands for reading from memory; the choice of reader and the final close both test it.
    const int fd = leitura == Leitura::DESCRITOR ? descritorCom(p, tamanho) : -1;
    BlockInput* in = fd >= 0 ? criaEntradaDoDescompressor(fd) : criaBlockInputEmMemoria(p, tamanho);
    ZEMPRA_CHECK(in != nullptr);
    r.estado = leCabecalhoDe(in, &r.n);
    r.cabecalho = r.estado == ESTADO_OK;
    Arvore* raiz = nullptr;
    if (r.cabecalho) arvoreLida(&r, leArvoreDe(in, &raiz));
    if (r.arvore) {
        MapaDeBytes mapa;
        r.cheia = mapaDaArvore(raiz, &mapa);
        // The count comes from the file's header, so limite is what bounds the buffers allocated
        // below. r.n keeps the header's own number.
        const uint32_t n = std::min(r.n, limite);
        if (escrita == Escrita::NO_LUGAR) {
            r.dados.resize(n);
            size_t feitos = 0;
            r.estado = descomprimeDados(raiz, in, r.dados.data(), n, &feitos);
            // Trims the buffer to the symbols really decoded, so a failure halfway leaves no zero
            // filler in dados.
            r.dados.resize(feitos);
        } else if (escrita == Escrita::MEMORIA) {
            // A capacidade of SIZE_MAX means just enough room for n symbols; a smaller one makes
            // the writer run out.
            BlocoEmMemoria saida(capacidade == SIZE_MAX ? n : capacidade);
            r.estado = descomprimeDados(raiz, in, saida.out, n);
            r.dados = saida.escritos();
        } else {
            const int g = descritorCom(nullptr, 0);
            BlockOutput* out = criaBlockOutputNoDescritor(g);
            ZEMPRA_CHECK(out != nullptr);
            r.estado = descomprimeDados(raiz, in, out, n);
            destroiBlockOutput(out);
            // Read back once the writer is gone; conteudoDoDescritor leaves g open, so it is
            // closed here.
            r.dados = conteudoDoDescritor(g);
            close(g);
        }
    }
    destroiArvore(raiz);
    destroiBlockInput(in);
    if (fd >= 0) close(fd);
    return r;
}
