#include "zempra.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

// ---------------------------------------------------------------------------
// User-facing failures
//
// Each prints one message on standard output and ends the run with status 1.
// An output file that this run created or truncated is removed first, so a
// failed run never leaves a partial file behind. Only a regular file is ever
// removed, and only while the path still names the file we opened: never a
// device such as /dev/full, never a file that was not ours to write.

namespace {

struct SaidaAberta {
    const char* caminho;  // nullptr: nothing of ours to remove
    dev_t dev;
    ino_t ino;
};

SaidaAberta saidaAberta = {nullptr, 0, 0};

void registraSaida(const char* caminho, int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) saidaAberta = {caminho, st.st_dev, st.st_ino};
}

void removeSaida() {
    if (saidaAberta.caminho == nullptr) return;
    // Through a symbolic link, the file written is the link's target.
    char* real = realpath(saidaAberta.caminho, nullptr);
    const char* alvo = real != nullptr ? real : saidaAberta.caminho;
    struct stat st;
    if (lstat(alvo, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == saidaAberta.dev && st.st_ino == saidaAberta.ino)
        unlink(alvo);
    std::free(real);
    saidaAberta.caminho = nullptr;
}

[[noreturn]] void falha(const char* formato, const char* caminho) {
    std::printf(formato, caminho);
    std::fflush(stdout);
    removeSaida();
    // _exit: the output's stdio buffer must not be flushed into a file that
    // is gone or a device that refuses it.
    _exit(1);
}

void rotulo(const char* texto) {
    std::fputs(texto, stdout);
    std::fflush(stdout);
}

void ok() {
    std::puts("OK");
    std::fflush(stdout);
}

// Both paths name one file (same device and inode: links count).
bool mesmoArquivo(const struct stat& entrada, const char* saida) {
    struct stat st;
    return stat(saida, &st) == 0 && st.st_dev == entrada.st_dev && st.st_ino == entrada.st_ino;
}

const char* const MSG_MESMO = "Erro: arquivo de entrada e arquivo de saida sao o mesmo: %s\n";
const char* const MSG_LER = "Erro ao ler arquivo de entrada: %s\n";
const char* const MSG_ESCREVER = "Erro ao escrever arquivo de saida: %s\n";
const char* const MSG_TRUNCADO = "Erro: arquivo compactado truncado ou corrompido: %s\n";
const char* const MSG_MUDOU = "Erro: arquivo de entrada mudou durante a compressao: %s\n";
const char* const MSG_GRANDE = "Erro: arquivo de entrada muito grande (maximo 4294967295 bytes): %s\n";

// Flushes and closes the output; any failure, even one that shows only at
// close, is a failed write.
void fechaSaida(FILE* f, const char* saida) {
    const bool erro = std::fflush(f) != 0 || std::ferror(f) != 0;
    if (std::fclose(f) != 0 || erro) falha(MSG_ESCREVER, saida);
}

}  // namespace

void instrucoes() {
    std::puts("Para usar:\n\tzempra [c/d] arquivoEntrada arquivoSaida");
    std::fflush(stdout);
    std::exit(1);
}

int zempraMain(int argc, char** argv) {
    if (argc != 4) instrucoes();
    switch (argv[1][0]) {
        case 'c': encode(argv[2], argv[3]); break;
        case 'd': decode(argv[2], argv[3]); break;
        default: instrucoes();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Code table

void preencheEncodingTable(EncodingTable* table, Arvore* huff) {
    BitStream vazio;
    bsClean(&vazio);
    preencheEncodingTable2(table, huff, vazio);
}

void preencheEncodingTable2(EncodingTable* table, Arvore* huff, BitStream code) {
    if (huff == nullptr) return;
    if (huff->esq) {
        ZEMPRA_CHECK(huff->dir);
        preencheEncodingTable2(table, huff->esq, bsPush(0, code));
        preencheEncodingTable2(table, huff->dir, bsPush(1, code));
    } else {
        ZEMPRA_CHECK(!huff->dir);
        table->codigos[huff->simbolo] = code;
    }
}

Arvore* arvoreDasFrequencias(Heap* heap, const uint32_t freq[256]) {
    for (int b = 0; b < 256; b++)
        if (freq[b] != 0) insere(heap, criaFolha(static_cast<uint8_t>(b)), freq[b]);
    if (getTamanho(heap) == 0) insere(heap, criaFolha(0), 0);
    return huffman(heap);
}

void codificaSimples(const EncodingTable* table, const uint8_t* p, size_t n, EncodedOutput* out) {
    for (size_t i = 0; i < n; i++) encodedOutputWrite(out, &table->codigos[p[i]]);
}

uint8_t decodeByte(Arvore* huff, EncodedInput* bsi) {
    while (huff->esq) huff = bsiPop(bsi) ? huff->dir : huff->esq;
    ZEMPRA_CHECK(huff->dir == NULL);
    return huff->simbolo;
}

// ---------------------------------------------------------------------------
// Counting

void contaFrequencias(const uint8_t* p, size_t n, uint32_t freq[256]) {
    // Four tables, so that runs of one byte value do not serialise on one
    // counter's load-increment-store.
    uint32_t t[4][256] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        t[0][w & 0xff]++;
        t[1][(w >> 8) & 0xff]++;
        t[2][(w >> 16) & 0xff]++;
        t[3][(w >> 24) & 0xff]++;
        t[0][(w >> 32) & 0xff]++;
        t[1][(w >> 40) & 0xff]++;
        t[2][(w >> 48) & 0xff]++;
        t[3][w >> 56]++;
    }
    for (; i < n; i++) t[0][p[i]]++;
    for (int b = 0; b < 256; b++) freq[b] += t[0][b] + t[1][b] + t[2][b] + t[3][b];
}

// ---------------------------------------------------------------------------
// Encoding

void preparaCodigos(const EncodingTable* table, const Arvore* raiz, CodeTable* codigos) {
    codigos->umaFolha = raiz->esq == nullptr;
    codigos->simbolo = raiz->simbolo;
    for (int b = 0; b < 256; b++) {
        const BitStream* c = &table->codigos[b];
        if (c->bits == 0) {
            codigos->entrada[b] = CODIGO_AUSENTE | 1;
            continue;
        }
        ZEMPRA_CHECK(c->bits <= CODIGO_MAX_BITS);
        uint64_t v = 0;
        for (uint32_t i = 0; i < c->bits; i++) v = (v << 1) | static_cast<uint64_t>(bsAt(static_cast<int32_t>(i), c));
        codigos->entrada[b] = (v << 6) | c->bits;
    }
    for (uint32_t i = 0; i < 65536; i++) {
        const uint64_t a = codigos->entrada[i & 0xff], b = codigos->entrada[i >> 8];
        const uint64_t la = a & 63, lb = b & 63;
        const uint64_t ausente = (a | b) & CODIGO_AUSENTE;
        if (la + lb > CODIGO_MAX_BITS) {
            codigos->par[i] = ausente | 63;
            continue;
        }
        const uint64_t codigo = (((a & ~CODIGO_AUSENTE) >> 6) << lb) | ((b & ~CODIGO_AUSENTE) >> 6);
        codigos->par[i] = ausente | (codigo << 6) | (la + lb);
    }
}

namespace {

// Four codes per store, looked up as two pairs. Between groups
// 0 <= nbits <= 7. When the four codes add at most 57 bits, the pending bits
// (at most 64) fit `acc` and one 8-byte store writes all of their whole
// bytes; that is almost every group of almost every input, so the branch is
// well predicted. A wider group (only possible with codes over 14 bits) goes
// in code by code, each at most 57 bits. Each group moves `usados` by at most
// 4 * 8 bytes.
inline constexpr size_t GRUPO_MAX_BYTES = 32;

uint64_t codificaGrupos(const CodeTable* c, const uint8_t* p, size_t grupos, BlockOutput* out) {
    uint64_t acc = out->acc;
    uint32_t nbits = out->nbits;
    uint8_t* o = out->bloco + out->usados;
    uint64_t marca = 0;
    for (size_t g = 0; g < grupos; g++, p += 4) {
        uint16_t ia, ib;
        std::memcpy(&ia, p, 2);
        std::memcpy(&ib, p + 2, 2);
        const uint64_t a = c->par[ia], b = c->par[ib];
        marca |= a | b;
        const auto la = static_cast<uint32_t>(a & 63), lb = static_cast<uint32_t>(b & 63);
        const uint32_t len = la + lb;
        if (len <= CODIGO_MAX_BITS) [[likely]] {
            // A missing value's flag lands in bit 57 of its code here and
            // garbles the output, which is then thrown away.
            acc = (acc << len) | (((a >> 6) << lb) | (b >> 6));
            nbits += len;  // >= 4: every entry is at least one bit long
            guarda64be(o, acc << (64 - nbits));
            o += nbits / 8;
            nbits %= 8;
        } else {
            for (int k = 0; k < 4; k++) {
                const uint64_t e = c->entrada[p[k]];
                const auto l = static_cast<uint32_t>(e & 63);
                acc = (acc << l) | (e >> 6);
                nbits += l;
                guarda64be(o, acc << (64 - nbits));
                o += nbits / 8;
                nbits %= 8;
            }
        }
    }
    out->acc = acc;
    out->nbits = nbits;
    out->usados = static_cast<size_t>(o - out->bloco);
    return marca;
}

}  // namespace

int codificaBloco(const CodeTable* c, const uint8_t* p, size_t n, BlockOutput* out) {
    if (c->umaFolha) {
        uint8_t diferente = 0;
        for (size_t i = 0; i < n; i++) diferente |= static_cast<uint8_t>(p[i] ^ c->simbolo);
        return diferente != 0;
    }
    uint64_t marca = 0;
    while (n >= 4) {
        const size_t espaco = (BLOCO_BYTES - out->usados) / GRUPO_MAX_BYTES;
        if (espaco == 0) {
            blockOutputEsvazia(out);
            continue;
        }
        const size_t grupos = std::min(n / 4, espaco);
        marca |= codificaGrupos(c, p, grupos, out);
        p += grupos * 4;
        n -= grupos * 4;
    }
    for (size_t i = 0; i < n; i++) {
        const uint64_t e = c->entrada[p[i]];
        marca |= e;
        blockOutputBits(out, (e & ~CODIGO_AUSENTE) >> 6, static_cast<uint32_t>(e & 63));
    }
    return (marca & CODIGO_AUSENTE) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Decoding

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
        uint32_t usados = 0, n = 0, simbolos = 0;
        uint16_t no = 0;
        for (uint32_t b = 0; b < K && n < 3; b++) {
            no = t->nos[no].filho[(v >> (K - 1 - b)) & 1];
            if (t->nos[no].folha) {
                simbolos |= uint32_t{t->nos[no].simbolo} << (8 * n);
                n++;
                usados = b + 1;
                no = 0;
            }
        }
        t->entrada[v] = n == 0 ? (uint32_t{no} << 8) | K : (simbolos << 8) | (n << 6) | usados;
    }
}

namespace {

// Decodes one symbol by walking the tree from node `no` with checked bits.
// Returns -1 when the input runs out.
int andaArvore(const DecodeTable* t, uint16_t no, BlockInput* in) {
    while (!t->nos[no].folha) {
        const int bit = blockInputPop(in);
        if (in->falha != BSI_OK) return -1;
        no = t->nos[no].filho[bit];
    }
    return t->nos[no].simbolo;
}

// The hot state of one decoder: the same bit buffer as BlockInput's (next
// bit in the most significant position, `bitcount` valid bits, below them
// zeros or the stream's own next bits), fed from the bytes at `pos`.
struct Leitor {
    const uint8_t* pos;
    uint64_t bitbuf;
    uint32_t bitcount;
};

// Tops the buffer up to 56..63 valid bits with one 8-byte load: the bytes
// that fit whole go in, `pos` moves past them. Needs pos + 8 <= end of data.
[[gnu::always_inline]] inline void recarrega(Leitor& l) {
    l.bitbuf |= carrega64be(l.pos) >> l.bitcount;
    l.pos += (63 - l.bitcount) >> 3;
    l.bitcount |= 56;
}

// Bit position of the next bit, counted from `base`. Negative for bits that
// came from before a refill of the block moved its bytes to `base`.
[[gnu::always_inline]] inline int64_t posicaoBits(const Leitor& l, const uint8_t* base) {
    return (l.pos - base) * 8 - static_cast<int64_t>(l.bitcount);
}

// A symbol decoded by a walk, and the decoder's state after it; `simbolo` is
// -1 when the walk would need input past its limit. State goes in and out by
// value, so that the hot loops that call these cold paths keep theirs in
// registers.
struct Andado {
    Leitor l;
    int simbolo;
};

// One symbol by walking the tree from node `no`, refilling while
// pos <= posUltimo.
Andado andaRapido(const DecodeTable* t, Leitor l, uint16_t no, const uint8_t* posUltimo) {
    while (!t->nos[no].folha) {
        if (l.bitcount == 0) {
            if (l.pos > posUltimo) return {l, -1};
            recarrega(l);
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
[[gnu::noinline]] Andado passoLongo(const DecodeTable* t, Leitor l, uint32_t e, const uint8_t* posUltimo) {
    l.bitbuf <<= TABELA_BITS;
    l.bitcount -= TABELA_BITS;
    return andaRapido(t, l, static_cast<uint16_t>(e >> 8), posUltimo);
}

// The caller's side of passoLongo: writes the symbol and takes the new state;
// false, with nothing changed, when the code does not fit before posUltimo.
// Inlined, so the caller's state never needs an address.
[[gnu::always_inline]] inline bool segueLongo(const DecodeTable* t, Leitor& l, uint32_t e, uint8_t*& o,
                                              const uint8_t* posUltimo) {
    const Andado r = passoLongo(t, l, e, posUltimo);
    if (r.simbolo < 0) return false;
    l = r.l;
    *o++ = static_cast<uint8_t>(r.simbolo);
    return true;
}

// One table lookup: 1 to 3 symbols. Returns the entry; 0 in bits 6-7 means a
// longer code, which the caller hands to passoLongo.
[[gnu::always_inline]] inline uint32_t passo(const uint32_t* tab, Leitor& l, uint8_t*& o) {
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
    if (maximo < SIMBOLOS_POR_RODADA || in->fim - in->pos < 8) return 0;
    uint8_t* const inicio = o;
    uint8_t* const oUltimo = o + (maximo - SIMBOLOS_POR_RODADA);
    const uint8_t* const posUltimo = in->fim - 8;
    Leitor l = {in->pos, in->bitbuf, in->bitcount};
    const uint32_t* const tab = t->entrada;
    while (o <= oUltimo && l.pos <= posUltimo) {
        recarrega(l);
        uint32_t e;
        if (((e = passo(tab, l, o)) & 0xc0) == 0) goto longo;
        if (((e = passo(tab, l, o)) & 0xc0) == 0) goto longo;
        if (((e = passo(tab, l, o)) & 0xc0) == 0) goto longo;
        if (((e = passo(tab, l, o)) & 0xc0) == 0) goto longo;
        continue;
    longo:
        if (!segueLongo(t, l, e, o, posUltimo)) break;
    }
    in->pos = l.pos;
    in->bitbuf = l.bitbuf;
    in->bitcount = l.bitcount;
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
inline constexpr int DUPLO_MAX_FALHAS = 4;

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
    const uint32_t* const tab = t->entrada;
    uint8_t* const inicio = o;
    Leitor a = {in->pos, in->bitbuf, in->bitcount};
    const uint8_t* const posUltimoA = in->fim - 8;

    const int64_t inicioB = posicaoBits(a, base) + static_cast<int64_t>(SEGMENTO * 8);
    Leitor b;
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
        if (posicaoBits(a, base) >= inicioB) {
            chegou = true;
            break;
        }
        if (b.pos > posUltimoB) break;
        recarrega(a);
        recarrega(b);
        aux->marcas[std::min(marcas, MARCAS)] = Marca{posicaoBits(b, base), static_cast<size_t>(ob - aux->saidaB)};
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
            const int64_t p = posicaoBits(a, base);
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
    in->pos = a.pos;
    in->bitbuf = a.bitbuf;
    in->bitcount = a.bitcount;
    return static_cast<size_t>(o - inicio);
}

}  // namespace

void decodificaDados(const DecodeTable* t, BlockInput* in, BlockOutput* out, uint32_t n) {
    uint64_t restantes = n;
    AuxDuplo* aux = nullptr;
    int falhas = 0;
    while (restantes > 0) {
        if (BLOCO_BYTES - out->usados < std::min<uint64_t>(restantes, DUPLO_MAX_SIMBOLOS)) {
            blockOutputEsvazia(out);
            if (out->falhou) break;
        }
        const size_t espaco = std::min<uint64_t>(restantes, BLOCO_BYTES - out->usados);
        uint8_t* o = out->bloco + out->usados;
        if (t->umaFolha) {
            std::memset(o, t->nos[0].simbolo, espaco);
            out->usados += espaco;
            restantes -= espaco;
            continue;
        }
        if (static_cast<size_t>(in->fim - in->pos) < DUPLO_MIN_ENTRADA && in->acabou == BSI_OK)
            blockInputRecarrega(in);
        size_t feitos;
        if (falhas < DUPLO_MAX_FALHAS && espaco >= DUPLO_MAX_SIMBOLOS &&
            static_cast<size_t>(in->fim - in->pos) >= DUPLO_MIN_ENTRADA) {
            if (aux == nullptr) {
                aux = static_cast<AuxDuplo*>(std::malloc(sizeof(AuxDuplo)));
                ZEMPRA_CHECK(aux != nullptr);
            }
            bool juntos;
            feitos = decodificaDuplo(t, in, o, aux, &juntos);
            falhas = juntos ? 0 : falhas + 1;
        } else {
            feitos = decodificaRapido(t, in, o, espaco);
            falhas = std::min(falhas, DUPLO_MAX_FALHAS - 1);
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
        out->usados += feitos;
        restantes -= feitos;
        if (in->falha != BSI_OK) break;
    }
    std::free(aux);
}

// ---------------------------------------------------------------------------
// The modes' work on open files

void escreveCabecalho(uint32_t n, uint8_t cabecalho[4]) {
    for (int i = 0; i < 4; i++) cabecalho[i] = static_cast<uint8_t>(n >> (8 * i));
}

uint32_t leCabecalho(const uint8_t cabecalho[4]) {
    return uint32_t{cabecalho[0]} | uint32_t{cabecalho[1]} << 8 | uint32_t{cabecalho[2]} << 16 |
           uint32_t{cabecalho[3]} << 24;
}

Modelo* criaModelo(const uint32_t freq[256]) {
    auto* m = static_cast<Modelo*>(std::malloc(sizeof(Modelo)));
    auto* table = static_cast<EncodingTable*>(std::calloc(1, sizeof(EncodingTable)));
    auto* codigos = static_cast<CodeTable*>(std::malloc(sizeof(CodeTable)));
    ZEMPRA_CHECK(m != nullptr && table != nullptr && codigos != nullptr);
    m->heap = criaHeap(256);
    m->raiz = arvoreDasFrequencias(m->heap, freq);
    m->table = table;
    m->codigos = codigos;
    return m;
}

void preencheModelo(Modelo* m) {
    preencheEncodingTable(m->table, m->raiz);
    preparaCodigos(m->table, m->raiz, m->codigos);
}

void destroiModelo(Modelo* m) {
    std::free(m->codigos);
    std::free(m->table);
    destroiArvore(m->raiz);
    destroiHeap(m->heap);
    std::free(m);
}

EncodedOutput* iniciaComprimido(FILE* arquivo, uint32_t n, Arvore* raiz) {
    uint8_t cabecalho[4];
    escreveCabecalho(n, cabecalho);
    const size_t itensEscritos = std::fwrite(cabecalho, 4, 1, arquivo);
    if (itensEscritos != 1) return nullptr;
    EncodedOutput* writer = criaEncodedOutput(arquivo);
    encodedOutputWriteTree(writer, raiz);
    return writer;
}

int descomprimeDados(const Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n) {
    auto* tabela = static_cast<DecodeTable*>(std::malloc(sizeof(DecodeTable)));
    ZEMPRA_CHECK(tabela != nullptr);
    preparaDecodeTable(tabela, raiz);
    BlockInput* bin = criaBlockInput(reader->arquivo);
    blockInputAssume(bin, reader);
    BlockOutput* bout = criaBlockOutput(saida);
    decodificaDados(tabela, bin, bout, n);
    blockOutputFinaliza(bout);
    const int r = bin->falha != BSI_OK ? bin->falha : bout->falhou ? SAIDA_FALHOU : BSI_OK;
    destroiBlockOutput(bout);
    destroiBlockInput(bin);
    std::free(tabela);
    return r;
}

int descomprimeDadosSimples(Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t b = decodeByte(raiz, reader);
        if (reader->falha != BSI_OK) return reader->falha;
        if (std::fwrite(&b, 1, 1, saida) != 1) return SAIDA_FALHOU;
    }
    return BSI_OK;
}

// ---------------------------------------------------------------------------
// Compression

void encode(const char* entrada, const char* saida) {
    rotulo("1/4 Calculando frequências...");
    FILE* fin = std::fopen(entrada, "rb");
    if (fin == nullptr) falha("Erro ao abrir arquivo de entrada: %s\n", entrada);
    struct stat stEntrada;
    if (fstat(fileno(fin), &stEntrada) == 0 && mesmoArquivo(stEntrada, saida)) falha(MSG_MESMO, saida);

    auto* bloco = static_cast<uint8_t*>(std::malloc(BLOCO_BYTES));
    ZEMPRA_CHECK(bloco != nullptr);
    uint32_t freq[256] = {};
    // Counted in 64 bits, so that an input too long for the header is seen.
    uint64_t total = 0;
    for (;;) {
        const size_t n = std::fread(bloco, 1, BLOCO_BYTES, fin);
        contaFrequencias(bloco, n, freq);
        total += n;
        if (total > UINT32_MAX) falha(MSG_GRANDE, entrada);
        if (n < BLOCO_BYTES) break;
    }
    if (std::ferror(fin)) falha(MSG_LER, entrada);
    ok();

    rotulo("2/4 Criando árvore de Huffman...");
    Modelo* modelo = criaModelo(freq);
    ok();

    rotulo("3/4 Criando tabela de encodings...");
    preencheModelo(modelo);
    ok();

    rotulo("4/4 Escrevendo arquivo compactado...");
    // Before the output exists: a pipe cannot be read a second time.
    if (std::fseek(fin, 0, SEEK_SET) != 0) falha(MSG_MUDOU, entrada);
    FILE* fout = std::fopen(saida, "wb");
    if (fout == nullptr) falha("Erro ao abrir arquivo de saida: %s\n", saida);
    registraSaida(saida, fileno(fout));

    EncodedOutput* writer = iniciaComprimido(fout, static_cast<uint32_t>(total), modelo->raiz);
    if (writer == nullptr) falha(MSG_ESCREVER, saida);
    BlockOutput* bout = criaBlockOutput(fout);
    blockOutputAssume(bout, writer);

    // The second pass must see the bytes the tree was built from: as many,
    // and none without a code. Anything else would write a file whose header
    // disagrees with its payload.
    uint64_t processados = 0;
    for (;;) {
        const size_t n = std::fread(bloco, 1, BLOCO_BYTES, fin);
        processados += n;
        if (processados > total) falha(MSG_MUDOU, entrada);
        if (codificaBloco(modelo->codigos, bloco, n, bout)) falha(MSG_MUDOU, entrada);
        if (bout->falhou) falha(MSG_ESCREVER, saida);
        if (n < BLOCO_BYTES) break;
    }
    if (std::ferror(fin)) falha(MSG_LER, entrada);
    if (processados != total) falha(MSG_MUDOU, entrada);

    blockOutputFinaliza(bout);
    if (bout->falhou) falha(MSG_ESCREVER, saida);
    const uint64_t escritos64 = 4 + destroiEncodedOutput(writer) + bout->bytesEscritos;
    destroiBlockOutput(bout);
    fechaSaida(fout, saida);
    std::fclose(fin);
    saidaAberta.caminho = nullptr;
    ok();

    const auto processed = static_cast<uint32_t>(processados);
    const auto written = static_cast<uint32_t>(escritos64);
    // Single precision throughout, the multiplication included: the printed
    // rounding depends on it (101 / 160 * 100 prints 63.13, not 63.12).
    const float taxa = processed == 0 ? 0.0f : static_cast<float>(written) / static_cast<float>(processed) * 100.0f;
    std::printf("Bytes processados: %u Bytes escritos: %u Taxa de compressão: %.2f%%\n", processed, written,
                static_cast<double>(taxa));
    std::fflush(stdout);

    std::free(bloco);
    destroiModelo(modelo);
}

// ---------------------------------------------------------------------------
// Decompression

void decode(const char* entrada, const char* saida) {
    // Checked before the output is touched: opening it would truncate the input.
    struct stat stEntrada;
    if (stat(entrada, &stEntrada) == 0 && mesmoArquivo(stEntrada, saida)) falha(MSG_MESMO, saida);

    // The output is created first, but truncated only once the input is open,
    // so that a missing input destroys nothing.
    bool criada = true;
    int fd = open(saida, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        criada = false;
        fd = open(saida, O_WRONLY | O_CLOEXEC);
        // A dangling symbolic link: create its target, as any writer would;
        // then the target is this run's own.
        if (fd < 0 && errno == ENOENT) {
            fd = open(saida, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            criada = true;
        }
    }
    if (fd < 0) falha("Erro ao criar arquivo de saida: %s\n", saida);
    if (criada) registraSaida(saida, fd);

    FILE* fin = std::fopen(entrada, "rb");
    if (fin == nullptr) falha("Erro ao abrir arquivo de entrada %s\n", entrada);
    if (!criada) {
        registraSaida(saida, fd);
        if (saidaAberta.caminho != nullptr && ftruncate(fd, 0) != 0) falha(MSG_ESCREVER, saida);
    }
    FILE* fout = fdopen(fd, "wb");
    ZEMPRA_CHECK(fout != nullptr);

    uint8_t cabecalho[4];
    const size_t lidos = std::fread(cabecalho, 4, 1, fin);
    if (lidos != 1) falha(std::ferror(fin) ? MSG_LER : MSG_TRUNCADO, entrada);
    const uint32_t n = leCabecalho(cabecalho);
    std::printf("O arquivo compactado tem %u bytes\n", n);

    EncodedInput* reader = criaEncodedInput(fin);
    rotulo("1/2 Lendo árvore de Huffman...");
    Arvore* raiz = encodedInputReadTree(reader);
    if (raiz == nullptr) falha(reader->falha == BSI_ERRO ? MSG_LER : MSG_TRUNCADO, entrada);
    ok();

    rotulo("2/2 Descomprimindo arquivo...");
    const int r = descomprimeDados(raiz, reader, fout, n);
    if (r == BSI_ERRO) falha(MSG_LER, entrada);
    if (r == BSI_FIM) falha(MSG_TRUNCADO, entrada);
    if (r == SAIDA_FALHOU) falha(MSG_ESCREVER, saida);
    fechaSaida(fout, saida);
    saidaAberta.caminho = nullptr;
    ok();

    destroiArvore(raiz);
    destroiEncodedInput(reader);
    std::fclose(fin);
}
