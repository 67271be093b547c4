#include "saida.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "mensagens.h"

namespace {

// What a failure or a signal removes: the temporary file `nome` of directory
// `dir`, while that name still holds it. The signal handler reads it, so it
// changes only with the handled signals blocked, and `nome` is a buffer of
// its own, ready before `ativa` is set.
struct Remocao {
    volatile sig_atomic_t ativa;
    int dir;
    dev_t dev;
    ino_t ino;
    char nome[NAME_MAX + 1];
};

// Where the output really lives: `nome` in directory `dir` (open), after
// every symbolic link.
struct Alvo {
    int dir;
    const char* nome;
    char real[PATH_MAX];
};

// How the output was opened, and the input it must never replace.
struct SaidaAberta {
    bool temporaria;     // a temporary file, renamed onto the output at the end
    const char* recusa;  // the mode's message for an output it may not open
    char temporario[NAME_MAX + 1];
    bool entradaConhecida;
    dev_t devEntrada;
    ino_t inoEntrada;
};

Remocao remocao = {0, AT_FDCWD, 0, 0, {}};
Alvo alvo = {AT_FDCWD, nullptr, {}};
SaidaAberta aberta = {};
const char* entradaAnotada = "";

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

bool mesmo(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool eAEntrada(const struct stat& st) {
    return aberta.entradaConhecida && st.st_dev == aberta.devEntrada && st.st_ino == aberta.inoEntrada;
}

// The kernel's rule for a sticky directory that others may write, such as
// /tmp: a file or a link there that belongs to someone other than this user
// and the directory's owner may have been planted, and is not trusted.
bool plantadoEm(const struct stat& dir, uid_t dono) {
    return (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && dono != geteuid() && dono != dir.st_uid;
}

// The symbolic link `link`, whose status is `st`, may be followed.
bool podeSeguir(const char* link, const struct stat& st) {
    char diretorio[PATH_MAX];
    const char* barra = std::strrchr(link, '/');
    if (barra == nullptr) {
        std::strcpy(diretorio, ".");
    } else {
        const auto n = std::max<size_t>(static_cast<size_t>(barra - link), 1);  // "/link": the root
        std::memcpy(diretorio, link, n);
        diretorio[n] = '\0';
    }
    struct stat d;
    return stat(diretorio, &d) == 0 && !plantadoEm(d, st.st_uid);
}

// Follows symbolic links from `caminho` into `real` (at most 40, as the
// kernel does), up to a name that is not a link or does not exist. False when
// a path would be too long, a link cannot be read or may not be followed.
bool segueLinks(const char* caminho, char (&real)[PATH_MAX]) {
    if (std::strlen(caminho) >= PATH_MAX) return false;
    std::strcpy(real, caminho);
    for (int saltos = 0; saltos < 40; saltos++) {
        struct stat st;
        if (lstat(real, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        if (!podeSeguir(real, st)) return false;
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
// file's name in it. False where that cannot be worked out, or a link on the
// way may not be followed.
bool resolveAlvo(const char* caminho) {
    if (alvo.dir != AT_FDCWD) close(alvo.dir);
    alvo.dir = AT_FDCWD;
    if (!segueLinks(caminho, alvo.real)) return false;
    char* barra = std::strrchr(alvo.real, '/');
    const char* nome = barra == nullptr ? alvo.real : barra + 1;
    if (*nome == '\0' || std::strcmp(nome, ".") == 0 || std::strcmp(nome, "..") == 0) return false;
    const char* diretorio = ".";
    if (barra == alvo.real) {
        diretorio = "/";
    } else if (barra != nullptr) {
        *barra = '\0';
        diretorio = alvo.real;
    }
    const int dir = open(diretorio, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alvo.dir = dir;
    alvo.nome = nome;
    return true;
}

// What a plain open of the existing regular file `st`, the output's name in
// its directory, for writing would allow: the effective user may write it
// (its mode, a read-only mount, an immutable file: as the kernel judges it),
// and it was not planted in a sticky directory.
bool podeSubstituir(const struct stat& st) {
    struct stat dir;
    return fstat(alvo.dir, &dir) == 0 && !plantadoEm(dir, st.st_uid) &&
           faccessat(alvo.dir, alvo.nome, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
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
// set-user-ID and set-group-ID bits), then its permission bits.
void copiaDonoEModo(int fd, const struct stat& existente) {
    if (fchown(fd, existente.st_uid, existente.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), existente.st_gid) != 0) {
        // Neither: the file keeps this process's owner and group.
    }
    if (fchmod(fd, existente.st_mode & 07777) != 0) {
        // It keeps mode 0600, the safe side.
    }
}

// Call with the handled signals blocked.
void registraRemocao(const char* nome, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    std::strcpy(remocao.nome, nome);
    remocao.dir = alvo.dir;
    remocao.dev = st.st_dev;
    remocao.ino = st.st_ino;
    remocao.ativa = 1;
}

// ".NAME.zempra-XXXXXX" beside the output, created exclusively; NAME is cut
// to fit the file system's longest name. A new output gets 0666 less the
// umask, as fopen would give it; a copy of an existing one starts private
// and then takes the old file's owner and mode. -1 when it cannot be made.
int criaTemporario(const struct stat* existente) {
    static constexpr char MEIO[] = ".zempra-";
    constexpr size_t FIXOS = 1 + (sizeof MEIO - 1) + 6;
    const long maximo = fpathconf(alvo.dir, _PC_NAME_MAX);
    const size_t nomeMax = maximo > 0 && maximo < NAME_MAX ? static_cast<size_t>(maximo) : NAME_MAX;
    if (nomeMax <= FIXOS) return -1;
    char* t = aberta.temporario;
    const size_t n = std::min(std::strlen(alvo.nome), nomeMax - FIXOS);
    t[0] = '.';
    std::memcpy(t + 1, alvo.nome, n);
    std::memcpy(t + 1 + n, MEIO, sizeof MEIO - 1);
    char* x = t + 1 + n + (sizeof MEIO - 1);
    x[6] = '\0';
    for (int tentativa = 0; tentativa < 100; tentativa++) {
        sufixoAleatorio(x);
        bloqueiaSinais();
        const int fd = openat(alvo.dir, t, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              existente != nullptr ? 0600 : 0666);
        const int erro = errno;
        if (fd >= 0) registraRemocao(t, fd);
        desbloqueiaSinais();
        if (fd >= 0) {
            if (existente != nullptr) copiaDonoEModo(fd, *existente);
            aberta.temporaria = true;
            return fd;
        }
        if (erro != EEXIST) return -1;
    }
    return -1;
}

// An output that is not a regular file, opened as it is: never truncated,
// never removed. -1 if it is (or has become) a regular file, or cannot be
// opened for writing.
int abreNoLugar(int dir, const char* nome, int seguir) {
    const int fd = openat(dir, nome, O_WRONLY | O_NOCTTY | O_CLOEXEC | seguir);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ehProc(int dir) {
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The old output is replaced only by a regular file, never when its name has
// come to name the input, and only where it could be replaced when the run
// began.
void renomeiaSobreASaida(const char* caminho) {
    bloqueiaSinais();
    struct stat st;
    const bool existe = fstatat(alvo.dir, alvo.nome, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (existe && eAEntrada(st)) terminaComErro(MSG_MESMO, caminho);
    if (existe ? !S_ISREG(st.st_mode) : errno != ENOENT) terminaComErro(MSG_ESCREVER, caminho);
    if (existe && !podeSubstituir(st)) terminaComErro(aberta.recusa, caminho);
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

void anotaEntrada(const char* caminho) { entradaAnotada = caminho; }

// The run out of memory (its own allocations: stdio's, the codec's are a
// status): its message, as any failure.
[[noreturn]] void memoriaEsgotada() { terminaComErro(MSG_MEMORIA, entradaAnotada); }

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

int reservaSaida(const char* caminho, const char* recusa) {
    aberta.temporaria = false;
    aberta.recusa = recusa;
    if (!resolveAlvo(caminho)) terminaComErro(recusa, caminho);
    struct stat st;
    int fd;
    if (fstatat(alvo.dir, alvo.nome, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) {
            fd = podeSubstituir(st) ? criaTemporario(&st) : -1;
        } else {
            struct stat dir;
            const bool plantado = S_ISFIFO(st.st_mode) && (fstat(alvo.dir, &dir) != 0 || plantadoEm(dir, st.st_uid));
            fd = plantado ? -1 : abreNoLugar(alvo.dir, alvo.nome, O_NOFOLLOW);
        }
    } else if (errno != ENOENT) {
        fd = -1;
    } else if (ehProc(alvo.dir) && stat(caminho, &st) == 0 && !S_ISREG(st.st_mode)) {
        // What the kernel reaches through a link of /proc whose text is no
        // path, such as /dev/fd/N for a pipe ("pipe:[N]").
        fd = abreNoLugar(AT_FDCWD, caminho, 0);
    } else {
        fd = criaTemporario(nullptr);
    }
    if (fd < 0) terminaComErro(recusa, caminho);
    return fd;
}

FILE* assumeSaida(int fd, const char* caminho, int entrada) {
    struct stat st = {};
    aberta.entradaConhecida = fstat(entrada, &st) == 0;
    aberta.devEntrada = st.st_dev;
    aberta.inoEntrada = st.st_ino;
    // What the output's name holds now, or what is open in place, before a
    // byte is written to it.
    const bool aberto = aberta.temporaria ? fstatat(alvo.dir, alvo.nome, &st, AT_SYMLINK_NOFOLLOW) == 0
                                          : fstat(fd, &st) == 0;
    if (aberto && eAEntrada(st)) terminaComErro(MSG_MESMO, caminho);
    // fdopen of a descriptor open for writing fails only for want of memory.
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) memoriaEsgotada();
    return f;
}

void fechaSaida(FILE* f, const char* caminho) {
    const bool erro = std::fflush(f) != 0 || std::ferror(f) != 0;
    if (std::fclose(f) != 0 || erro) terminaComErro(MSG_ESCREVER, caminho);
    if (aberta.temporaria) renomeiaSobreASaida(caminho);
}
