#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "zempra.h"

Bytes bytesDe(const std::string& s) { return Bytes(s.begin(), s.end()); }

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

bool existe(const std::string& caminho) {
    std::error_code ec;
    return std::filesystem::symlink_status(caminho, ec).type() != std::filesystem::file_type::not_found;
}

static std::string drena(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Runs the binary; `limiteBytes` > 0 caps the size of any file it writes
// (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails instead).
static Execucao executa(const std::vector<std::string>& args, const std::string* entrada, int limiteSegundos,
                        uint64_t limiteBytes) {
    char saida[] = "/tmp/zempra-saida-XXXXXX";
    char erro[] = "/tmp/zempra-erro-XXXXXX";
    const int fdSaida = mkstemp(saida), fdErro = mkstemp(erro);
    unlink(saida);
    unlink(erro);
    int tubo[2] = {-1, -1};
    if (entrada != nullptr && pipe(tubo) != 0) std::abort();

    const pid_t pid = fork();
    if (pid == 0) {
        if (entrada != nullptr) {
            dup2(tubo[0], 0);
            close(tubo[1]);
        } else {
            dup2(open("/dev/null", O_RDONLY), 0);
        }
        dup2(fdSaida, 1);
        dup2(fdErro, 2);
        if (limiteBytes > 0) {
            signal(SIGXFSZ, SIG_IGN);  // kept across exec
            const struct rlimit lim = {static_cast<rlim_t>(limiteBytes), static_cast<rlim_t>(limiteBytes)};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ZEMPRA_BIN));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        alarm(static_cast<unsigned>(limiteSegundos));
        execv(ZEMPRA_BIN, argv.data());
        _exit(127);
    }
    if (entrada != nullptr) {
        close(tubo[0]);
        signal(SIGPIPE, SIG_IGN);
        size_t feito = 0;
        while (feito < entrada->size()) {
            const ssize_t n = write(tubo[1], entrada->data() + feito, entrada->size() - feito);
            if (n <= 0) break;
            feito += static_cast<size_t>(n);
        }
        close(tubo[1]);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Execucao r;
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else {
        r.sinal = true;
        r.status = 128 + WTERMSIG(st);
    }
    lseek(fdSaida, 0, SEEK_SET);
    lseek(fdErro, 0, SEEK_SET);
    r.saida = drena(fdSaida);
    r.erro = drena(fdErro);
    close(fdSaida);
    close(fdErro);
    return r;
}

Execucao roda(const std::vector<std::string>& args, const std::string* entrada, int limiteSegundos) {
    return executa(args, entrada, limiteSegundos, 0);
}

Execucao rodaComLimiteDeArquivo(const std::vector<std::string>& args, uint64_t limiteBytes, int limiteSegundos) {
    return executa(args, nullptr, limiteSegundos, limiteBytes);
}

void ComDiretorio::SetUp() {
    char modelo[] = "/tmp/zempra-teste-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    dir = modelo;
}

void ComDiretorio::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

Bytes aleatorio(size_t n, uint32_t valores, uint32_t semente) {
    std::mt19937 g(semente);
    Bytes r(n);
    for (auto& b : r) b = static_cast<uint8_t>(g() % valores);
    return r;
}

Bytes inclinado(size_t n, double p, uint32_t semente) {
    std::mt19937 g(semente);
    std::geometric_distribution<int> d(p);
    Bytes r(n);
    for (auto& b : r) b = static_cast<uint8_t>(std::min(d(g), 255));
    return r;
}

Bytes ruido(size_t n, uint32_t semente) {
    Bytes r(n);
    uint32_t x = semente;
    for (auto& b : r) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>((x >> 24) & (x >> 16));
    }
    return r;
}

Bytes fibonacci(int valores, uint32_t escala, bool embaralha) {
    Bytes r;
    uint64_t a = 1, b = 1;
    for (int v = 0; v < valores; v++) {
        r.insert(r.end(), a * escala, static_cast<uint8_t>(v));
        const uint64_t c = a + b;
        a = b;
        b = c;
    }
    if (embaralha) std::shuffle(r.begin(), r.end(), std::mt19937(7));
    return r;
}

FILE* arquivoCom(const Bytes& dados) {
    FILE* f = std::tmpfile();
    if (!dados.empty()) std::fwrite(dados.data(), 1, dados.size(), f);
    std::rewind(f);
    return f;
}

Bytes conteudo(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    Bytes r;
    int c;
    while ((c = std::fgetc(f)) != EOF) r.push_back(static_cast<uint8_t>(c));
    return r;
}

static Modelo* modeloDe(const Bytes& dados) {
    uint32_t freq[256] = {};
    for (uint8_t b : dados) freq[b]++;
    Modelo* m = criaModelo(freq);
    preencheModelo(m);
    return m;
}

Bytes comprimeReferencia(const Bytes& dados) {
    Modelo* m = modeloDe(dados);
    FILE* f = std::tmpfile();
    EncodedOutput* out = iniciaComprimido(f, static_cast<uint32_t>(dados.size()), m->raiz);
    codificaSimples(m->table, dados.data(), dados.size(), out);
    destroiEncodedOutput(out);
    Bytes r = conteudo(f);
    std::fclose(f);
    destroiModelo(m);
    return r;
}

uint32_t codigoMaisLongo(const Bytes& dados) {
    Modelo* m = modeloDe(dados);
    uint32_t maior = 0;
    for (const BitStream& c : m->table->codigos) maior = std::max(maior, c.bits);
    destroiModelo(m);
    return maior;
}

