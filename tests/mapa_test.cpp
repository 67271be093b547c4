// The full tree's byte map piece by piece: every build of its loops this CPU
// runs, held to the stream made bit by bit, and counted where it ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu.h"
#include "mapa.h"
#include "support.h"

namespace {

// Every build, of any architecture: one not made for this one never counts.
constexpr ConstrucaoMapa CONSTRUCOES[] = {MAPA_GENERICO, MAPA_AVX2, MAPA_VBMI, MAPA_NEON};

// The bits `k` bits of `v` give, from its bit k - 1 down, and then those of
// each byte of `p`, from its top bit down: the stream as the file orders it.
std::vector<bool> bitsDe(uint32_t v, uint32_t k, const Bytes& p) {
    std::vector<bool> r;
    for (uint32_t b = k; b-- > 0;) r.push_back((v >> b) & 1);
    for (uint8_t x : p)
        for (int b = 7; b >= 0; b--) r.push_back((x >> b) & 1);
    return r;
}

uint8_t byteEm(const std::vector<bool>& bits, size_t i) {
    uint32_t v = 0;
    for (size_t j = 0; j < 8; j++) v = v << 1 | uint32_t{bits[8 * i + j]};
    return static_cast<uint8_t>(v);
}

// Coding: the k pending bits, then each byte's code; the piece's bytes are
// the stream's first n.
Bytes codificacao(const MapaDeBytes& m, const Bytes& p, uint32_t k, uint32_t ant) {
    Bytes codigos(p.size());
    for (size_t i = 0; i < p.size(); i++) codigos[i] = m.imagem[p[i]];
    const std::vector<bool> bits = bitsDe(ant, k, codigos);
    Bytes o(p.size());
    for (size_t i = 0; i < o.size(); i++) o[i] = byteEm(bits, i);
    return o;
}

// Decoding: the k bits before, then the piece's bytes; each whole 8 bits a
// code, which the map turns into its symbol.
Bytes decodificacao(const MapaDeBytes& m, const Bytes& p, uint32_t k, uint32_t ant) {
    const std::vector<bool> bits = bitsDe(ant, k, p);
    Bytes o(p.size());
    for (size_t i = 0; i < o.size(); i++) o[i] = m.imagem[byteEm(bits, i)];
    return o;
}

// The piece into an output of its own size and some more, which must stay
// as it was; the input is an allocation of its own size, so that the
// sanitizer build sees a read past it.
constexpr size_t GUARDA = 64;
Bytes mapeia(bool codifica, const MapaDeBytes& m, ConstrucaoMapa c, const Bytes& p, uint32_t k, uint32_t ant) {
    Bytes o(p.size() + GUARDA, 0xcc);
    if (codifica)
        codificaPedacoPorMapa(&m, c, p.data(), p.size(), o.data(), k, ant);
    else
        decodificaPedacoPorMapa(&m, c, p.data(), p.size(), o.data(), k, ant);
    for (size_t i = p.size(); i < o.size(); i++)
        if (o[i] != 0xcc) ADD_FAILURE() << "written past the piece, at " << i;
    o.resize(p.size());
    return o;
}

}  // namespace

TEST(MapaDeBytes, CadaConstrucaoMapeiaComoOsBits) {
    // Every build this CPU runs, both ways, at every bit offset, for every
    // length up to a few of the widest loop's vectors and some longer, with
    // pending bits all zeros, all ones or mixed (and the bits above them
    // set, which must not count), over a map that is a permutation and one
    // that repeats symbols (a damaged file's tree). Each build's loop is
    // shown to have run by its own count, and the bytes counted are the
    // bytes mapped.
    PartesPuladas pulos;
    std::vector<ConstrucaoMapa> roda;
    for (ConstrucaoMapa c : construcoesDoMapa())
        if (cpuRoda(c, pulos)) roda.push_back(c);

    MapaDeBytes mapas[2];
    const Bytes embaralhado = aleatorio(256, 256, 7);
    for (int i = 0; i < 256; i++) mapas[0].imagem[i] = static_cast<uint8_t>(i);
    for (int i = 255; i > 0; i--)
        std::swap(mapas[0].imagem[i], mapas[0].imagem[embaralhado[static_cast<size_t>(i)] % (i + 1)]);
    for (int i = 0; i < 256; i++) mapas[1].imagem[i] = static_cast<uint8_t>(embaralhado[static_cast<size_t>(i)] % 9);

    std::vector<size_t> tamanhos;
    for (size_t n = 1; n <= 3 * 64 + 10; n++) tamanhos.push_back(n);
    for (size_t n : {size_t{1000}, size_t{4096 + 33}}) tamanhos.push_back(n);

    const ContagemMapa antes = contagemMapa;
    uint64_t mapeados = 0;
    for (const MapaDeBytes& m : mapas)
        for (size_t n : tamanhos) {
            const Bytes p = aleatorio(n, 256, static_cast<uint32_t>(n));
            for (uint32_t k = 0; k < 8; k++)
                for (uint32_t ant : {0x00u, 0xffu, 0x5au}) {
                    SCOPED_TRACE(std::to_string(n) + " bytes, " + std::to_string(k) + " bits in, before " +
                                 std::to_string(ant));
                    const Bytes codificado = codificacao(m, p, k, ant);
                    const Bytes decodificado = decodificacao(m, p, k, ant);
                    for (ConstrucaoMapa c : roda) {
                        EXPECT_TRUE(mapeia(true, m, c, p, k, ant) == codificado) << nomeDaConstrucao(c);
                        EXPECT_TRUE(mapeia(false, m, c, p, k, ant) == decodificado) << nomeDaConstrucao(c);
                        mapeados += n;
                    }
                }
        }

    uint64_t codificados = 0, decodificados = 0;
    for (ConstrucaoMapa c : CONSTRUCOES) {
        const uint64_t cod = contagemMapa.codificados[c] - antes.codificados[c];
        const uint64_t dec = contagemMapa.decodificados[c] - antes.decodificados[c];
        const bool rodou = std::find(roda.begin(), roda.end(), c) != roda.end();
        EXPECT_EQ(cod > 0, rodou) << nomeDaConstrucao(c) << " coding: " << cod << " bytes";
        EXPECT_EQ(dec > 0, rodou) << nomeDaConstrucao(c) << " decoding: " << dec << " bytes";
        if (rodou) std::printf("the map's %s build ran: %llu bytes coded, %llu decoded\n", nomeDaConstrucao(c),
                               static_cast<unsigned long long>(cod), static_cast<unsigned long long>(dec));
        codificados += cod;
        decodificados += dec;
    }
    const uint64_t umAUm = contagemMapa.umAUm - antes.umAUm;
    EXPECT_EQ(codificados + decodificados + umAUm, 2 * mapeados);
}
