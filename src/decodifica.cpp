#include "decodifica.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decodifica_interno.h"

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

}  // namespace

void preparaDecodeTable(DecodeTable* t, const Arvore* raiz) {
    uint16_t livre = 0;
    achataArvore(t, raiz, &livre);
    t->umaFolha = t->nos[0].folha;
    if (t->umaFolha) return;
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
        t->porIndice[v] = n == 0 ? (uint32_t{no} << 8) | K : (simbolos << 8) | (n << 6) | consumidos;
    }
}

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

// A symbol decoded by a walk, and the decoder's state after it; `simbolo` is
// -1 when the walk would need input past its limit. State goes in and out by
// value, so that the hot loops that call these cold paths keep theirs in
// registers.
struct Andado {
    LeitorDeBits l;
    int simbolo;
};

// One symbol by walking the tree from node `no`, refilling while
// pos <= posUltimo.
Andado andaRapido(const DecodeTable* t, LeitorDeBits l, uint16_t no, const uint8_t* posUltimo) {
    while (!t->nos[no].folha) {
        if (l.bitcount == 0) {
            if (l.pos > posUltimo) return {l, -1};
            leitorCompleta(l);
        }
        no = t->nos[no].filho[l.bitbuf >> 63];
        l.bitbuf <<= 1;
        l.bitcount--;
    }
    return {l, t->nos[no].simbolo};
}

// A code longer than the index: its first TABELA_BITS bits lead to a node,
// the walk goes on from there. Leaves fewer valid bits than a lookup needs,
// so the caller refills before its next lookup.
[[gnu::noinline]] Andado passoLongo(const DecodeTable* t, LeitorDeBits l, uint32_t e, const uint8_t* posUltimo) {
    l.bitbuf <<= TABELA_BITS;
    l.bitcount -= TABELA_BITS;
    return andaRapido(t, l, static_cast<uint16_t>(e >> 8), posUltimo);
}

// The caller's side of passoLongo: writes the symbol and takes the new state;
// false, with nothing changed, when the code does not fit before posUltimo.
// Inlined, so the caller's state never needs an address.
[[gnu::always_inline]] inline bool segueLongo(const DecodeTable* t, LeitorDeBits& l, uint32_t e, uint8_t*& o,
                                              const uint8_t* posUltimo) {
    const Andado r = passoLongo(t, l, e, posUltimo);
    if (r.simbolo < 0) return false;
    l = r.l;
    *o++ = static_cast<uint8_t>(r.simbolo);
    return true;
}

// One table lookup: 1 to 3 symbols. Returns the entry; 0 in bits 6-7 means a
// longer code, which the caller hands to passoLongo.
[[gnu::always_inline]] inline uint32_t passo(const uint32_t* tab, LeitorDeBits& l, uint8_t*& o) {
    const uint32_t e = tab[l.bitbuf >> (64 - TABELA_BITS)];
    if ((e & 0xc0) == 0) [[unlikely]] return e;
    const uint32_t simbolos = e >> 8;
    std::memcpy(o, &simbolos, 4);
    o += (e >> 6) & 3;
    l.bitbuf <<= e & 63;  // a shift uses only the low 6 bits: the length
    l.bitcount -= e & 15;
    return e;
}

// At most 12 symbols per round of 4 lookups; a round needs 4 * 12 = 48 valid
// bits and a refill leaves at least 56.
inline constexpr size_t SIMBOLOS_POR_RODADA = 12;

// The single-stream fast loop. Entry assumptions, which make checks inside
// it unneeded: it runs only while 8 unread bytes are left in the block (so a
// refill loads real data, never bytes past the end of the file) and while a
// whole round of symbols still fits in `maximo`. Returns the symbols written.
size_t decodificaRapido(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    if (maximo < SIMBOLOS_POR_RODADA || in->fim - in->leitor.pos < 8) return 0;
    uint8_t* const inicio = o;
    uint8_t* const oUltimo = o + (maximo - SIMBOLOS_POR_RODADA);
    const uint8_t* const posUltimo = in->fim - 8;
    LeitorDeBits l = in->leitor;
    const uint32_t* const tab = t->porIndice;
    while (o <= oUltimo && l.pos <= posUltimo) {
        leitorCompleta(l);
        uint32_t e;
        if (((e = passo(tab, l, o)) & 0xc0) == 0) goto longo;
        if (((e = passo(tab, l, o)) & 0xc0) == 0) goto longo;
        if (((e = passo(tab, l, o)) & 0xc0) == 0) goto longo;
        if (((e = passo(tab, l, o)) & 0xc0) == 0) goto longo;
        continue;
    longo:
        if (!segueLongo(t, l, e, o, posUltimo)) break;
    }
    in->leitor = l;
    return static_cast<size_t>(o - inicio);
}

// Two decoders on one stream.
//
// One decoder waits on each table load before it knows where the next code
// starts, so it leaves most of the machine idle. A second decoder, B, starts
// SEGMENTO bytes ahead of the first, A, at a bit that may fall inside a code:
// its first few symbols may be wrong. But a Huffman code almost always falls
// back into step within a few codes, and once both decoders stand at the same
// bit at the start of a code they decode the same symbols from there on,
// since the decoding depends on nothing but the bit position. So the two
// decode side by side; when A reaches where B began, A goes on one symbol at
// a time until it lands on a bit where B started a round (B notes each), and
// B's output from that round on is A's. If they never meet within B's notes,
// B's work is thrown away and A simply goes on: the output is the same either
// way, only the speed differs.
inline constexpr size_t SEGMENTO = 4096;          // bytes of input between the decoders
inline constexpr size_t MARCAS = 32;              // rounds of B whose start is noted
inline constexpr size_t B_MAX_BYTES = 2 * SEGMENTO;  // input B may read
// Symbols never outnumber the bits they take, so B writes at most
// (B_MAX_BYTES + 16) * 8 symbols, A at most SEGMENTO * 8 + 48 before it
// reaches B's start and MARCAS * 48 after.
inline constexpr size_t B_MAX_SIMBOLOS = (B_MAX_BYTES + 16) * 8 + 64;
inline constexpr size_t DUPLO_MAX_SIMBOLOS = SEGMENTO * 8 + 48 + MARCAS * 48 + B_MAX_SIMBOLOS + 64;
inline constexpr size_t DUPLO_MIN_ENTRADA = SEGMENTO + B_MAX_BYTES + 64;
// After this many segments in a row whose decoders never met, the data does
// not fall back into step (a code of equal lengths, say): go single for a
// whole output block before trying again.
inline constexpr int DUPLO_MAX_DESENCONTROS = 4;

struct Marca {
    int64_t bit;      // where B started the round
    size_t simbolos;  // B's symbols written before it
};

struct AuxDuplo {
    uint8_t saidaB[B_MAX_SIMBOLOS + 16];
    Marca marcas[MARCAS + 1];  // the last slot takes the rounds past MARCAS
};

// One segment with two decoders. Needs DUPLO_MIN_ENTRADA unread bytes and
// room for DUPLO_MAX_SIMBOLOS symbols at `o`, so that nothing inside needs a
// check. Returns the symbols written; *juntos says whether B's were used.
size_t decodificaDuplo(const DecodeTable* t, BlockInput* in, uint8_t* o, AuxDuplo* aux, bool* juntos) {
    const uint8_t* const base = in->bloco;
    const uint32_t* const tab = t->porIndice;
    uint8_t* const inicio = o;
    LeitorDeBits a = in->leitor;
    const uint8_t* const posUltimoA = in->fim - 8;

    const int64_t inicioB = leitorPosicao(a, base) + static_cast<int64_t>(SEGMENTO * 8);
    LeitorDeBits b;
    b.pos = base + inicioB / 8;
    const auto desvio = static_cast<uint32_t>(inicioB % 8);
    // Seven bytes, so that at most 63 bits are valid as a refill needs.
    b.bitbuf = ((carrega64be(b.pos) >> 8) << 8) << desvio;
    b.bitcount = 56 - desvio;
    b.pos += 7;
    const uint8_t* const posUltimoB = b.pos + B_MAX_BYTES;
    uint8_t* ob = aux->saidaB;
    size_t marcas = 0;

    bool chegou = false;  // A reached B's start
    for (;;) {
        if (leitorPosicao(a, base) >= inicioB) {
            chegou = true;
            break;
        }
        if (b.pos > posUltimoB) break;
        leitorCompleta(a);
        leitorCompleta(b);
        aux->marcas[std::min(marcas, MARCAS)] = Marca{leitorPosicao(b, base), static_cast<size_t>(ob - aux->saidaB)};
        marcas++;
        uint32_t e;
#define ZEMPRA_PAR                                                   \
    if (((e = passo(tab, a, o)) & 0xc0) == 0) goto longoA;          \
    if (((e = passo(tab, b, ob)) & 0xc0) == 0) goto longoB;
        ZEMPRA_PAR
        ZEMPRA_PAR
        ZEMPRA_PAR
        ZEMPRA_PAR
#undef ZEMPRA_PAR
        continue;
    longoA:
        if (!segueLongo(t, a, e, o, posUltimoA)) break;
        continue;
    longoB:
        if (!segueLongo(t, b, e, ob, posUltimoB)) break;
    }

    *juntos = false;
    if (chegou) {
        const size_t n = std::min(marcas, MARCAS);
        size_t j = 0;
        for (;;) {
            const int64_t p = leitorPosicao(a, base);
            while (j < n && aux->marcas[j].bit < p) j++;
            if (j == n) break;
            if (aux->marcas[j].bit == p) {
                const size_t desde = aux->marcas[j].simbolos;
                const auto quantos = static_cast<size_t>(ob - aux->saidaB) - desde;
                std::memcpy(o, aux->saidaB + desde, quantos);
                o += quantos;
                a = b;
                *juntos = true;
                break;
            }
            const Andado r = andaRapido(t, a, 0, posUltimoA);
            if (r.simbolo < 0) break;
            a = r.l;
            *o++ = static_cast<uint8_t>(r.simbolo);
        }
    }
    in->leitor = a;
    return static_cast<size_t>(o - inicio);
}

}  // namespace

void decodificaDados(const DecodeTable* t, BlockInput* in, BlockOutput* out, uint32_t n) {
    uint64_t restantes = n;
    AuxDuplo* aux = nullptr;
    int desencontros = 0;  // segments in a row whose decoders never met
    while (restantes > 0) {
        if (BLOCO_BYTES - out->prontos < std::min<uint64_t>(restantes, DUPLO_MAX_SIMBOLOS)) {
            blockOutputEsvazia(out);
            if (out->estado != ESTADO_OK) break;
        }
        const size_t cabem = std::min<uint64_t>(restantes, BLOCO_BYTES - out->prontos);
        uint8_t* o = out->bloco + out->prontos;
        if (t->umaFolha) {
            std::memset(o, t->nos[0].simbolo, cabem);
            out->prontos += cabem;
            restantes -= cabem;
            continue;
        }
        if (static_cast<size_t>(in->fim - in->leitor.pos) < DUPLO_MIN_ENTRADA && in->acabou == ESTADO_OK)
            blockInputLeBloco(in);
        size_t feitos;
        if (desencontros < DUPLO_MAX_DESENCONTROS && cabem >= DUPLO_MAX_SIMBOLOS &&
            static_cast<size_t>(in->fim - in->leitor.pos) >= DUPLO_MIN_ENTRADA) {
            if (aux == nullptr) {
                aux = static_cast<AuxDuplo*>(std::malloc(sizeof(AuxDuplo)));
                ZEMPRA_CHECK(aux != nullptr);
            }
            bool juntos;
            feitos = decodificaDuplo(t, in, o, aux, &juntos);
            desencontros = juntos ? 0 : desencontros + 1;
        } else {
            feitos = decodificaRapido(t, in, o, cabem);
            desencontros = std::min(desencontros, DUPLO_MAX_DESENCONTROS - 1);
        }
        if (feitos == 0) {
            // The tail: too little input or too few symbols left for the
            // fast loops. One symbol, every bit checked.
            const int s = andaArvore(t, 0, in);
            if (s >= 0) {
                *o = static_cast<uint8_t>(s);
                feitos = 1;
            }
        }
        out->prontos += feitos;
        restantes -= feitos;
        if (in->estado != ESTADO_OK) break;
    }
    std::free(aux);
}


DecodeTable* criaDecodeTable(const Arvore* raiz) {
    auto* t = static_cast<DecodeTable*>(std::malloc(sizeof(DecodeTable)));
    ZEMPRA_CHECK(t != nullptr);
    preparaDecodeTable(t, raiz);
    return t;
}

void destroiDecodeTable(DecodeTable* t) { std::free(t); }

// ---------------------------------------------------------------------------
// The decompressor's work on open files

Estado descomprimeDados(const Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n) {
    DecodeTable* tabela = criaDecodeTable(raiz);
    BlockInput* bin = criaBlockInput(reader->arquivo);
    blockInputAssume(bin, reader);
    BlockOutput* bout = criaBlockOutput(saida);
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
