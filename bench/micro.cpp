// In-memory microbenchmarks of zempra's hot paths, each beside the plain
// bit-by-bit version it replaces. Bytes/s is always uncompressed bytes.
//
// Buffers of 16 MiB: "text" (the first 16 MiB of $ZEMPRA_MICRO_TEXT when set,
// which bench/run points at its text data set; otherwise a synthetic
// English-like text), "random" (uniform bytes) and "skewed" (geometric bytes,
// as in bench/run's skewed data set).
//
// Encoding writes through a BlockOutput to /dev/null: its 256 KiB writes cost
// a few microseconds per 16 MiB, so the coding itself is measured. The whole
// compressor in memory (zempra_compress: counting, the model, the file into
// a buffer) runs beside the same stages called one by one. Decoding
// reads the compressed payload from memory through fmemopen (one memcpy per
// 256 KiB block, like a read from the page cache) and writes to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "decodifica_interno.h"
#include "gerador.h"
#include "codifica.h"
#include "comprime.h"
#include "decodifica.h"
#include "zempra.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t TAMANHO = size_t{16} << 20;

// Words of 1-10 letters drawn with English letter frequencies, picked from a
// 4096-word vocabulary by a Zipf-like rank, with spaces, some punctuation and
// a newline about every 70 characters: an order-0 entropy near 4.1 bits.
Bytes textoSintetico() {
    static const char letras[] = "eeeeeeeeeeeetttttttttaaaaaaaaooooooooiiiiiiinnnnnnnsssssshhhhhhrrrrrrddddllllcccuuummwwffggyyppbbvk";
    SplitMix64 rng{42};
    std::vector<std::string> vocab(4096);
    for (auto& w : vocab) {
        const size_t len = 1 + rng.next() % 10;
        for (size_t i = 0; i < len; i++) w += letras[rng.next() % (sizeof letras - 1)];
    }
    Bytes out;
    out.reserve(TAMANHO + 16);
    size_t coluna = 0;
    while (out.size() < TAMANHO) {
        // Rank ~ 1/u, cut to the vocabulary: a few words are very common.
        const auto rank = static_cast<size_t>(1.0 / rng.unit()) - 1;
        const std::string& w = vocab[rank % vocab.size()];
        out.insert(out.end(), w.begin(), w.end());
        coluna += w.size() + 1;
        const uint64_t r = rng.next() % 100;
        if (r < 6) out.push_back(',');
        else if (r < 10) out.push_back('.');
        if (coluna > 70) {
            out.push_back('\n');
            coluna = 0;
        } else {
            out.push_back(' ');
        }
    }
    out.resize(TAMANHO);
    return out;
}

Bytes textoDoArquivo(const char* caminho) {
    FILE* f = std::fopen(caminho, "rb");
    if (f == nullptr) throw std::runtime_error(std::string("cannot open ZEMPRA_MICRO_TEXT ") + caminho);
    Bytes out(TAMANHO);
    const size_t n = std::fread(out.data(), 1, out.size(), f);
    std::fclose(f);
    if (n == 0) throw std::runtime_error(std::string("empty ZEMPRA_MICRO_TEXT ") + caminho);
    for (size_t i = n; i < out.size(); i++) out[i] = out[i - n];  // repeat a short file
    return out;
}

Bytes aleatorio() {
    SplitMix64 rng{1};
    Bytes out(TAMANHO);
    for (size_t i = 0; i < out.size(); i += 8) {
        const uint64_t w = rng.next();
        std::memcpy(out.data() + i, &w, 8);
    }
    return out;
}

Bytes geometrico() {
    SplitMix64 rng{2};
    Bytes out(TAMANHO);
    for (auto& b : out) b = geometrico(rng);
    return out;
}

FILE* abreNulo() {
    FILE* f = std::fopen("/dev/null", "wb");
    if (f == nullptr) throw std::runtime_error("cannot open /dev/null");
    return f;
}

int abreNuloDescritor() {
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open /dev/null");
    return fd;
}

// A buffer with its tree, tables and compressed payload (the codes only: no
// header, no tree section), built once.
struct Caso {
    Bytes dados;
    Modelo* modelo = nullptr;  // tree, code table and the coder's tables
    const EncodingTable* tabela = nullptr;
    const PackedCodeTable* empacotados = nullptr;
    DecodeTable* decodificacao = nullptr;
    Bytes comprimido;

    explicit Caso(Bytes d) : dados(std::move(d)) {
        uint32_t freq[256] = {};
        contaFrequencias(dados.data(), dados.size(), freq);
        modelo = criaModelo(freq);
        if (modelo == nullptr || preencheModelo(modelo, dados.size()) != ESTADO_OK)
            throw std::runtime_error("out of memory");
        tabela = modelo->table;
        empacotados = modelo->empacotados;
        decodificacao = criaDecodeTable(modelo->raiz);

        comprimido.resize(zempra_compress_bound(dados.size()));
        BlockOutput* out = criaBlockOutputEmMemoria(comprimido.data(), comprimido.size());
        if (codificaBloco(empacotados, dados.data(), dados.size(), out) != 0)
            throw std::runtime_error("codificaBloco met a byte without a code");
        blockOutputFinaliza(out);
        comprimido.resize(out->bytesEscritos);
        destroiBlockOutput(out);

        // What the decoding benchmark measures must be a correct decode.
        if (decodifica(comprimido) != dados) throw std::runtime_error("decodificaDados does not round-trip");
    }
    ~Caso() {
        destroiDecodeTable(decodificacao);
        destroiModelo(modelo);
    }
    Caso(const Caso&) = delete;
    Caso& operator=(const Caso&) = delete;

    Bytes decodifica(const Bytes& payload) const {
        FILE* in = fmemopen(const_cast<uint8_t*>(payload.data()), payload.size(), "rb");
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        BlockInput* bin = criaBlockInput(in);
        BlockOutput* bout = criaBlockOutput(f);
        decodificaDados(decodificacao, bin, bout, static_cast<uint32_t>(dados.size()));
        blockOutputFinaliza(bout);
        const Estado estado = bin->estado;
        destroiBlockOutput(bout);
        destroiBlockInput(bin);
        std::fclose(in);
        std::fclose(f);
        Bytes r(buf, buf + len);
        std::free(buf);
        if (estado != ESTADO_OK) r.clear();
        return r;
    }
};

enum class Tipo { Texto, Aleatorio, Geometrico };

const Caso& caso(Tipo t) {
    switch (t) {
        case Tipo::Texto: {
            static const Caso m([] {
                const char* env = std::getenv("ZEMPRA_MICRO_TEXT");
                return env != nullptr && *env != '\0' ? textoDoArquivo(env) : textoSintetico();
            }());
            return m;
        }
        case Tipo::Aleatorio: {
            static const Caso m(aleatorio());
            return m;
        }
        case Tipo::Geometrico:
        default: {
            static const Caso m(geometrico());
            return m;
        }
    }
}

void informa(benchmark::State& st, const Caso& m) {
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(m.dados.size()));
    st.counters["bits/byte"] = 8.0 * static_cast<double>(m.comprimido.size()) / static_cast<double>(m.dados.size());
}

// ---------------------------------------------------------------------------
// Counting

void Count(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    for (auto _ : st) {
        uint32_t freq[256] = {};
        contaFrequencias(m.dados.data(), m.dados.size(), freq);
        benchmark::DoNotOptimize(freq);
        benchmark::ClobberMemory();
    }
    informa(st, m);
}

// One table, one increment per byte.
void CountPlain(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    for (auto _ : st) {
        uint32_t freq[256] = {};
        const uint8_t* p = m.dados.data();
        benchmark::DoNotOptimize(p);
        for (size_t i = 0; i < m.dados.size(); i++) freq[p[i]]++;
        benchmark::DoNotOptimize(freq);
        benchmark::ClobberMemory();
    }
    informa(st, m);
}

// ---------------------------------------------------------------------------
// Encoding

// The block coder with these tables, the way they chose.
void codifica(benchmark::State& st, const Caso& m, const PackedCodeTable* empacotados) {
    const int nulo = abreNuloDescritor();
    for (auto _ : st) {
        BlockOutput* out = criaBlockOutputNoDescritor(nulo);
        const int r = codificaBloco(empacotados, m.dados.data(), m.dados.size(), out);
        blockOutputFinaliza(out);
        benchmark::DoNotOptimize(r);
        if (out->bytesEscritos != m.comprimido.size()) st.SkipWithError("wrong compressed size");
        destroiBlockOutput(out);
    }
    close(nulo);
    informa(st, m);
}

void Encode(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    codifica(st, m, m.empacotados);
}

// Byte by byte: what inputs too small to repay the pair table get (a full
// tree keeps its map).
void EncodeBytes(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    PackedCodeTable porByte = *m.empacotados;
    if (porByte.caminho == CODIFICA_POR_PARES) porByte.caminho = CODIFICA_POR_BYTES;
    porByte.porPar = nullptr;
    codifica(st, m, &porByte);
}

// The whole compressor in memory through the C interface: the count, the
// model and its tables, the file (header, tree, codes) into a buffer.
void Compress(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    Bytes saida(zempra_compress_bound(m.dados.size()), 0);
    for (auto _ : st) {
        size_t n = 0;
        if (zempra_compress(saida.data(), saida.size(), m.dados.data(), m.dados.size(), &n) != ZEMPRA_OK)
            st.SkipWithError("zempra_compress failed");
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    informa(st, m);
}

// The same stages called one by one, as the command line calls them, into
// the same buffer: what the interface's call costs against.
void CompressStages(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    Bytes saida(zempra_compress_bound(m.dados.size()), 0);
    for (auto _ : st) {
        Fonte fonte;
        fonteEmMemoria(&fonte, m.dados.data(), m.dados.size());
        uint32_t freq[256] = {};
        uint32_t total = 0;
        Estado e = contaFonte(&fonte, freq, &total);
        Modelo* modelo = criaModelo(freq);
        if (e == ESTADO_OK && modelo != nullptr) e = preencheModelo(modelo, total);
        BlockOutput* out = criaBlockOutputEmMemoria(saida.data(), saida.size());
        if (e == ESTADO_OK) e = comprimeDados(modelo, total, &fonte, out);
        if (e != ESTADO_OK) st.SkipWithError("compression failed");
        benchmark::DoNotOptimize(out->bytesEscritos);
        benchmark::ClobberMemory();
        destroiBlockOutput(out);
        destroiModelo(modelo);
    }
    informa(st, m);
}

// encodedOutputWrite: one bit per call, an 8-byte fwrite per 64 bits.
void EncodePlain(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    FILE* nulo = abreNulo();
    for (auto _ : st) {
        EncodedOutput* out = criaEncodedOutput(nulo);
        codificaSimples(m.tabela, m.dados.data(), m.dados.size(), out);
        if (destroiEncodedOutput(out) != m.comprimido.size()) st.SkipWithError("wrong compressed size");
    }
    std::fclose(nulo);
    informa(st, m);
}

// ---------------------------------------------------------------------------
// Decoding

// Decodes m's payload with table `tabela` on each iteration.
void decodificaComTabela(benchmark::State& st, const Caso& m, DecodeTable* tabela) {
    FILE* nulo = abreNulo();
    for (auto _ : st) {
        FILE* in = fmemopen(const_cast<uint8_t*>(m.comprimido.data()), m.comprimido.size(), "rb");
        BlockInput* bin = criaBlockInput(in);
        BlockOutput* bout = criaBlockOutput(nulo);
        decodificaDados(tabela, bin, bout, static_cast<uint32_t>(m.dados.size()));
        blockOutputFinaliza(bout);
        if (bin->estado != ESTADO_OK || bout->bytesEscritos != m.dados.size()) st.SkipWithError("decode failed");
        destroiBlockOutput(bout);
        destroiBlockInput(bin);
        std::fclose(in);
    }
    std::fclose(nulo);
    informa(st, m);
}

// The table decoder, with the build of its loops that this CPU runs (BMI2
// when it has it) or, with `generico`, the build for any x86-64.
void Decode(benchmark::State& st, Tipo t, bool generico = false) {
    const Caso& m = caso(t);
    ajustes.lacosGenericos = generico;
    decodificaComTabela(st, m, m.decodificacao);
    ajustes = Ajustes{};
}

void DecodeGeneric(benchmark::State& st, Tipo t) { Decode(st, t, true); }

// The table decoder with a table of every width, whatever the one the
// buffer's length picks (Decode's).
void DecodeWidth(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    DecodeTable* tabela = criaDecodeTable(m.modelo->raiz);
    ajustes.larguraDaTabela = static_cast<uint32_t>(st.range(0));
    decodificaComTabela(st, m, tabela);
    ajustes = Ajustes{};
    destroiDecodeTable(tabela);
}

// Filling the table of the buffer's tree at every width: what a decoding
// pays before its first symbol (its first fill also faults the table's pages
// in, which this does not count). Bytes/s is bytes of table.
void TableFill(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    const auto bits = static_cast<uint32_t>(st.range(0));
    DecodeTable* tabela = criaDecodeTable(m.modelo->raiz);
    for (auto _ : st) {
        preparaDecodeTable(tabela, m.modelo->raiz, bits);
        benchmark::DoNotOptimize(tabela->porIndice);
        benchmark::ClobberMemory();
    }
    destroiDecodeTable(tabela);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(sizeof(Entrada) << bits));
}

// decodeByte: one tree step and one bsiPop per bit, into a memory buffer.
void DecodePlain(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    Bytes saida(m.dados.size());
    for (auto _ : st) {
        FILE* in = fmemopen(const_cast<uint8_t*>(m.comprimido.data()), m.comprimido.size(), "rb");
        EncodedInput* bsi = criaEncodedInput(in);
        for (auto& b : saida) b = decodeByte(m.modelo->raiz, bsi);
        if (bsi->estado != ESTADO_OK) st.SkipWithError("decode failed");
        destroiEncodedInput(bsi);
        std::fclose(in);
        benchmark::DoNotOptimize(saida.data());
        benchmark::ClobberMemory();
    }
    if (saida != m.dados) st.SkipWithError("decodeByte does not round-trip");
    informa(st, m);
}

#define ZEMPRA_MICRO(fn)                                                               \
    BENCHMARK_CAPTURE(fn, text, Tipo::Texto)->Unit(benchmark::kMillisecond);           \
    BENCHMARK_CAPTURE(fn, random, Tipo::Aleatorio)->Unit(benchmark::kMillisecond);     \
    BENCHMARK_CAPTURE(fn, skewed, Tipo::Geometrico)->Unit(benchmark::kMillisecond)

ZEMPRA_MICRO(Count);
ZEMPRA_MICRO(CountPlain);
ZEMPRA_MICRO(Encode);
ZEMPRA_MICRO(EncodeBytes);
ZEMPRA_MICRO(EncodePlain);
ZEMPRA_MICRO(Compress);
ZEMPRA_MICRO(CompressStages);
ZEMPRA_MICRO(Decode);
ZEMPRA_MICRO(DecodeGeneric);
ZEMPRA_MICRO(DecodePlain);
BENCHMARK_CAPTURE(DecodeWidth, text, Tipo::Texto)->DenseRange(TABELA_BITS_MIN, TABELA_BITS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeWidth, random, Tipo::Aleatorio)->DenseRange(TABELA_BITS_MIN, TABELA_BITS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeWidth, skewed, Tipo::Geometrico)->DenseRange(TABELA_BITS_MIN, TABELA_BITS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TableFill, text, Tipo::Texto)->DenseRange(TABELA_BITS_MIN, TABELA_BITS)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
