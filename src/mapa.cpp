#include "mapa.h"

#include <cstring>

#include "bytes.h"
#include "cpu.h"
#include "mapa_construcoes.h"

thread_local constinit ContagemMapa contagemMapa{};

// ---------------------------------------------------------------------------
// The maps

bool mapaDosCodigos(const BitStream codigos[256], MapaDeBytes* m) {
    for (int b = 0; b < 256; b++) {
        if (codigos[b].bits != 8) return false;
        // Bit 0 of the code is the most significant of its byte (bitstream.h).
        m->imagem[b] = codigos[b].stream[0];
    }
    return true;
}

namespace {

bool folhasNoNivel8(const Arvore* a, uint32_t nivel, uint32_t caminho, MapaDeBytes* m) {
    if (a->esq == nullptr) {
        if (nivel != 8) return false;
        m->imagem[caminho] = a->simbolo;
        return true;
    }
    return nivel < 8 && folhasNoNivel8(a->esq, nivel + 1, caminho << 1, m) &&
           folhasNoNivel8(a->dir, nivel + 1, caminho << 1 | 1, m);
}

}  // namespace

bool mapaDaArvore(const Arvore* raiz, MapaDeBytes* m) { return folhasNoNivel8(raiz, 0, 0, m); }

// ---------------------------------------------------------------------------
// The loops

namespace {

// Byte by byte, for the ends of each piece; `ant` is the byte before p[0]
// (for coding, its code).
void codificaUmAUm(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k, uint32_t ant) {
    for (size_t i = 0; i < n; i++) {
        const uint32_t c = imagem[p[i]];
        o[i] = static_cast<uint8_t>((ant << 8 | c) >> k);
        ant = c;
    }
    contagemMapa.umAUm += n;
}

void decodificaUmAUm(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k, uint32_t ant) {
    for (size_t i = 0; i < n; i++) {
        const uint32_t b = p[i];
        o[i] = imagem[((ant << 8 | b) >> k) & 0xff];
        ant = b;
    }
    contagemMapa.umAUm += n;
}

}  // namespace

// The generic build: 8 bytes a word, the shift on the whole word (the byte
// before it comes in at the top, by two shifts so that k = 0 shifts it out
// entirely).
size_t codificaGenerico(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    uint64_t ant = imagem[p[-1]];
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = carrega64le(p + i);  // p[i] in the low byte
        uint64_t c = 0;                         // the codes, the first in the top byte
        for (int j = 0; j < 8; j++) c |= uint64_t{imagem[(w >> (8 * j)) & 0xff]} << (56 - 8 * j);
        guarda64be(o + i, (c >> k) | (ant << 56 << (8 - k)));
        ant = c & 0xff;
    }
    contagemMapa.codificados[MAPA_GENERICO] += i;
    return i;
}

size_t decodificaGenerico(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k) {
    uint64_t ant = p[-1];
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = carrega64be(p + i);
        const uint64_t c = (w >> k) | (ant << 56 << (8 - k));  // the codes, the first in the top byte
        uint64_t s = 0;
        for (int j = 0; j < 8; j++) s |= uint64_t{imagem[(c >> (56 - 8 * j)) & 0xff]} << (8 * j);
        guarda64le(o + i, s);
        ant = w & 0xff;
    }
    contagemMapa.decodificados[MAPA_GENERICO] += i;
    return i;
}

// ---------------------------------------------------------------------------
// The choice

namespace {

struct LacosMapa {
    size_t (*codifica)(const uint8_t*, const uint8_t*, size_t, uint8_t*, uint32_t);
    size_t (*decodifica)(const uint8_t*, const uint8_t*, size_t, uint8_t*, uint32_t);
};

LacosMapa lacosDa(ConstrucaoMapa c) {
    switch (c) {
#if ZEMPRA_X86
        case MAPA_VBMI: return {codificaVbmi, decodificaVbmi};
        case MAPA_AVX2: return {codificaAvx2, decodificaAvx2};
#endif
#if ZEMPRA_NEON
        case MAPA_NEON: return {codificaNeon, decodificaNeon};
#endif
        default: return {codificaGenerico, decodificaGenerico};
    }
}

// Maps one piece of q >= 1 bytes: the first one byte by byte (it needs the
// pending bits, `ant`), then the build's loop from the second on (p[0] is
// the byte before it), then the rest byte by byte.
template <bool CODIFICA>
void mapeiaPedaco(ConstrucaoMapa c, const uint8_t* imagem, const uint8_t* p, size_t q, uint8_t* o, uint32_t k,
                  uint32_t ant) {
    const LacosMapa l = lacosDa(c);
    const auto umAUm = CODIFICA ? codificaUmAUm : decodificaUmAUm;
    umAUm(imagem, p, 1, o, k, ant);
    const size_t v = 1 + (CODIFICA ? l.codifica : l.decodifica)(imagem, p + 1, q - 1, o + 1, k);
    umAUm(imagem, p + v, q - v, o + v, k, CODIFICA ? imagem[p[v - 1]] : p[v - 1]);
}

}  // namespace

ConstrucaoMapa construcaoMapa() { return construcaoMapaPara(recursosCpu(), ajustes.construcaoMapa); }

void codificaPedacoPorMapa(const MapaDeBytes* m, ConstrucaoMapa c, const uint8_t* p, size_t n, uint8_t* o,
                           uint32_t k, uint32_t ant) {
    mapeiaPedaco<true>(c, m->imagem, p, n, o, k, ant);
}

void decodificaPedacoPorMapa(const MapaDeBytes* m, ConstrucaoMapa c, const uint8_t* p, size_t n, uint8_t* o,
                             uint32_t k, uint32_t ant) {
    mapeiaPedaco<false>(c, m->imagem, p, n, o, k, ant);
}
