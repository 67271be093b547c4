#include "saida.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "mensagens.h"

namespace {

// ---------------------------------------------------------------------------
// State

// What a failure or a signal removes: the named file `nome` of directory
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

// Where the output really lives: `nome` in the open directory `dir`, after
// every symbolic link.
struct Alvo {
    int dir;
    char nome[NAME_MAX + 1];
};

enum Tipo {
    NO_LUGAR,  // not a regular file: written in place
    SEM_NOME,  // an unnamed file, linked or renamed onto the output at the end
    COM_NOME,  // a named temporary file, renamed onto the output at the end
};

// How the output was opened, and the input it must never replace.
struct SaidaAberta {
    Tipo tipo;
    const char* recusa;  // the mode's message for an output it may not open
    bool existia;        // the output existed when it was reserved
    mode_t modoCriado;   // SEM_NOME: the mode it was created with
    char temporario[NAME_MAX + 1];
    bool entradaConhecida;
    struct stat entrada;  // the input before it was read
    int fdEntrada;
    bool vigiaEntrada;    // mode c: the input must not change before the end
};

Remocao remocao = {0, AT_FDCWD, 0, 0, {}};
Alvo alvo = {AT_FDCWD, {}};
SaidaAberta aberta = {};
const char* entradaAnotada = "";

bool mesmo(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool eAEntrada(const struct stat& st) { return aberta.entradaConhecida && mesmo(st, aberta.entrada); }

// ---------------------------------------------------------------------------
// Signals

sigset_t tratados;
sigset_t mascaraAntes;
struct sigaction disposicaoAntes[NSIG];
alignas(16) char pilhaDosSinais[64 * 1024];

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

bool ehFalha(int sinal) { return sinal == SIGSEGV || sinal == SIGBUS || sinal == SIGILL || sinal == SIGFPE; }

// Removes what a failure would, then ends the process as the signal would
// have without this handler, so that the parent sees it (a shell: status
// 128 + N) and a core is dumped where the signal dumps one. A fault made by
// the program is let happen again under that disposition, so that the core
// (or a sanitizer's report) shows where; a signal sent is sent again.
void aoSinal(int sinal, siginfo_t* info, void*) {
    removeSeNossa();
    sigaction(sinal, &disposicaoAntes[sinal], nullptr);
    if (ehFalha(sinal) && info != nullptr && info->si_code > 0) return;
    sigset_t este;
    sigemptyset(&este);
    sigaddset(&este, sinal);
    sigprocmask(SIG_UNBLOCK, &este, nullptr);
    raise(sinal);
    _exit(128 + sinal);
}

// Installs the handler, once, for the signals of `tratados` (but those
// inherited ignored, as under nohup, which stay ignored), on a stack of its
// own unless one is set already (a sanitizer's). Only a named file needs it:
// an unnamed one goes with the process, whatever ends it.
void instalaTratadores() {
    static bool instalados = false;
    if (instalados) return;
    instalados = true;
    stack_t pilha;
    if (sigaltstack(nullptr, &pilha) == 0 && (pilha.ss_flags & SS_DISABLE) != 0) {
        pilha.ss_sp = pilhaDosSinais;
        pilha.ss_size = sizeof pilhaDosSinais;
        pilha.ss_flags = 0;
        sigaltstack(&pilha, nullptr);
    }
    struct sigaction acao = {};
    acao.sa_sigaction = aoSinal;
    acao.sa_flags = SA_SIGINFO | SA_ONSTACK;
    acao.sa_mask = tratados;
    for (int s = 1; s < NSIG; s++)
        if (sigismember(&tratados, s) == 1 && sigaction(s, &acao, &disposicaoAntes[s]) == 0 &&
            disposicaoAntes[s].sa_handler == SIG_IGN)
            sigaction(s, &disposicaoAntes[s], nullptr);
}

// Every signal whose default action ends the process, but SIGKILL and
// SIGXFSZ (ignored).
void juntaSinaisQueTerminam(sigset_t* s) {
    sigemptyset(s);
    for (int sinal : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                      SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGSYS})
        sigaddset(s, sinal);
#ifdef SIGSTKFLT
    sigaddset(s, SIGSTKFLT);
#endif
#ifdef SIGPWR
    sigaddset(s, SIGPWR);
#endif
    for (int sinal = SIGRTMIN; sinal <= SIGRTMAX; sinal++) sigaddset(s, sinal);
}

// ---------------------------------------------------------------------------
// Rules of a plain open, applied here

bool temCapacidade(int capacidade) {
    __user_cap_header_struct cabecalho = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct dados[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &cabecalho, dados) != 0) return false;
    return (dados[capacidade / 32].effective >> (capacidade % 32) & 1) != 0;
}

// The kernel's strictest rule for a sticky directory that others or its
// group may write, such as /tmp: a file, a FIFO or a link there that belongs
// to someone other than this user and the directory's owner may have been
// planted, and is not trusted (even by root).
bool plantadoEm(const struct stat& dir, uid_t dono) {
    return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWOTH | S_IWGRP)) != 0 && dono != geteuid() &&
           dono != dir.st_uid;
}

// In any sticky directory, an entry may be renamed over only by its owner,
// the directory's owner, or with CAP_FOWNER.
bool stickyImpedeRenomear(const struct stat& dir, const struct stat& st) {
    return (dir.st_mode & S_ISVTX) != 0 && st.st_uid != geteuid() && dir.st_uid != geteuid() &&
           !temCapacidade(CAP_FOWNER);
}

bool ehProc(int dir) {
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// An append-only directory takes new names, but neither renames nor
// removals.
bool soAcrescenta(int dir) {
    struct statx sx;
    return statx(dir, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
           (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// Whether the effective user may open the existing `nome` of `dir` for
// writing, as the kernel judges it (mode, ACL, read-only mount, immutable
// file). Where faccessat2 is refused (a seccomp filter's EPERM) or missing
// (ENOSYS, which the C library would answer from the mode bits alone), the
// open itself is tried: without O_TRUNC, and without blocking (a lease being
// broken: the permission was granted).
bool podeEscrever(int dir, const char* nome) {
#ifdef SYS_faccessat2
    if (syscall(SYS_faccessat2, dir, nome, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != EPERM && errno != ENOSYS) return false;
#endif
    const int fd = openat(dir, nome, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == EWOULDBLOCK;
    close(fd);
    return true;
}

bool fifoPlantado(const struct stat& st) {
    struct stat dir;
    return fstat(alvo.dir, &dir) != 0 || plantadoEm(dir, st.st_uid);
}

// What a plain open of the existing regular file `st`, the output's name in
// its directory, for writing would allow, and the rename over it too.
bool podeSubstituir(const struct stat& st) {
    struct stat dir;
    return fstat(alvo.dir, &dir) == 0 && !plantadoEm(dir, st.st_uid) && !stickyImpedeRenomear(dir, st) &&
           !soAcrescenta(alvo.dir) && podeEscrever(alvo.dir, alvo.nome);
}

// ---------------------------------------------------------------------------
// The path, resolved here

enum Resolucao { RECUSADA, NOVA, EXISTENTE, ABERTA };

int abreDiretorio(int base, const char* nome) {
    return openat(base, nome, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool trocaDiretorio(int* atual, int novo) {
    if (novo < 0) return false;
    close(*atual);
    *atual = novo;
    return true;
}

// An output that is not a regular file, `nome` of `dir` (`seguir`: 0, or
// O_NOFOLLOW), opened as it is: never truncated, never removed, and without
// blocking (a FIFO no one reads fails with ENXIO), then back to blocking
// writes. -1 if it is not (or is no longer) `st`, or cannot be opened for
// writing.
int abreNoLugar(int dir, const char* nome, int seguir, const struct stat& st) {
    const int fd = openat(dir, nome, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | seguir);
    if (fd < 0) return -1;
    struct stat aberto;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &aberto) != 0 || !mesmo(aberto, st) || S_ISREG(aberto.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The link `nome` of /proc directory `dir`, whose text is `texto`, may be
// followed by its text only where that names the file the kernel reaches
// through it: not a deleted file (".../f (deleted)"), a memfd or an unnamed
// file. False where it may not; *noLugar is then a descriptor of what the
// kernel reaches, when that is neither a regular file nor a directory (a
// pipe, a socket, a device), opened for writing, or -1.
bool textoDoProcVale(int dir, const char* nome, const char* texto, bool ultimo, int* noLugar) {
    *noLugar = -1;
    struct stat real, doTexto;
    if (fstatat(dir, nome, &real, 0) != 0) return false;
    if (S_ISREG(real.st_mode) || S_ISDIR(real.st_mode))
        return fstatat(dir, texto, &doTexto, 0) == 0 && mesmo(real, doTexto);
    if (ultimo) *noLugar = abreNoLugar(dir, nome, 0, real);
    return false;
}

// Resolves `caminho` one component at a time from an open directory, as the
// kernel would (at most 40 links, ".." of the directory reached), and fills
// `alvo`. `st` gets the status of an existing final entry, which is never a
// symbolic link; *noLugar the descriptor of ABERTA. RECUSADA where a plain
// open could not create the file (a missing or non-directory component, a
// final "." or "..", a trailing slash) or a link on the way may not be
// followed.
Resolucao resolvePorPartes(const char* caminho, struct stat* st, int* noLugar) {
    static char resto[2 * PATH_MAX];
    const size_t tamanho = std::strlen(caminho);
    if (tamanho == 0 || tamanho >= PATH_MAX) return RECUSADA;
    std::memcpy(resto, caminho, tamanho + 1);
    int atual = abreDiretorio(AT_FDCWD, caminho[0] == '/' ? "/" : ".");
    if (atual < 0) return RECUSADA;
    char* p = resto;
    int saltos = 0;
    for (;;) {
        while (*p == '/') p++;
        if (*p == '\0') break;
        char* fim = std::strchr(p, '/');
        if (fim == nullptr) fim = p + std::strlen(p);
        const auto n = static_cast<size_t>(fim - p);
        if (n > NAME_MAX) break;
        char nome[NAME_MAX + 1];
        std::memcpy(nome, p, n);
        nome[n] = '\0';
        const bool ultimo = *fim == '\0';
        if (std::strcmp(nome, ".") == 0 || std::strcmp(nome, "..") == 0) {
            if (ultimo || (nome[1] == '.' && !trocaDiretorio(&atual, abreDiretorio(atual, "..")))) break;
            p = fim;
            continue;
        }
        if (fstatat(atual, nome, st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !ultimo) break;
            alvo.dir = atual;
            std::strcpy(alvo.nome, nome);
            return NOVA;
        }
        if (S_ISLNK(st->st_mode)) {
            struct stat dir;
            char texto[PATH_MAX];
            const ssize_t k = readlinkat(atual, nome, texto, sizeof texto);
            if (++saltos > 40 || fstat(atual, &dir) != 0 || plantadoEm(dir, st->st_uid) || k <= 0 || k >= PATH_MAX)
                break;
            const auto tamanhoTexto = static_cast<size_t>(k);
            texto[tamanhoTexto] = '\0';
            if (ehProc(atual) && !textoDoProcVale(atual, nome, texto, ultimo, noLugar)) {
                close(atual);
                return *noLugar >= 0 ? ABERTA : RECUSADA;
            }
            // The rest of the path goes on from the link's text.
            const size_t depois = std::strlen(fim);
            if (tamanhoTexto + depois >= sizeof resto) break;
            std::memmove(resto + tamanhoTexto, fim, depois + 1);
            std::memcpy(resto, texto, tamanhoTexto);
            p = resto;
            if (texto[0] == '/' && !trocaDiretorio(&atual, abreDiretorio(AT_FDCWD, "/"))) break;
            continue;
        }
        if (ultimo) {
            alvo.dir = atual;
            std::strcpy(alvo.nome, nome);
            return EXISTENTE;
        }
        if (!S_ISDIR(st->st_mode) || !trocaDiretorio(&atual, abreDiretorio(atual, nome))) break;
        p = fim;
    }
    close(atual);
    return RECUSADA;
}

// The same, where the path has no symbolic link at all (the usual case): its
// directory opened by the kernel in one call that refuses any link
// (openat2's RESOLVE_NO_SYMLINKS), the last name looked at here; anything
// else (a link, a name that is no file name, a kernel or a sandbox without
// openat2) goes one component at a time.
Resolucao resolveAlvo(const char* caminho, struct stat* st, int* noLugar) {
    const char* barra = std::strrchr(caminho, '/');
    const char* nome = barra == nullptr ? caminho : barra + 1;
    const auto n = std::strlen(nome);
    char diretorio[PATH_MAX];
    const auto prefixo = barra == nullptr ? 0 : static_cast<size_t>(barra - caminho);
    if (n == 0 || n > NAME_MAX || prefixo >= sizeof diretorio || std::strcmp(nome, ".") == 0 ||
        std::strcmp(nome, "..") == 0)
        return resolvePorPartes(caminho, st, noLugar);
    if (barra == nullptr) {
        std::strcpy(diretorio, ".");
    } else if (prefixo == 0) {
        std::strcpy(diretorio, "/");
    } else {
        std::memcpy(diretorio, caminho, prefixo);
        diretorio[prefixo] = '\0';
    }
    open_how como = {};
    como.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    como.resolve = RESOLVE_NO_SYMLINKS;
    const auto dir = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, diretorio, &como, sizeof como));
    if (dir < 0) return resolvePorPartes(caminho, st, noLugar);
    alvo.dir = dir;
    std::memcpy(alvo.nome, nome, n + 1);
    if (fstatat(dir, nome, st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st->st_mode)) return EXISTENTE;
    } else if (errno == ENOENT) {
        return NOVA;
    }
    close(dir);
    alvo.dir = AT_FDCWD;
    return resolvePorPartes(caminho, st, noLugar);
}

// ---------------------------------------------------------------------------
// New files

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

// Makes `cria(nome)` with fresh names ".NAME.zempra-XXXXXX" in `t` until it
// succeeds or fails otherwise than with EEXIST. NAME is cut to fit the file
// system's longest name, at a character's start: a name the file system
// takes (UTF-8, as exfat and vfat want) stays one when cut. -1 when no name
// fits.
template <typename Cria>
int comNomeNovo(char (&t)[NAME_MAX + 1], Cria cria) {
    static constexpr char MEIO[] = ".zempra-";
    constexpr size_t FIXOS = 1 + (sizeof MEIO - 1) + 6;
    const long maximo = fpathconf(alvo.dir, _PC_NAME_MAX);
    const size_t nomeMax = maximo > 0 && maximo < NAME_MAX ? static_cast<size_t>(maximo) : NAME_MAX;
    if (nomeMax <= FIXOS) return -1;
    size_t n = std::min(std::strlen(alvo.nome), nomeMax - FIXOS);
    while (n > 0 && (static_cast<unsigned char>(alvo.nome[n]) & 0xc0) == 0x80) n--;
    t[0] = '.';
    std::memcpy(t + 1, alvo.nome, n);
    std::memcpy(t + 1 + n, MEIO, sizeof MEIO - 1);
    char* x = t + 1 + n + (sizeof MEIO - 1);
    x[6] = '\0';
    for (int tentativa = 0; tentativa < 100; tentativa++) {
        sufixoAleatorio(x);
        const int r = cria(t);
        if (r >= 0 || errno != EEXIST) return r;
    }
    return -1;
}

int criaComNome(const char* nome, mode_t modo) {
    return openat(alvo.dir, nome, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modo);
}

int criaSemNome(mode_t modo) { return openat(alvo.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, modo); }

// What a new output is created with: the input's permission bits, without
// the set-ID and sticky bits, where the input is a regular file; else what
// fopen gives, 0666 (the umask or a default ACL then apply).
mode_t modoNovo(const struct stat* entrada) {
    return entrada != nullptr && S_ISREG(entrada->st_mode) ? entrada->st_mode & 0777 : 0666;
}

// Links the unnamed file `fd` to `nome` in the output's directory: by the
// descriptor itself where the kernel lets this process (since Linux 6.10 the
// file's opener, before that CAP_DAC_READ_SEARCH), else by its name under
// /proc/self/fd.
int ligaSemNome(int fd, const char* nome) {
    if (linkat(fd, "", alvo.dir, nome, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, alvo.dir, nome, AT_SYMLINK_FOLLOW);
}

bool procMontado() {
    struct statfs fs;
    return statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// An unnamed file for the output, where the file system makes one and it can
// be linked at the end (/proc is there for ligaSemNome); else a named one,
// except in an append-only directory. -1 when neither can be made.
int criaTemporario(bool existia, mode_t modoSeNova) {
    aberta.existia = existia;
    const mode_t modo = existia ? 0600 : modoSeNova;
    const int fd = criaSemNome(modo);
    if (fd >= 0 && procMontado()) {
        aberta.tipo = SEM_NOME;
        aberta.modoCriado = modo;
        return fd;
    }
    if (fd >= 0) close(fd);
    if (soAcrescenta(alvo.dir)) return -1;
    instalaTratadores();
    bloqueiaSinais();
    const int nomeado = comNomeNovo(aberta.temporario, [](const char* t) { return criaComNome(t, 0600); });
    if (nomeado >= 0) {
        registraRemocao(aberta.temporario, nomeado);
        aberta.tipo = COM_NOME;
    }
    desbloqueiaSinais();
    return nomeado;
}

// ---------------------------------------------------------------------------
// The finished file's metadata

// The access ACL as the kernel keeps it (system.posix_acl_access): a 4-byte
// version (POSIX_ACL_XATTR_VERSION), then 8-byte entries of a 2-byte tag, a
// 2-byte permission and a 4-byte id, little-endian, sorted by tag.
constexpr char ACL_ACESSO[] = "system.posix_acl_access";
constexpr char PREFIXO_ACL[] = "system.posix_acl_";

// Where the owner or the group could not be kept, someone other than the
// running user may fall into another class of the new file than of the old:
// the old owner into the group or the others, a member of the new group
// (who was of the old group, of a named group or of the others) into the
// group. Each such class is cut to what every one who may fall into it had.
// `u`, `g`, `o` are the owner's, the group's and the others' permissions
// (rwx); `grupos` the meet of the named groups' (7 without an ACL).
struct Classes {
    unsigned u, g, o;
};

Classes restringe(Classes c, unsigned grupos, bool donoMantido, bool grupoMantido) {
    Classes r = c;
    if (!donoMantido) {
        r.g &= c.u;
        r.o &= c.u;
    }
    if (!grupoMantido) r.g &= c.o & c.g & grupos;
    return r;
}

// Cuts the ACL `acl` (`n` bytes) as restringe() says and returns in *modo
// its permission bits (the owner's, the mask's or else the group's, the
// others'). False if it is not an ACL this code knows.
bool restringeAcl(uint8_t* acl, size_t n, bool donoMantido, bool grupoMantido, uid_t donoVelho, mode_t* modo) {
    if (n < 4 || (n - 4) % 8 != 0 || carrega32le(acl) != POSIX_ACL_XATTR_VERSION) return false;
    Classes c = {0, 0, 0};
    unsigned grupos = 7;
    bool temMascara = false;
    unsigned mascara = 0;
    for (size_t i = 4; i < n; i += 8) {
        const unsigned permissao = carrega16le(acl + i + 2) & 7u;
        switch (carrega16le(acl + i)) {
            case ACL_USER_OBJ: c.u = permissao; break;
            case ACL_GROUP_OBJ: c.g = permissao; break;
            case ACL_GROUP: grupos &= permissao; break;
            case ACL_OTHER: c.o = permissao; break;
            case ACL_MASK: temMascara = true; mascara = permissao; break;
            default: break;
        }
    }
    const Classes r = restringe(c, grupos, donoMantido, grupoMantido);
    for (size_t i = 4; i < n; i += 8) {
        const uint16_t tag = carrega16le(acl + i);
        unsigned permissao = carrega16le(acl + i + 2) & 7u;
        if (tag == ACL_GROUP_OBJ) permissao = r.g;
        if (tag == ACL_OTHER) permissao = r.o;
        const bool doDonoVelho = tag == ACL_USER && carrega32le(acl + i + 4) == donoVelho;
        if (!donoMantido && (tag == ACL_GROUP || doDonoVelho)) permissao &= c.u;
        acl[i + 2] = static_cast<uint8_t>(permissao);
        acl[i + 3] = 0;
    }
    *modo = static_cast<mode_t>(r.u << 6 | (temMascara ? mascara : r.g) << 3 | r.o);
    return true;
}

char listaVelha[XATTR_LIST_MAX];
char listaNova[XATTR_LIST_MAX];
uint8_t valor[XATTR_SIZE_MAX];

bool listaContem(const char* lista, size_t n, const char* nome) {
    for (size_t i = 0; i < n; i += std::strlen(lista + i) + 1)
        if (std::strcmp(lista + i, nome) == 0) return true;
    return false;
}

// The old file's extended attributes are read through the file opened for
// reading or, where this user may not read it, by its /proc name (its O_PATH
// descriptor has no calls of its own for them).
struct Atributos {
    char caminho[32] = {};
    int fd = -1;
    ssize_t lista(char* b, size_t n) const { return fd >= 0 ? flistxattr(fd, b, n) : listxattr(caminho, b, n); }
    ssize_t le(const char* nome, void* b, size_t n) const {
        return fd >= 0 ? fgetxattr(fd, nome, b, n) : getxattr(caminho, nome, b, n);
    }
};

// Gives `fd` the extended attributes of the old file `velho`: each it has
// (what this process may not set is skipped), none it lacks, and its access
// ACL exactly (cut as restringe() says), whose permission bits then go to
// *modo. False when the old file's attributes cannot be read, or its ACL
// cannot be set: the new file would give more than the old one.
bool copiaAtributos(int fd, int velho, const struct stat& st, bool donoMantido, bool grupoMantido, mode_t* modo) {
    Atributos a;
    struct stat aberto;
    a.fd = openat(alvo.dir, alvo.nome, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (a.fd >= 0 && (fstat(a.fd, &aberto) != 0 || !mesmo(aberto, st))) {
        close(a.fd);
        return false;
    }
    if (a.fd < 0) std::snprintf(a.caminho, sizeof a.caminho, "/proc/self/fd/%d", velho);
    const ssize_t nv = a.lista(listaVelha, sizeof listaVelha);
    if (nv < 0 && errno != ENOTSUP) return false;
    const auto tamanhoVelha = static_cast<size_t>(std::max<ssize_t>(nv, 0));
    const ssize_t nn = flistxattr(fd, listaNova, sizeof listaNova);
    for (size_t i = 0; nn > 0 && i < static_cast<size_t>(nn); i += std::strlen(listaNova + i) + 1)
        if (!listaContem(listaVelha, tamanhoVelha, listaNova + i)) fremovexattr(fd, listaNova + i);
    bool ok = true;
    bool comAcl = false;
    for (size_t i = 0; i < tamanhoVelha; i += std::strlen(listaVelha + i) + 1) {
        const char* nome = listaVelha + i;
        if (std::strncmp(nome, PREFIXO_ACL, sizeof PREFIXO_ACL - 1) == 0) {
            comAcl = comAcl || std::strcmp(nome, ACL_ACESSO) == 0;
            continue;
        }
        const ssize_t k = a.le(nome, valor, sizeof valor);
        if (k >= 0 && fsetxattr(fd, nome, valor, static_cast<size_t>(k), 0) != 0) {
            // Not this process's to set (trusted.*, a security label without
            // the privilege): the new file goes without it.
        }
    }
    if (comAcl) {
        const ssize_t k = a.le(ACL_ACESSO, valor, sizeof valor);
        const auto n = static_cast<size_t>(std::max<ssize_t>(k, 0));
        ok = k > 0 && restringeAcl(valor, n, donoMantido, grupoMantido, st.st_uid, modo) &&
             fsetxattr(fd, ACL_ACESSO, valor, n, 0) == 0;
    }
    if (a.fd >= 0) close(a.fd);
    return ok;
}

// What a replaced output keeps of the old file `velho` (`st`): its owner and
// group where this process may set them (first: a change of owner clears the
// set-ID bits and file capabilities), its attributes and ACL; in *modo the
// mode to set last.
bool copiaIdentidade(int fd, int velho, const struct stat& st, mode_t* modo) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Neither: the file keeps this process's owner and group.
    }
    struct stat novo;
    if (fstat(fd, &novo) != 0) return false;
    const bool donoMantido = novo.st_uid == st.st_uid, grupoMantido = novo.st_gid == st.st_gid;
    const Classes c = {(st.st_mode >> 6) & 7u, (st.st_mode >> 3) & 7u, st.st_mode & 7u};
    const Classes r = restringe(c, 7, donoMantido, grupoMantido);
    mode_t permissoes = static_cast<mode_t>(r.u << 6 | r.g << 3 | r.o);
    if (!copiaAtributos(fd, velho, st, donoMantido, grupoMantido, &permissoes)) return false;
    *modo = (st.st_mode & 07000) | permissoes;
    if (!donoMantido) *modo &= ~static_cast<mode_t>(S_ISUID);
    if (!grupoMantido) *modo &= ~static_cast<mode_t>(S_ISGID);
    return true;
}

// The mode and access ACL a plain creation of the output would give a new
// named one: those of an empty file created for the purpose with the new
// output's mode (so that the umask or the directory's default ACL apply),
// removed at once. Call with the handled signals blocked.
bool modoDeCriacao(int fd, mode_t* modo) {
    char nome[NAME_MAX + 1];
    const mode_t pedido = modoNovo(aberta.entradaConhecida ? &aberta.entrada : nullptr);
    const int amostra = comNomeNovo(nome, [pedido](const char* t) { return criaComNome(t, pedido); });
    if (amostra < 0) return false;
    struct stat st;
    const bool ok = fstat(amostra, &st) == 0;
    const ssize_t k = fgetxattr(amostra, ACL_ACESSO, valor, sizeof valor);
    unlinkat(alvo.dir, nome, 0);
    close(amostra);
    if (!ok) return false;
    *modo = st.st_mode & 07777;
    if (k > 0) return fsetxattr(fd, ACL_ACESSO, valor, static_cast<size_t>(k), 0) == 0;
    fremovexattr(fd, ACL_ACESSO);
    return true;
}

bool entradaMudou() {
    if (!aberta.vigiaEntrada) return false;
    struct stat st;
    return fstat(aberta.fdEntrada, &st) != 0 || st.st_size != aberta.entrada.st_size ||
           st.st_ctim.tv_sec != aberta.entrada.st_ctim.tv_sec || st.st_ctim.tv_nsec != aberta.entrada.st_ctim.tv_nsec;
}

// ---------------------------------------------------------------------------
// The end of a run

// Puts the finished file `fd` under the output's name, after the checks of
// reservaSaida once more and the metadata: the old output is replaced only
// by a regular file, never when its name has come to name the input, and
// only where it could have been replaced when the run began. Call with the
// handled signals blocked.
void publica(int fd, const char* caminho) {
    for (int tentativa = 0;; tentativa++) {
        const int velho = openat(alvo.dir, alvo.nome, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (velho >= 0 ? fstat(velho, &st) != 0 : errno != ENOENT) terminaComErro(MSG_ESCREVER, caminho);
        if (velho >= 0 && eAEntrada(st)) terminaComErro(MSG_MESMO, caminho);
        if (entradaMudou()) terminaComErro(MSG_MUDOU, entradaAnotada);
        if (velho >= 0 && !S_ISREG(st.st_mode)) terminaComErro(MSG_ESCREVER, caminho);
        if (velho >= 0 && !podeSubstituir(st)) terminaComErro(aberta.recusa, caminho);
        // A new unnamed file has had its mode since it was created.
        const bool criadoComOModo = velho < 0 && aberta.tipo == SEM_NOME;
        mode_t modo = 0;
        const bool identidade = criadoComOModo || (velho >= 0 ? copiaIdentidade(fd, velho, st, &modo)
                                                              : modoDeCriacao(fd, &modo));
        if (velho >= 0) close(velho);
        if (!identidade) terminaComErro(MSG_ESCREVER, caminho);
        if (aberta.entradaConhecida && S_ISREG(aberta.entrada.st_mode)) {
            const struct timespec tempos[2] = {aberta.entrada.st_atim, aberta.entrada.st_mtim};
            futimens(fd, tempos);
        }
        if (!criadoComOModo) fchmod(fd, modo);
        if (aberta.tipo == SEM_NOME && velho < 0) {
            // A new output: its name at once. If one has appeared meanwhile,
            // it is replaced as an existing output is.
            if (ligaSemNome(fd, alvo.nome) == 0) return;
            if (errno != EEXIST || tentativa >= 10) terminaComErro(MSG_ESCREVER, caminho);
            continue;
        }
        if (aberta.tipo == SEM_NOME) {
            const int r = comNomeNovo(aberta.temporario, [fd](const char* t) { return ligaSemNome(fd, t); });
            if (r != 0) terminaComErro(MSG_ESCREVER, caminho);
            registraRemocao(aberta.temporario, fd);
        }
        if (renameat(alvo.dir, aberta.temporario, alvo.dir, alvo.nome) != 0) terminaComErro(MSG_ESCREVER, caminho);
        remocao.ativa = 0;
        return;
    }
}

}  // namespace

void preparaProcesso() {
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number: this one, since those below are open.
            const int nulo = open("/dev/null", O_RDWR);
            if (nulo > 2) close(nulo);
        }
    juntaSinaisQueTerminam(&tratados);
    signal(SIGXFSZ, SIG_IGN);
}

void anotaEntrada(const char* caminho) { entradaAnotada = caminho; }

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
    // The progress text would be mixed into the output. A character device
    // (a terminal, /dev/null) is written in place and takes both as they
    // come.
    struct stat padrao;
    if (fstat(STDOUT_FILENO, &padrao) == 0 && mesmo(st, padrao) && !S_ISCHR(st.st_mode))
        terminaComErro(MSG_SAIDA_PADRAO, saida);
}

int reservaSaida(const char* caminho, const char* recusa, const struct stat* entrada) {
    aberta.tipo = NO_LUGAR;
    aberta.recusa = recusa;
    struct stat st;
    int fd = -1;
    switch (resolveAlvo(caminho, &st, &fd)) {
        case RECUSADA: break;
        case ABERTA: break;
        case NOVA: fd = criaTemporario(false, modoNovo(entrada)); break;
        case EXISTENTE:
            if (S_ISREG(st.st_mode)) {
                if (podeSubstituir(st)) fd = criaTemporario(true, 0600);
            } else if (!S_ISDIR(st.st_mode) && !(S_ISFIFO(st.st_mode) && fifoPlantado(st))) {
                fd = abreNoLugar(alvo.dir, alvo.nome, O_NOFOLLOW, st);
            }
            break;
    }
    if (fd < 0) terminaComErro(recusa, caminho);
    return fd;
}

int assumeSaida(int fd, const char* caminho, int entrada, const struct stat* antes) {
    struct stat agora = {};
    aberta.entradaConhecida = fstat(entrada, &agora) == 0 || antes != nullptr;
    aberta.entrada = antes != nullptr ? *antes : agora;
    aberta.fdEntrada = entrada;
    aberta.vigiaEntrada = antes != nullptr && S_ISREG(antes->st_mode);
    // What the output's name holds now, or what is open in place, before a
    // byte is written to it.
    struct stat st;
    const bool aberto = aberta.tipo != NO_LUGAR ? fstatat(alvo.dir, alvo.nome, &st, AT_SYMLINK_NOFOLLOW) == 0
                                                : fstat(fd, &st) == 0;
    if (aberto && eAEntrada(st)) terminaComErro(MSG_MESMO, caminho);
    // Mode d reserved its output before it opened the input, by the input's
    // name: a new unnamed file is made again if the input opened has another
    // mode (what it holds is nothing yet).
    const mode_t modo = modoNovo(aberta.entradaConhecida ? &aberta.entrada : nullptr);
    if (aberta.tipo == SEM_NOME && !aberta.existia && aberta.modoCriado != modo) {
        const int novo = criaSemNome(modo);
        if (novo >= 0 && dup3(novo, fd, O_CLOEXEC) == fd) aberta.modoCriado = modo;
        if (novo >= 0) close(novo);
    }
    return fd;
}

void fechaSaida(int fd, const char* caminho) {
    if (aberta.tipo == NO_LUGAR) {
        if (close(fd) != 0) terminaComErro(MSG_ESCREVER, caminho);
        if (entradaMudou()) terminaComErro(MSG_MUDOU, entradaAnotada);
        return;
    }
    // What follows needs a descriptor of the file; a close that fails (where
    // a network file system writes out) is told before the file gets the
    // output's name.
    const int copia = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (close(fd) != 0 || copia < 0) terminaComErro(MSG_ESCREVER, caminho);
    bloqueiaSinais();
    publica(copia, caminho);
    desbloqueiaSinais();
    close(copia);
}
