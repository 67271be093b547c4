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
#include "saida_limitada.h"
#include "codifica.h"
#include "decodifica.h"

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
// Neither has a descriptor the block reader could read from.
inline FILE* abreMemoria(const uint8_t* p, size_t n) {
    FILE* f = n == 0 ? std::fopen("/dev/null", "rb") : fmemopen(const_cast<uint8_t*>(p), n, "rb");
    FUZZ_EXIGE(f != nullptr);
    return f;
}

// The same bytes in a file with a descriptor and an offset, as a regular
// file: the block reader takes over what stdio has buffered and reads the
// descriptor from there.
inline FILE* abreDescritor(const uint8_t* p, size_t n) {
    const int fd = memfd_create("zempra-fuzz", MFD_CLOEXEC);
    FUZZ_EXIGE(fd >= 0);
    for (size_t feitos = 0; feitos < n;) {
        const ssize_t r = write(fd, p + feitos, n - feitos);
        FUZZ_EXIGE(r > 0);
        feitos += static_cast<size_t>(r);
    }
    FUZZ_EXIGE(lseek(fd, 0, SEEK_SET) == 0);
    FILE* f = fdopen(fd, "rb");
    FUZZ_EXIGE(f != nullptr);
    return f;
}

// How an input is decoded by the fast path, drawn from its bytes, so that
// the corpus covers every way and each input always takes the same one: the
// build of the decoder's loops and of the byte map, the decoder's table
// width, whether the file is read through a descriptor, and, for one input
// in four, an output that fails after a number of bytes drawn from the
// input.
struct Modo {
    bool lacosGenericos;
    ConstrucaoMapa mapa;
    bool descritor;
    bool limitada;
    uint64_t sorteio;  // what the limit is drawn from
    bool usaMapa = true;
    uint32_t largura = 0;  // TABELA_BITS_MIN..TABELA_BITS
};

inline Modo sorteiaModo(const uint8_t* p, size_t n) {
    uint64_t h = 14695981039346656037u;  // FNV-1a
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211u;
    h ^= h >> 29;
    static_assert(TABELA_BITS - TABELA_BITS_MIN == 3);
    return {(h & 1) != 0, static_cast<ConstrucaoMapa>((h >> 1) % MAPA_CONSTRUCOES), ((h >> 3) & 1) != 0,
            ((h >> 4) & 3) == 0, h >> 8, true, TABELA_BITS_MIN + static_cast<uint32_t>((h >> 6) & 3)};
}

// A limit in 0..total, where `total` is what the output takes when nothing
// fails.
inline size_t limiteDe(const Modo& m, size_t total) { return static_cast<size_t>(m.sorteio % (total + 1)); }

// A compressed file decoded as decode() does it (given a `modo`: the table
// decoder or the byte map through block input and output, the way `modo`
// says) or the plain way (without one: decodeByte, one symbol at a time,
// from memory into memory), at most `limite` symbols, to an output that
// takes at most `saidaMax` bytes. `estado` says how it ended; the symbols the output took
// before are returned either way.
struct Decodificado {
    bool cabecalho = false;  // the 4 header bytes were there
    bool arvore = false;     // the tree section was read whole and accepted
    bool cheia = false;      // and was the full tree, which the byte map decodes
    Estado estado = ESTADO_OK;
    uint32_t n = 0;
    Bytes dados;
};

inline Decodificado decodifica(const uint8_t* p, size_t tamanho, uint32_t limite, const Modo* modo = nullptr,
                               size_t saidaMax = SIZE_MAX) {
    Decodificado r;
    FILE* f = modo && modo->descritor ? abreDescritor(p, tamanho) : abreMemoria(p, tamanho);
    Prologo prologo;
    r.cabecalho = leCabecalhoDe(f, &prologo) == ESTADO_OK;
    r.n = prologo.n;
    if (r.cabecalho) {
        const Estado arvore = leArvoreDe(&prologo);
        FUZZ_EXIGE(arvore != ESTADO_ERRO_LEITURA);
        r.arvore = arvore == ESTADO_OK;
    }
    if (r.arvore) {
        MapaDeBytes mapa;
        r.cheia = mapaDaArvore(prologo.raiz, &mapa);
        const uint32_t n = r.n < limite ? r.n : limite;
        if (modo) {
            SaidaLimitada saida{saidaMax, {}};
            FILE* g = abreSaidaLimitada(&saida);
            ajustes = Ajustes{modo->lacosGenericos, modo->largura, modo->mapa, modo->usaMapa};
            const uint64_t grupos = contagemDecodificador.grupos;
            r.estado = descomprimeDados(prologo.raiz, prologo.reader, g, n);
            (modo->lacosGenericos ? alcance.gruposGenericos : alcance.gruposBmi2) += contagemDecodificador.grupos - grupos;
            if (r.estado == ESTADO_ERRO_ESCRITA) (r.cheia && modo->usaMapa ? alcance.falhasMapa : alcance.falhasTabela)++;
            ajustes = Ajustes{};
            FUZZ_EXIGE(std::fclose(g) == 0 || r.estado == ESTADO_ERRO_ESCRITA);
            r.dados = saida.aceitos;
        } else {
            SaidaEmMemoria saida;
            r.estado = descomprimeDadosSimples(prologo.raiz, prologo.reader, saida.f, n);
            r.dados = saida.fecha();
        }
        FUZZ_EXIGE(r.estado == ESTADO_OK || r.estado == ESTADO_TRUNCADO ||
                   (r.estado == ESTADO_ERRO_ESCRITA && saidaMax < n));
        if (r.estado == ESTADO_OK) FUZZ_EXIGE(r.dados.size() == n);
    }
    liberaPrologo(&prologo);
    std::fclose(f);
    return r;
}

// The fast decoding of a file the way its bytes draw, held to the plain one
// (`simples`): the same symbols, and running out of input at the same symbol
// or not at all; where the output fails, the symbols before it, and the
// failure reported (or, where the input ran out too, either). A full tree is
// decoded by the table as well, which must end exactly as the map did.
inline void confereRapido(const uint8_t* p, size_t tamanho, uint32_t limite, const Decodificado& simples) {
    Modo modo = sorteiaModo(p, tamanho);
    const size_t saidaMax = modo.limitada ? limiteDe(modo, simples.dados.size()) : SIZE_MAX;
    const Decodificado rapido = decodifica(p, tamanho, limite, &modo, saidaMax);
    FUZZ_EXIGE(simples.cabecalho == rapido.cabecalho);
    FUZZ_EXIGE(simples.n == rapido.n);
    FUZZ_EXIGE(simples.arvore == rapido.arvore);
    if (saidaMax >= simples.dados.size()) {
        FUZZ_EXIGE(simples.estado == rapido.estado);
        FUZZ_EXIGE(simples.dados == rapido.dados);
    } else {
        FUZZ_EXIGE(rapido.estado == ESTADO_ERRO_ESCRITA || (rapido.estado == ESTADO_TRUNCADO && simples.estado == ESTADO_TRUNCADO));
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
    preencheModelo(m, n);
    SaidaEmMemoria saida;
    FUZZ_EXIGE(comprimeSimples(saida.f, m->raiz, m->table, p, n) != 0);
    destroiModelo(m);
    return saida.fecha();
}
