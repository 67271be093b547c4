// Helpers shared by the fuzz targets: in-memory files, the ways of decoding
// that each input draws, and the plain bit-by-bit paths that the fast ones
// are held to.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "contagem.h"
#include "decodifica_interno.h"
#include "mapa.h"
#include "codifica.h"
#include "comprime.h"
#include "decodifica.h"
#include "descomprime.h"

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

// A read-only FILE* over bytes that stay owned by the caller, for the plain
// reader. fmemopen refuses a zero-sized buffer, so an empty input is served
// from /dev/null.
inline FILE* abreMemoria(const uint8_t* p, size_t n) {
    FILE* f = n == 0 ? std::fopen("/dev/null", "rb") : fmemopen(const_cast<uint8_t*>(p), n, "rb");
    FUZZ_EXIGE(f != nullptr);
    return f;
}

// The same bytes in a file with a descriptor and an offset, read with read()
// as a regular file is.
inline int abreDescritor(const uint8_t* p, size_t n) {
    const int fd = memfd_create("zempra-fuzz", MFD_CLOEXEC);
    FUZZ_EXIGE(fd >= 0);
    for (size_t feitos = 0; feitos < n;) {
        const ssize_t r = write(fd, p + feitos, n - feitos);
        FUZZ_EXIGE(r > 0);
        feitos += static_cast<size_t>(r);
    }
    FUZZ_EXIGE(lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

// How an input is decoded by the fast path, drawn from its bytes, so that
// the corpus covers every way and each input always takes the same one: the
// build of the decoder's loops, of the byte map and the decoder's table
// width, each forced or left to the decoder's own choice (the CPU's best
// build, the width the file repays); whether the file is read from a
// descriptor or in place from memory; whether the symbols go to a block
// writer or straight into a buffer of N bytes; and, for one input in four,
// a block writer whose buffer holds fewer bytes than the output, a size
// drawn from the input.
struct Modo {
    bool lacosGenericos;
    ConstrucaoMapa mapa;  // MAPA_CONSTRUCOES: not forced
    bool descritor;
    bool limitada;
    bool noLugar;  // into a buffer of N bytes, in place
    uint64_t sorteio;  // what the limit is drawn from
    bool usaMapa = true;
    uint32_t largura = 0;  // TABELA_BITS_MIN..TABELA_BITS, or 0: not forced
};

inline uint64_t sorteio(const uint8_t* p, size_t n) {
    uint64_t h = 14695981039346656037u;  // FNV-1a
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211u;
    return h ^ (h >> 29);
}

inline Modo sorteiaModo(const uint8_t* p, size_t n) {
    const uint64_t h = sorteio(p, n);
    const auto largura = static_cast<uint32_t>((h >> 6) % (TABELA_BITS - TABELA_BITS_MIN + 2));
    return {(h & 1) != 0,
            static_cast<ConstrucaoMapa>((h >> 1) % (MAPA_CONSTRUCOES + 1)),
            ((h >> 4) & 1) != 0,
            ((h >> 9) & 3) == 0,
            ((h >> 11) & 3) == 0,
            h >> 13,
            true,
            largura == 0 ? 0 : TABELA_BITS_MIN + largura - 1};
}

// A limit in 0..total, where `total` is what the output takes when nothing
// fails.
inline size_t limiteDe(const Modo& m, size_t total) { return static_cast<size_t>(m.sorteio % (total + 1)); }

// A compressed file decoded as decode() does it (given a `jeito`: the table
// decoder or the byte map through the block reader, the way it says) or the
// plain way (without one: decodeByte, one symbol at a time, from memory into
// memory), at most `limite` symbols, to an output that takes at most
// `saidaMax` bytes. `estado` says how it ended; the symbols the output took
// before are returned either way.
struct Decodificado {
    bool cabecalho = false;  // the 4 header bytes were there
    bool arvore = false;     // the tree section was read whole and accepted
    bool recusada = false;   // the tree section was read whole and refused: too many nodes
    bool cheia = false;      // and was the full tree, which the byte map decodes
    Estado estado = ESTADO_OK;
    uint32_t n = 0;
    Bytes dados;
};

inline Decodificado decodificaSimples(const uint8_t* p, size_t tamanho, uint32_t limite) {
    Decodificado r;
    FILE* f = abreMemoria(p, tamanho);
    r.cabecalho = leCabecalhoSimples(f, &r.n) == ESTADO_OK;
    if (r.cabecalho) {
        EncodedInput* reader = criaEncodedInput(f);
        Arvore* raiz;
        const Estado arvore = leArvore(reader, &raiz);
        FUZZ_EXIGE(arvore != ESTADO_ERRO_LEITURA && arvore != ESTADO_MEMORIA);
        r.arvore = arvore == ESTADO_OK;
        r.recusada = arvore == ESTADO_ARVORE_IMPOSSIVEL;
        if (r.arvore) {
            MapaDeBytes mapa;
            r.cheia = mapaDaArvore(raiz, &mapa);
            SaidaEmMemoria saida;
            r.estado = descomprimeDadosSimples(raiz, reader, saida.f, std::min(r.n, limite));
            r.dados = saida.fecha();
            FUZZ_EXIGE(r.estado == ESTADO_OK || r.estado == ESTADO_TRUNCADO);
        }
        destroiArvore(raiz);
        destroiEncodedInput(reader);
    }
    std::fclose(f);
    return r;
}

inline Decodificado decodifica(const uint8_t* p, size_t tamanho, uint32_t limite, const Modo* jeito = nullptr,
                               size_t saidaMax = SIZE_MAX) {
    if (jeito == nullptr) return decodificaSimples(p, tamanho, limite);
    const Modo& modo = *jeito;
    Decodificado r;
    const int fd = modo.descritor ? abreDescritor(p, tamanho) : -1;
    BlockInput* in = fd >= 0 ? criaEntradaDoDescompressor(fd) : criaBlockInputEmMemoria(p, tamanho);
    FUZZ_EXIGE(in != nullptr);
    r.cabecalho = leCabecalhoDe(in, &r.n) == ESTADO_OK;
    Arvore* raiz = nullptr;
    if (r.cabecalho) {
        const Estado arvore = leArvoreDe(in, &raiz);
        FUZZ_EXIGE(arvore != ESTADO_ERRO_LEITURA && arvore != ESTADO_MEMORIA);
        r.arvore = arvore == ESTADO_OK;
        r.recusada = arvore == ESTADO_ARVORE_IMPOSSIVEL;
    }
    if (r.arvore) {
        MapaDeBytes mapa;
        r.cheia = mapaDaArvore(raiz, &mapa);
        const uint32_t n = std::min(r.n, limite);
        ajustes = Ajustes{modo.lacosGenericos, modo.largura, modo.mapa, modo.usaMapa};
        const ContagemMapa mapaAntes = contagemMapa;
        if (modo.noLugar) {
            r.dados.resize(n);
            size_t feitos;
            r.estado = descomprimeDados(raiz, in, r.dados.data(), n, &feitos);
            r.dados.resize(feitos);
            alcance.noLugar++;
        } else {
            const size_t capacidade = std::min<size_t>(n, saidaMax);
            r.dados.resize(capacidade);
            BlockOutput* out = criaBlockOutputEmMemoria(r.dados.data(), capacidade);
            FUZZ_EXIGE(out != nullptr);
            r.estado = descomprimeDados(raiz, in, out, n);
            r.dados.resize(static_cast<size_t>(out->bytesEscritos));
            destroiBlockOutput(out);
            if (r.estado == ESTADO_SEM_ESPACO) (r.cheia && modo.usaMapa ? alcance.falhasMapa : alcance.falhasTabela)++;
        }
        if (modo.mapa == MAPA_CONSTRUCOES && contagemMapa.umAUm != mapaAntes.umAUm) alcance.mapaEscolhido++;
        ajustes = Ajustes{};
        FUZZ_EXIGE(r.estado == ESTADO_OK || r.estado == ESTADO_TRUNCADO ||
                   (r.estado == ESTADO_SEM_ESPACO && saidaMax < n));
        if (r.estado == ESTADO_OK) FUZZ_EXIGE(r.dados.size() == n);
    }
    destroiArvore(raiz);
    destroiBlockInput(in);
    if (fd >= 0) close(fd);
    return r;
}

// The fast decoding of a file the way its bytes draw, held to the plain one
// (`simples`): the same symbols, and running out of input at the same symbol
// or not at all; where the output fails, the symbols before it, and the
// failure reported (or, where the input ran out too, either). A full tree is
// decoded by the table as well, which must end exactly as the map did.
inline void confereRapido(const uint8_t* p, size_t tamanho, uint32_t limite, const Decodificado& simples) {
    alcance.entradas++;
    Modo modo = sorteiaModo(p, tamanho);
    const size_t saidaMax = modo.limitada && !modo.noLugar ? limiteDe(modo, simples.dados.size()) : SIZE_MAX;
    const Decodificado rapido = decodifica(p, tamanho, limite, &modo, saidaMax);
    FUZZ_EXIGE(simples.cabecalho == rapido.cabecalho);
    FUZZ_EXIGE(simples.n == rapido.n);
    FUZZ_EXIGE(simples.arvore == rapido.arvore);
    FUZZ_EXIGE(simples.recusada == rapido.recusada);
    if (saidaMax >= simples.dados.size()) {
        FUZZ_EXIGE(simples.estado == rapido.estado);
        FUZZ_EXIGE(simples.dados == rapido.dados);
    } else {
        FUZZ_EXIGE(rapido.estado == ESTADO_SEM_ESPACO ||
                   (rapido.estado == ESTADO_TRUNCADO && simples.estado == ESTADO_TRUNCADO));
        FUZZ_EXIGE(rapido.dados.size() == saidaMax);
        FUZZ_EXIGE(std::equal(rapido.dados.begin(), rapido.dados.end(), simples.dados.begin()));
    }
    if (rapido.cheia) {
        modo.usaMapa = false;
        const Decodificado tabela = decodifica(p, tamanho, limite, &modo, saidaMax);
        FUZZ_EXIGE(tabela.estado == rapido.estado);
        FUZZ_EXIGE(tabela.dados == rapido.dados);
    }
}

// The plain compressor: header, tree and every code written bit by bit
// through an EncodedOutput.
inline Bytes comprimeReferencia(const uint8_t* p, size_t n) {
    uint32_t freq[256] = {};
    for (size_t i = 0; i < n; i++) freq[p[i]]++;
    Modelo* m = criaModelo(freq);
    FUZZ_EXIGE(m != nullptr && preencheModelo(m, n) == ESTADO_OK);
    SaidaEmMemoria saida;
    FUZZ_EXIGE(comprimeSimples(saida.f, m->raiz, m->table, p, n) != 0);
    destroiModelo(m);
    return saida.fecha();
}
