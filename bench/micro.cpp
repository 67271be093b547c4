// In-memory microbenchmarks of zempra's hot paths, each beside the plain
// bit-by-bit version it replaces. Bytes/s is always uncompressed bytes.
//
// Buffers of 16 MiB: "text" (the first 16 MiB of $ZEMPRA_MICRO_TEXT when set,
// which bench/run points at its text data set; otherwise the tests' synthetic
// English-like text), "random" (uniform bytes) and "skewed" (geometric bytes),
// the shapes of bench/run's random and skewed data sets (apoio.h).
//
// Encoding writes through a BlockOutput to /dev/null: its 256 KiB writes cost
// a few microseconds per 16 MiB, so the coding itself is measured. The whole
// compressor in memory (zempra_compress: counting, the model, the file into
// a buffer) runs beside the same stages called one by one. Decoding reads
// the whole compressed file from memory and writes into memory, in place,
// through the internal stages (as zempra_decompress does) and through the C
// interface; as decode() does, from a descriptor of a file in memory (a
// memfd: one read() per 256 KiB block, a copy like a read from the page
// cache) to /dev/null; and through the streaming decompressor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "apoio.h"
#include "codifica.h"
#include "comprime.h"
#include "decodifica.h"
#include "decodifica_interno.h"
#include "descomprime.h"
#include "zempra.h"

namespace {

constexpr size_t TAMANHO = size_t{16} << 20;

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

// 16 MiB of one of the shapes the tests and the fuzz targets' seeds are made
// of (apoio.h).
Bytes daForma(const char* nome, uint64_t semente) { return forma(nome)->gera(TAMANHO, semente); }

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

// A buffer with its tree, tables, compressed payload (the codes only: no
// header, no tree section) and whole compressed file, built once.
struct Caso {
    Bytes dados;
    Modelo* modelo = nullptr;  // tree, code table and the coder's tables
    const EncodingTable* tabela = nullptr;
    const PackedCodeTable* empacotados = nullptr;
    Bytes comprimido;
    Bytes arquivo;

    explicit Caso(Bytes d) : dados(std::move(d)) {
        modelo = modeloDe(dados.data(), dados.size());
        tabela = modelo->table;
        empacotados = modelo->empacotados;

        BlocoEmMemoria payload(zempra_compress_bound(dados.size()));
        if (codificaBloco(empacotados, dados.data(), dados.size(), payload.out) != 0)
            throw std::runtime_error("codificaBloco met a byte without a code");
        blockOutputFinaliza(payload.out);
        comprimido = payload.escritos();
        arquivo = comprimeReferencia(dados);

        // What the decoding benchmarks measure must be a correct decode.
        Bytes saida(dados.size());
        size_t n = 0;
        if (zempra_decompress(saida.data(), saida.size(), arquivo.data(), arquivo.size(), &n) != ZEMPRA_OK ||
            saida != dados)
            throw std::runtime_error("the compressed file does not round-trip");
    }
    ~Caso() { destroiModelo(modelo); }
    Caso(const Caso&) = delete;
    Caso& operator=(const Caso&) = delete;
};

enum class Tipo { Texto, Aleatorio, Geometrico };

const Caso& caso(Tipo t) {
    switch (t) {
        case Tipo::Texto: {
            static const Caso m([] {
                const char* env = std::getenv("ZEMPRA_MICRO_TEXT");
                return env != nullptr && *env != '\0' ? textoDoArquivo(env) : daForma("texto", 42);
            }());
            return m;
        }
        case Tipo::Aleatorio: {
            static const Caso m(daForma("todos_os_valores", 1));
            return m;
        }
        case Tipo::Geometrico:
        default: {
            static const Caso m(daForma("inclinado", 2));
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

// Decodes m's whole file on each iteration with the internal stages, from
// memory into memory, in place: the decoder's own cost, with no copy of its
// input or output (what zempra_decompress does, without its checks).
void decodificaNoLugar(benchmark::State& st, const Caso& m) {
    Bytes saida(m.dados.size());
    for (auto _ : st) {
        BlockInput* in = criaBlockInputEmMemoria(m.arquivo.data(), m.arquivo.size());
        uint32_t n = 0;
        Arvore* raiz = nullptr;
        size_t feitos = 0;
        Estado e = leCabecalhoDe(in, &n);
        if (e == ESTADO_OK) e = leArvoreDe(in, &raiz);
        if (e == ESTADO_OK) e = descomprimeDados(raiz, in, saida.data(), n, &feitos);
        if (e != ESTADO_OK || feitos != m.dados.size()) st.SkipWithError("decode failed");
        destroiArvore(raiz);
        destroiBlockInput(in);
        benchmark::DoNotOptimize(saida.data());
        benchmark::ClobberMemory();
    }
    informa(st, m);
}

// The decoder with the build of its loops that this CPU runs (BMI2 when it
// has it) or, with `generico`, the build for any x86-64; a full tree by its
// byte map.
void Decode(benchmark::State& st, Tipo t, bool generico = false) {
    Ajustes a;
    a.lacosGenericos = generico;
    const ComAjustes com(a);
    decodificaNoLugar(st, caso(t));
}

void DecodeGeneric(benchmark::State& st, Tipo t) { Decode(st, t, true); }

// The table decoder for every tree, the full one (random data) included,
// which Decode leaves to the byte map.
void DecodeTableOnly(benchmark::State& st, Tipo t) {
    Ajustes a;
    a.usaMapa = false;
    const ComAjustes com(a);
    decodificaNoLugar(st, caso(t));
}

// The table decoder with a table of every width, whatever the one the
// buffer's length picks (Decode's).
void DecodeWidth(benchmark::State& st, Tipo t) {
    Ajustes a;
    a.larguraDaTabela = static_cast<uint32_t>(st.range(0));
    const ComAjustes com(a);
    decodificaNoLugar(st, caso(t));
}

// The whole file to /dev/null through the block writer, whose block the
// decoder writes again and again, from the reader `abre` gives it each time.
template <typename Abre>
void decodificaParaONulo(benchmark::State& st, const Caso& m, Abre abre) {
    const int nulo = abreNuloDescritor();
    for (auto _ : st) {
        BlockInput* in = abre();
        BlockOutput* out = criaBlockOutputNoDescritor(nulo);
        uint32_t n = 0;
        Arvore* raiz = nullptr;
        Estado e = leCabecalhoDe(in, &n);
        if (e == ESTADO_OK) e = leArvoreDe(in, &raiz);
        if (e == ESTADO_OK) e = descomprimeDados(raiz, in, out, n);
        if (e != ESTADO_OK || out->bytesEscritos != m.dados.size()) st.SkipWithError("decode failed");
        destroiArvore(raiz);
        destroiBlockOutput(out);
        destroiBlockInput(in);
    }
    close(nulo);
    informa(st, m);
}

// From memory, in place: DecodeFd without its input's copy.
void DecodeToNull(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    decodificaParaONulo(st, m, [&] { return criaBlockInputEmMemoria(m.arquivo.data(), m.arquivo.size()); });
}

// As decode() does it: from a descriptor (a memfd holding the file, read a
// block at a time, a copy as from the page cache).
void DecodeFd(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    const int fd = descritorCom(m.arquivo);
    decodificaParaONulo(st, m, [&] {
        lseek(fd, 0, SEEK_SET);
        return criaEntradaDoDescompressor(fd);
    });
    close(fd);
}

// zempra_decompress: Decode's work through the C interface.
void DecompressApi(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    Bytes saida(m.dados.size());
    for (auto _ : st) {
        size_t n = 0;
        if (zempra_decompress(saida.data(), saida.size(), m.arquivo.data(), m.arquivo.size(), &n) != ZEMPRA_OK)
            st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(saida.data());
        benchmark::ClobberMemory();
    }
    informa(st, m);
}

// The streaming decompressor, fed 64 KiB at a time and giving out 64 KiB at
// a time, copied on into a buffer as a caller would.
void DecompressStream(benchmark::State& st, Tipo t) {
    const Caso& m = caso(t);
    constexpr size_t PEDACO = size_t{64} << 10;
    Bytes saida(m.dados.size());
    std::vector<uint8_t> pedaco(PEDACO);
    for (auto _ : st) {
        zempra_dstream* s = zempra_dstream_create();
        zempra_in in{m.arquivo.data(), 0, 0};
        size_t feitos = 0;
        int feito = 0;
        while (!feito) {
            in.size = std::min(in.pos + PEDACO, m.arquivo.size());
            zempra_out out{pedaco.data(), pedaco.size(), 0};
            if (zempra_dstream_decompress(s, &out, &in, in.size == m.arquivo.size(), &feito) != ZEMPRA_OK ||
                feitos + out.pos > saida.size()) {
                st.SkipWithError("decode failed");
                break;
            }
            std::memcpy(saida.data() + feitos, pedaco.data(), out.pos);
            feitos += out.pos;
        }
        zempra_dstream_free(s);
        benchmark::DoNotOptimize(saida.data());
        benchmark::ClobberMemory();
    }
    informa(st, m);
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
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(sizeof(Celula) << bits));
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
ZEMPRA_MICRO(DecodeTableOnly);
ZEMPRA_MICRO(DecodeToNull);
ZEMPRA_MICRO(DecodeFd);
ZEMPRA_MICRO(DecompressApi);
ZEMPRA_MICRO(DecompressStream);
ZEMPRA_MICRO(DecodePlain);
BENCHMARK_CAPTURE(DecodeWidth, text, Tipo::Texto)->DenseRange(TABELA_BITS_MIN, TABELA_BITS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeWidth, random, Tipo::Aleatorio)->DenseRange(TABELA_BITS_MIN, TABELA_BITS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeWidth, skewed, Tipo::Geometrico)->DenseRange(TABELA_BITS_MIN, TABELA_BITS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TableFill, text, Tipo::Texto)->DenseRange(TABELA_BITS_MIN, TABELA_BITS)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
