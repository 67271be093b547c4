// Helpers shared by the fuzz targets: in-memory files, and the plain
// bit-by-bit paths that the fast ones are held to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zempra.h"

using Bytes = std::vector<uint8_t>;

// A failed comparison is a finding: report it and abort, so that libFuzzer
// keeps the input.
#define FUZZ_EXIGE(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s:%d: falhou: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

// An output FILE* whose bytes end up in memory.
struct SaidaEmMemoria {
    char* dados = nullptr;
    size_t tamanho = 0;
    FILE* f = nullptr;

    SaidaEmMemoria() {
        f = open_memstream(&dados, &tamanho);
        FUZZ_EXIGE(f != nullptr);
    }
    // Closes the stream and returns everything written to it.
    Bytes fecha() {
        FUZZ_EXIGE(std::fclose(f) == 0);
        f = nullptr;
        return Bytes(dados, dados + tamanho);
    }
    ~SaidaEmMemoria() {
        if (f) std::fclose(f);
        std::free(dados);
    }
    SaidaEmMemoria(const SaidaEmMemoria&) = delete;
    SaidaEmMemoria& operator=(const SaidaEmMemoria&) = delete;
};

// A read-only FILE* over bytes that stay owned by the caller. fmemopen
// refuses a zero-sized buffer, so an empty input is served from /dev/null.
inline FILE* abreMemoria(const uint8_t* p, size_t n) {
    FILE* f = n == 0 ? std::fopen("/dev/null", "rb") : fmemopen(const_cast<uint8_t*>(p), n, "rb");
    FUZZ_EXIGE(f != nullptr);
    return f;
}

inline uint32_t leCabecalho(const uint8_t c[4]) {
    return uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16 | uint32_t{c[3]} << 24;
}

// The plain decoder: the header, the tree, then decodeByte one symbol at a
// time through an EncodedInput. At most `limite` symbols. `completo` tells
// whether every requested symbol was read before the bits ran out; the
// symbols decoded before that are returned either way.
struct Decodificado {
    bool cabecalho = false;  // the 4 header bytes were there
    bool arvore = false;     // the tree section was read whole and accepted
    bool completo = false;
    uint32_t n = 0;
    Bytes dados;
};

inline Decodificado decodificaSimples(const uint8_t* p, size_t tamanho, uint32_t limite) {
    Decodificado r;
    FILE* f = abreMemoria(p, tamanho);
    uint8_t cab[4];
    if (std::fread(cab, 4, 1, f) != 1) {
        std::fclose(f);
        return r;
    }
    r.cabecalho = true;
    r.n = leCabecalho(cab);
    EncodedInput* in = criaEncodedInput(f);
    Arvore* raiz = encodedInputReadTree(in);
    if (raiz != nullptr) {
        r.arvore = true;
        const uint32_t n = r.n < limite ? r.n : limite;
        r.dados.reserve(n);
        uint32_t i = 0;
        for (; i < n; i++) {
            const uint8_t b = decodeByte(raiz, in);
            if (in->falha != BSI_OK) break;
            r.dados.push_back(b);
        }
        r.completo = i == n;
        destroiArvore(raiz);
    }
    destroiEncodedInput(in);
    std::fclose(f);
    return r;
}

// The plain compressor: header, tree and every code written bit by bit
// through an EncodedOutput.
inline Bytes comprimeSimples(const uint8_t* p, size_t n) {
    uint32_t freq[256] = {};
    for (size_t i = 0; i < n; i++) freq[p[i]]++;
    Heap* heap = criaHeap(256);
    Arvore* raiz = arvoreDasFrequencias(heap, freq);
    auto* table = static_cast<EncodingTable*>(std::calloc(1, sizeof(EncodingTable)));
    FUZZ_EXIGE(table != nullptr);
    preencheEncodingTable(table, raiz);

    SaidaEmMemoria saida;
    const auto n32 = static_cast<uint32_t>(n);
    const uint8_t cab[4] = {static_cast<uint8_t>(n32), static_cast<uint8_t>(n32 >> 8), static_cast<uint8_t>(n32 >> 16),
                            static_cast<uint8_t>(n32 >> 24)};
    FUZZ_EXIGE(std::fwrite(cab, 4, 1, saida.f) == 1);
    EncodedOutput* out = criaEncodedOutput(saida.f);
    encodedOutputWriteTree(out, raiz);
    for (size_t i = 0; i < n; i++) encodedOutputWrite(out, &table->codigos[p[i]]);
    destroiEncodedOutput(out);

    std::free(table);
    destroiArvore(copiaMenor(heap));
    destroiHeap(heap);
    return saida.fecha();
}

// The decoder as decode() composes it: header, tree through an EncodedInput,
// then the table decoder through block input and output. Same limit and
// result as decodificaSimples; the symbols decoded before a failure are
// flushed too, so that both decoders can be compared symbol for symbol.
inline Decodificado decodificaComoDecode(const uint8_t* p, size_t tamanho, uint32_t limite) {
    Decodificado r;
    FILE* fin = abreMemoria(p, tamanho);
    uint8_t cab[4];
    if (std::fread(cab, 4, 1, fin) != 1) {
        std::fclose(fin);
        return r;
    }
    r.cabecalho = true;
    r.n = leCabecalho(cab);
    EncodedInput* reader = criaEncodedInput(fin);
    Arvore* raiz = encodedInputReadTree(reader);
    if (raiz == nullptr) {
        FUZZ_EXIGE(reader->falha != BSI_ERRO);
        destroiEncodedInput(reader);
        std::fclose(fin);
        return r;
    }
    r.arvore = true;
    auto* tabela = static_cast<DecodeTable*>(std::malloc(sizeof(DecodeTable)));
    FUZZ_EXIGE(tabela != nullptr);
    preparaDecodeTable(tabela, raiz);
    BlockInput* bin = criaBlockInput(fin);
    blockInputAssume(bin, reader);
    SaidaEmMemoria saida;
    BlockOutput* bout = criaBlockOutput(saida.f);
    const uint32_t n = r.n < limite ? r.n : limite;
    decodificaDados(tabela, bin, bout, n);
    FUZZ_EXIGE(bin->falha != BSI_ERRO);
    r.completo = bin->falha == BSI_OK;
    blockOutputFinaliza(bout);
    FUZZ_EXIGE(!bout->falhou);
    destroiBlockOutput(bout);
    r.dados = saida.fecha();
    if (r.completo) FUZZ_EXIGE(r.dados.size() == n);

    destroiBlockInput(bin);
    std::free(tabela);
    destroiArvore(raiz);
    destroiEncodedInput(reader);
    std::fclose(fin);
    return r;
}
