// Helpers shared by the fuzz targets: the ways of decoding that each input
// draws, and the fast decoding held to the plain bit-by-bit one. The data
// in memory, the stages over it and the plain paths are the tests' too
// (apoio.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "apoio.h"
#include "contagem.h"
#include "decodifica_interno.h"
#include "mapa.h"

// A failed comparison is a finding: report it and abort, so that libFuzzer
// keeps the input.
#define FUZZ_EXIGE(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s:%d: falhou: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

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

// A compressed file decoded the plain way (without a `jeito`: decodeByte,
// one symbol at a time, from memory into memory) or as the decompressor's
// stages do it, the way `jeito` says, at most `limite` symbols, to an output
// that takes at most `saidaMax` bytes (apoio.h's decodificaReferencia and
// decodificaRapido). Neither may meet a read error or run out of memory.
inline Decodificado decodifica(const uint8_t* p, size_t tamanho, uint32_t limite, const Modo* jeito = nullptr,
                               size_t saidaMax = SIZE_MAX) {
    if (jeito == nullptr) {
        const Decodificado r = decodificaReferencia(p, tamanho, limite);
        FUZZ_EXIGE(r.estado == ESTADO_OK || r.estado == ESTADO_TRUNCADO || r.estado == ESTADO_ARVORE_IMPOSSIVEL);
        return r;
    }
    const Modo& modo = *jeito;
    const ComAjustes com(Ajustes{modo.lacosGenericos, modo.largura, modo.mapa, modo.usaMapa});
    const ContagemMapa mapaAntes = contagemMapa;
    const Decodificado r = decodificaRapido(p, tamanho, modo.descritor ? Leitura::DESCRITOR : Leitura::MEMORIA,
                                            modo.noLugar ? Escrita::NO_LUGAR : Escrita::MEMORIA, limite, saidaMax);
    FUZZ_EXIGE(r.estado == ESTADO_OK || r.estado == ESTADO_TRUNCADO || r.estado == ESTADO_ARVORE_IMPOSSIVEL ||
               (r.estado == ESTADO_SEM_ESPACO && saidaMax < std::min(r.n, limite)));
    if (r.arvore) {
        if (r.estado == ESTADO_OK) FUZZ_EXIGE(r.dados.size() == std::min(r.n, limite));
        if (modo.noLugar) alcance.noLugar++;
        if (r.estado == ESTADO_SEM_ESPACO) (r.cheia && modo.usaMapa ? alcance.falhasMapa : alcance.falhasTabela)++;
        if (modo.mapa == MAPA_CONSTRUCOES && contagemMapa.umAUm != mapaAntes.umAUm) alcance.mapaEscolhido++;
    }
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
