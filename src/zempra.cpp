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
    struct stat st;
    if (lstat(saidaAberta.caminho, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == saidaAberta.dev &&
        st.st_ino == saidaAberta.ino)
        unlink(saidaAberta.caminho);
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
    codigos->maxTam = 1;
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
        codigos->maxTam = std::max(codigos->maxTam, c->bits);
    }
}

namespace {

// Four codes per store. Between groups 0 <= nbits <= 7. When the four codes
// add at most 57 bits, the pending bits (at most 64) fit `acc` and one 8-byte
// store writes all of their whole bytes; that is almost every group of almost
// every input, so the branch is well predicted. A wider group (only possible
// with codes over 14 bits) goes in code by code, each at most 57 bits.
// Each group moves `usados` by at most 4 * 8 bytes.
inline constexpr size_t GRUPO_MAX_BYTES = 32;

uint64_t codificaGrupos(const CodeTable* c, const uint8_t* p, size_t grupos, BlockOutput* out) {
    uint64_t acc = out->acc;
    uint32_t nbits = out->nbits;
    uint8_t* o = out->bloco + out->usados;
    uint64_t marca = 0;
    for (size_t g = 0; g < grupos; g++, p += 4) {
        const uint64_t e0 = c->entrada[p[0]], e1 = c->entrada[p[1]], e2 = c->entrada[p[2]], e3 = c->entrada[p[3]];
        marca |= e0 | e1 | e2 | e3;
        const auto l0 = static_cast<uint32_t>(e0 & 63), l1 = static_cast<uint32_t>(e1 & 63),
                   l2 = static_cast<uint32_t>(e2 & 63), l3 = static_cast<uint32_t>(e3 & 63);
        // The flag of a missing value lands in the code's bit 57 here and
        // garbles the output, which is then thrown away.
        const uint64_t c0 = e0 >> 6, c1 = e1 >> 6, c2 = e2 >> 6, c3 = e3 >> 6;
        const uint32_t len = l0 + l1 + l2 + l3;
        if (len <= CODIGO_MAX_BITS) [[likely]] {
            const uint64_t bits = (((((c0 << l1) | c1) << l2) | c2) << l3) | c3;
            acc = (acc << len) | bits;
            nbits += len;  // >= 4: every entry is at least one bit long
            guarda64be(o, acc << (64 - nbits));
            o += nbits / 8;
            nbits %= 8;
        } else {
            const uint64_t cs[4] = {c0, c1, c2, c3};
            const uint32_t ls[4] = {l0, l1, l2, l3};
            for (int k = 0; k < 4; k++) {
                acc = (acc << ls[k]) | cs[k];
                nbits += ls[k];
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

// The fast loop. Entry assumptions, which make checks inside it unneeded:
// it runs only while 8 unread bytes are left in the block (so a refill loads
// real data, never padding past the end of the file), while at least 12
// symbols remain to be decoded and have room in the block (4 lookups of at
// most 3 symbols each), and each refill leaves at least 56 valid bits, enough
// for 4 lookups of at most TABELA_BITS = 12 bits.
// A code longer than the index leaves the loop for one careful step.
// Returns the number of symbols written.
size_t decodificaRapido(const DecodeTable* t, BlockInput* in, uint8_t* o, size_t maximo) {
    uint8_t* const inicio = o;
    if (maximo < 12 || in->fim - in->pos < 8) return 0;
    uint8_t* const oUltimo = o + (maximo - 12);
    const uint8_t* pos = in->pos;
    const uint8_t* const posUltimo = in->fim - 8;
    uint64_t bitbuf = in->bitbuf;
    uint32_t bitcount = in->bitcount;
    const uint32_t* const tab = t->entrada;
    uint32_t e = 0, simbolos;
    while (o <= oUltimo && pos <= posUltimo) {
        bitbuf |= carrega64be(pos) >> bitcount;
        pos += (63 - bitcount) >> 3;
        bitcount |= 56;
#define ZEMPRA_PASSO                                        \
    e = tab[bitbuf >> (64 - TABELA_BITS)];                  \
    if ((e & 0xc0) == 0) goto longo;                        \
    simbolos = e >> 8;                                      \
    std::memcpy(o, &simbolos, 4);                           \
    o += (e >> 6) & 3;                                      \
    bitbuf <<= e & 63;                                      \
    bitcount -= e & 15;
        ZEMPRA_PASSO
        ZEMPRA_PASSO
        ZEMPRA_PASSO
        ZEMPRA_PASSO
#undef ZEMPRA_PASSO
        continue;
    longo:
        bitbuf <<= TABELA_BITS;
        bitcount -= TABELA_BITS;
        in->pos = pos;
        in->bitbuf = bitbuf;
        in->bitcount = bitcount;
        const int s = andaArvore(t, static_cast<uint16_t>(e >> 8), in);
        if (s < 0) break;
        *o++ = static_cast<uint8_t>(s);
        // The careful walk may have moved the block: leave and come back.
        return static_cast<size_t>(o - inicio);
    }
    if (in->falha == BSI_OK) {
        in->pos = pos;
        in->bitbuf = bitbuf;
        in->bitcount = bitcount;
    }
    return static_cast<size_t>(o - inicio);
}

}  // namespace

void decodificaDados(const DecodeTable* t, BlockInput* in, BlockOutput* out, uint32_t n) {
    uint64_t restantes = n;
    while (restantes > 0) {
        if (BLOCO_BYTES - out->usados < 16) {
            blockOutputEsvazia(out);
            if (out->falhou) return;
        }
        const size_t espaco = std::min<uint64_t>(restantes, BLOCO_BYTES - out->usados);
        uint8_t* o = out->bloco + out->usados;
        if (t->umaFolha) {
            std::memset(o, t->nos[0].simbolo, espaco);
            out->usados += espaco;
            restantes -= espaco;
            continue;
        }
        if (in->fim - in->pos < 8 && in->acabou == BSI_OK) blockInputRecarrega(in);
        size_t feitos = decodificaRapido(t, in, o, espaco);
        if (feitos == 0) {
            // The tail: too little input or too few symbols left for the
            // fast loop. One symbol, every bit checked.
            const int s = andaArvore(t, 0, in);
            if (s >= 0) {
                *o = static_cast<uint8_t>(s);
                feitos = 1;
            }
        }
        out->usados += feitos;
        restantes -= feitos;
        if (in->falha != BSI_OK) return;
    }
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
    Heap* heap = criaHeap(256);
    Arvore* raiz = arvoreDasFrequencias(heap, freq);
    ok();

    rotulo("3/4 Criando tabela de encodings...");
    auto* table = static_cast<EncodingTable*>(std::calloc(1, sizeof(EncodingTable)));
    ZEMPRA_CHECK(table != nullptr);
    preencheEncodingTable(table, raiz);
    CodeTable codigos;
    preparaCodigos(table, raiz, &codigos);
    ok();

    rotulo("4/4 Escrevendo arquivo compactado...");
    // Before the output exists: a pipe cannot be read a second time.
    if (std::fseek(fin, 0, SEEK_SET) != 0) falha(MSG_MUDOU, entrada);
    FILE* fout = std::fopen(saida, "wb");
    if (fout == nullptr) falha("Erro ao abrir arquivo de saida: %s\n", saida);
    registraSaida(saida, fileno(fout));

    const auto n32 = static_cast<uint32_t>(total);
    const uint8_t cabecalho[4] = {static_cast<uint8_t>(n32), static_cast<uint8_t>(n32 >> 8),
                                  static_cast<uint8_t>(n32 >> 16), static_cast<uint8_t>(n32 >> 24)};
    const size_t itensEscritos = std::fwrite(cabecalho, 4, 1, fout);
    if (itensEscritos != 1) falha(MSG_ESCREVER, saida);

    EncodedOutput* writer = criaEncodedOutput(fout);
    encodedOutputWriteTree(writer, raiz);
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
        if (codificaBloco(&codigos, bloco, n, bout)) falha(MSG_MUDOU, entrada);
        if (bout->falhou) falha(MSG_ESCREVER, saida);
        if (n < BLOCO_BYTES) break;
    }
    if (std::ferror(fin)) falha(MSG_LER, entrada);
    if (processados != total) falha(MSG_MUDOU, entrada);

    blockOutputFinaliza(bout);
    if (bout->falhou) falha(MSG_ESCREVER, saida);
    const uint64_t escritos64 = destroiEncodedOutput(writer) + bout->bytesEscritos;
    destroiBlockOutput(bout);
    fechaSaida(fout, saida);
    std::fclose(fin);
    saidaAberta.caminho = nullptr;
    ok();

    const auto processed = static_cast<uint32_t>(processados);
    const auto written = static_cast<uint32_t>(escritos64 + 4);
    // Single precision throughout, the multiplication included: the printed
    // rounding depends on it (101 / 160 * 100 prints 63.13, not 63.12).
    const float taxa = processed == 0 ? 0.0f : static_cast<float>(written) / static_cast<float>(processed) * 100.0f;
    std::printf("Bytes processados: %u Bytes escritos: %u Taxa de compressão: %.2f%%\n", processed, written,
                static_cast<double>(taxa));
    std::fflush(stdout);

    std::free(table);
    std::free(bloco);
    destroiArvore(copiaMenor(heap));
    destroiHeap(heap);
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
        // A dangling symbolic link: create its target, as any writer would.
        if (fd < 0 && errno == ENOENT) fd = open(saida, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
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
    const uint32_t n = uint32_t{cabecalho[0]} | uint32_t{cabecalho[1]} << 8 | uint32_t{cabecalho[2]} << 16 |
                       uint32_t{cabecalho[3]} << 24;
    std::printf("O arquivo compactado tem %u bytes\n", n);

    EncodedInput* reader = criaEncodedInput(fin);
    rotulo("1/2 Lendo árvore de Huffman...");
    Arvore* raiz = encodedInputReadTree(reader);
    if (raiz == nullptr) falha(reader->falha == BSI_ERRO ? MSG_LER : MSG_TRUNCADO, entrada);
    ok();

    rotulo("2/2 Descomprimindo arquivo...");
    auto* tabela = static_cast<DecodeTable*>(std::malloc(sizeof(DecodeTable)));
    ZEMPRA_CHECK(tabela != nullptr);
    preparaDecodeTable(tabela, raiz);
    BlockInput* bin = criaBlockInput(fin);
    blockInputAssume(bin, reader);
    BlockOutput* bout = criaBlockOutput(fout);
    decodificaDados(tabela, bin, bout, n);
    if (bin->falha != BSI_OK) falha(bin->falha == BSI_ERRO ? MSG_LER : MSG_TRUNCADO, entrada);
    blockOutputFinaliza(bout);
    if (bout->falhou) falha(MSG_ESCREVER, saida);
    fechaSaida(fout, saida);
    saidaAberta.caminho = nullptr;
    ok();

    destroiBlockOutput(bout);
    destroiBlockInput(bin);
    std::free(tabela);
    destroiArvore(raiz);
    destroiEncodedInput(reader);
    std::fclose(fin);
}
