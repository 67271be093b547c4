// Helper of bench/run: runs one command and prints its wall time, peak RSS
// and CPU time.
//
//   zempra_runstat [-o OUT] -- COMMAND [ARG...]
//
// The command's standard output goes to OUT (created or truncated) when given;
// otherwise to this program's standard error, together with the command's own
// standard error. This program's standard output gets one line:
//   <exit status> <wall seconds> <max RSS KiB> <user+sys CPU seconds>
// (exit status 128 + N for a command killed by signal N).
//
// Why a separate small program: Linux carries a process's peak RSS across
// exec, so a command started straight from the benchmark's Python process
// would report at least Python's own size. Started from here, the floor is
// this program's size, about a megabyte.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
    const char* out = nullptr;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "-o") == 0) {
        out = argv[i + 1];
        i += 2;
    }
    if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
        std::fprintf(stderr, "usage: zempra_runstat [-o OUT] -- COMMAND [ARG...]\n");
        return 2;
    }
    char** cmd = argv + i + 1;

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
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "zempra_runstat: fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (pid == 0) {
        if (dup2(fd, STDOUT_FILENO) < 0) _exit(127);
        execvp(cmd[0], cmd);
        std::fprintf(stderr, "zempra_runstat: cannot run %s: %s\n", cmd[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "zempra_runstat: wait4: %s\n", std::strerror(errno));
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (out != nullptr) close(fd);

    const double wall = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%d %.6f %ld %.6f\n", code, wall, ru.ru_maxrss, cpu);
    return 0;
}
