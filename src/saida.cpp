#include "saida.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bitstream.h"
#include "mensagens.h"

namespace {

// The output this run created or truncated, which a failure removes.
struct SaidaDaExecucao {
    const char* caminho;  // nullptr: nothing of ours to remove
    dev_t dev;
    ino_t ino;
};

SaidaDaExecucao saidaDaExecucao = {nullptr, 0, 0};
// Mode d: the reserved output existed before this run.
bool reservadaExistia = false;

void registraSaida(const char* caminho, int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) saidaDaExecucao = {caminho, st.st_dev, st.st_ino};
}

void removeSaida() {
    if (saidaDaExecucao.caminho == nullptr) return;
    // Through a symbolic link, the file written is the link's target.
    char* real = realpath(saidaDaExecucao.caminho, nullptr);
    const char* alvo = real != nullptr ? real : saidaDaExecucao.caminho;
    struct stat st;
    if (lstat(alvo, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == saidaDaExecucao.dev &&
        st.st_ino == saidaDaExecucao.ino)
        unlink(alvo);
    std::free(real);
    saidaDaExecucao.caminho = nullptr;
}

}  // namespace

void terminaComErro(const char* formato, const char* caminho) {
    std::printf(formato, caminho);
    std::fflush(stdout);
    removeSaida();
    // _exit: the output's stdio buffer must not be flushed into a file that
    // is gone or a device that refuses it.
    _exit(1);
}

bool mesmoArquivo(const struct stat& entrada, const char* saida) {
    struct stat st;
    return stat(saida, &st) == 0 && st.st_dev == entrada.st_dev && st.st_ino == entrada.st_ino;
}

FILE* abreSaidaCompressao(const char* caminho) {
    FILE* f = std::fopen(caminho, "wb");
    if (f != nullptr) registraSaida(caminho, fileno(f));
    return f;
}

int reservaSaidaDescompressao(const char* caminho) {
    reservadaExistia = false;
    int fd = open(caminho, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        reservadaExistia = true;
        fd = open(caminho, O_WRONLY | O_CLOEXEC);
        // A dangling symbolic link: create its target, as any writer would;
        // then the target is this run's own.
        if (fd < 0 && errno == ENOENT) {
            fd = open(caminho, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            reservadaExistia = false;
        }
    }
    if (fd >= 0 && !reservadaExistia) registraSaida(caminho, fd);
    return fd;
}

FILE* assumeSaidaDescompressao(int fd, const char* caminho) {
    if (reservadaExistia) {
        registraSaida(caminho, fd);
        if (saidaDaExecucao.caminho != nullptr && ftruncate(fd, 0) != 0) terminaComErro(MSG_ESCREVER, caminho);
    }
    FILE* f = fdopen(fd, "wb");
    ZEMPRA_CHECK(f != nullptr);
    return f;
}

void fechaSaida(FILE* f, const char* caminho) {
    const bool erro = std::fflush(f) != 0 || std::ferror(f) != 0;
    if (std::fclose(f) != 0 || erro) terminaComErro(MSG_ESCREVER, caminho);
    saidaDaExecucao.caminho = nullptr;
}
