/*
 * A C program on the installed libzempra, as a user would write it: for each
 * INPUT, the compressed file COMPRESSED that `zempra c INPUT COMPRESSED`
 * wrote, every way of zempra.h must give those very bytes and restore INPUT.
 *
 *   consumidor INPUT COMPRESSED [INPUT COMPRESSED]...
 *
 * Exits 0 when every check holds; otherwise names each failed one on
 * standard error and exits 1.
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zempra.h>

static int falhas = 0;
static const char* caso = "";

static void confere(int ok, const char* oque) {
    if (!ok) {
        fprintf(stderr, "consumidor: %s: %s\n", caso, oque);
        falhas++;
    }
}

static void confereStatus(zempra_status obtido, zempra_status esperado, const char* chamada) {
    if (obtido != esperado) {
        fprintf(stderr, "consumidor: %s: %s gave \"%s\", not \"%s\"\n", caso, chamada, zempra_status_string(obtido),
                zempra_status_string(esperado));
        falhas++;
    }
}

typedef struct {
    unsigned char* bytes;
    size_t tamanho;
} Bytes;

static int iguais(Bytes a, const unsigned char* b, size_t tamanho) {
    return a.tamanho == tamanho && (tamanho == 0 || memcmp(a.bytes, b, tamanho) == 0);
}

/* All of a descriptor from where it stands; exits on a read error. */
static Bytes leTudo(int fd) {
    Bytes b = {NULL, 0};
    size_t capacidade = 0;
    for (;;) {
        if (b.tamanho == capacidade) {
            capacidade = capacidade ? 2 * capacidade : 65536;
            b.bytes = realloc(b.bytes, capacidade);
            if (b.bytes == NULL) {
                perror("consumidor: realloc");
                exit(2);
            }
        }
        ssize_t lidos = read(fd, b.bytes + b.tamanho, capacidade - b.tamanho);
        if (lidos < 0) {
            perror("consumidor: read");
            exit(2);
        }
        if (lidos == 0) return b;
        b.tamanho += (size_t)lidos;
    }
}

static Bytes leArquivo(const char* caminho) {
    int fd = open(caminho, O_RDONLY);
    if (fd < 0) {
        perror(caminho);
        exit(2);
    }
    Bytes b = leTudo(fd);
    close(fd);
    return b;
}

/* An anonymous file to write to; read back with leDoInicio. */
static int arquivoTemporario(void) {
    char nome[] = "/tmp/consumidor-XXXXXX";
    int fd = mkstemp(nome);
    if (fd < 0) {
        perror("consumidor: mkstemp");
        exit(2);
    }
    unlink(nome);
    return fd;
}

static Bytes leDoInicio(int fd) {
    lseek(fd, 0, SEEK_SET);
    return leTudo(fd);
}

/* In memory: compressed into a buffer of the bound, then restored; a buffer
   one byte short of either result is refused. */
static void emMemoria(Bytes entrada, Bytes esperado) {
    size_t limite = zempra_compress_bound(entrada.tamanho);
    unsigned char* comprimido = malloc(limite);
    unsigned char* restaurado = malloc(entrada.tamanho + 1);
    size_t tamanho = 0;
    confereStatus(zempra_compress(comprimido, limite, entrada.bytes, entrada.tamanho, &tamanho), ZEMPRA_OK,
                  "zempra_compress");
    confere(iguais(esperado, comprimido, tamanho), "zempra_compress: not the command line's bytes");
    confereStatus(zempra_compress(comprimido, esperado.tamanho - 1, entrada.bytes, entrada.tamanho, &tamanho),
                  ZEMPRA_ERROR_BUFFER_TOO_SMALL, "zempra_compress into one byte less");

    uint32_t original = 0;
    confereStatus(zempra_decompressed_size(esperado.bytes, esperado.tamanho, &original), ZEMPRA_OK,
                  "zempra_decompressed_size");
    confere(original == entrada.tamanho, "zempra_decompressed_size: not the input's length");
    confereStatus(zempra_decompress(restaurado, entrada.tamanho, esperado.bytes, esperado.tamanho, &tamanho),
                  ZEMPRA_OK, "zempra_decompress");
    confere(iguais(entrada, restaurado, tamanho), "zempra_decompress: not the input");
    if (entrada.tamanho > 0) {
        confereStatus(zempra_decompress(restaurado, entrada.tamanho - 1, esperado.bytes, esperado.tamanho, &tamanho),
                      ZEMPRA_ERROR_BUFFER_TOO_SMALL, "zempra_decompress into one byte less");
    }
    /* The last byte always holds a bit of the tree or of the last code. */
    confereStatus(zempra_decompress(restaurado, entrada.tamanho, esperado.bytes, esperado.tamanho - 1, &tamanho),
                  ZEMPRA_ERROR_TRUNCATED, "zempra_decompress of all but the last byte");
    free(comprimido);
    free(restaurado);
}

/* Writes `b` to `fd` in pieces of 1, 2, 3... bytes, then closes it. */
static void escreveAosPoucos(int fd, Bytes b) {
    size_t i = 0;
    for (size_t pedaco = 1; i < b.tamanho; pedaco++) {
        size_t n = pedaco < b.tamanho - i ? pedaco : b.tamanho - i;
        ssize_t escritos = write(fd, b.bytes + i, n);
        if (escritos <= 0) _exit(2);
        i += (size_t)escritos;
    }
    close(fd);
}

/* A pipe whose other end a child fills with `b`, a little at a time. */
static int tuboCom(Bytes b, pid_t* filho) {
    int tubo[2];
    if (pipe(tubo) != 0) {
        perror("consumidor: pipe");
        exit(2);
    }
    *filho = fork();
    if (*filho < 0) {
        perror("consumidor: fork");
        exit(2);
    }
    if (*filho == 0) {
        close(tubo[0]);
        escreveAosPoucos(tubo[1], b);
        _exit(0);
    }
    close(tubo[1]);
    return tubo[0];
}

static void restauraDe(int fdEntrada, Bytes entrada, const char* chamada) {
    int fdSaida = arquivoTemporario();
    uint64_t escritos = 0;
    confereStatus(zempra_decompress_fd(fdEntrada, fdSaida, &escritos), ZEMPRA_OK, chamada);
    Bytes escrito = leDoInicio(fdSaida);
    confere(escritos == entrada.tamanho && iguais(entrada, escrito.bytes, escrito.tamanho),
            "zempra_decompress_fd: not the input");
    free(escrito.bytes);
    close(fdSaida);
}

/* Between descriptors: a file compressed into a file, and the compressed
   bytes restored from a file and from a pipe; a pipe is refused as the input
   to compress, before anything is written. */
static void entreDescritores(const char* caminhoEntrada, const char* caminhoComprimido, Bytes entrada,
                             Bytes esperado) {
    int fdEntrada = open(caminhoEntrada, O_RDONLY);
    int fdSaida = arquivoTemporario();
    uint64_t lidos = 0;
    uint64_t escritos = 0;
    confereStatus(zempra_compress_fd(fdEntrada, fdSaida, &lidos, &escritos), ZEMPRA_OK, "zempra_compress_fd");
    confere(lidos == entrada.tamanho && escritos == esperado.tamanho, "zempra_compress_fd: wrong counts");
    Bytes escrito = leDoInicio(fdSaida);
    confere(iguais(esperado, escrito.bytes, escrito.tamanho), "zempra_compress_fd: not the command line's bytes");
    free(escrito.bytes);
    close(fdSaida);
    close(fdEntrada);

    int tubo[2];
    if (pipe(tubo) != 0) {
        perror("consumidor: pipe");
        exit(2);
    }
    fdSaida = arquivoTemporario();
    confereStatus(zempra_compress_fd(tubo[0], fdSaida, &lidos, &escritos), ZEMPRA_ERROR_NOT_SEEKABLE,
                  "zempra_compress_fd from a pipe");
    confere(escritos == 0 && lseek(fdSaida, 0, SEEK_END) == 0, "zempra_compress_fd from a pipe wrote");
    close(fdSaida);
    close(tubo[0]);
    close(tubo[1]);

    fdEntrada = open(caminhoComprimido, O_RDONLY);
    restauraDe(fdEntrada, entrada, "zempra_decompress_fd from a file");
    close(fdEntrada);
    pid_t filho;
    fdEntrada = tuboCom(esperado, &filho);
    restauraDe(fdEntrada, entrada, "zempra_decompress_fd from a pipe");
    close(fdEntrada);
    waitpid(filho, NULL, 0);
}

/* Streaming: the compressed bytes fed in chunks of odd sizes, the output
   taken in windows of other odd sizes. Each call that is not done must
   have taken all its input or filled all its window. */
static void aosPedacos(Bytes entrada, Bytes esperado) {
    static const size_t PEDACOS[] = {1, 2, 3, 5, 4093, 7, 65537, 13};
    static const size_t JANELAS[] = {1, 100, 8191, 65539};
    zempra_dstream* fluxo = zempra_dstream_create();
    confere(fluxo != NULL, "zempra_dstream_create gave NULL");
    if (fluxo == NULL) return;
    uint32_t original = 0;
    confereStatus(zempra_dstream_size(fluxo, &original), ZEMPRA_ERROR_TRUNCATED, "zempra_dstream_size at the start");

    unsigned char* restaurado = malloc(entrada.tamanho + 65539);
    size_t dados = 0; /* compressed bytes handed in */
    size_t feitos = 0; /* decompressed bytes given */
    int pronto = 0;
    int antes = falhas;
    for (size_t chamada = 0; !pronto && falhas == antes; chamada++) {
        size_t pedaco = PEDACOS[chamada % 8];
        if (pedaco > esperado.tamanho - dados) pedaco = esperado.tamanho - dados;
        zempra_in in = {esperado.bytes + dados, pedaco, 0};
        zempra_out out = {restaurado + feitos, JANELAS[chamada % 4], 0};
        int ultimo = dados + pedaco == esperado.tamanho;
        zempra_status status = zempra_dstream_decompress(fluxo, &out, &in, ultimo, &pronto);
        confereStatus(status, ZEMPRA_OK, "zempra_dstream_decompress");
        if (status != ZEMPRA_OK) break;
        confere(pronto || in.pos == in.size || out.pos == out.size,
                "zempra_dstream_decompress stopped with input and room left");
        confere(feitos + out.pos <= entrada.tamanho, "zempra_dstream_decompress gave too much");
        dados += in.pos;
        feitos += out.pos;
        if (ultimo && in.pos == in.size && out.pos < out.size) confere(pronto, "not done at the end of the data");
    }
    confereStatus(zempra_dstream_size(fluxo, &original), ZEMPRA_OK, "zempra_dstream_size at the end");
    confere(original == entrada.tamanho, "zempra_dstream_size: not the input's length");
    confere(iguais(entrada, restaurado, feitos), "zempra_dstream_decompress: not the input");
    zempra_dstream_free(fluxo);

    /* All but the last byte, as the whole of the data. */
    fluxo = zempra_dstream_create();
    zempra_in in = {esperado.bytes, esperado.tamanho - 1, 0};
    zempra_out out = {restaurado, entrada.tamanho + 65539, 0};
    confereStatus(zempra_dstream_decompress(fluxo, &out, &in, 1, &pronto), ZEMPRA_ERROR_TRUNCATED,
                  "zempra_dstream_decompress of all but the last byte");
    zempra_dstream_free(fluxo);
    free(restaurado);
}

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) {
        fprintf(stderr, "usage: consumidor INPUT COMPRESSED [INPUT COMPRESSED]...\n");
        return 2;
    }
    caso = "version";
    confere(zempra_version_number() == ZEMPRA_VERSION_NUMBER, "zempra_version_number is not the header's");
    confere(strcmp(zempra_version_string(), ZEMPRA_VERSION_STRING) == 0, "zempra_version_string is not the header's");

    caso = "abracadabra";
    static const unsigned char ABRACADABRA[] = {0x0b, 0x00, 0x00, 0x00, 0x58, 0x56, 0x25,
                                                0xc9, 0x63, 0xb2, 0x2c, 0xe7, 0xac};
    unsigned char comprimido[64];
    size_t tamanho = 0;
    confereStatus(zempra_compress(comprimido, sizeof comprimido, "abracadabra", 11, &tamanho), ZEMPRA_OK,
                  "zempra_compress");
    confere(tamanho == sizeof ABRACADABRA && memcmp(comprimido, ABRACADABRA, tamanho) == 0,
            "zempra_compress: not the 13 bytes of abracadabra");

    for (int i = 1; i < argc; i += 2) {
        caso = argv[i];
        Bytes entrada = leArquivo(argv[i]);
        Bytes esperado = leArquivo(argv[i + 1]);
        emMemoria(entrada, esperado);
        entreDescritores(argv[i], argv[i + 1], entrada, esperado);
        aosPedacos(entrada, esperado);
        free(entrada.bytes);
        free(esperado.bytes);
    }
    if (falhas == 0) printf("consumidor: %d inputs, every way gave the command line's bytes\n", (argc - 1) / 2);
    return falhas == 0 ? 0 : 1;
}
