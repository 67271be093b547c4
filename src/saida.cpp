#include "saida.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "bitstream.h"
#include "memoria.h"
#include "mensagens.h"

namespace {

// What a failure or a signal removes: the entry `nome` of directory `dir`,
// while it still names the regular file this run created or truncated. The
// signal handler reads it, so it changes only with the handled signals
// blocked, and `nome` is a buffer of its own, ready before `ativa` is set.
struct Remocao {
    volatile sig_atomic_t ativa;
    int dir;
    dev_t dev;
    ino_t ino;
    char nome[PATH_MAX];
};

// Where the output really lives: `nome` in directory `dir`, after every
// symbolic link. When that cannot be worked out, `dir` is AT_FDCWD, `nome` is
// the path as given, and the output is written in place.
struct Alvo {
    int dir;
    bool resolvido;
    const char* nome;
    char real[PATH_MAX];
};

// How the output was opened, and the input it must never replace.
struct SaidaAberta {
    bool temporaria;  // a temporary file, renamed onto the output at the end
    bool existia;     // written in place over a file that was there
    char temporario[NAME_MAX + 1];
    bool entradaConhecida;
    dev_t devEntrada;
    ino_t inoEntrada;
};

Remocao remocao = {0, AT_FDCWD, 0, 0, {}};
Alvo alvo = {AT_FDCWD, false, nullptr, {}};
SaidaAberta aberta = {};

constexpr int SINAIS_TRATADOS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
sigset_t tratados;
sigset_t mascaraAntes;

void bloqueiaSinais() { sigprocmask(SIG_BLOCK, &tratados, &mascaraAntes); }
void desbloqueiaSinais() { sigprocmask(SIG_SETMASK, &mascaraAntes, nullptr); }

// Async-signal-safe: the handler's whole work.
void removeSeNossa() {
    if (remocao.ativa == 0) return;
    struct stat st;
    if (fstatat(remocao.dir, remocao.nome, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == remocao.dev && st.st_ino == remocao.ino)
        unlinkat(remocao.dir, remocao.nome, 0);
    remocao.ativa = 0;
}

// Removes what a failure would, then dies of the same signal, so that the
// parent sees it (a shell: status 128 + N).
void aoSinal(int sinal) {
    removeSeNossa();
    signal(sinal, SIG_DFL);
    sigset_t este;
    sigemptyset(&este);
    sigaddset(&este, sinal);
    sigprocmask(SIG_UNBLOCK, &este, nullptr);
    raise(sinal);
    _exit(128 + sinal);
}

// Call with the handled signals blocked. Only a regular file is ever removed.
void registraRemocao(int dir, const char* nome, int fd) {
    struct stat st;
    if (std::strlen(nome) >= sizeof remocao.nome || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::strcpy(remocao.nome, nome);
    remocao.dir = dir;
    remocao.dev = st.st_dev;
    remocao.ino = st.st_ino;
    remocao.ativa = 1;
}

void cancelaRemocao() {
    bloqueiaSinais();
    remocao.ativa = 0;
    desbloqueiaSinais();
}

bool mesmo(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool eAEntrada(const struct stat& st) {
    return aberta.entradaConhecida && st.st_dev == aberta.devEntrada && st.st_ino == aberta.inoEntrada;
}

// Follows symbolic links from `caminho` into `real` (at most 40, as the
// kernel does), up to a name that is not a link or does not exist. False when
// a path would be too long or a link cannot be read.
bool segueLinks(const char* caminho, char (&real)[PATH_MAX]) {
    if (std::strlen(caminho) >= PATH_MAX) return false;
    std::strcpy(real, caminho);
    for (int saltos = 0; saltos < 40; saltos++) {
        struct stat st;
        if (lstat(real, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char destino[PATH_MAX];
        const ssize_t n = readlink(real, destino, sizeof destino);
        if (n <= 0 || n >= PATH_MAX) return false;
        const auto tamanho = static_cast<size_t>(n);
        // A relative link is read from the link's own directory.
        const char* barra = std::strrchr(real, '/');
        const size_t prefixo = destino[0] == '/' || barra == nullptr ? 0 : static_cast<size_t>(barra + 1 - real);
        if (prefixo + tamanho >= PATH_MAX) return false;
        std::memcpy(real + prefixo, destino, tamanho);
        real[prefixo + tamanho] = '\0';
    }
    return false;
}

// Fills `alvo`: the directory of the file the output names, open, and the
// file's name in it.
void resolveAlvo(const char* caminho) {
    alvo.dir = AT_FDCWD;
    alvo.resolvido = false;
    alvo.nome = caminho;
    if (!segueLinks(caminho, alvo.real)) return;
    char* barra = std::strrchr(alvo.real, '/');
    const char* nome = barra == nullptr ? alvo.real : barra + 1;
    if (*nome == '\0' || std::strcmp(nome, ".") == 0 || std::strcmp(nome, "..") == 0) return;
    const char* diretorio = ".";
    if (barra == alvo.real) {
        diretorio = "/";
    } else if (barra != nullptr) {
        *barra = '\0';
        diretorio = alvo.real;
    }
    const int dir = open(diretorio, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alvo.dir = dir;
    alvo.resolvido = true;
    alvo.nome = nome;
}

void sufixoAleatorio(char* x) {
    static const char letras[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static uint64_t estado = 0;
    if (estado == 0) {
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        estado = (static_cast<uint64_t>(t.tv_nsec) ^ static_cast<uint64_t>(t.tv_sec) << 30 ^
                  static_cast<uint64_t>(getpid()) << 42) | 1;
    }
    for (int i = 0; i < 6; i++) {
        estado = estado * 6364136223846793005u + 1442695040888963407u;
        x[i] = letras[(estado >> 33) % (sizeof letras - 1)];
    }
}

// What truncating the old file would have kept: its owner and group where
// this process may set them (first, since a change of owner clears the
// set-user-ID bit), then its permission bits.
void copiaDonoEModo(int fd, const struct stat& existente) {
    if (fchown(fd, existente.st_uid, existente.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), existente.st_gid) != 0) {
        // Neither: the file keeps this process's owner and group.
    }
    if (fchmod(fd, existente.st_mode & 07777) != 0) {
        // It keeps mode 0600, the safe side.
    }
}

// ".NAME.zempra-XXXXXX" beside the output, created exclusively. A new output
// gets 0666 less the umask, as fopen would give it; a copy of an existing
// one starts private and then takes the old file's owner and mode. Returns
// the descriptor in *fd, or the errno of the failure.
int criaTemporario(const struct stat* existente, int* fd) {
    static constexpr char MEIO[] = ".zempra-";
    char* t = aberta.temporario;
    const size_t n = std::min(std::strlen(alvo.nome), size_t{NAME_MAX} - 1 - (sizeof MEIO - 1) - 6);
    t[0] = '.';
    std::memcpy(t + 1, alvo.nome, n);
    std::memcpy(t + 1 + n, MEIO, sizeof MEIO - 1);
    char* x = t + 1 + n + (sizeof MEIO - 1);
    x[6] = '\0';
    for (int tentativa = 0; tentativa < 100; tentativa++) {
        sufixoAleatorio(x);
        bloqueiaSinais();
        *fd = openat(alvo.dir, t, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     existente != nullptr ? 0600 : 0666);
        const int erro = errno;
        if (*fd >= 0) registraRemocao(alvo.dir, t, *fd);
        desbloqueiaSinais();
        if (*fd >= 0) {
            if (existente != nullptr) copiaDonoEModo(*fd, *existente);
            aberta.temporaria = true;
            return 0;
        }
        if (erro != EEXIST) return erro;
    }
    return EEXIST;
}

// The directory will not take a new file, but may let the output itself be
// written. A full disk, or a lack of descriptors or memory, is no reason to
// put an existing output at risk in place: that run fails untouched.
bool recusaArquivoNovo(int erro) {
    return erro == EACCES || erro == EPERM || erro == EROFS || erro == EINVAL || erro == ENAMETOOLONG ||
           erro == EOPNOTSUPP;
}

// The output itself, created, or opened without truncating it: that waits
// for assumeSaida. A file this run created is its own from the start.
int reservaNoLugar() {
    bloqueiaSinais();
    int fd = openat(alvo.dir, alvo.nome, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    aberta.existia = fd < 0 && errno == EEXIST;
    if (fd >= 0) registraRemocao(alvo.dir, alvo.nome, fd);
    desbloqueiaSinais();
    if (aberta.existia) fd = openat(alvo.dir, alvo.nome, O_WRONLY | O_CLOEXEC);
    return fd;
}

// The old output is replaced only by a regular file, and never when its name
// has come to name the input.
void renomeiaSobreASaida(const char* caminho) {
    bloqueiaSinais();
    struct stat st;
    const bool existe = fstatat(alvo.dir, alvo.nome, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (existe && eAEntrada(st)) terminaComErro(MSG_MESMO, caminho);
    if (existe ? !S_ISREG(st.st_mode) : errno != ENOENT) terminaComErro(MSG_ESCREVER, caminho);
    if (renameat(alvo.dir, aberta.temporario, alvo.dir, alvo.nome) != 0) terminaComErro(MSG_ESCREVER, caminho);
    remocao.ativa = 0;
    desbloqueiaSinais();
}

}  // namespace

void preparaProcesso() {
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number: this one, since those below are open.
            const int nulo = open("/dev/null", O_RDWR);
            if (nulo > 2) close(nulo);
        }
    sigemptyset(&tratados);
    for (int s : SINAIS_TRATADOS) sigaddset(&tratados, s);
    struct sigaction acao = {};
    acao.sa_handler = aoSinal;
    acao.sa_mask = tratados;
    for (int s : SINAIS_TRATADOS) {
        // A signal the caller ignores (nohup, a background job) stays ignored.
        struct sigaction antes;
        if (sigaction(s, nullptr, &antes) == 0 && antes.sa_handler != SIG_IGN) sigaction(s, &acao, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

void memoriaEsgotada() { verificacaoFalhou("memoria esgotada", __FILE__, __LINE__); }

void terminaComErro(const char* formato, const char* caminho) {
    std::printf(formato, caminho);
    std::fflush(stdout);
    bloqueiaSinais();
    removeSeNossa();
    // _exit: the output's stdio buffer must not be flushed into a file that
    // is gone or a device that refuses it.
    _exit(1);
}

void recusaSaidaProibida(const char* saida, const struct stat* entrada) {
    struct stat st;
    if (stat(saida, &st) != 0) return;
    if (entrada != nullptr && mesmo(st, *entrada)) terminaComErro(MSG_MESMO, saida);
    // The progress text would be mixed into the output. A terminal or
    // /dev/null takes both without harm.
    struct stat padrao;
    if (fstat(STDOUT_FILENO, &padrao) == 0 && mesmo(st, padrao) && !S_ISCHR(st.st_mode))
        terminaComErro(MSG_SAIDA_PADRAO, saida);
}

int reservaSaida(const char* caminho) {
    aberta.temporaria = false;
    aberta.existia = false;
    resolveAlvo(caminho);
    if (alvo.resolvido) {
        struct stat st;
        const bool existe = fstatat(alvo.dir, alvo.nome, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (existe ? S_ISREG(st.st_mode) && st.st_nlink == 1 : errno == ENOENT) {
            int fd;
            const int erro = criaTemporario(existe ? &st : nullptr, &fd);
            if (erro == 0) return fd;
            if (!recusaArquivoNovo(erro)) return -1;
        }
    }
    return reservaNoLugar();
}

FILE* assumeSaida(int fd, const char* caminho, int entrada) {
    struct stat st = {};
    aberta.entradaConhecida = fstat(entrada, &st) == 0;
    aberta.devEntrada = st.st_dev;
    aberta.inoEntrada = st.st_ino;
    // What is really open, checked right before it is truncated. A device
    // is neither truncated nor ever removed.
    if (aberta.existia && fstat(fd, &st) == 0) {
        if (eAEntrada(st)) terminaComErro(MSG_MESMO, caminho);
        if (S_ISREG(st.st_mode)) {
            bloqueiaSinais();
            registraRemocao(alvo.dir, alvo.nome, fd);
            desbloqueiaSinais();
            if (ftruncate(fd, 0) != 0) terminaComErro(MSG_ESCREVER, caminho);
        }
    }
    FILE* f = fdopen(fd, "wb");
    ZEMPRA_CHECK(f != nullptr);
    return f;
}

void fechaSaida(FILE* f, const char* caminho) {
    const bool erro = std::fflush(f) != 0 || std::ferror(f) != 0;
    if (std::fclose(f) != 0 || erro) terminaComErro(MSG_ESCREVER, caminho);
    if (aberta.temporaria) renomeiaSobreASaida(caminho);
    cancelaRemocao();
}
