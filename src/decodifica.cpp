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

thread_local ContagemDecodificador contagemDecodificador;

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

// The entry of an index that begins with n whole codes, `consumidos` bits in
// all, whose symbols are the bytes of `simbolos` from the lowest (the others
// 0); or, with n = 0, with a longer code whose first bits lead to node `no`.
Entrada montaEntrada(uint32_t n, uint32_t consumidos, uint32_t simbolos, uint16_t no) {
    static_assert(SIMBOLOS_POR_ENTRADA == 4);
    if (n == 0) return Entrada{0, 0, no, {}};
    return Entrada{static_cast<uint8_t>(consumidos), static_cast<uint8_t>(n), 0,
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
        for (uint32_t b = 0; b < bits && n < SIMBOLOS_POR_ENTRADA; b++) {
            no = t->nos[no].filho[(v >> (bits - 1 - b)) & 1];
            if (t->nos[no].folha) {
                simbolos |= uint32_t{t->nos[no].simbolo} << (8 * n);
                n++;
                consumidos = b + 1;
                no = 0;
            }
        }
        t->porIndice[v] = montaEntrada(n, consumidos, simbolos, no);
    }
}

namespace {

// The first code of each index: a leaf `d` levels down, d <= t->bits,
// reached by the d bits `caminho`, is the first code of the 2^(bits - d)
// indices that begin with those bits. Entries: the symbol in bits 0-7 and d
// in bits 8-11; or, for an index that ends inside a longer code,
// PRIMEIRO_LONGO and the node it reaches, which makes the entry's length (its
// bits from 8 on) longer than any index.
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

// The entries, `bits` wide, from the nodes.
//
// Each index's first code comes from the leaves by ranges, in one pass over
// the top of the tree. The codes after it are those of the index its
// remaining bits begin, v << (first code's length), as far as they fit in
// those remaining bits (the bits shifted in below them are zeros, so such a
// code counts only when it ends before them). That index has more trailing
// zeros than v, so the indices are filled by decreasing trailing zeros, each
// from one filled before; each entry's code ends are kept beside it, 4 bits
// each (FIM_NENHUM past its last code), so that "as far as they fit" takes a
// few comparisons and no branch.
void preparaEntradas(DecodeTable* t, uint32_t bits) {
    t->bits = bits;
    const uint32_t mascara = (1u << bits) - 1;
    constexpr uint32_t FIM_NENHUM = 15;
    constexpr uint32_t SEM_FINS = 0xffff;  // FIM_NENHUM in every nibble
    static_assert(TABELA_BITS < FIM_NENHUM && SIMBOLOS_POR_ENTRADA == 4);
    uint16_t primeiro[1u << TABELA_BITS] = {};
    uint16_t fins[1u << TABELA_BITS];
    primeirosCodigos(t, 0, 0, 0, primeiro);
    const auto preenche = [&](uint32_t v) {
        const uint32_t e = primeiro[v];
        if (e & PRIMEIRO_LONGO) {
            t->porIndice[v] = montaEntrada(0, 0, 0, static_cast<uint16_t>(e & ~uint32_t{PRIMEIRO_LONGO}));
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
        t->porIndice[v] = montaEntrada(m + 1, consumidos, simbolos, 0);
        // Its code ends: c, then those m moved on by c, then none.
        const uint32_t seguem = (1u << (4 * m)) - 1;  // the nibbles of the m
        fins[v] = static_cast<uint16_t>((((f & seguem) + c * (0x111u & seguem)) << 4 | c) |
                                        (SEM_FINS & ~(seguem << 4 | FIM_NENHUM)));
    };
    // Index 0 is its own index after: its codes are the all-zero code over
    // and over, one more at each pass, as many as fit.
    fins[0] = SEM_FINS;
    for (uint32_t k = 0; k < SIMBOLOS_POR_ENTRADA; k++) preenche(0);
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
    if (2 * minimo <= TABELA_BITS) return bits;
    return std::min(bits, std::max(TABELA_BITS_MIN, maximo));
}

}  // namespace

void preparaDecodeTable(DecodeTable* t, const Arvore* raiz, uint32_t bits) {
    preparaNos(t, raiz);
    if (!umaFolha(t)) preparaEntradas(t, bits);
}

DecodeTable* criaDecodeTable(const Arvore* raiz) {
    auto* t = static_cast<DecodeTable*>(exigeAloca(sizeof(DecodeTable)));
    preparaNos(t, raiz);
    return t;
}

void destroiDecodeTable(DecodeTable* t) { std::free(t); }

// ---------------------------------------------------------------------------
// The fast loops' reader, and walks of the tree for the codes the table does
// not finish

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

// The fast loops' read state: the 8 bytes at `de`, big-endian, shifted left so
// that the next bit is the top one, with their last bit replaced by a 1, the
// mark, and zeros shifted in below it. As in LeitorDeBits the valid bits are
// those above the mark, but here they begin at the next bit's byte: the next
// bit is bit 8 * de + (the mark's position), and a refill loads the 8 bytes
// at that bit's byte again, whatever the buffer still holds. So a refill
// needs no byte count and no merge, and leaves 63 - 7 valid bits or more
// (RECARGA_MIN_BITS). It reads the block from the next bit's byte on, which
// must hold the stream's bytes there (decodificaDados keeps it so).
struct LeitorRapido {
    const uint8_t* de;
    uint64_t bits;
};

[[gnu::always_inline]] inline uint32_t marca(const LeitorRapido& r) {
    return static_cast<uint32_t>(__builtin_ctzll(r.bits));
}

// The reader at bit `bit` from `base`. Needs 8 readable bytes at its byte.
[[gnu::always_inline]] inline LeitorRapido leitorRapidoEm(const uint8_t* base, int64_t bit) {
    const uint8_t* const de = base + bit / 8;
    return {de, (carrega64be(de) | 1) << (bit % 8)};
}

// Position of the next bit, counted in bits from `base`.
[[gnu::always_inline]] inline int64_t posicao(const LeitorRapido& r, const uint8_t* base) {
    return static_cast<int64_t>(r.de - base) * 8 + marca(r);
}

// Needs 8 readable bytes at the next bit's byte, at most 7 past `de`.
[[gnu::always_inline]] inline void recarrega(LeitorRapido& r) {
    const uint32_t z = marca(r);
    r.de += z >> 3;
    r.bits = (carrega64be(r.de) | 1) << (z & 7);
}

// BlockInput's reader at bit `bit` from `base`: the rest of that bit's byte
// in its buffer, or nothing at a byte boundary. Reads that byte.
LeitorDeBits leitorEm(const uint8_t* base, int64_t bit) {
    const uint8_t* const p = base + bit / 8;
    const auto desvio = static_cast<uint32_t>(bit % 8);
    if (desvio == 0) return {p, LEITOR_VAZIO};
    return {p + 1, (uint64_t{*p} << (56 + desvio)) | (uint64_t{1} << (55 + desvio))};
}

// A symbol decoded by a walk, and the read state after it; `simbolo` is -1
// when the walk would need input past its limit. State goes in and out by
// value, so that the hot loops that call these cold paths keep theirs in
// registers.
struct Andado {
    LeitorRapido r;
    int simbolo;
};

// One symbol by walking the tree from node `no`, refilling while the next
// bit's byte is at most ultimaCarga.
Andado andaRapido(const DecodeTable* t, LeitorRapido r, uint16_t no, const uint8_t* ultimaCarga) {
    while (!t->nos[no].folha) {
        if (r.bits == LEITOR_VAZIO) {
            if (r.de + 7 > ultimaCarga) return {r, -1};
            recarrega(r);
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
[[gnu::noinline]] Andado passoLongo(const DecodeTable* t, LeitorRapido r, const uint8_t* ultimaCarga) {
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
// and the symbol count of the last entry it looked up.
struct Decodificador {
    LeitorRapido r;
    uint8_t* o;
    uint32_t ultima;
};

// One lookup: 1 to SIMBOLOS_POR_ENTRADA symbols, or none for a long code (the
// entry layout is in decodifica_interno.h). `desloc` is 64 - the table's
// width.
[[gnu::always_inline]] inline void consulta(const Entrada* __restrict tab, uint32_t desloc, Decodificador& d) {
    const Entrada& e = tab[d.r.bits >> desloc];
    d.r.bits <<= e.consumidos;
    std::memcpy(d.o, e.simbolos, sizeof e.simbolos);
    d.o += e.n;
    d.ultima = e.n;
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
[[gnu::always_inline]] inline bool rodada(const Entrada* __restrict tab, uint32_t desloc, D&... d) {
    (recarrega(d.r), ...);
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
// walks of the long codes it met. Needs RAPIDO_MIN_ENTRADA bytes at each
// decoder's next bit's byte for the walks to fit. A step moves each decoder's
// `de` at most 7 bytes, and further only with a long code.
template <typename... D>
[[gnu::always_inline]] inline Passo avanca(const DecodeTable* t, uint32_t desloc, const uint8_t* ultimaCarga, D&... d) {
    if (!rodada(t->porIndice, desloc, d...)) [[likely]] return Passo::CURTO;
    bool cabe = true;
    ((cabe = fechaRodada(t, d, ultimaCarga) && cabe), ...);
    return cabe ? Passo::LONGO : Passo::PAROU;
}

// The single decoder. Runs while its next refill loads bytes that were read
// (8 at most 7 past `de`) and while a whole round of symbols still fits in
// `maximo`. Returns the symbols written; at least one round's when the block
// holds RAPIDO_MIN_ENTRADA unread bytes and maximo >= SIMBOLOS_POR_RODADA.
[[gnu::always_inline]] inline size_t decodificaComUm(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    const uint8_t* const base = in->memoria;
    if (maximo < SIMBOLOS_POR_RODADA || in->fim - in->leitor.proximo < 8) return 0;
    const uint8_t* const ultimaCarga = in->fim - 8;
    const uint8_t* const oUltimo = o + (maximo - SIMBOLOS_POR_RODADA);
    const uint32_t desloc = 64 - t->bits;
    Decodificador d{leitorRapidoEm(base, leitorPosicao(in->leitor, base)), o, 1};
    while (d.o <= oUltimo && d.r.de + 7 <= ultimaCarga && avanca(t, desloc, ultimaCarga, d) != Passo::PAROU) {
    }
    in->leitor = leitorEm(base, posicao(d.r, base));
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
    int64_t bit;
    uint8_t* saida;
};

// The group's buffers, allocated once per decoding. Each decoder's output
// buffer is an allocation of its own, so that in the sanitizer builds one
// that writes past its bound fails at once.
struct AuxGrupo {
    uint8_t* saida[GRUPO_DECODIFICADORES];  // the first one's when the output block lacks the room
    Ponto pontos[GRUPO_DECODIFICADORES - 1][PONTOS];  // of each decoder after the first
};

// The group's output: its pieces in order, one more than the joins made, and
// the reader's state after the last.
struct Grupo {
    struct {
        const uint8_t* de;
        size_t n;
    } pedacos[GRUPO_DECODIFICADORES];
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
        const int64_t bit = posicao(d.r, base);
        while (j < PONTOS && pontos[j].bit < bit) j++;
        if (j == PONTOS) return -1;
        if (pontos[j].bit == bit) return static_cast<int>(j);
        // A whole entry where its codes end at the next point or before it,
        // so that no point falls between them; else one code by the tree.
        if (marca(d.r) > 63 - t->bits) recarrega(d.r);
        const Entrada& e = t->porIndice[d.r.bits >> (64 - t->bits)];
        if (e.n > 0 && bit + e.consumidos <= pontos[j].bit) {
            d.r.bits <<= e.consumidos;
            std::memcpy(d.o, e.simbolos, sizeof e.simbolos);
            d.o += e.n;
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
        ((I > 0 ? void(aux->pontos[I - 1][k] = Ponto{posicao(v[I].r, base), v[I].o}) : void()), ...);
        ZEMPRA_CHECK(avanca(t, desloc, ultimaCarga, v[I]...) != Passo::PAROU);
    }
    ((d[I] = v[I]), ...);
}

// Steps of decoders d[I...] side by side while every one of them is below its
// target `alvo[I]`. A step moves each `de` at most 7 bytes, or further with a
// long code, so the steps are taken in runs, as many as the decoder nearest
// its target can take, with no test but the count, and a run ends after a
// step with long codes.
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
        ((passos = std::min(passos, (a[I] - v[I].r.de + 7) / 8)), ...);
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
    const uint8_t* const base = in->memoria;
    const uint8_t* const ultimaCarga = in->fim - 8;
    // Each decoder starts a whole number of segments of bits after the
    // first, so that codes of one length that divides 8 * segmento (8 bits,
    // say) put them in step at once. Its target is the byte where the next
    // one starts (for the last, where one more would).
    const int64_t inicio = leitorPosicao(in->leitor, base);
    Decodificador d[N];
    const uint8_t* alvo[N];
    for (size_t i = 0; i < N; i++) {
        const int64_t bit = inicio + static_cast<int64_t>(8 * segmento * i);
        d[i] = {leitorRapidoEm(base, bit), i == 0 ? saida0 : aux->saida[i], 1};
        alvo[i] = d[i].r.de + segmento;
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
            if (d[i].r.de < alvo[i]) quem[k++] = i;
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
    const uint8_t* de = saida0;
    size_t i = 0;
    for (;; i++) {
        const int ponto = i + 1 < N ? junta(t, d[i], aux->pontos[i], base, ultimaCarga) : -1;
        g.pedacos[i] = {de, static_cast<size_t>(d[i].o - de)};
        if (ponto < 0) break;
        de = aux->pontos[i][ponto].saida;
    }
    g.juncoes = i;
    g.l = leitorEm(base, posicao(d[i].r, base));
    return g;
}

// The fast loops twice on x86: with BMI1 and BMI2 (shifts by a register
// count without the flags, the mark found by tzcnt), chosen at run time since
// the release build targets any x86-64, and generic, the only build
// elsewhere.
#if ZEMPRA_X86
[[gnu::target("bmi,bmi2")]] size_t decodificaComUmBmi2(const DecodeTable* t, BlockInput* in, uint8_t* o,
                                                      size_t maximo) {
    return decodificaComUm(t, in, o, maximo);
}
[[gnu::target("bmi,bmi2")]] Grupo decodificaComGrupoBmi2(const DecodeTable* t, const BlockInput* in,
                                                      uint8_t* saida0, AuxGrupo* aux, size_t segmento) {
    return decodificaComGrupo(t, in, saida0, aux, segmento);
}
#endif
size_t decodificaComUmGenerico(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    return decodificaComUm(t, in, o, maximo);
}
Grupo decodificaComGrupoGenerico(const DecodeTable* t, const BlockInput* in, uint8_t* saida0, AuxGrupo* aux,
                                size_t segmento) {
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

// ---------------------------------------------------------------------------
// The scheduler

// The checked tail: symbol by symbol, every bit checked, until `maximo`
// symbols or the end of the input. For what the fast loops leave: fewer
// symbols than a round before the output block fills or the N symbols are
// done, the last bytes of the file, and the bits the reader held when
// decoding began.
size_t cauda(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    size_t k = 0;
    while (k < maximo) {
        const int s = andaArvore(t, 0, in);
        if (s < 0) break;
        o[k++] = static_cast<uint8_t>(s);
    }
    return k;
}

// Keeps the unread bytes and reads more, as blockInputLeBloco does, and keeps
// the next bit's byte too, which the reader's buffer may hold part of: the
// fast loops load their bits from that byte on.
void leBloco(BlockInput* in) {
    const int64_t bit = leitorPosicao(in->leitor, in->memoria);
    in->leitor = {in->memoria + bit / 8, LEITOR_VAZIO};
    blockInputLeBloco(in);
    in->leitor = leitorEm(in->leitor.proximo, bit % 8);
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
// leaves what the plain walk decodes. The first piece is in the block already
// when `direto`. Returns the symbols handed over.
uint64_t entrega(BlockOutput* out, const Grupo& g, bool direto, uint64_t restantes) {
    uint64_t feitos = 0;
    for (size_t i = 0; i <= g.juncoes && feitos < restantes; i++) {
        const auto k = static_cast<size_t>(std::min<uint64_t>(g.pedacos[i].n, restantes - feitos));
        if (i == 0 && direto)
            out->prontos += k;
        else if (!anexa(out, g.pedacos[i].de, k))
            break;
        feitos += k;
    }
    return feitos;
}

AuxGrupo* criaAuxGrupo() {
    auto* aux = static_cast<AuxGrupo*>(exigeAloca(sizeof(AuxGrupo)));
    for (uint8_t*& s : aux->saida) s = static_cast<uint8_t*>(exigeAloca(GRUPO_MAX_SIMBOLOS + SAIDA_FOLGA));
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
// before the group is tried again. A failed group costs about a segment per
// decoder of wasted decoding, so data that never joins pays for one group per
// block and a few at the start.
constexpr int GRUPO_MAX_DESENCONTROS = 4;

}  // namespace

void decodificaDados(DecodeTable* t, BlockInput* in, BlockOutput* out, uint32_t n) {
    uint64_t restantes = n;
    if (t->bits == 0 && !umaFolha(t)) {
        const uint32_t forcada = ajustes.larguraDaTabela;
        ZEMPRA_CHECK(forcada == 0 || (forcada >= TABELA_BITS_MIN && forcada <= TABELA_BITS));
        preparaEntradas(t, forcada != 0 ? forcada : larguraPara(t, n));
        contagemDecodificador.tabelas[t->bits]++;
    }
    const Lacos lacos = escolheLacos();
    AuxGrupo* aux = nullptr;
    int desencontros = 0;  // groups in a row whose decoders never met
    // The bits the reader holds now came from the plain reader, not from the
    // block, and the fast loops load their bits from the block: those bits
    // are walked first. They are gone once the reader has emptied its buffer
    // or loaded a byte.
    const uint8_t* const inicio = in->leitor.proximo;
    bool herdados = leitorBits(in->leitor) > 0;
    // The output block is written out only when it is full (and at the end),
    // so that every write is a whole block at a block-aligned file offset.
    while (restantes > 0 && in->estado == ESTADO_OK && out->estado == ESTADO_OK) {
        if (out->prontos == BLOCO_BYTES) {
            blockOutputEsvazia(out);
            continue;
        }
        const size_t livre = BLOCO_BYTES - out->prontos;
        const auto cabem = static_cast<size_t>(std::min<uint64_t>(restantes, livre));
        uint8_t* const o = out->bloco + out->prontos;
        if (umaFolha(t)) {
            std::memset(o, t->nos[0].simbolo, cabem);
            out->prontos += cabem;
            restantes -= cabem;
            continue;
        }
        if (herdados) {
            const size_t feitos = cauda(t, in, o, 1);
            out->prontos += feitos;
            restantes -= feitos;
            herdados = in->leitor.proximo == inicio && leitorBits(in->leitor) > 0;
            continue;
        }
        if (static_cast<size_t>(in->fim - in->leitor.proximo) < entradaDoGrupo(SEGMENTO) && in->acabou == ESTADO_OK)
            leBloco(in);
        const auto naoLidos = static_cast<size_t>(in->fim - in->leitor.proximo);
        const size_t segmento = segmentoPara(naoLidos);
        if (desencontros < GRUPO_MAX_DESENCONTROS && segmento > 0) {
            if (aux == nullptr) aux = criaAuxGrupo();
            // The first decoder writes to the output block itself when its
            // whole output fits.
            const bool direto = livre >= GRUPO_MAX_SIMBOLOS;
            const Grupo g = lacos.grupo(t, in, direto ? o : aux->saida[0], aux, segmento);
            in->leitor = g.l;
            contagemDecodificador.grupos++;
            contagemDecodificador.juncoes += g.juncoes;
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
// The full tree's byte map over the blocks

namespace {

// Below this many unread bytes the map's decoder refills first, so that the
// vector loop has whole vectors to work on; the refill keeps them
// (BLOCO_RESTO_MAX).
constexpr size_t MAPA_MIN_ENTRADA = 64;
static_assert(MAPA_MIN_ENTRADA <= BLOCO_RESTO_MAX);

}  // namespace

void decodificaPorMapa(const MapaDeBytes* m, BlockInput* in, BlockOutput* out, uint32_t n) {
    const ConstrucaoMapa c = construcaoMapa();
    LeitorDeBits& leitor = in->leitor;
    uint64_t restantes = n;
    // As decodificaDados: the output block is written out when it is full
    // and more symbols are to come.
    while (restantes > 0 && in->estado == ESTADO_OK && out->estado == ESTADO_OK) {
        if (out->prontos == BLOCO_BYTES) {
            blockOutputEsvazia(out);
            continue;
        }
        const auto cabem = static_cast<size_t>(std::min<uint64_t>(restantes, BLOCO_BYTES - out->prontos));
        uint8_t* const o = out->bloco + out->prontos;
        size_t feitos = 0;
        // Whole codes in the bit buffer (right after the tree, at most 7 of
        // them), then a whole number of bytes with fewer than 8 bits before.
        while (feitos < cabem && leitorBits(leitor) >= 8) {
            o[feitos++] = m->imagem[leitor.bitbuf >> 56];
            leitor.bitbuf <<= 8;
        }
        if (feitos == 0) {
            size_t naoLidos = static_cast<size_t>(in->fim - leitor.proximo);
            if (naoLidos < MAPA_MIN_ENTRADA && in->acabou == ESTADO_OK) naoLidos = blockInputLeBloco(in);
            if (naoLidos == 0) {
                // The bits left, fewer than 8, are no whole code.
                ZEMPRA_CHECK(in->acabou != ESTADO_OK);
                in->estado = in->acabou;
                break;
            }
            const size_t q = std::min(cabem, naoLidos);
            const uint8_t* const p = leitor.proximo;
            const uint32_t k = leitorBits(leitor);
            // The k valid bits of the buffer, as the low bits of a byte.
            const uint32_t ant = static_cast<uint32_t>(leitor.bitbuf >> 56) >> (8 - k);
            decodificaPedacoPorMapa(m, c, p, q, o, k, ant);
            // The last byte's low k bits are left, and the mark after them.
            leitor.bitbuf = (uint64_t{p[q - 1]} << 56 << (8 - k)) | (uint64_t{1} << (63 - k));
            leitor.proximo = p + q;
            feitos = q;
        }
        out->prontos += feitos;
        restantes -= feitos;
    }
}

// ---------------------------------------------------------------------------
// The decompressor's work on open files

Estado leCabecalhoDe(FILE* arquivo, Prologo* p) {
    *p = Prologo{0, nullptr, nullptr};
    uint8_t cabecalho[4];
    const size_t lidos = std::fread(cabecalho, 4, 1, arquivo);
    if (lidos != 1) return std::ferror(arquivo) ? ESTADO_ERRO_LEITURA : ESTADO_TRUNCADO;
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
    BlockInput* bin = criaBlockInput(reader->arquivo);
    blockInputAssume(bin, reader);
    BlockOutput* bout = criaBlockOutput(saida);
    MapaDeBytes mapa;
    if (ajustes.usaMapa && mapaDaArvore(raiz, &mapa)) {
        decodificaPorMapa(&mapa, bin, bout, n);
    } else {
        DecodeTable* tabela = criaDecodeTable(raiz);
        decodificaDados(tabela, bin, bout, n);
        destroiDecodeTable(tabela);
    }
    blockOutputFinaliza(bout);
    const Estado r = bin->estado != ESTADO_OK ? bin->estado : bout->estado;
    destroiBlockOutput(bout);
    destroiBlockInput(bin);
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
