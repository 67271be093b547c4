// The command line and the two modes, each as its stages: a label, the
// stage's work, "OK". The work itself is the codec's; what happens to the
// output file is saida.cpp's.
#include "linha_de_comando.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "comprime.h"
#include "descomprime.h"
#include "fonte.h"
#include "mensagens.h"
#include "saida.h"

namespace {

void rotulo(const char* texto) {
    std::fputs(texto, stdout);
    std::fflush(stdout);
}

void ok() {
    std::puts(MSG_OK);
    std::fflush(stdout);
}

// Ends the run with the message for what went wrong, if anything did.
void exigeOk(Estado estado, const char* entrada, const char* saida) {
    switch (estado) {
        case ESTADO_OK: return;
        case ESTADO_TRUNCADO: terminaComErro(MSG_TRUNCADO, entrada);
        case ESTADO_ERRO_LEITURA: terminaComErro(MSG_LER, entrada);
        case ESTADO_ERRO_ESCRITA:
        case ESTADO_SEM_ESPACO: terminaComErro(MSG_ESCREVER, saida);
        case ESTADO_GRANDE: terminaComErro(MSG_GRANDE, entrada);
        case ESTADO_MUDOU: terminaComErro(MSG_MUDOU, entrada);
        case ESTADO_ARVORE_IMPOSSIVEL: terminaComErro(MSG_TRUNCADO, entrada);
        case ESTADO_MEMORIA: terminaComErro(MSG_MEMORIA, entrada);
    }
    verificacaoFalhou("estado desconhecido", __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Compression stages

// What cannot work is refused before a byte is read: an input that cannot be
// read twice, or a regular file too long for the header
// (the first pass still counts what fstat cannot tell, such as /dev/zero).
// *antes: the input's status before it is read, or null where fstat fails.
int abreEntradaCompressao(const char* entrada, const char* saida, struct stat* st, const struct stat** antes) {
    const int fd = open(entrada, O_RDONLY | O_CLOEXEC);
    if (fd < 0) terminaComErro(errno == ENOMEM ? MSG_MEMORIA : MSG_ABRIR_ENTRADA_C, entrada);
    const bool conhecida = fstat(fd, st) == 0;
    *antes = conhecida ? st : nullptr;
    recusaSaidaProibida(saida, *antes);
    if (lseek(fd, 0, SEEK_CUR) < 0) terminaComErro(MSG_RELER, entrada);
    if (conhecida && S_ISREG(st->st_mode) && !cabeNoCabecalho(static_cast<uint64_t>(st->st_size)))
        terminaComErro(MSG_GRANDE, entrada);
    return fd;
}

// Writes the compressed file: header, tree, then the second pass over the
// input. Returns the bytes written.
uint64_t escreveComprimido(int fin, const struct stat* antes, Fonte* fonte, const Modelo* modelo, uint32_t total,
                           const char* entrada, const char* saida) {
    const int fd = reservaSaida(saida, MSG_ABRIR_SAIDA, antes);
    const int fout = assumeSaida(fd, saida, fin, antes);
    BlockOutput* out = criaBlockOutputNoDescritor(fout);
    if (out == nullptr) terminaComErro(MSG_MEMORIA, entrada);
    exigeOk(comprimeDados(modelo, total, fonte, out), entrada, saida);
    const uint64_t escritos = out->bytesEscritos;
    destroiBlockOutput(out);
    fechaSaida(fout, saida);
    return escritos;
}

void imprimeEstatisticas(uint32_t processed, uint32_t written) {
    // Single precision throughout, the multiplication included: the printed
    // rounding depends on it (101 / 160 * 100 prints 63.13, not 63.12). Each
    // step is stored to a float of memory, so that an x87 machine (i686),
    // which computes in extended precision, rounds where every other does.
    volatile float taxa = 0.0f;
    if (processed != 0) {
        volatile const float escritos = static_cast<float>(written), processados = static_cast<float>(processed);
        volatile const float razao = escritos / processados;
        taxa = razao * 100.0f;
    }
    std::printf(MSG_ESTATISTICAS, processed, written, static_cast<double>(taxa));
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Decompression stages

// The output is reserved first and the input opened after it; an existing
// output is replaced only at the end. The input is read through its
// descriptor, and the output written through the one assumeSaida gives.
void abreArquivosDescompressao(const char* entrada, const char* saida, int* fin, int* fout) {
    struct stat st;
    const struct stat* conhecida = stat(entrada, &st) == 0 ? &st : nullptr;
    recusaSaidaProibida(saida, conhecida);
    const int fd = reservaSaida(saida, MSG_CRIAR_SAIDA, conhecida);
    *fin = open(entrada, O_RDONLY | O_CLOEXEC);
    if (*fin < 0) terminaComErro(errno == ENOMEM ? MSG_MEMORIA : MSG_ABRIR_ENTRADA_D, entrada);
    *fout = assumeSaida(fd, saida, *fin, nullptr);
}

}  // namespace

void instrucoes() {
    std::puts(MSG_USO);
    std::fflush(stdout);
    std::exit(1);
}

int zempraMain(int argc, char** argv) {
    preparaProcesso();
    if (argc != 4) instrucoes();
    switch (argv[1][0]) {
        case 'c': encode(argv[2], argv[3]); break;
        case 'd': decode(argv[2], argv[3]); break;
        default: instrucoes();
    }
    return 0;
}

void encode(const char* entrada, const char* saida) {
    anotaEntrada(entrada);
    rotulo(ROTULO_C1);
    struct stat st;
    const struct stat* antes;
    const int fin = abreEntradaCompressao(entrada, saida, &st, &antes);
    Fonte fonte;
    exigeOk(fonteNoDescritor(&fonte, fin, 0), entrada, saida);
    uint32_t freq[256] = {};
    uint32_t total = 0;
    exigeOk(contaFonte(&fonte, freq, &total), entrada, saida);
    ok();

    rotulo(ROTULO_C2);
    Modelo* modelo = criaModelo(freq);
    if (modelo == nullptr) terminaComErro(MSG_MEMORIA, entrada);
    ok();

    rotulo(ROTULO_C3);
    exigeOk(preencheModelo(modelo, total), entrada, saida);
    ok();

    rotulo(ROTULO_C4);
    const uint64_t escritos = escreveComprimido(fin, antes, &fonte, modelo, total, entrada, saida);
    liberaFonte(&fonte);
    close(fin);
    ok();
    imprimeEstatisticas(total, static_cast<uint32_t>(escritos));

    destroiModelo(modelo);
}

void decode(const char* entrada, const char* saida) {
    anotaEntrada(entrada);
    int fin, fout;
    abreArquivosDescompressao(entrada, saida, &fin, &fout);
    BlockInput* in = criaEntradaDoDescompressor(fin);
    BlockOutput* out = criaBlockOutputNoDescritor(fout);
    if (in == nullptr || out == nullptr) exigeOk(ESTADO_MEMORIA, entrada, saida);
    uint32_t n;
    exigeOk(leCabecalhoDe(in, &n), entrada, saida);
    std::printf(MSG_TAMANHO_ORIGINAL, n);

    rotulo(ROTULO_D1);
    Arvore* raiz;
    exigeOk(leArvoreDe(in, &raiz), entrada, saida);
    ok();

    rotulo(ROTULO_D2);
    exigeOk(descomprimeDados(raiz, in, out, n), entrada, saida);
    fechaSaida(fout, saida);
    ok();

    destroiArvore(raiz);
    destroiBlockOutput(out);
    destroiBlockInput(in);
    close(fin);
}
