#include "decodifica.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "decodifica_interno.h"
#include "mapa.h"
#include "memoria.h"

ContagemDecodificador contagemDecodificador;

uint32_t leCabecalho(const uint8_t cabecalho[4]) {
    return uint32_t{cabecalho[0]} | uint32_t{cabecalho[1]} << 8 | uint32_t{cabecalho[2]} << 16 |
           uint32_t{cabecalho[3]} << 24;
}

uint8_t decodeByte(Arvore* huff, EncodedInput* bsi) {
    while (huff->esq) huff = bsiPop(bsi) ? huff->dir : huff->esq;
    ZEMPRA_CHECK(huff->dir == NULL);
    return huff->simbolo;
}

// ---------------------------------------------------------------------------
// The table

namespace {

uint16_t achataArvore(DecodeTable* t, const Arvore* a, uint16_t* livre) {
    const uint16_t i = (*livre)++;
    DecodeNo* no = &t->nos[i];
    if (a->esq == nullptr) {
        *no = DecodeNo{{0, 0}, a->simbolo, 1};
        return i;
    }
    const uint16_t esq = achataArvore(t, a->esq, livre);
    const uint16_t dir = achataArvore(t, a->dir, livre);
    t->nos[i] = DecodeNo{{esq, dir}, 0, 0};
    return i;
}

// The tree's nodes, flattened; false for a one-leaf tree, which needs no
// index at all.
bool preparaNos(DecodeTable* t, const Arvore* raiz) {
    uint16_t livre = 0;
    achataArvore(t, raiz, &livre);
    t->umaFolha = t->nos[0].folha;
    return !t->umaFolha;
}

}  // namespace

void preparaDecodeTableSimples(DecodeTable* t, const Arvore* raiz) {
    if (!preparaNos(t, raiz)) return;
    constexpr uint32_t K = TABELA_BITS;
    for (uint32_t v = 0; v < (1u << K); v++) {
        uint32_t consumidos = 0, n = 0, simbolos = 0;
        uint16_t no = 0;
        for (uint32_t b = 0; b < K && n < 3; b++) {
            no = t->nos[no].filho[(v >> (K - 1 - b)) & 1];
            if (t->nos[no].folha) {
                simbolos |= uint32_t{t->nos[no].simbolo} << (8 * n);
                n++;
                consumidos = b + 1;
                no = 0;
            }
        }
        t->porIndice[v] = n == 0 ? uint32_t{no} << 8 : (simbolos << 8) | (n << 6) | consumidos;
    }
}

namespace {

// The first code of each index: a leaf `d` levels down, d <= TABELA_BITS,
// reached by the d bits `caminho`, is the first code of the 2^(K - d) indices
// that begin with those bits. Entries: the symbol in bits 0-7 and d in bits
// 8-15; or, for an index that ends inside a longer code, the node it reaches
// and PRIMEIRO_LONGO.
inline constexpr uint32_t PRIMEIRO_LONGO = 1u << 31;

void primeirosCodigos(const DecodeTable* t, uint16_t no, uint32_t caminho, uint32_t d, uint32_t* primeiro) {
    constexpr uint32_t K = TABELA_BITS;
    const DecodeNo& n = t->nos[no];
    if (n.folha) {
        const uint32_t inicio = caminho << (K - d);
        std::fill(primeiro + inicio, primeiro + inicio + (1u << (K - d)), uint32_t{n.simbolo} | d << 8);
    } else if (d == K) {
        primeiro[caminho] = PRIMEIRO_LONGO | no;
    } else {
        primeirosCodigos(t, n.filho[0], caminho << 1, d + 1, primeiro);
        primeirosCodigos(t, n.filho[1], caminho << 1 | 1, d + 1, primeiro);
    }
}

}  // namespace

void preparaDecodeTable(DecodeTable* t, const Arvore* raiz) {
    if (!preparaNos(t, raiz)) return;
    // Each index's first code comes from the leaves by ranges, in one pass
    // over the top of the tree; then the codes after it, each looked up as
    // the first code of the index its remaining bits begin (the bits shifted
    // in below them are zeros, so such a code counts only when its length
    // fits the bits that are really there).
    constexpr uint32_t K = TABELA_BITS;
    constexpr uint32_t MASCARA = (1u << K) - 1;
    uint32_t primeiro[1u << K];
    primeirosCodigos(t, 0, 0, 0, primeiro);
    for (uint32_t v = 0; v < (1u << K); v++) {
        uint32_t e = primeiro[v];
        if (e & PRIMEIRO_LONGO) {
            t->porIndice[v] = (e & 0xffff) << 8;
            continue;
        }
        uint32_t simbolos = e & 0xff, consumidos = e >> 8, n = 1;
        while (n < 3 && consumidos < K) {
            e = primeiro[(v << consumidos) & MASCARA];
            if ((e & PRIMEIRO_LONGO) || (e >> 8) > K - consumidos) break;
            simbolos |= (e & 0xff) << (8 * n);
            consumidos += e >> 8;
            n++;
        }
        t->porIndice[v] = (simbolos << 8) | (n << 6) | consumidos;
    }
}

DecodeTable* criaDecodeTable(const Arvore* raiz) {
    auto* t = static_cast<DecodeTable*>(aloca(sizeof(DecodeTable)));
    preparaDecodeTable(t, raiz);
    return t;
}

void destroiDecodeTable(DecodeTable* t) { std::free(t); }

// ---------------------------------------------------------------------------
// Walks of the tree, for the codes the table does not finish

namespace {

// Decodes one symbol by walking the tree from node `no` with checked bits.
// Returns -1 when the input runs out.
int andaArvore(const DecodeTable* t, uint16_t no, BlockInput* in) {
    while (!t->nos[no].folha) {
        const int bit = blockInputPop(in);
        if (in->estado != ESTADO_OK) return -1;
        no = t->nos[no].filho[bit];
    }
    return t->nos[no].simbolo;
}

// A symbol decoded by a walk, and the reader's state after it; `simbolo` is
// -1 when the walk would need input past its limit. State goes in and out by
// value, so that the hot loops that call these cold paths keep theirs in
// registers.
struct Andado {
    LeitorDeBits l;
    int simbolo;
};

// One symbol by walking the tree from node `no`, refilling while
// proximo <= ultimaCarga.
Andado andaRapido(const DecodeTable* t, LeitorDeBits l, uint16_t no, const uint8_t* ultimaCarga) {
    while (!t->nos[no].folha) {
        if (l.bitbuf == LEITOR_VAZIO) {
            if (l.proximo > ultimaCarga) return {l, -1};
            leitorCompleta(l);
        }
        no = t->nos[no].filho[l.bitbuf >> 63];
        l.bitbuf <<= 1;
    }
    return {l, t->nos[no].simbolo};
}

// A code longer than the index, entry `e`: its first TABELA_BITS bits lead to
// a node, the walk goes on from there. Leaves fewer valid bits than a lookup
// needs, so the caller refills before its next lookup.
[[gnu::noinline]] Andado passoLongo(const DecodeTable* t, LeitorDeBits l, uint32_t e, const uint8_t* ultimaCarga) {
    l.bitbuf <<= TABELA_BITS;
    return andaRapido(t, l, static_cast<uint16_t>(e >> 8), ultimaCarga);
}

// ---------------------------------------------------------------------------
// The fast loops
//
// A round of one decoder is a refill and four table lookups; every fast loop
// is made of rounds, of one decoder or of three side by side.

// One decoder of the fast loops: its read state, where its next symbol goes,
// and the last entry it looked up.
struct Decodificador {
    LeitorDeBits l;
    uint8_t* o;
    uint32_t ultima;
};

// One lookup: 1 to 3 symbols, or none for a long code (see the entry layout
// in decodifica_interno.h).
[[gnu::always_inline]] inline void consulta(const uint32_t* __restrict tab, Decodificador& d) {
    const uint32_t e = tab[d.l.bitbuf >> (64 - TABELA_BITS)];
    d.l.bitbuf <<= e & 63;
    const uint32_t girada = std::rotr(e, 8);
    std::memcpy(d.o, &girada, 4);
    d.o += girada >> 30;
    d.ultima = e;
}

// Whether the decoder's round met a code longer than the index.
[[gnu::always_inline]] inline bool longo(const Decodificador& d) { return (d.ultima & CAMPO_SIMBOLOS) == 0; }

// Ends a decoder's round: a code longer than the index, which stopped it for
// the rest of the round, is walked. False, with the decoder at the start of
// that code, when the walk would need input past ultimaCarga.
[[gnu::always_inline]] inline bool fechaRodada(const DecodeTable* t, Decodificador& d, const uint8_t* ultimaCarga) {
    if (!longo(d)) [[likely]] return true;
    const Andado r = passoLongo(t, d.l, d.ultima, ultimaCarga);
    if (r.simbolo < 0) return false;
    d.l = r.l;
    d.ultima = CAMPO_SIMBOLOS;
    *d.o++ = static_cast<uint8_t>(r.simbolo);
    return true;
}

// One round of each decoder, side by side: a refill, then four lookups,
// interleaved so that the decoders' serial chains overlap. The refill leaves
// 56 valid bits or more, so the fourth lookup still starts with
// 56 - 3 * 12 = 20 >= 12. Needs 8 readable bytes at each decoder's proximo.
// Returns whether some decoder met a code longer than the index, which
// fechaRodadas then walks: keeping that call out of the loops that step the
// rounds lets the compiler keep every decoder's state in registers there.
template <typename... D>
[[gnu::always_inline]] inline bool rodada(const uint32_t* __restrict tab, D&... d) {
    (leitorCompleta(d.l), ...);
    (consulta(tab, d), ...);
    (consulta(tab, d), ...);
    (consulta(tab, d), ...);
    (consulta(tab, d), ...);
    return (longo(d) || ...);
}

// Walks the long codes a round met. Needs RAPIDO_MIN_ENTRADA unread bytes
// from where each decoder's round began for them to fit. False when one did
// not (fechaRodada).
template <typename... D>
bool fechaRodadas(const DecodeTable* t, const uint8_t* ultimaCarga, D&... d) {
    bool cabe = true;
    ((cabe = fechaRodada(t, d, ultimaCarga) && cabe), ...);
    return cabe;
}

// The single decoder. Runs while 8 unread bytes are left in the block (so a
// refill loads bytes that were read, never past them) and while a whole round
// of symbols still fits in `maximo`. Returns the symbols written; at least
// one round's when the block holds RAPIDO_MIN_ENTRADA unread bytes and
// maximo >= SIMBOLOS_POR_RODADA.
[[gnu::always_inline]] inline size_t decodificaComUm(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    if (maximo < SIMBOLOS_POR_RODADA || in->fim - in->leitor.proximo < 8) return 0;
    const uint32_t* __restrict const tab = t->porIndice;
    const uint8_t* const ultimaCarga = in->fim - 8;
    const uint8_t* const oUltimo = o + (maximo - SIMBOLOS_POR_RODADA);
    Decodificador d{in->leitor, o, 0};
    while (d.o <= oUltimo && d.l.proximo <= ultimaCarga) {
        if (rodada(tab, d) && !fechaRodadas(t, ultimaCarga, d)) break;
    }
    in->leitor = d.l;
    return static_cast<size_t>(d.o - o);
}

// Three decoders on one stream.
//
// One decoder waits on each table load before it knows where the next code
// starts, so it leaves most of the machine idle. The group runs three, A, B
// and C, on three consecutive segments of the input: A from where the
// stream stands, B and C from one and two segments' worth of bits later,
// which may fall inside a code, so that their first few symbols may be
// wrong. But a Huffman code almost always falls back into step within a few
// codes, and once two decoders stand at the same bit at the start of a code
// they decode the same symbols from there on, since decoding depends on
// nothing but the bit position. So the three decode side by side, each to
// the end of its segment. Then A goes on one symbol at a time until it lands
// on a bit where B started one of its first PONTOS rounds (B notes each), and
// B's output from that round on is A's; B does the same with C. If two never
// meet, the later one's work is thrown away and the stream goes on from where
// the earlier one stopped: the output is the same either way, only the speed
// differs.

// Where a later decoder started one of its rounds, and its output then.
struct Ponto {
    int64_t bit;
    uint8_t* saida;
};

// The group's buffers, allocated once per decoding. Each decoder's output
// buffer is an allocation of its own, so that in the sanitizer builds one
// that writes past its bound fails at once.
struct AuxGrupo {
    uint8_t* saida[3];  // A's (when the output block lacks the room), B's, C's
    Ponto pontos[2][PONTOS];  // B's, C's
};

// The group's output: up to three pieces in order, and the state after them.
struct Grupo {
    struct {
        const uint8_t* de;
        size_t n;
    } pedacos[3];
    size_t nPedacos;
    LeitorDeBits l;
    int juncoes;
};

// Walks `d` one symbol at a time until it stands on one of the points, which
// are in increasing order, and returns its index; -1 when it passes them all
// or the walk would need input past ultimaCarga. Either way `d` stands where it
// stopped, its walked symbols written.
int junta(const DecodeTable* t, Decodificador& d, const Ponto* pontos, const uint8_t* base, const uint8_t* ultimaCarga) {
    size_t j = 0;
    for (;;) {
        const int64_t bit = leitorPosicao(d.l, base);
        while (j < PONTOS && pontos[j].bit < bit) j++;
        if (j == PONTOS) return -1;
        if (pontos[j].bit == bit) return static_cast<int>(j);
        const Andado r = andaRapido(t, d.l, 0, ultimaCarga);
        if (r.simbolo < 0) return -1;
        d.l = r.l;
        *d.o++ = static_cast<uint8_t>(r.simbolo);
    }
}

// A decoder that starts at bit `bit` from `base`: 7 bytes, less the first
// bit % 8 bits, are valid, and the mark follows them.
Decodificador comecaEm(const uint8_t* base, int64_t bit, uint8_t* saida) {
    const uint8_t* const p = base + bit / 8;
    const auto desvio = static_cast<uint32_t>(bit % 8);
    const uint64_t bits = ((carrega64be(p) >> 8) << 8 << desvio) | (uint64_t{1} << (7 + desvio));
    return {{p + 7, bits}, saida, 0};
}

// One group of segments of `segmento` bytes (at most SEGMENTO). Needs
// entradaDoGrupo(segmento) unread bytes; A writes to `saidaA`, which needs
// room for GRUPO_MAX_SIMBOLOS + SAIDA_FOLGA bytes.
[[gnu::always_inline]] inline Grupo decodificaComGrupo(const DecodeTable* t, const BlockInput* in, uint8_t* saidaA,
                                                      AuxGrupo* aux, size_t segmento) {
    const uint8_t* const base = in->memoria;
    const uint8_t* const ultimaCarga = in->fim - 8;
    Decodificador a{in->leitor, saidaA, 0};
    // B and C start a whole number of segments of bits after A, so that
    // codes of one length that divides 8 * segmento (8 bits, say) put them
    // in step at once.
    const int64_t bitB = leitorPosicao(a.l, base) + 8 * static_cast<int64_t>(segmento);
    const int64_t bitC = bitB + 8 * static_cast<int64_t>(segmento);
    Decodificador b = comecaEm(base, bitB, aux->saida[1]);
    Decodificador c = comecaEm(base, bitC, aux->saida[2]);
    // Each decoder starts rounds while its proximo is below its target: for
    // A and B, 8 bytes past the byte where the next one starts, since proximo
    // is at most 63 bits ahead of the decoder.
    const uint8_t* const alvoA = base + bitB / 8 + 8;
    const uint8_t* const alvoB = base + bitC / 8 + 8;
    const uint8_t* const alvoC = base + bitC / 8 + segmento;

    // No decoder reaches its target among the first PONTOS rounds.
    const uint32_t* __restrict const tab = t->porIndice;
    bool cabe = true;
    for (size_t k = 0; k < PONTOS; k++) {
        aux->pontos[0][k] = Ponto{leitorPosicao(b.l, base), b.o};
        aux->pontos[1][k] = Ponto{leitorPosicao(c.l, base), c.o};
        if (cabe && rodada(tab, a, b, c)) cabe = fechaRodadas(t, ultimaCarga, a, b, c);
    }
    while (cabe && a.l.proximo < alvoA && b.l.proximo < alvoB && c.l.proximo < alvoC) {
        while (a.l.proximo < alvoA && b.l.proximo < alvoB && c.l.proximo < alvoC && !rodada(tab, a, b, c)) {
        }
        cabe = fechaRodadas(t, ultimaCarga, a, b, c);
    }
    // A and B must reach their targets; C's is a bound only, since no one
    // joins it: the next group starts wherever it stops. So the ones not
    // there yet go on in pairs where they can (alone, a decoder waits on
    // every load), and C only keeps another company.
    while (a.l.proximo < alvoA && b.l.proximo < alvoB && (!rodada(tab, a, b) || fechaRodadas(t, ultimaCarga, a, b))) {
    }
    while (a.l.proximo < alvoA && c.l.proximo < alvoC && (!rodada(tab, a, c) || fechaRodadas(t, ultimaCarga, a, c))) {
    }
    while (b.l.proximo < alvoB && c.l.proximo < alvoC && (!rodada(tab, b, c) || fechaRodadas(t, ultimaCarga, b, c))) {
    }
    while (a.l.proximo < alvoA && (!rodada(tab, a) || fechaRodadas(t, ultimaCarga, a))) {
    }
    while (b.l.proximo < alvoB && (!rodada(tab, b) || fechaRodadas(t, ultimaCarga, b))) {
    }

    Grupo g{};
    g.nPedacos = 1;
    const int jb = a.l.proximo >= alvoA ? junta(t, a, aux->pontos[0], base, ultimaCarga) : -1;
    g.pedacos[0] = {saidaA, static_cast<size_t>(a.o - saidaA)};
    g.l = a.l;
    if (jb < 0) return g;
    const int jc = b.l.proximo >= alvoB ? junta(t, b, aux->pontos[1], base, ultimaCarga) : -1;
    const uint8_t* const desdeB = aux->pontos[0][jb].saida;
    g.pedacos[g.nPedacos++] = {desdeB, static_cast<size_t>(b.o - desdeB)};
    g.l = b.l;
    g.juncoes = 1;
    if (jc < 0) return g;
    const uint8_t* const desdeC = aux->pontos[1][jc].saida;
    g.pedacos[g.nPedacos++] = {desdeC, static_cast<size_t>(c.o - desdeC)};
    g.l = c.l;
    g.juncoes = 2;
    return g;
}

// The fast loops twice: with BMI1 and BMI2 (shifts by a register count
// without the flags, a rotation into another register, the mark found by
// tzcnt and cleared by blsr), chosen at run time since the release build
// targets any x86-64, and generic.
[[gnu::target("bmi,bmi2")]] size_t decodificaComUmBmi2(const DecodeTable* t, BlockInput* in, uint8_t* o,
                                                      size_t maximo) {
    return decodificaComUm(t, in, o, maximo);
}
size_t decodificaComUmGenerico(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    return decodificaComUm(t, in, o, maximo);
}
[[gnu::target("bmi,bmi2")]] Grupo decodificaComGrupoBmi2(const DecodeTable* t, const BlockInput* in,
                                                      uint8_t* saidaA, AuxGrupo* aux, size_t segmento) {
    return decodificaComGrupo(t, in, saidaA, aux, segmento);
}
Grupo decodificaComGrupoGenerico(const DecodeTable* t, const BlockInput* in, uint8_t* saidaA, AuxGrupo* aux,
                                size_t segmento) {
    return decodificaComGrupo(t, in, saidaA, aux, segmento);
}

bool lacosGenericos = false;

struct Lacos {
    size_t (*um)(const DecodeTable*, BlockInput*, uint8_t*, size_t);
    Grupo (*grupo)(const DecodeTable*, const BlockInput*, uint8_t*, AuxGrupo*, size_t);
};

Lacos escolheLacos() {
    static const bool temBmi2 = recursosCpu().bmi;
    if (temBmi2 && !lacosGenericos) return {decodificaComUmBmi2, decodificaComGrupoBmi2};
    return {decodificaComUmGenerico, decodificaComGrupoGenerico};
}

// ---------------------------------------------------------------------------
// The scheduler

// The checked tail: symbol by symbol, every bit checked, until `maximo`
// symbols or the end of the input. For what the fast loops leave: fewer
// symbols than a round before the output block fills or the N symbols are
// done, and the last bytes of the file.
size_t cauda(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    size_t k = 0;
    while (k < maximo) {
        const int s = andaArvore(t, 0, in);
        if (s < 0) break;
        o[k++] = static_cast<uint8_t>(s);
    }
    return k;
}

// Appends n bytes to the output block, writing it out each time it is full.
// Returns false when a write failed.
bool anexa(BlockOutput* out, const uint8_t* p, size_t n) {
    while (n > 0) {
        if (out->prontos == BLOCO_BYTES) {
            blockOutputEsvazia(out);
            if (out->estado != ESTADO_OK) return false;
        }
        const size_t k = std::min(n, BLOCO_BYTES - out->prontos);
        std::memcpy(out->bloco + out->prontos, p, k);
        out->prontos += k;
        p += k;
        n -= k;
    }
    return true;
}

// Hands a group's pieces to the output block, at most `restantes` symbols of
// them: those past the N-th come from bytes that were read, so dropping them
// leaves what the plain walk decodes. A's piece is in the block already when
// `direto`. Returns the symbols handed over.
uint64_t entrega(BlockOutput* out, const Grupo& g, bool direto, uint64_t restantes) {
    uint64_t feitos = 0;
    for (size_t i = 0; i < g.nPedacos && feitos < restantes; i++) {
        const size_t k = std::min<uint64_t>(g.pedacos[i].n, restantes - feitos);
        if (i == 0 && direto)
            out->prontos += k;
        else if (!anexa(out, g.pedacos[i].de, k))
            break;
        feitos += k;
    }
    return feitos;
}

AuxGrupo* criaAuxGrupo() {
    auto* aux = static_cast<AuxGrupo*>(aloca(sizeof(AuxGrupo)));
    for (uint8_t*& s : aux->saida) s = static_cast<uint8_t*>(aloca(GRUPO_MAX_SIMBOLOS + SAIDA_FOLGA));
    return aux;
}

void destroiAuxGrupo(AuxGrupo* aux) {
    if (aux == nullptr) return;
    for (uint8_t* s : aux->saida) std::free(s);
    std::free(aux);
}

// After this many groups in a row whose first join failed, the data does not
// fall back into step (a code of equal lengths, say): the single decoder
// takes over until the output block fills or the input block runs out,
// before the group is tried again. A failed group costs about two segments of
// wasted decoding, so data that never joins pays for one group per block and
// a few at the start.
constexpr int GRUPO_MAX_DESENCONTROS = 4;

}  // namespace

void forcaLacosGenericos(bool sim) { lacosGenericos = sim; }

void decodificaDados(const DecodeTable* t, BlockInput* in, BlockOutput* out, uint32_t n) {
    uint64_t restantes = n;
    const Lacos lacos = escolheLacos();
    AuxGrupo* aux = nullptr;
    int desencontros = 0;  // groups in a row whose decoders never met
    // The output block is written out only when it is full (and at the end),
    // so that every write is a whole block at a block-aligned file offset.
    while (restantes > 0 && in->estado == ESTADO_OK && out->estado == ESTADO_OK) {
        if (out->prontos == BLOCO_BYTES) {
            blockOutputEsvazia(out);
            continue;
        }
        const size_t livre = BLOCO_BYTES - out->prontos;
        const size_t cabem = std::min<uint64_t>(restantes, livre);
        uint8_t* const o = out->bloco + out->prontos;
        if (t->umaFolha) {
            std::memset(o, t->nos[0].simbolo, cabem);
            out->prontos += cabem;
            restantes -= cabem;
            continue;
        }
        if (static_cast<size_t>(in->fim - in->leitor.proximo) < entradaDoGrupo(SEGMENTO) && in->acabou == ESTADO_OK)
            blockInputLeBloco(in);
        const auto naoLidos = static_cast<size_t>(in->fim - in->leitor.proximo);
        size_t segmento = SEGMENTO;
        while (segmento > SEGMENTO_MIN && naoLidos < entradaDoGrupo(segmento)) segmento /= 2;
        if (desencontros < GRUPO_MAX_DESENCONTROS && naoLidos >= entradaDoGrupo(segmento)) {
            if (aux == nullptr) aux = criaAuxGrupo();
            // A writes to the output block itself when its whole output fits.
            const bool direto = livre >= GRUPO_MAX_SIMBOLOS;
            const Grupo g = lacos.grupo(t, in, direto ? o : aux->saida[0], aux, segmento);
            in->leitor = g.l;
            contagemDecodificador.grupos++;
            contagemDecodificador.juncoes += static_cast<uint64_t>(g.juncoes);
            desencontros = g.juncoes > 0 ? 0 : desencontros + 1;
            restantes -= entrega(out, g, direto, restantes);
            continue;
        }
        size_t feitos;
        if (cabem >= SIMBOLOS_POR_RODADA && naoLidos >= RAPIDO_MIN_ENTRADA) {
            feitos = lacos.um(t, in, o, cabem);
            // Its first round always fits (RAPIDO_MIN_ENTRADA): the loop
            // cannot stall here.
            ZEMPRA_CHECK(feitos > 0);
            desencontros = std::min(desencontros, GRUPO_MAX_DESENCONTROS - 1);
        } else {
            feitos = cauda(t, in, o, cabem);
        }
        out->prontos += feitos;
        restantes -= feitos;
    }
    destroiAuxGrupo(aux);
}

// ---------------------------------------------------------------------------
// The decompressor's work on open files

Estado leCabecalhoDe(FILE* arquivo, Prologo* p) {
    *p = Prologo{0, nullptr, nullptr};
    uint8_t cabecalho[4];
    const size_t lidos = std::fread(cabecalho, 4, 1, arquivo);
    if (lidos != 1) return std::ferror(arquivo) ? ESTADO_ERRO_LEITURA : ESTADO_FIM;
    p->n = leCabecalho(cabecalho);
    p->reader = criaEncodedInput(arquivo);
    return ESTADO_OK;
}

Estado leArvoreDe(Prologo* p) {
    p->raiz = encodedInputReadTree(p->reader);
    if (p->raiz != nullptr) return ESTADO_OK;
    // The reader stops at the first bit it cannot have; otherwise the tree grew too large.
    return p->reader->estado != ESTADO_OK ? p->reader->estado : ESTADO_ARVORE_IMPOSSIVEL;
}

void liberaPrologo(Prologo* p) {
    destroiArvore(p->raiz);
    if (p->reader != nullptr) destroiEncodedInput(p->reader);
    *p = Prologo{0, nullptr, nullptr};
}

Estado descomprimeDados(const Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n) {
    DecodeTable* tabela = criaDecodeTable(raiz);
    BlockInput* bin = criaBlockInput(reader->arquivo);
    blockInputAssume(bin, reader);
    BlockOutput* bout = criaBlockOutput(saida);
    MapaDeBytes mapa;
    if (mapaEmUso() && mapaDaArvore(raiz, &mapa))
        decodificaPorMapa(&mapa, bin, bout, n);
    else
        decodificaDados(tabela, bin, bout, n);
    blockOutputFinaliza(bout);
    const Estado r = bin->estado != ESTADO_OK ? bin->estado : bout->estado;
    destroiBlockOutput(bout);
    destroiBlockInput(bin);
    destroiDecodeTable(tabela);
    return r;
}

Estado descomprimeDadosSimples(Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t b = decodeByte(raiz, reader);
        if (reader->estado != ESTADO_OK) return reader->estado;
        if (std::fwrite(&b, 1, 1, saida) != 1) return ESTADO_ERRO_ESCRITA;
    }
    return ESTADO_OK;
}
