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

// A compressed file decoded as decode() does it (`rapido`: the table decoder
// through block input and output) or the plain way (decodeByte, one symbol
// at a time), at most `limite` symbols. `completo` tells whether every
// requested symbol was read before the bits ran out; the symbols decoded
// before that are returned either way.
struct Decodificado {
    bool cabecalho = false;  // the 4 header bytes were there
    bool arvore = false;     // the tree section was read whole and accepted
    bool completo = false;
    uint32_t n = 0;
    Bytes dados;
};

inline Decodificado decodifica(const uint8_t* p, size_t tamanho, uint32_t limite, bool rapido) {
    Decodificado r;
    FILE* f = abreMemoria(p, tamanho);
    Prologo prologo;
    r.cabecalho = leCabecalhoDe(f, &prologo) == ESTADO_OK;
    r.n = prologo.n;
    if (r.cabecalho) {
        const Estado arvore = leArvoreDe(&prologo);
        FUZZ_EXIGE(arvore != ESTADO_ERRO_LEITURA);
        r.arvore = arvore == ESTADO_OK;
    }
    if (r.arvore) {
        const uint32_t n = r.n < limite ? r.n : limite;
        SaidaEmMemoria saida;
        const Estado estado = rapido ? descomprimeDados(prologo.raiz, prologo.reader, saida.f, n)
                                     : descomprimeDadosSimples(prologo.raiz, prologo.reader, saida.f, n);
        FUZZ_EXIGE(estado == ESTADO_OK || estado == ESTADO_FIM);
        r.completo = estado == ESTADO_OK;
        r.dados = saida.fecha();
        if (r.completo) FUZZ_EXIGE(r.dados.size() == n);
    }
    liberaPrologo(&prologo);
    std::fclose(f);
    return r;
}

// The plain compressor: header, tree and every code written bit by bit
// through an EncodedOutput.
inline Bytes comprimeReferencia(const uint8_t* p, size_t n) {
    uint32_t freq[256] = {};
    for (size_t i = 0; i < n; i++) freq[p[i]]++;
    Modelo* m = criaModelo(freq);
    preencheModelo(m);
    SaidaEmMemoria saida;
    FUZZ_EXIGE(comprimeSimples(saida.f, m->raiz, m->table, p, n) != 0);
    destroiModelo(m);
    return saida.fecha();
}
