#include "decodifica.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bytes.h"
#include "cpu.h"
#include "decodifica_interno.h"
#include "mapa.h"
#include "memoria.h"

thread_local constinit ContagemDecodificador contagemDecodificador{};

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

// The tree's nodes, flattened, and no entries yet.
void preparaNos(DecodeTable* t, const Arvore* raiz) {
    uint16_t livre = 0;
    achataArvore(t, raiz, &livre);
    t->bits = 0;
}

// The cell of an index that begins with n whole codes, `consumidos` bits in
// all, whose symbols are the bytes of `simbolos` from the lowest (the others
// 0); or, with n = 0, with a longer code whose first bits lead to node `no`.
Celula montaCelula(uint32_t n, uint32_t consumidos, uint32_t simbolos, uint16_t no) {
    static_assert(SIMBOLOS_POR_CELULA == 4);
    if (n == 0) return Celula{0, 0, no, {}};
    return Celula{static_cast<uint8_t>(consumidos), static_cast<uint8_t>(n), 0,
                   {static_cast<uint8_t>(simbolos), static_cast<uint8_t>(simbolos >> 8),
                    static_cast<uint8_t>(simbolos >> 16), static_cast<uint8_t>(simbolos >> 24)}};
}

}  // namespace

void preparaDecodeTableSimples(DecodeTable* t, const Arvore* raiz, uint32_t bits) {
    preparaNos(t, raiz);
    if (umaFolha(t)) return;
    t->bits = bits;
    for (uint32_t v = 0; v < (1u << bits); v++) {
        uint32_t consumidos = 0, n = 0, simbolos = 0;
        uint16_t no = 0;
        for (uint32_t b = 0; b < bits && n < SIMBOLOS_POR_CELULA; b++) {
            no = t->nos[no].filho[(v >> (bits - 1 - b)) & 1];
            if (t->nos[no].folha) {
                simbolos |= uint32_t{t->nos[no].simbolo} << (8 * n);
                n++;
                consumidos = b + 1;
                no = 0;
            }
        }
        t->porIndice[v] = montaCelula(n, consumidos, simbolos, no);
    }
}

namespace {

// The first code of each index: a leaf `d` levels down, d <= t->bits,
// reached by the d bits `caminho`, is the first code of the 2^(bits - d)
// indices that begin with those bits. Each is the symbol in bits 0-7 and d
// in bits 8-11; or, for an index that ends inside a longer code, the node it
// reaches with PRIMEIRO_LONGO set, a bit that neither a symbol and depth nor
// a node number reaches.
inline constexpr uint16_t PRIMEIRO_LONGO = 1u << 15;
static_assert(TABELA_BITS < 16 && 2 * ARVORE_MAX_INTERNOS < PRIMEIRO_LONGO);

void primeirosCodigos(const DecodeTable* t, uint16_t no, uint32_t caminho, uint32_t d, uint16_t* primeiro) {
    const uint32_t bits = t->bits;
    const DecodeNo& n = t->nos[no];
    if (n.folha) {
        const uint32_t inicio = caminho << (bits - d);
        std::fill(primeiro + inicio, primeiro + inicio + (1u << (bits - d)), static_cast<uint16_t>(n.simbolo | d << 8));
    } else if (d == bits) {
        primeiro[caminho] = PRIMEIRO_LONGO | no;
    } else {
        primeirosCodigos(t, n.filho[0], caminho << 1, d + 1, primeiro);
        primeirosCodigos(t, n.filho[1], caminho << 1 | 1, d + 1, primeiro);
    }
}

// The cells, `bits` wide, from the nodes.
//
// Each index's first code comes from the leaves by ranges, in one pass over
// the top of the tree. The codes after it are those of the index its
// remaining bits begin, v << (first code's length), as far as they fit in
// those remaining bits (the bits shifted in below them are zeros, so such a
// code counts only when it ends before them). That index has more trailing
// zeros than v, so the indices are filled by decreasing trailing zeros, each
// from one filled before; each cell's code ends are kept beside it, 4 bits
// each (FIM_NENHUM past its last code), so that "as far as they fit" takes a
// few comparisons and no branch.
void preparaCelulas(DecodeTable* t, uint32_t bits) {
    t->bits = bits;
    const uint32_t mascara = (1u << bits) - 1;
    constexpr uint32_t FIM_NENHUM = 15;
    constexpr uint32_t SEM_FINS = 0xffff;  // FIM_NENHUM in every nibble
    static_assert(TABELA_BITS < FIM_NENHUM && SIMBOLOS_POR_CELULA == 4);
    uint16_t primeiro[1u << TABELA_BITS] = {};
    uint16_t fins[1u << TABELA_BITS];
    primeirosCodigos(t, 0, 0, 0, primeiro);
    const auto preenche = [&](uint32_t v) {
        const uint32_t e = primeiro[v];
        if (e & PRIMEIRO_LONGO) {
            t->porIndice[v] = montaCelula(0, 0, 0, static_cast<uint16_t>(e & ~uint32_t{PRIMEIRO_LONGO}));
            fins[v] = SEM_FINS;
            return;
        }
        // The first code, c bits, then the m codes of the index after it
        // that end within the `resto` bits left (3 at most, and increasing).
        const uint32_t c = e >> 8, resto = bits - c;
        const uint32_t seguinte = (v << c) & mascara;
        const uint32_t f = fins[seguinte];
        const uint32_t m = uint32_t{(f & 15) <= resto} + uint32_t{(f >> 4 & 15) <= resto} +
                           uint32_t{(f >> 8 & 15) <= resto};
        const uint32_t depois = carrega32le(t->porIndice[seguinte].simbolos);
        const uint64_t mantidos = (uint64_t{1} << (8 * (m + 1))) - 1;  // the bytes of m + 1 symbols
        const auto simbolos = static_cast<uint32_t>(((uint64_t{depois} << 8) | (e & 0xff)) & mantidos);
        const uint32_t consumidos = m == 0 ? c : c + (f >> (4 * (m - 1)) & 15);
        t->porIndice[v] = montaCelula(m + 1, consumidos, simbolos, 0);
        // Its code ends: c, then those m moved on by c, then none.
        const uint32_t seguem = (1u << (4 * m)) - 1;  // the nibbles of the m
        fins[v] = static_cast<uint16_t>((((f & seguem) + c * (0x111u & seguem)) << 4 | c) |
                                        (SEM_FINS & ~(seguem << 4 | FIM_NENHUM)));
    };
    // Index 0 is its own index after: its codes are the all-zero code over
    // and over, one more at each pass, as many as fit.
    fins[0] = SEM_FINS;
    for (uint32_t k = 0; k < SIMBOLOS_POR_CELULA; k++) preenche(0);
    for (uint32_t zeros = bits; zeros-- > 0;)
        for (uint32_t v = 1u << zeros; v <= mascara; v += 2u << zeros) preenche(v);
}

// The depths of the shallowest and the deepest leaf under node `no`, `d`
// levels down.
void profundidades(const DecodeTable* t, uint16_t no, uint32_t d, uint32_t* minimo, uint32_t* maximo) {
    const DecodeNo& n = t->nos[no];
    if (n.folha) {
        *minimo = std::min(*minimo, d);
        *maximo = std::max(*maximo, d);
        return;
    }
    profundidades(t, n.filho[0], d + 1, minimo, maximo);
    profundidades(t, n.filho[1], d + 1, minimo, maximo);
}

// The width for decoding n symbols with this tree: larguraDaTabela(n), but
// where two of the shortest codes are longer than the widest index, no width
// gets more than one code a lookup, and a wider table only misses the cache
// more: then the narrowest that still holds the longest code (none narrower
// than TABELA_BITS_MIN) serves.
uint32_t larguraPara(const DecodeTable* t, uint64_t n) {
    uint32_t minimo = CODIGO_LIDO_MAX_BITS, maximo = 0;
    profundidades(t, 0, 0, &minimo, &maximo);
    const uint32_t bits = larguraDaTabela(n);
    if (2 * minimo <= TABELA_BITS) {
        contagemDecodificador.largurasPeloTamanho++;
        return bits;
    }
    contagemDecodificador.largurasPeloCodigo++;
    return std::min(bits, std::max(TABELA_BITS_MIN, maximo));
}

}  // namespace

void preparaDecodeTable(DecodeTable* t, const Arvore* raiz, uint32_t bits) {
    preparaNos(t, raiz);
    if (!umaFolha(t)) preparaCelulas(t, bits);
}

DecodeTable* criaDecodeTable(const Arvore* raiz) {
    auto* t = static_cast<DecodeTable*>(aloca(sizeof(DecodeTable)));
    if (t != nullptr) preparaNos(t, raiz);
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

// A symbol decoded by a walk, and the read state after it; `simbolo` is -1
// when the walk would need input past its limit. State goes in and out by
// value, so that the hot loops that call these cold paths keep theirs in
// registers.
struct Andado {
    LeitorDeBits r;
    int simbolo;
};

// One symbol by walking the tree from node `no`, refilling while the byte
// of the refill is at most ultimaCarga.
Andado andaRapido(const DecodeTable* t, LeitorDeBits r, uint16_t no, const uint8_t* ultimaCarga) {
    while (!t->nos[no].folha) {
        if (leitorVazio(r)) {
            if (r.carga + 7 > ultimaCarga) return {r, -1};
            leitorRecarrega(r);
        }
        no = t->nos[no].filho[r.bits >> 63];
        r.bits <<= 1;
    }
    return {r, t->nos[no].simbolo};
}

// A code longer than the index, which the next bits begin: its first bits
// lead to a node, and the walk goes on from there. It may leave any number
// of valid bits, none included: the next round refills before it looks
// anything up.
[[gnu::noinline]] Andado passoLongo(const DecodeTable* t, LeitorDeBits r, const uint8_t* ultimaCarga) {
    const uint16_t no = t->porIndice[r.bits >> (64 - t->bits)].no;
    r.bits <<= t->bits;
    return andaRapido(t, r, no, ultimaCarga);
}

// ---------------------------------------------------------------------------
// The fast loops
//
// A round of one decoder is a refill and four table lookups; every fast loop
// is made of steps, a round of one decoder or of several side by side and
// the walks of the long codes it met.

// One decoder of the fast loops: its read state, where its next symbol goes,
// and the symbol count of the last cell it looked up.
struct Decodificador {
    LeitorDeBits r;
    uint8_t* o;
    uint32_t ultima;
};

// What a cell decodes: its codes consumed, its symbols stored (all of
// `simbolos`: its spare bytes are overwritten by what follows).
[[gnu::always_inline]] inline void aplica(const Celula& c, Decodificador& d) {
    d.r.bits <<= c.consumidos;
    std::memcpy(d.o, c.simbolos, sizeof c.simbolos);
    d.o += c.n;
    d.ultima = c.n;
}

// One lookup: 1 to SIMBOLOS_POR_CELULA symbols, or none for a long code (the
// cell layout is in decodifica_interno.h). `desloc` is 64 - the table's
// width.
[[gnu::always_inline]] inline void consulta(const Celula* __restrict tab, uint32_t desloc, Decodificador& d) {
    aplica(tab[d.r.bits >> desloc], d);
}

// Whether the decoder's round met a code longer than the index.
[[gnu::always_inline]] inline bool longo(const Decodificador& d) { return d.ultima == 0; }

// Ends a decoder's round: a code longer than the index, which stopped it for
// the rest of the round, is walked. False, with the decoder at the start of
// that code, when the walk would need input past ultimaCarga.
[[gnu::always_inline]] inline bool fechaRodada(const DecodeTable* t, Decodificador& d, const uint8_t* ultimaCarga) {
    if (!longo(d)) [[likely]] return true;
    const Andado a = passoLongo(t, d.r, ultimaCarga);
    if (a.simbolo < 0) return false;
    d.r = a.r;
    d.ultima = 1;
    *d.o++ = static_cast<uint8_t>(a.simbolo);
    return true;
}

// One round of each decoder, side by side: a refill, then four lookups,
// interleaved so that the decoders' serial chains overlap. Needs 8 readable
// bytes at each decoder's next bit's byte. Returns whether some decoder met a
// code longer than the index.
template <typename... D>
[[gnu::always_inline]] inline bool rodada(const Celula* __restrict tab, uint32_t desloc, D&... d) {
    (leitorRecarrega(d.r), ...);
    (consulta(tab, desloc, d), ...);
    (consulta(tab, desloc, d), ...);
    (consulta(tab, desloc, d), ...);
    (consulta(tab, desloc, d), ...);
    return (longo(d) || ...);
}

// What a step did: its round met no long code; it met some and walked them;
// or a walk did not fit (fechaRodada), and that decoder stands where its walk
// began and would only stand there again.
enum class Passo { CURTO, LONGO, PAROU };

// The step every fast loop is made of: a round of each decoder, then the
// walks of the long codes it met. A step moves each decoder's `carga` at
// most 7 bytes, and further only with a long code; how far its round reads
// is bytesDeUmaRodada's (decodifica_interno.h).
template <typename... D>
[[gnu::always_inline]] inline Passo avanca(const DecodeTable* t, uint32_t desloc, const uint8_t* ultimaCarga, D&... d) {
    if (!rodada(t->porIndice, desloc, d...)) [[likely]] return Passo::CURTO;
    bool cabe = true;
    ((cabe = fechaRodada(t, d, ultimaCarga) && cabe), ...);
    return cabe ? Passo::LONGO : Passo::PAROU;
}

// The single decoder, from where the reader stands: steps while each starts
// with the word's byte at least 8 + 7 bytes short of the end (its refill
// loads 8 bytes at most 7 past it) and with a whole step's symbols of room
// left in `maximo`. Both bounds shrink by at most a fixed amount a step
// without a long code, so the steps are taken in runs, as many as both
// allow, with no test but the count, and a run ends after a step with long
// codes. Returns the symbols written: some, when the reader holds
// RAPIDO_MIN_ENTRADA unread bytes and maximo >= SIMBOLOS_POR_RODADA.
[[gnu::always_inline]] inline size_t decodificaComUm(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    const uint32_t desloc = 64 - t->bits;
    const ptrdiff_t finalDaCarga = in->fim - in->base - 8;  // the last byte a refill may load at
    const uint8_t* const ultimaCarga = in->base + std::max<ptrdiff_t>(finalDaCarga, 0);
    Decodificador d{in->leitor, o, 1};
    for (;;) {
        const ptrdiff_t pelaSaida = static_cast<ptrdiff_t>(maximo - static_cast<size_t>(d.o - o)) /
                                    static_cast<ptrdiff_t>(SIMBOLOS_POR_RODADA);
        const ptrdiff_t pelaEntrada = (finalDaCarga - (d.r.carga - in->base)) / 7;
        ptrdiff_t passos = std::min(pelaSaida, pelaEntrada);
        if (passos <= 0) break;
        Passo p;
        do p = avanca(t, desloc, ultimaCarga, d);
        while (--passos > 0 && p == Passo::CURTO);
        if (p == Passo::PAROU) {
            contagemDecodificador.paradas++;
            break;
        }
    }
    in->leitor = d.r;
    return static_cast<size_t>(d.o - o);
}

// The group: several decoders on one stream.
//
// One decoder waits on each table load before it knows where the next code
// starts, so it leaves most of the machine idle. The group runs
// GRUPO_DECODIFICADORES of them on as many consecutive segments of the
// input: the first from where the stream stands, each later one a segment's
// worth of bits after the one before, which may fall inside a code, so that
// its first few symbols may be wrong. But a Huffman code almost always falls
// back into step within a few codes, and once two decoders stand at the same
// bit at the start of a code they decode the same symbols from there on,
// since decoding depends on nothing but the bit position. So they decode side
// by side, each to the end of its segment. Then each one but the last goes on
// until it lands on a bit where the next one started one of its first PONTOS
// rounds (each later decoder notes them, as points), and the next one's
// output from that point on is its own. Where two never
// meet, the later one's work and all after it are thrown away and the stream
// goes on from where the earlier one stopped: the output is the same either
// way, only the speed differs.

// Where a later decoder started one of its rounds, and its output then.
struct Ponto {
    uint64_t bit;
    uint8_t* saida;
};

// The group's buffers, allocated once per decoding. Each decoder's output
// buffer is an allocation of its own, so that in the sanitizer builds one
// that writes past its bound fails at once.
struct AuxGrupo {
    uint8_t* saida[GRUPO_DECODIFICADORES];  // the first one's when the room given lacks the space
    Ponto pontos[GRUPO_DECODIFICADORES - 1][PONTOS];  // of each decoder after the first
};

// A piece of a group's output: where it starts, and its length.
struct Pedaco {
    const uint8_t* inicio;
    size_t n;
};

// The group's output: its pieces in order, one more than the joins made, and
// the reader's state after the last.
struct Grupo {
    Pedaco pedacos[GRUPO_DECODIFICADORES];
    size_t juncoes;
    LeitorDeBits l;
};

// Walks `d` on until it stands on one of the points, which are in increasing
// order, and returns its index; -1 when it passes them all. Either way `d`
// stands where it stopped, its walked symbols written. Within a group the
// walk never runs out of input (decodifica_interno.h).
int junta(const DecodeTable* t, Decodificador& d, const Ponto* pontos, const uint8_t* base, const uint8_t* ultimaCarga) {
    size_t j = 0;
    for (;;) {
        const uint64_t bit = leitorPosicao(d.r, base);
        while (j < PONTOS && pontos[j].bit < bit) j++;
        if (j == PONTOS) return -1;
        if (pontos[j].bit == bit) return static_cast<int>(j);
        // A whole cell where its codes end at the next point or before it,
        // so that no point falls between them; else one code by the tree.
        if (leitorMarca(d.r) > 63 - t->bits) leitorRecarrega(d.r);
        const Celula& c = t->porIndice[d.r.bits >> (64 - t->bits)];
        if (c.n > 0 && bit + c.consumidos <= pontos[j].bit) {
            aplica(c, d);
            continue;
        }
        const Andado a = andaRapido(t, d.r, 0, ultimaCarga);
        ZEMPRA_CHECK(a.simbolo >= 0);
        d.r = a.r;
        *d.o++ = static_cast<uint8_t>(a.simbolo);
    }
}

// The first PONTOS steps of decoders d[I...] side by side, each later
// decoder's points noted before each. No decoder reaches its target among
// them, and no walk of the group runs out of input (decodifica_interno.h).
template <size_t... I>
[[gnu::always_inline]] inline void comecaGrupo(const DecodeTable* t, const uint8_t* ultimaCarga, Decodificador* d,
                                               AuxGrupo* aux, const uint8_t* base, std::index_sequence<I...>) {
    Decodificador v[] = {d[I]...};
    const uint32_t desloc = 64 - t->bits;
    for (size_t k = 0; k < PONTOS; k++) {
        ((I > 0 ? void(aux->pontos[I - 1][k] = Ponto{leitorPosicao(v[I].r, base), v[I].o}) : void()), ...);
        ZEMPRA_CHECK(avanca(t, desloc, ultimaCarga, v[I]...) != Passo::PAROU);
    }
    ((d[I] = v[I]), ...);
}

// Steps of decoders d[I...] side by side while every one of them is below its
// target `alvo[I]`. A step moves each `carga` at most 7 bytes, or further
// with a long code, so the steps are taken in runs, as many as the decoder
// nearest its target can take, with no test but the count, and a run ends
// after a step with long codes.
template <size_t... I>
[[gnu::always_inline]] inline void avancaAteOsAlvos(const DecodeTable* t, const uint8_t* ultimaCarga, Decodificador* d,
                                                    const uint8_t* const* alvo, std::index_sequence<I...>) {
    Decodificador v[] = {d[I]...};
    const uint8_t* const a[] = {alvo[I]...};
    const uint32_t desloc = 64 - t->bits;
    for (;;) {
        // The steps that all start below their targets: a decoder d bytes
        // short of its target starts ceil(d / 7) more below it, and
        // (d + 7) / 8 is no more than that.
        ptrdiff_t passos = PTRDIFF_MAX;
        ((passos = std::min(passos, (a[I] - v[I].r.carga + 7) / 8)), ...);
        if (passos <= 0) break;
        Passo p;
        do p = avanca(t, desloc, ultimaCarga, v[I]...);
        while (--passos > 0 && p == Passo::CURTO);
        ZEMPRA_CHECK(p != Passo::PAROU);
    }
    ((d[I] = v[I]), ...);
}

// avancaAteOsAlvos for the first k decoders of d, 1 <= k <= K.
template <size_t K>
[[gnu::always_inline]] inline void avancaAteOsAlvos(const DecodeTable* t, const uint8_t* ultimaCarga, Decodificador* d,
                                                    const uint8_t* const* alvo, size_t k) {
    if constexpr (K > 1) {
        if (k < K) return avancaAteOsAlvos<K - 1>(t, ultimaCarga, d, alvo, k);
    }
    avancaAteOsAlvos(t, ultimaCarga, d, alvo, std::make_index_sequence<K>{});
}

// One group of segments of `segmento` bytes (SEGMENTO_MIN to SEGMENTO).
// Needs entradaDoGrupo(segmento) unread bytes; the first decoder writes to
// `saida0`, which needs room for GRUPO_MAX_SIMBOLOS + SAIDA_FOLGA bytes.
[[gnu::always_inline]] inline Grupo decodificaComGrupo(const DecodeTable* t, const BlockInput* in, uint8_t* saida0,
                                                      AuxGrupo* aux, size_t segmento) {
    constexpr size_t N = GRUPO_DECODIFICADORES;
    const uint8_t* const base = in->base;
    const uint8_t* const ultimaCarga = in->fim - 8;
    // Each decoder starts a whole number of segments of bits after the
    // first, so that codes of one length that divides 8 * segmento (8 bits,
    // say) put them in step at once. Its target is the byte where the next
    // one starts (for the last, where one more would).
    const uint64_t inicio = leitorPosicao(in->leitor, base);
    Decodificador d[N];
    const uint8_t* alvo[N];
    for (size_t i = 0; i < N; i++) {
        d[i] = {leitorEm(base, inicio + 8 * segmento * i), i == 0 ? saida0 : aux->saida[i], 1};
        alvo[i] = d[i].r.carga + segmento;
    }

    comecaGrupo(t, ultimaCarga, d, aux, base, std::make_index_sequence<N>{});
    // Then all together until one reaches its target, then the others
    // together, and so on: alone, a decoder waits on every load. All but the
    // last must reach their targets; the last one's is a bound only, since no
    // one joins it (the next group starts wherever it stops), so it goes on
    // only to keep the others company.
    for (;;) {
        Decodificador ativos[N];
        const uint8_t* alvos[N];
        size_t quem[N], k = 0;
        for (size_t i = 0; i < N; i++)
            if (d[i].r.carga < alvo[i]) quem[k++] = i;
        if (k == 0 || quem[0] == N - 1) break;
        if (k < N) contagemDecodificador.parciais++;
        for (size_t i = 0; i < k; i++) {
            ativos[i] = d[quem[i]];
            alvos[i] = alvo[quem[i]];
        }
        avancaAteOsAlvos<N>(t, ultimaCarga, ativos, alvos, k);
        for (size_t i = 0; i < k; i++) d[quem[i]] = ativos[i];
    }

    Grupo g{};
    const uint8_t* inicioDoPedaco = saida0;
    size_t i = 0;
    for (;; i++) {
        const int ponto = i + 1 < N ? junta(t, d[i], aux->pontos[i], base, ultimaCarga) : -1;
        g.pedacos[i] = {inicioDoPedaco, static_cast<size_t>(d[i].o - inicioDoPedaco)};
        if (ponto < 0) break;
        inicioDoPedaco = aux->pontos[i][ponto].saida;
    }
    g.juncoes = i;
    g.l = d[i].r;
    return g;
}

// The fast loops twice on x86: with BMI1 and BMI2 (shifts by a register
// count without the flags, the mark found by tzcnt), chosen at run time since
// the release build targets any x86-64, and generic, the only build
// elsewhere. Each build counts its own runs.
#if ZEMPRA_X86
[[gnu::target("bmi,bmi2")]] size_t decodificaComUmBmi2(const DecodeTable* t, BlockInput* in, uint8_t* o,
                                                      size_t maximo) {
    contagemDecodificador.unicos[LACOS_BMI2]++;
    return decodificaComUm(t, in, o, maximo);
}
[[gnu::target("bmi,bmi2")]] Grupo decodificaComGrupoBmi2(const DecodeTable* t, const BlockInput* in,
                                                      uint8_t* saida0, AuxGrupo* aux, size_t segmento) {
    contagemDecodificador.grupos[LACOS_BMI2]++;
    return decodificaComGrupo(t, in, saida0, aux, segmento);
}
#endif
size_t decodificaComUmGenerico(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    contagemDecodificador.unicos[LACOS_GENERICOS]++;
    return decodificaComUm(t, in, o, maximo);
}
Grupo decodificaComGrupoGenerico(const DecodeTable* t, const BlockInput* in, uint8_t* saida0, AuxGrupo* aux,
                                size_t segmento) {
    contagemDecodificador.grupos[LACOS_GENERICOS]++;
    return decodificaComGrupo(t, in, saida0, aux, segmento);
}

struct Lacos {
    size_t (*um)(const DecodeTable*, BlockInput*, uint8_t*, size_t);
    Grupo (*grupo)(const DecodeTable*, const BlockInput*, uint8_t*, AuxGrupo*, size_t);
};

Lacos escolheLacos() {
#if ZEMPRA_X86
    if (lacosPara(recursosCpu(), ajustes.lacosGenericos) == LACOS_BMI2)
        return {decodificaComUmBmi2, decodificaComGrupoBmi2};
#endif
    return {decodificaComUmGenerico, decodificaComGrupoGenerico};
}

AuxGrupo* criaAuxGrupo() {
    auto* aux = alocaRegistro<AuxGrupo>();
    if (aux == nullptr) return nullptr;
    for (uint8_t*& s : aux->saida) {
        s = static_cast<uint8_t*>(aloca(GRUPO_MAX_SIMBOLOS + SAIDA_FOLGA));
        if (s == nullptr) {
            for (uint8_t* feito : aux->saida) std::free(feito);
            std::free(aux);
            return nullptr;
        }
    }
    return aux;
}

void destroiAuxGrupo(AuxGrupo* aux) {
    if (aux == nullptr) return;
    for (uint8_t* s : aux->saida) std::free(s);
    std::free(aux);
}

// After this many groups in a row whose first join failed, the data does not
// fall back into step (a code of equal lengths, say): the single decoder
// takes over until the room given fills or the input block runs out, before
// the group is tried again. A failed group costs about a segment per decoder
// of wasted decoding, so data that never joins pays for one group per block
// and a few at the start.
constexpr int GRUPO_MAX_DESENCONTROS = 4;

// Below this many unread bytes the map's decoder reads more first, so that
// the vector loop has whole vectors to work on; a refill keeps them.
constexpr size_t MAPA_MIN_ENTRADA = 64;
static_assert(MAPA_MIN_ENTRADA <= BLOCO_RESTO_MAX);

}  // namespace

// ---------------------------------------------------------------------------
// The decoding

struct Decodificacao {
    uint64_t restantes;  // the symbols still to write
    bool porMapa;
    MapaDeBytes mapa;
    ConstrucaoMapa construcao;
    DecodeTable* tabela;
    Lacos lacos;
    AuxGrupo* aux;
    int desencontros;  // groups in a row whose decoders never met
    // What is left of the last group's pieces, pendentes[primeiro..total):
    // decoded, and not yet handed over for want of room.
    Pedaco pendentes[GRUPO_DECODIFICADORES];
    size_t primeiro, total;
};

namespace {

// The checked tail: symbol by symbol, every bit checked, until `maximo`
// symbols or the end of the input. For what the fast loops leave: fewer
// symbols than a step before the room given fills or the N symbols are
// done, and the last bytes of the input.
size_t cauda(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    size_t k = 0;
    while (k < maximo) {
        const int s = andaArvore(t, 0, in);
        if (s < 0) break;
        o[k++] = static_cast<uint8_t>(s);
    }
    return k;
}

// Hands over as much of the pending pieces as o[0..livre) takes; returns
// how much.
size_t entregaPendentes(Decodificacao* d, uint8_t* o, size_t livre) {
    size_t k = 0;
    while (d->primeiro < d->total && k < livre) {
        Pedaco& p = d->pendentes[d->primeiro];
        const size_t c = std::min(p.n, livre - k);
        std::memcpy(o + k, p.inicio, c);
        p.inicio += c;
        p.n -= c;
        k += c;
        if (p.n == 0) d->primeiro++;
    }
    d->restantes -= k;
    return k;
}

// Takes a group's pieces, at most `restantes` symbols of them: those past
// the N-th come from bytes that were read, so dropping them leaves what the
// plain walk decodes. The first piece is in o[0..) already when `direto`;
// the others are handed over as far as o[0..livre) takes them, and the rest
// waits. Returns the bytes now in o.
size_t recebeGrupo(Decodificacao* d, const Grupo& g, bool direto, uint8_t* o, size_t livre) {
    uint64_t resta = d->restantes;
    d->primeiro = d->total = 0;
    size_t k = 0;
    for (size_t i = 0; i <= g.juncoes && resta > 0; i++) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(g.pedacos[i].n, resta));
        resta -= n;
        if (i == 0 && direto) {
            k = n;
            d->restantes -= n;
        } else {
            d->pendentes[d->total++] = {g.pedacos[i].inicio, n};
        }
    }
    return k + entregaPendentes(d, o + k, livre - k);
}

ParadaDaDecodificacao decodificaComTabela(Decodificacao* d, BlockInput* in, uint8_t* o, size_t livre,
                                          size_t* feitos) {
    const DecodeTable* const t = d->tabela;
    size_t k = entregaPendentes(d, o, livre);
    ParadaDaDecodificacao parada;
    for (;;) {
        if (d->restantes == 0) {
            parada = DECODIFICACAO_FEITA;
            break;
        }
        if (k == livre) {
            parada = DECODIFICACAO_SAIDA_CHEIA;
            break;
        }
        const auto cabem = static_cast<size_t>(std::min<uint64_t>(d->restantes, livre - k));
        uint8_t* const p = o + k;
        if (umaFolha(t)) {
            std::memset(p, t->nos[0].simbolo, cabem);
            k += cabem;
            d->restantes -= cabem;
            continue;
        }
        // Every step below reads only bytes that are there: the fast loops
        // test their bounds, the tail checks every bit. So short of its end,
        // a fed input must hold what a whole group needs before any of them
        // runs, and its end alone lets the tail at its last bytes.
        if (!blockInputTem(in, entradaDoGrupo(SEGMENTO))) {
            parada = DECODIFICACAO_ESPERA;
            break;
        }
        const size_t naoLidos = blockInputNaoLidos(in);
        const size_t segmento = segmentoPara(naoLidos);
        if (d->desencontros < GRUPO_MAX_DESENCONTROS && segmento > 0) {
            if (d->aux == nullptr && (d->aux = criaAuxGrupo()) == nullptr) {
                parada = DECODIFICACAO_FALHOU;
                break;
            }
            // The first decoder writes to the room given itself when its
            // whole output fits.
            const bool direto = livre - k >= GRUPO_MAX_SIMBOLOS + SAIDA_FOLGA;
            const Grupo g = d->lacos.grupo(t, in, direto ? p : d->aux->saida[0], d->aux, segmento);
            in->leitor = g.l;
            contagemDecodificador.juncoes += g.juncoes;
            d->desencontros = g.juncoes > 0 ? 0 : d->desencontros + 1;
            k += recebeGrupo(d, g, direto, p, livre - k);
            continue;
        }
        size_t n;
        if (cabem >= SIMBOLOS_POR_RODADA && naoLidos >= RAPIDO_MIN_ENTRADA) {
            n = d->lacos.um(t, in, p, cabem);
            // Its first step always writes (RAPIDO_MIN_ENTRADA): the loop
            // cannot stall here.
            ZEMPRA_CHECK(n > 0);
            d->desencontros = std::min(d->desencontros, GRUPO_MAX_DESENCONTROS - 1);
        } else {
            n = cauda(t, in, p, cabem);
        }
        k += n;
        d->restantes -= n;
        if (in->estado != ESTADO_OK) {
            parada = DECODIFICACAO_FALHOU;
            break;
        }
    }
    *feitos = k;
    return parada;
}

ParadaDaDecodificacao decodificaComMapa(Decodificacao* d, BlockInput* in, uint8_t* o, size_t livre,
                                        size_t* feitos) {
    size_t k = 0;
    ParadaDaDecodificacao parada = DECODIFICACAO_FEITA;
    while (d->restantes > 0) {
        if (k == livre) {
            parada = DECODIFICACAO_SAIDA_CHEIA;
            break;
        }
        if (!blockInputTem(in, MAPA_MIN_ENTRADA)) {
            parada = DECODIFICACAO_ESPERA;
            break;
        }
        // The codes are the whole bytes from the next one on, shifted by
        // the `pendentes` bits of the stream before it (the rest of the next
        // bit's byte, 0 at a byte boundary).
        const uint8_t* const b = leitorByte(in->leitor);
        const uint32_t desvio = leitorDesvio(in->leitor);
        const uint32_t pendentes = (8 - desvio) % 8;
        const uint8_t* const p = pendentes > 0 ? b + 1 : b;
        const size_t disponiveis = in->fim > p ? static_cast<size_t>(in->fim - p) : 0;
        if (disponiveis == 0) {
            // The bits left, fewer than 8, are no whole code.
            blockInputSemBit(in);
            parada = DECODIFICACAO_FALHOU;
            break;
        }
        const auto q = static_cast<size_t>(std::min<uint64_t>({d->restantes, livre - k, disponiveis}));
        const uint32_t ant = pendentes > 0 ? b[0] & ((1u << pendentes) - 1) : 0;
        decodificaPedacoPorMapa(&d->mapa, d->construcao, p, q, o + k, pendentes, ant);
        // The next bit: as far into the last byte mapped as it was into its
        // first one's predecessor, or the next byte at a byte boundary.
        in->leitor = {p + q - (pendentes > 0 ? 1 : 0), uint64_t{1} << desvio};
        blockInputRecarrega(in);
        k += q;
        d->restantes -= q;
    }
    *feitos = k;
    return parada;
}

}  // namespace

Decodificacao* criaDecodificacao(const Arvore* raiz, uint32_t n) {
    auto* d = alocaRegistro<Decodificacao>();
    if (d == nullptr) return nullptr;
    d->restantes = n;
    if (ajustes.usaMapa && mapaDaArvore(raiz, &d->mapa)) {
        d->porMapa = true;
        d->construcao = construcaoMapa();
        return d;
    }
    d->tabela = criaDecodeTable(raiz);
    if (d->tabela == nullptr) {
        std::free(d);
        return nullptr;
    }
    if (!umaFolha(d->tabela)) {
        const uint32_t forcada = ajustes.larguraDaTabela;
        ZEMPRA_CHECK(forcada == 0 || (forcada >= TABELA_BITS_MIN && forcada <= TABELA_BITS));
        preparaCelulas(d->tabela, forcada != 0 ? forcada : larguraPara(d->tabela, n));
        contagemDecodificador.tabelas[d->tabela->bits]++;
    }
    d->lacos = escolheLacos();
    return d;
}

void destroiDecodificacao(Decodificacao* d) {
    if (d == nullptr) return;
    destroiAuxGrupo(d->aux);
    destroiDecodeTable(d->tabela);
    std::free(d);
}

ParadaDaDecodificacao decodifica(Decodificacao* d, BlockInput* in, uint8_t* o, size_t livre, size_t* feitos) {
    return d->porMapa ? decodificaComMapa(d, in, o, livre, feitos) : decodificaComTabela(d, in, o, livre, feitos);
}

bool peloMapa(const Decodificacao* d) { return d->porMapa; }
