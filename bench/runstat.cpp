// Helper of bench/run: runs one command and prints its wall time, peak RSS
// and CPU time.
//
//   zempra_runstat [-o OUT] -- COMMAND [ARG...]
//   zempra_runstat --batch LIST -- COMMAND [ARG...]
//
// The command's standard output goes to OUT (created or truncated) when given;
// otherwise to this program's standard error, together with the command's own
// standard error. This program's standard output gets one line:
//   <exit status> <wall seconds> <max RSS KiB> <user+sys CPU seconds>
// (exit status 128 + N for a command killed by signal N).
//
// With --batch the command runs once per line of LIST, one process after the
// other, each line being an input and an output path separated by a tab,
// which replace the arguments "{in}" and "{out}"; the outputs are left as
// they are (bench.py removes them before a batch that must create new files,
// outside the timing, and keeps them for one that replaces). The line then gives
// the first nonzero exit status (or 0), the wall time of the whole batch, the
// largest peak RSS and the CPU time of all the runs. Standard output and
// error go to this program's standard error.
//
// Why a separate small program: Linux carries a process's peak RSS across
// exec, so a command started straight from the benchmark's Python process
// would report at least Python's own size. Started from here, the floor is
// this program's size, about a megabyte. For the batches it also keeps
// Python's own cost of starting a process out of the per-file times.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

double segundos(const timespec& t0, const timespec& t1) {
    return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
}

double cpu(const rusage& ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Runs cmd with its standard output on fd and waits for it: its exit status
// (128 + N when killed by signal N), with its resource use in *ru; -1 when it
// could not be started or waited for.
int executa(char** cmd, int fd, rusage* ru) {
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "zempra_runstat: fork: %s\n", std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        if (dup2(fd, STDOUT_FILENO) < 0) _exit(127);
        execvp(cmd[0], cmd);
        std::fprintf(stderr, "zempra_runstat: cannot run %s: %s\n", cmd[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (wait4(pid, &status, 0, ru) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "zempra_runstat: wait4: %s\n", std::strerror(errno));
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int lote(const char* lista, char** modelo) {
    FILE* f = std::fopen(lista, "r");
    if (f == nullptr) {
        std::fprintf(stderr, "zempra_runstat: cannot open %s: %s\n", lista, std::strerror(errno));
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> pares;
    char linha[8192];
    while (std::fgets(linha, sizeof linha, f) != nullptr) {
        char* tab = std::strchr(linha, '\t');
        char* fim = std::strchr(linha, '\n');
        if (tab == nullptr) continue;
        if (fim != nullptr) *fim = '\0';
        *tab = '\0';
        pares.emplace_back(linha, tab + 1);
    }
    std::fclose(f);
    int n = 0;
    while (modelo[n] != nullptr) n++;
    std::vector<char*> cmd(static_cast<size_t>(n) + 1, nullptr);
    std::fflush(stdout);

    int primeiro = 0;
    long maxrss = 0;
    double total = 0;
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto& [entrada, saida] : pares) {
        for (int i = 0; i < n; i++) {
            const std::string arg = modelo[i];
            cmd[static_cast<size_t>(i)] = arg == "{in}" ? entrada.data() : arg == "{out}" ? saida.data() : modelo[i];
        }
        rusage ru{};
        const int code = executa(cmd.data(), STDERR_FILENO, &ru);
        if (code < 0) return 2;
        if (code != 0 && primeiro == 0) primeiro = code;
        maxrss = ru.ru_maxrss > maxrss ? ru.ru_maxrss : maxrss;
        total += cpu(ru);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    std::printf("%d %.6f %ld %.6f\n", primeiro, segundos(t0, t1), maxrss, total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = nullptr;
    const char* lista = nullptr;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "-o") == 0) {
        out = argv[i + 1];
        i += 2;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--batch") == 0) {
        lista = argv[i + 1];
        i += 2;
    }
    if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
        std::fprintf(stderr, "usage: zempra_runstat [-o OUT | --batch LIST] -- COMMAND [ARG...]\n");
        return 2;
    }
    char** cmd = argv + i + 1;
    if (lista != nullptr) return lote(lista, cmd);

    int fd = STDERR_FILENO;
    if (out != nullptr) {
        fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "zempra_runstat: cannot create %s: %s\n", out, std::strerror(errno));
            return 2;
        }
    }
    std::fflush(stdout);

    timespec t0{}, t1{};
    rusage ru{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const int code = executa(cmd, fd, &ru);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (out != nullptr) close(fd);
    if (code < 0) return 2;
    std::printf("%d %.6f %ld %.6f\n", code, segundos(t0, t1), ru.ru_maxrss, cpu(ru));
    return 0;
}
