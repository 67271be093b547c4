/*
 * Runs the program under test as a child process and gathers what tests compare: output, status,
 * signal, bytes read and page faults. roda() is inicia() followed by espera(); a test that acts in
 * mid-run calls the two itself and puts aindaRoda(), paraQuando() or rastreia() between them. A
 * Processo holds the pid and the runner's descriptors until espera() collects the child and resets
 * it. The rest prepares inputs and expected results, such as ACL bytes, trees, small compressed
 * files, messages and streams that fail at a chosen byte.
 */
#include "support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "codifica.h"
#include "comprime.h"
#include "cpu.h"
#include "decodifica.h"
#include "descomprime.h"
#include "memoria.h"

Bytes bytesDe(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Whitespace is dropped first, so digits may be grouped freely: "0b 00" gives the bytes 11 and 0.
// A leftover odd digit at the end is ignored.
Bytes hex(const std::string& digits) {
    Bytes r;
    std::string d;
    for (char c : digits)
        if (!std::isspace(static_cast<unsigned char>(c))) d += c;
    for (size_t i = 0; i + 1 < d.size(); i += 2) r.push_back(static_cast<uint8_t>(std::stoi(d.substr(i, 2), nullptr, 16)));
    return r;
}

Bytes leArquivo(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void escreveArquivo(const std::string& caminho, const Bytes& dados) {
    std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(dados.data()), static_cast<std::streamsize>(dados.size()));
}

// symlink_status does not follow links, so a dangling symlink counts as existing.
bool existe(const std::string& caminho) {
    std::error_code ec;
    return std::filesystem::symlink_status(caminho, ec).type() != std::filesystem::file_type::not_found;
}

// The size test comes first because s.size() - fim.size() would wrap around for a string shorter
// than its ending.
bool terminaCom(const std::string& s, const std::string& fim) {
    return s.size() >= fim.size() && s.compare(s.size() - fim.size(), fim.size(), fim) == 0;
}

// Reads from the current offset to the end. On a pipe that end comes only when the last write
// descriptor is closed, in whatever process holds it.
static std::string drena(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// An unlinked file of the runner's, for a captured stream.
static int arquivoDeCaptura() {
    // A writable array, since mkstemp replaces the X's in place.
    char modelo[] = "/tmp/zempra-captura-XXXXXX";
    const int fd = mkstemp(modelo);
    if (fd < 0) std::abort();
    // With the name gone, the storage is released when the last descriptor closes, even if the
    // runner dies first.
    unlink(modelo);
    return fd;
}

// In a child: becomes user `uid`, group `gid`, with the supplementary groups
// `grupos`.
static bool trocaUsuario(long uid, long gid, const std::vector<gid_t>& grupos = {}) {
    // The order matters: once setuid has given up root, setgroups and setgid would be refused.
    return setgroups(grupos.size(), grupos.data()) == 0 && setgid(static_cast<gid_t>(gid)) == 0 &&
           setuid(static_cast<uid_t>(uid)) == 0;
}

#if defined(__x86_64__)
#define ARQUITETURA_DO_FILTRO AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ARQUITETURA_DO_FILTRO AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define ARQUITETURA_DO_FILTRO AUDIT_ARCH_I386
#elif defined(__arm__)
#define ARQUITETURA_DO_FILTRO AUDIT_ARCH_ARM
#elif defined(__s390x__)
#define ARQUITETURA_DO_FILTRO AUDIT_ARCH_S390X
#endif

// In a child: the seccomp filter of `recusas`. Calls of another
// architecture's numbering are let through.
bool instalaRecusas(const std::vector<RecusaDeChamada>& recusas) {
#ifdef ARQUITETURA_DO_FILTRO
    // BPF loads 32 bits at a time and arguments are 64 bits wide. The low half is at offset 0 on
    // little-endian machines and at offset 4 on big-endian ones.
    constexpr uint32_t BAIXO = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4;
    // When the architecture matches, the jump skips one instruction, the ALLOW, and goes on to the
    // refusals.
    std::vector<sock_filter> p = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARQUITETURA_DO_FILTRO, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const RecusaDeChamada& r : recusas) {
        const auto falha = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.erro) & SECCOMP_RET_DATA);
        // The number is loaded again for each refusal, because the argument test of the one before
        // may have overwritten the accumulator.
        p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        const bool comArgumento = r.argumento >= 0;
        // A call with another number skips this refusal's remaining instructions: load, mask,
        // compare and return make 4 with an argument, the return alone makes 1. Adding an
        // instruction below means changing these counts.
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.chamada), 0,
                             static_cast<uint8_t>(comArgumento ? 4 : 1)));
        if (comArgumento) {
            const auto deslocamento =
                static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(r.argumento)) + BAIXO;
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, deslocamento));
            p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, r.bits));
            // The refusal applies only when all of r.bits are set in the argument; otherwise its
            // return is jumped over.
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.bits, 0, 1));
        }
        p.push_back(BPF_STMT(BPF_RET | BPF_K, falha));
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog programa = {static_cast<unsigned short>(p.size()), p.data()};
    // Without privileges the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS, so that call
    // has to come first. Neither can be undone in the process that made it.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &programa) == 0;
#else
    // With no architecture constant there is no filter to build, so only an empty list can be
    // honoured.
    return recusas.empty();
#endif
}

// Runs f in a forked child, so that a change of user or a filter stays there. Only the truth of
// the result comes back, as exit status 0 or 1; what f writes to captured variables is lost. _exit
// keeps the child from running the runner's exit handlers or flushing its stdio buffers a second
// time.
bool numFilho(const std::function<bool()>& f) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(f() ? 0 : 1);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool comoUsuario(uid_t uid, gid_t gid, const std::function<bool()>& f) {
    return numFilho([&] { return trocaUsuario(static_cast<long>(uid), static_cast<long>(gid)) && f(); });
}

// Being root is not enough: in a user namespace the uid may have no mapping and setuid fails. So
// the switch is really tried, in a child.
bool podeSerOutroUsuario(uid_t uid) {
    return geteuid() == 0 && comoUsuario(uid, uid, [] { return true; });
}

#ifdef ZEMPRA_EMULADOR
static const char* const emulador[] = {ZEMPRA_EMULADOR};
#else
static const char* const emulador[] = {nullptr};
#endif

bool sobEmulacao() { return emulador[0] != nullptr; }

// A reason already noted is not added again, so a loop may call this on every round.
void PartesPuladas::pula(const std::string& parte, const std::string& motivo) {
    const std::string m = parte + ": " + motivo;
    if (std::find(motivos_.begin(), motivos_.end(), m) == motivos_.end()) motivos_.push_back(m);
}

// GTEST_SKIP returns from this method only, not from the test that called it, so the call belongs
// at the end of the test. Two reasons come out as "a: x; b: y".
void PartesPuladas::termina() {
    if (motivos_.empty()) return;
    std::string todos;
    for (const std::string& m : motivos_) todos += (todos.empty() ? "" : "; ") + m;
    GTEST_SKIP() << todos;
}

std::vector<ConstrucaoMapa> construcoesDoMapa() {
    std::vector<ConstrucaoMapa> r = {MAPA_GENERICO};
    if (ZEMPRA_X86) r.insert(r.end(), {MAPA_AVX2, MAPA_VBMI});
    if (ZEMPRA_NEON) r.push_back(MAPA_NEON);
    return r;
}

const char* nomeDaConstrucao(ConstrucaoMapa c) {
    // Indexed by the enumerator, so the names must keep the order of the enum. The extra last slot
    // answers for the value MAPA_CONSTRUCOES itself.
    static const char* const nomes[MAPA_CONSTRUCOES + 1] = {"generic", "AVX2", "AVX-512 VBMI", "NEON", "CPU's"};
    return nomes[c];
}

bool cpuRoda(ConstrucaoMapa c, PartesPuladas& pulos) {
    // The choice is asked for build c with this CPU's features; getting another build back counts
    // as the CPU lacking it, and the reason is noted in pulos.
    if (construcaoMapaPara(recursosCpu(), c) == c) return true;
    pulos.pula(std::string("the map's ") + nomeDaConstrucao(c) + " build", "this CPU lacks it");
    return false;
}

// Arranges for the run to be made without root. A runner that is not root changes nothing; a root
// runner sets o->usuario to OUTRO and reports whether that switch works here. *uid, if wanted,
// receives the user the run will have.
bool comoNaoRoot(Opcoes* o, const std::string& dir, uid_t* uid) {
    if (uid != nullptr) *uid = geteuid() == 0 ? OUTRO : geteuid();
    if (geteuid() != 0) return true;
    o->usuario = OUTRO;
    // mkdtemp creates the directory with mode 0700, which would keep the other user out.
    return podeSerOutroUsuario(OUTRO) && chmod(dir.c_str(), 0755) == 0;
}

bool podeRecusarChamadas() {
    // Tried in a child, since a filter cannot be removed again, and only once per process, since
    // the static keeps the answer.
    static const bool pode = numFilho([] { return instalaRecusas(semArquivoSemNome().recusas); });
    return pode;
}

std::string semRecusas() {
    return sobEmulacao() ? std::string("under emulation: ") + FILTRO_SOB_EMULACAO : "cannot install a seccomp filter here";
}

Opcoes semArquivoSemNome(Opcoes o) {
    // Argument 2 of openat is its flags. O_TMPFILE contains the O_DIRECTORY bit, so the filter's
    // comparison of all the bits matters: opening a directory normally sets only some of them and
    // still goes through.
    o.recusas.push_back({SYS_openat, EOPNOTSUPP, 2, static_cast<uint32_t>(O_TMPFILE)});
    return o;
}

// In the child, between fork and exec: what a shell gives a command.
// `fontes[i]` becomes descriptor i, or i is left closed when it is -1.
[[noreturn]] static void executaFilho(const std::vector<std::string>& args, const Opcoes& o, const int fontes[3]) {
    // Ignored signals and the signal mask survive exec, and inicia() may have made the runner
    // ignore SIGPIPE. Without this reset the run would inherit that.
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    for (int s : o.ignorados) signal(s, SIG_IGN);
    sigset_t nenhum;
    sigemptyset(&nenhum);
    sigprocmask(SIG_SETMASK, &nenhum, nullptr);
    // Moved out of the way first, so that no dup2 overwrites a source.
    int altas[3];
    // F_DUPFD with 10 picks a free descriptor from 10 up, clear of the targets 0 to 9.
    for (int i = 0; i < 3; i++) altas[i] = fontes[i] < 0 ? -1 : fcntl(fontes[i], F_DUPFD, 10);
    std::vector<std::pair<int, int>> extras;
    for (const auto& [fd, numero] : o.descritores) extras.emplace_back(fcntl(fd, F_DUPFD, 10), numero);
    for (int i = 0; i < 3; i++) {
        // dup2 leaves close-on-exec off in the copy, so 0 to 2 stay open across exec even though
        // their sources were opened with O_CLOEXEC.
        if (altas[i] >= 0) dup2(altas[i], i);
        else close(i);
    }
    bool dado[10] = {};
    for (const auto& [alta, numero] : extras) {
        // Setup failures end the child with 126, a refused filter with 124, a refused ptrace with
        // 125 and a failed exec with 127.
        if (alta < 0 || numero < 3 || numero > 9 || dup2(alta, numero) != numero) _exit(126);
        dado[numero] = true;
    }
    for (int fd = 3; fd < 10; fd++)
        if (!dado[fd]) close(fd);
    // Closes the high copies made above, which lack close-on-exec, together with everything else
    // inherited from the runner. A stray write end of a pipe would otherwise delay its end of
    // file.
    close_range(10, ~0u, 0);
    // chroot needs root, so it precedes the change of user. It leaves the working directory
    // outside the new root, hence the chdir; o.diretorio is then looked up inside that root.
    if (!o.raiz.empty() && (chroot(o.raiz.c_str()) != 0 || chdir("/") != 0)) _exit(126);
    if (!o.diretorio.empty() && chdir(o.diretorio.c_str()) != 0) _exit(126);
    if (o.nucleo) {
        // Raising a hard limit takes privilege, one more reason to set limits before changing
        // user.
        const struct rlimit lim = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &lim) != 0) _exit(126);
    }
    if (o.limiteArquivo > 0) {
        const struct rlimit lim = {static_cast<rlim_t>(o.limiteArquivo), static_cast<rlim_t>(o.limiteArquivo)};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
    }
    if (o.limiteMemoria > 0) {
        const struct rlimit lim = {static_cast<rlim_t>(o.limiteMemoria), static_cast<rlim_t>(o.limiteMemoria)};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
    }
    // Without a gid of its own the run gets a group numbered like the user.
    if (o.usuario >= 0 && !trocaUsuario(o.usuario, o.gid >= 0 ? o.gid : o.usuario, o.grupos)) _exit(126);
    // Used by execv after chroot and chdir, so the path must be valid from there.
    const char* binario = o.binario.empty() ? ZEMPRA_BIN : o.binario.c_str();
    std::vector<char*> argv;
    if (sobEmulacao())
        for (const char* a : emulador) argv.push_back(const_cast<char*>(a));
    argv.push_back(const_cast<char*>(binario));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Installed after the setup, so that refusals do not hit the calls above. alarm, ptrace and
    // execv below already pass through the filter.
    if (!o.recusas.empty() && !instalaRecusas(o.recusas)) _exit(124);
    // The alarm survives exec. Unless the run handles or ignores SIGALRM, number 14, it is killed
    // at the limit and espera() reports 128 + 14 = 142. A limit of 0 sets no alarm.
    alarm(static_cast<unsigned>(o.limiteSegundos));
    // Makes the successful exec stop the child with SIGTRAP, the first stop that rastreia() waits
    // for.
    if (o.rastreado && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    execv(argv[0], argv.data());
    _exit(127);
}

// The descriptor the child gets as standard output; in `p`, what the runner
// keeps of it.
static int preparaSaidaPadrao(const Opcoes& o, Processo& p) {
    int tubo[2];
    switch (o.saidaPadrao) {
        // One descriptor serves both sides: the child writes to it, and the runner keeps it in
        // p.saida to read back later.
        case SaidaPadrao::CAPTURADA: p.saida = arquivoDeCaptura(); return p.saida;
        case SaidaPadrao::TUBO:
        case SaidaPadrao::TUBO_FECHADO:
            if (pipe2(tubo, O_CLOEXEC) != 0) std::abort();
            if (o.saidaPadrao == SaidaPadrao::TUBO) {
                p.saida = tubo[0];
                p.saidaPorTubo = true;
            } else {
                // With no reader left, the child's writes to the pipe raise SIGPIPE or fail with
                // EPIPE.
                close(tubo[0]);
            }
            return tubo[1];
        case SaidaPadrao::ARQUIVO: return open(o.arquivoSaida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        case SaidaPadrao::FECHADA: return -1;
    }
    return -1;
}

// Starts the run and returns without waiting for it, though a given input is written first and may
// block until the child reads it. The result must go to espera(), which collects the child and
// closes the descriptors.
Processo inicia(const std::vector<std::string>& args, const Opcoes& o) {
    Processo p;
    int fontes[3] = {-1, -1, -1};
    int tubo[2] = {-1, -1};
    if (o.entrada != nullptr || o.entradaParada) {
        if (pipe2(tubo, O_CLOEXEC) != 0) std::abort();
        fontes[0] = tubo[0];
    } else if (!o.fechaEntrada) {
        fontes[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    fontes[1] = preparaSaidaPadrao(o, p);
    if (!o.fechaErro) fontes[2] = p.erro = arquivoDeCaptura();

    p.pid = fork();
    if (p.pid < 0) std::abort();
    if (p.pid == 0) executaFilho(args, o, fontes);
    // The runner must not keep the read end: once the child stops reading, a write below has to
    // fail rather than block on a full pipe.
    if (fontes[0] >= 0) close(fontes[0]);
    // A write end kept here would leave drena() in espera() waiting for an end that cannot come. A
    // capture file is p.saida itself and stays open.
    if (fontes[1] >= 0 && fontes[1] != p.saida) close(fontes[1]);
    // Nothing is written to this pipe. Holding its write end makes the child's reads wait instead
    // of finding the end of input.
    if (o.entradaParada) p.entradaAberta = tubo[1];
    if (o.entrada != nullptr) {
        // A child that stops reading must not kill the runner.
        signal(SIGPIPE, SIG_IGN);
        size_t feito = 0;
        // A write may take only part of the data, so the loop goes on from feito. An error, such
        // as EPIPE from a child that stopped reading, ends it quietly.
        while (feito < o.entrada->size()) {
            const ssize_t n = write(tubo[1], o.entrada->data() + feito, o.entrada->size() - feito);
            if (n <= 0) break;
            feito += static_cast<size_t>(n);
        }
        // Gives the child its end of input.
        close(tubo[1]);
    }
    return p;
}

// The child's writes moved the file offset, which fork makes common to both processes, so reading
// starts with a seek to 0. A descriptor of -1 gives an empty string.
static std::string leDoInicio(int fd) {
    if (fd < 0) return "";
    lseek(fd, 0, SEEK_SET);
    return drena(fd);
}

std::string saidaAteAgora(const Processo& p) { return p.saidaPorTubo ? "" : leDoInicio(p.saida); }

Execucao espera(Processo& p) {
    Execucao r;
    // A pipe is emptied before waiting: a child blocked on a full pipe would otherwise not end.
    if (p.saidaPorTubo) r.saida = drena(p.saida);
    siginfo_t info;
    // WNOWAIT leaves the ended child uncollected, so that its /proc entry still exists for
    // lidosPor() below. wait4 then collects it together with its resource usage.
    while (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    r.lidos = lidosPor(p.pid);
    int st = 0;
    struct rusage uso = {};
    while (wait4(p.pid, &st, 0, &uso) < 0 && errno == EINTR) {
    }
    r.paginas = static_cast<uint64_t>(uso.ru_minflt + uso.ru_majflt);
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else {
        r.sinal = true;
        // The shell's convention: a run killed by SIGKILL, number 9, gives 137. r.sinal tells this
        // apart from a plain exit with 137.
        r.status = 128 + WTERMSIG(st);
        r.nucleo = WCOREDUMP(st);
    }
    if (!p.saidaPorTubo) r.saida = leDoInicio(p.saida);
    r.erro = leDoInicio(p.erro);
    for (int fd : {p.saida, p.erro, p.entradaAberta})
        if (fd >= 0) close(fd);
    p = Processo{};
    return r;
}

bool aindaRoda(const Processo& p) {
    // Zeroed first, because si_pid still being 0 afterwards is the sign that WNOHANG found
    // nothing. WNOWAIT leaves an ended child to espera().
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Freezes the child over and over and asks pronto() while it stands still, letting it run about
// 200 microseconds in between. On true the child is left stopped, and the caller must continue or
// kill it before espera(). False means that it ended first.
bool paraQuando(const Processo& p, const std::function<bool()>& pronto) {
    const auto id = static_cast<id_t>(p.pid);
    for (;;) {
        kill(p.pid, SIGSTOP);
        siginfo_t info = {};
        // Only looks, so that an exit remains for espera() to collect.
        waitid(P_PID, id, &info, WSTOPPED | WEXITED | WNOWAIT);
        if (info.si_code != CLD_STOPPED) return false;
        // Collects the stop; otherwise the next round would find this old one and take the running
        // child for stopped.
        waitid(P_PID, id, &info, WSTOPPED);
        if (pronto()) return true;
        kill(p.pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// True when the process has a regular, non-empty file under dir open for writing. It goes by the
// links in /proc/<pid>/fd, so files without a name are found too: their link still shows the
// directory, and stat through it reaches the open file.
bool escreveEm(const Processo& p, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(p.pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        const std::string alvo = std::filesystem::read_symlink(e.path(), ec).string();
        // The added slash keeps "/tmp/ab" from matching the directory "/tmp/a".
        if (ec || alvo.rfind(dir + "/", 0) != 0) continue;
        std::ifstream info("/proc/" + std::to_string(p.pid) + "/fdinfo/" + e.path().filename().string());
        std::string campo, valor;
        int flags = 0;
        while (info >> campo >> valor)
            if (campo == "flags:") flags = std::stoi(valor, nullptr, 8);
        struct stat st;
        if ((flags & O_ACCMODE) != O_RDONLY && stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size > 0)
            return true;
    }
    return false;
}

// A string of the traced process `pid` at `endereco`, up to PATH_MAX bytes.
static std::string textoDe(pid_t pid, uint64_t endereco) {
    std::string r;
    char buf[256];
    // The length is unknown beforehand, so 256 bytes are read at a time, at most 16 full rounds
    // for 4096. A failed read ends the string with what was gathered.
    while (r.size() < 4096) {
        iovec local = {buf, sizeof buf};
        iovec remoto = {reinterpret_cast<void*>(endereco + r.size()), sizeof buf};
        const ssize_t n = process_vm_readv(pid, &local, 1, &remoto, 1, 0);
        if (n <= 0) break;
        const size_t fim = std::string_view(buf, static_cast<size_t>(n)).find('\0');
        r.append(buf, fim == std::string_view::npos ? static_cast<size_t>(n) : fim);
        if (fim != std::string_view::npos) break;
    }
    return r;
}

// Takes a run started with o.rastreado from its stop at exec through each system call, entry and
// exit, handing both to passo. When passo returns true the child is left stopped there and the
// result is PARADO. An end gives TERMINOU, or FALHOU if it came before the exec stop.
Rastreio rastreia(const Processo& p, const std::function<bool(const __ptrace_syscall_info&)>& passo) {
    bool opcoes = false;
    for (;;) {
        // Looked at first and collected only when it is a stop: the end is
        // left to espera().
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WSTOPPED | WNOWAIT) != 0) return Rastreio::FALHOU;
        if (info.si_code != CLD_TRAPPED && info.si_code != CLD_STOPPED)
            return opcoes ? Rastreio::TERMINOU : Rastreio::FALHOU;
        int st = 0;
        if (waitpid(p.pid, &st, 0) != p.pid || !WIFSTOPPED(st)) return Rastreio::FALHOU;
        int sinal = 0;
        if (!opcoes) {  // the stop at exec
            opcoes = true;
            // TRACESYSGOOD adds 0x80 to the signal of system call stops, which tells them from a
            // real SIGTRAP. EXITKILL kills the child if the runner dies.
            if (ptrace(PTRACE_SETOPTIONS, p.pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
                return Rastreio::FALHOU;
        } else if (WSTOPSIG(st) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info c = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, p.pid, sizeof c, &c) <= 0) return Rastreio::FALHOU;
            if (passo(c)) return Rastreio::PARADO;
        } else {
            sinal = WSTOPSIG(st);  // a signal for the run: delivered
        }
        // Runs on to the next entry or exit. sinal is 0 except for a signal meant for the run, so
        // the SIGTRAP of exec is not passed on.
        if (ptrace(PTRACE_SYSCALL, p.pid, nullptr, sinal) != 0) return Rastreio::FALHOU;
    }
}

// Records the listed calls in order, each with its arguments and return value. True only if the
// run was followed to its end, since the step function does not ask to stop.
bool rastreiaChamadas(const Processo& p, const std::vector<long>& numeros, std::vector<Chamada>* chamadas) {
    bool aberta = false;  // the last call recorded awaits its return
    return rastreia(p, [&](const __ptrace_syscall_info& c) {
               if (c.op == PTRACE_SYSCALL_INFO_ENTRY) {
                   const auto nr = static_cast<long>(c.entry.nr);
                   aberta = std::find(numeros.begin(), numeros.end(), nr) != numeros.end();
                   if (aberta) {
                       Chamada r;
                       r.numero = nr;
                       std::copy(std::begin(c.entry.args), std::end(c.entry.args), r.args);
                       // Argument 1 is the path in calls such as openat, whose argument 0 is a
                       // directory descriptor. It is read at entry, before the run can change that
                       // memory.
                       r.caminho = textoDe(p.pid, c.entry.args[1]);
                       chamadas->push_back(r);
                   }
               } else if (c.op == PTRACE_SYSCALL_INFO_EXIT && aberta) {
                   chamadas->back().retorno = c.exit.rval;
                   aberta = false;
               }
               return false;
           }) == Rastreio::TERMINOU;
}

Execucao roda(const std::vector<std::string>& args, const Opcoes& opcoes) {
    Processo p = inicia(args, opcoes);
    return espera(p);
}

Execucao roda(const std::vector<std::string>& args, const std::string* entrada, int limiteSegundos) {
    Opcoes o;
    o.entrada = entrada;
    o.limiteSegundos = limiteSegundos;
    return roda(args, o);
}

Execucao rodaComLimiteDeArquivo(const std::vector<std::string>& args, uint64_t limiteBytes, int limiteSegundos) {
    Opcoes o;
    o.limiteArquivo = limiteBytes;
    o.limiteSegundos = limiteSegundos;
    return roda(args, o);
}

std::vector<std::string> nomesEm(const std::string& dir) {
    std::vector<std::string> r;
    for (const auto& e : std::filesystem::directory_iterator(dir)) r.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(r.begin(), r.end());
    return r;
}

std::vector<std::string> temporariosEm(const std::string& dir) {
    std::vector<std::string> r;
    std::error_code ec;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string nome = it->path().filename().string();
        // The name sought is a dot, at least one character, ".zempra-" and 6 more characters.
        // ".a.zempra-AbCdEf" has 16, and 16 - 14 = 2 is where the 8-character mark begins.
        if (nome.size() > 15 && nome[0] == '.' && nome.compare(nome.size() - 14, 8, ".zempra-") == 0)
            r.push_back(it->path().string());
    }
    return r;
}

Bytes ComDiretorio::comprime(const Bytes& dados, const std::string& nome) {
    escreveArquivo(caminho(nome), dados);
    const Execucao r = roda({"c", caminho(nome), caminho(nome + ".z")});
    // EXPECT rather than ASSERT, which would need a function returning void.
    EXPECT_EQ(r.status, 0) << r.saida;
    return leArquivo(caminho(nome + ".z"));
}

void ComDiretorio::SetUp() {
    char modelo[] = "/tmp/zempra-teste-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    dir = modelo;
}

void ComDiretorio::TearDown() {
    // Checked before the directory is removed, so each test on this fixture also verifies that no
    // temporary file remains.
    EXPECT_EQ(temporariosEm(dir), std::vector<std::string>{}) << "temporary files left behind";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Builds the extended attribute form of an ACL: a 4-byte version, 2, then 8 bytes per entry, low
// byte first. Three entries make 4 + 3 * 8 = 28 bytes. The entries are sorted by tag and then id,
// so callers may list them in any order.
Bytes bytesDeAcl(std::vector<EntradaAcl> entradas) {
    std::sort(entradas.begin(), entradas.end(),
              [](const EntradaAcl& a, const EntradaAcl& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
    Bytes r = {2, 0, 0, 0};
    const auto poe = [&r](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (const EntradaAcl& e : entradas) {
        poe(e.tag, 2);
        poe(e.permissao, 2);
        poe(e.id, 4);
    }
    return r;
}

bool poeAcl(const std::string& caminho, const std::vector<EntradaAcl>& entradas, bool padrao) {
    const Bytes b = bytesDeAcl(entradas);
    return setxattr(caminho.c_str(), padrao ? "system.posix_acl_default" : "system.posix_acl_access", b.data(),
                    b.size(), 0) == 0;
}

// An absent ACL and a failed read both give an empty result.
Bytes aclDe(const std::string& caminho) {
    Bytes b(4096);
    const ssize_t n = getxattr(caminho.c_str(), "system.posix_acl_access", b.data(), b.size());
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

FILE* arquivoCom(const Bytes& dados) {
    FILE* f = std::tmpfile();
    if (!dados.empty()) std::fwrite(dados.data(), 1, dados.size(), f);
    std::rewind(f);
    return f;
}

Bytes conteudo(FILE* f) {
    // Flushed first, so that writes still buffered are on file. Afterwards the stream stands at
    // its end.
    std::fflush(f);
    std::rewind(f);
    Bytes r;
    // An int, so that the byte 0xff stays distinct from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) r.push_back(static_cast<uint8_t>(c));
    return r;
}

Bytes comprimeEmPedacos(const Bytes& dados, Pares pares, size_t pedaco) {
    const Comprimido r = comprimeEmMemoria(dados.data(), dados.size(), pedaco, pares);
    EXPECT_EQ(r.estado, ESTADO_OK);
    EXPECT_EQ(r.lidos, dados.size());
    return r.arquivo;
}

uint32_t codigoMaisLongo(const Bytes& dados) {
    Modelo* m = modeloDe(dados);
    uint32_t maior = 0;
    for (const BitStream& c : m->table->codigos) maior = std::max(maior, c.bits);
    destroiModelo(m);
    return maior;
}

std::string bitsDoCodigo(const BitStream& codigo) {
    std::string s;
    for (uint32_t i = 0; i < codigo.bits; i++) s += bsAt(static_cast<int32_t>(i), &codigo) ? '1' : '0';
    return s;
}

// A pipe whose reader thread keeps all it receives and, at the first data, cuts the file cortarFd
// to paraBytes. With a negative cortarFd it only collects. The thread writes cortou and recebidos
// without a lock, so they are to be read after fecha().
TuboQueCorta::TuboQueCorta(int cortarFd, off_t paraBytes) : cortar(cortarFd), para(paraBytes) {
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0) std::abort();
    leitura_ = tubo[0];
    escrita = tubo[1];
    // Started last, once leitura_, which the thread reads from, is set.
    fio_ = std::thread([this] {
        uint8_t buf[65536];
        ssize_t n;
        bool primeira = true;
        while ((n = read(leitura_, buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (primeira && cortar >= 0) cortou = ftruncate(cortar, para) == 0;
            primeira = false;
            recebidos.insert(recebidos.end(), buf, buf + n);
        }
    });
}

void TuboQueCorta::fecha() {
    // Closing must come before the join: the thread ends when read returns 0, which takes the
    // closing of every write end. A second call finds -1 and nothing to join.
    if (escrita >= 0) close(escrita);
    escrita = -1;
    if (fio_.joinable()) fio_.join();
}

TuboQueCorta::~TuboQueCorta() {
    fecha();
    // Only after fecha(), when the thread no longer reads from it.
    close(leitura_);
}

// lstat describes a symlink itself, not its target.
struct stat estado(const std::string& caminho) {
    struct stat st = {};
    EXPECT_EQ(lstat(caminho.c_str(), &st), 0) << caminho;
    return st;
}

// rchar counts the bytes that read calls returned, whether from disk, cache or pipe. The process
// must not have been collected yet; if the file cannot be read the result is 0.
uint64_t lidosPor(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string campo;
    uint64_t valor = 0;
    while (io >> campo >> valor)
        if (campo == "rchar:") return valor;
    return 0;
}

std::string mensagem(const char* formato, const std::string& caminho) {
    // The first pass only measures. For a 2-character result the buffer gets 3 bytes, as snprintf
    // also writes a terminating null, which pop_back then drops.
    const int n = std::snprintf(nullptr, 0, formato, caminho.c_str());
    std::string r(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(r.data(), r.size(), formato, caminho.c_str());
    r.pop_back();
    return r;
}

// Ends at the fourth label without its result, so it also fits a run that stops in that stage;
// saidaC() adds the rest.
std::string estagiosC() {
    return std::string(ROTULO_C1) + MSG_OK + "\n" + ROTULO_C2 + MSG_OK + "\n" + ROTULO_C3 + MSG_OK + "\n" + ROTULO_C4;
}

std::string saidaC(uint64_t processados, uint64_t escritos, double taxa) {
    char estatisticas[200];
    std::snprintf(estatisticas, sizeof estatisticas, MSG_ESTATISTICAS, static_cast<unsigned>(processados),
                  static_cast<unsigned>(escritos), taxa);
    return estagiosC() + MSG_OK + "\n" + estatisticas;
}

std::string antesDaArvore(uint64_t n) {
    char tamanho[100];
    std::snprintf(tamanho, sizeof tamanho, MSG_TAMANHO_ORIGINAL, static_cast<unsigned>(n));
    return tamanho + std::string(ROTULO_D1);
}

std::string antesDosDados(uint64_t n) { return antesDaArvore(n) + MSG_OK + "\n" + ROTULO_D2; }

std::string saidaD(uint64_t n) { return antesDosDados(n) + MSG_OK + "\n"; }

// Builds a tree as deep as it can be for its leaves, from the bottom up. pente(2) is (0, (1,
// 0xff)): leaf i lies at depth i + 1 and 0xff at depth internos. With 0 it is a single leaf, and
// up to 255 the symbols stay distinct.
Arvore* pente(int internos) {
    Arvore* a = criaFolha(0xff);
    for (int i = internos - 1; i >= 0; i--) a = criaInterno(criaFolha(static_cast<uint8_t>(i)), a);
    return a;
}

// Writes the tree and then each character of bits as a one-bit code, '1' for 1 and anything else
// for 0. raiz still belongs to the caller.
Bytes arvoreEBits(Arvore* raiz, const std::string& bits) {
    FILE* f = std::tmpfile();
    EncodedOutput* out = criaEncodedOutput(f);
    encodedOutputWriteTree(out, raiz);
    for (char c : bits) {
        BitStream b;
        bsClean(&b);
        bsPushInPlace(c == '1', &b);
        encodedOutputWrite(out, &b);
    }
    destroiEncodedOutput(out);
    Bytes r = conteudo(f);
    std::fclose(f);
    return r;
}

// n is not compared with resto, so a test can announce a size that the data does not hold.
Bytes comCabecalho(uint32_t n, const Bytes& resto) {
    Bytes r(4);
    escreveCabecalho(n, r.data());
    r.insert(r.end(), resto.begin(), resto.end());
    return r;
}

Bytes arquivoEmPente(uint32_t n, int internos, const std::string& bits) {
    Arvore* a = pente(internos);
    const Bytes r = comCabecalho(n, arvoreEBits(a, bits));
    destroiArvore(a);
    return r;
}

// A stream over dados that fails once falhaEm bytes were served. With 10 bytes and falhaEm 4, a
// read gets at most 4 and the next one an error. If falhaEm is beyond the size, the stream ends
// normally; if equal, the error replaces the end.
Servida::Servida(Bytes d, size_t falha) : dados(std::move(d)), falhaEm(falha) {
    cookie_io_functions_t io{};
    io.read = [](void* c, char* buf, size_t n) -> ssize_t {
        auto* fonte = static_cast<Servida*>(c);
        if (fonte->servidos >= fonte->falhaEm) return -1;
        n = std::min({n, fonte->dados.size() - fonte->servidos, fonte->falhaEm - fonte->servidos});
        std::copy_n(fonte->dados.begin() + static_cast<ptrdiff_t>(fonte->servidos), n, buf);
        fonte->servidos += n;
        return static_cast<ssize_t>(n);
    };
    // The stream keeps this pointer, so the object must stay where it is until the destructor
    // closes f.
    f = fopencookie(this, "r", io);
}

Servida::~Servida() { std::fclose(f); }

bool arvoreCheiaPara(const Bytes& dados) {
    Modelo* m = modeloDe(dados);
    const bool cheia = m->empacotados->cheia;
    destroiModelo(m);
    return cheia;
}

// A descriptor that takes writes up to limite bytes and refuses those beyond. The file gets its
// full size first, because the seal then forbids growth; for the same reason its size is limite
// from the start.
int descritorQueAceita(size_t limite) {
    const int fd = memfd_create("zempra-teste", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(limite)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_GROW) != 0)
        std::abort();
    return fd;
}

// Returns the read end of a pipe that a child fills with writes of at most pedaco bytes: 10 bytes
// by 4 go as 4, 4 and 2. The caller closes the descriptor and waits for *filho.
int tuboEscritoPorUmFilho(const Bytes& dados, size_t pedaco, pid_t* filho) {
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0) std::abort();
    *filho = fork();
    if (*filho < 0) std::abort();
    if (*filho == 0) {
        for (size_t feito = 0; feito < dados.size();) {
            const ssize_t n = write(tubo[1], dados.data() + feito, std::min(pedaco, dados.size() - feito));
            if (n <= 0) _exit(1);
            feito += static_cast<size_t>(n);
        }
        _exit(0);
    }
    // The parent's write end has to go, or the reader would not see the end after the child exits.
    close(tubo[1]);
    return tubo[0];
}
