#include "support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <grp.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "codifica.h"
#include "comprime.h"
#include "decodifica.h"
#include "descomprime.h"
#include "fonte.h"
#include "memoria.h"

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

bool terminaCom(const std::string& s, const std::string& fim) {
    return s.size() >= fim.size() && s.compare(s.size() - fim.size(), fim.size(), fim) == 0;
}

static std::string drena(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// An unlinked file of the runner's, for a captured stream.
static int arquivoDeCaptura() {
    char modelo[] = "/tmp/zempra-captura-XXXXXX";
    const int fd = mkstemp(modelo);
    if (fd < 0) std::abort();
    unlink(modelo);
    return fd;
}

// In a child: becomes user `uid`, group `gid`, with no supplementary groups.
static bool trocaUsuario(long uid, long gid) {
    return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(gid)) == 0 && setuid(static_cast<uid_t>(uid)) == 0;
}

bool podeSerOutroUsuario(uid_t uid) {
    if (geteuid() != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(trocaUsuario(static_cast<long>(uid), static_cast<long>(uid)) ? 0 : 1);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

#ifdef ZEMPRA_EMULADOR
static const char* const emulador[] = {ZEMPRA_EMULADOR};
#else
static const char* const emulador[] = {nullptr};
#endif

bool sobEmulacao() { return emulador[0] != nullptr; }


// In the child, between fork and exec: what a shell gives a command.
// `fontes[i]` becomes descriptor i, or i is left closed when it is -1.
[[noreturn]] static void executaFilho(const std::vector<std::string>& args, const Opcoes& o, const int fontes[3]) {
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    for (int s : o.ignorados) signal(s, SIG_IGN);
    sigset_t nenhum;
    sigemptyset(&nenhum);
    sigprocmask(SIG_SETMASK, &nenhum, nullptr);
    // Moved out of the way first, so that no dup2 overwrites a source.
    int altas[3];
    for (int i = 0; i < 3; i++) altas[i] = fontes[i] < 0 ? -1 : fcntl(fontes[i], F_DUPFD, 10);
    for (int i = 0; i < 3; i++) {
        if (altas[i] >= 0) dup2(altas[i], i);
        else close(i);
    }
    close_range(3, ~0u, 0);
    if (o.limiteArquivo > 0) {
        const struct rlimit lim = {static_cast<rlim_t>(o.limiteArquivo), static_cast<rlim_t>(o.limiteArquivo)};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
    }
    if (o.limiteMemoria > 0) {
        const struct rlimit lim = {static_cast<rlim_t>(o.limiteMemoria), static_cast<rlim_t>(o.limiteMemoria)};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
    }
    if (o.usuario >= 0 && !trocaUsuario(o.usuario, o.gid >= 0 ? o.gid : o.usuario)) _exit(126);
    std::vector<char*> argv;
    if (sobEmulacao())
        for (const char* a : emulador) argv.push_back(const_cast<char*>(a));
    argv.push_back(const_cast<char*>(ZEMPRA_BIN));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    alarm(static_cast<unsigned>(o.limiteSegundos));
    if (o.rastreado && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    execv(argv[0], argv.data());
    _exit(127);
}

// The descriptor the child gets as standard output; in `p`, what the runner
// keeps of it.
static int preparaSaidaPadrao(const Opcoes& o, Processo& p) {
    int tubo[2];
    switch (o.saidaPadrao) {
        case SaidaPadrao::CAPTURADA: p.saida = arquivoDeCaptura(); return p.saida;
        case SaidaPadrao::TUBO:
        case SaidaPadrao::TUBO_FECHADO:
            if (pipe2(tubo, O_CLOEXEC) != 0) std::abort();
            if (o.saidaPadrao == SaidaPadrao::TUBO) {
                p.saida = tubo[0];
                p.saidaPorTubo = true;
            } else {
                close(tubo[0]);
            }
            return tubo[1];
        case SaidaPadrao::ARQUIVO: return open(o.arquivoSaida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        case SaidaPadrao::FECHADA: return -1;
    }
    return -1;
}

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
    if (fontes[0] >= 0) close(fontes[0]);
    if (fontes[1] >= 0 && fontes[1] != p.saida) close(fontes[1]);
    if (o.entradaParada) p.entradaAberta = tubo[1];
    if (o.entrada != nullptr) {
        // A child that stops reading must not kill the runner.
        signal(SIGPIPE, SIG_IGN);
        size_t feito = 0;
        while (feito < o.entrada->size()) {
            const ssize_t n = write(tubo[1], o.entrada->data() + feito, o.entrada->size() - feito);
            if (n <= 0) break;
            feito += static_cast<size_t>(n);
        }
        close(tubo[1]);
    }
    return p;
}

static std::string leDoInicio(int fd) {
    if (fd < 0) return "";
    lseek(fd, 0, SEEK_SET);
    return drena(fd);
}

std::string saidaAteAgora(const Processo& p) { return p.saidaPorTubo ? "" : leDoInicio(p.saida); }

Execucao espera(Processo& p) {
    Execucao r;
    if (p.saidaPorTubo) r.saida = drena(p.saida);
    siginfo_t info;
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
        r.status = 128 + WTERMSIG(st);
    }
    if (!p.saidaPorTubo) r.saida = leDoInicio(p.saida);
    r.erro = leDoInicio(p.erro);
    for (int fd : {p.saida, p.erro, p.entradaAberta})
        if (fd >= 0) close(fd);
    p = Processo{};
    return r;
}

bool aindaRoda(const Processo& p) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool paraQuando(const Processo& p, const std::function<bool()>& pronto) {
    const auto id = static_cast<id_t>(p.pid);
    for (;;) {
        kill(p.pid, SIGSTOP);
        siginfo_t info = {};
        waitid(P_PID, id, &info, WSTOPPED | WEXITED | WNOWAIT);
        if (info.si_code != CLD_STOPPED) return false;
        waitid(P_PID, id, &info, WSTOPPED);
        if (pronto()) return true;
        kill(p.pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool mapeou(const Processo& p, const std::string& caminho) {
    std::ifstream mapas("/proc/" + std::to_string(p.pid) + "/maps");
    std::string linha;
    while (std::getline(mapas, linha))
        if (linha.find(caminho) != std::string::npos) return true;
    return false;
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
        if (nome.size() > 15 && nome[0] == '.' && nome.compare(nome.size() - 14, 8, ".zempra-") == 0)
            r.push_back(it->path().string());
    }
    return r;
}

Bytes ComDiretorio::comprime(const Bytes& dados, const std::string& nome) {
    escreveArquivo(caminho(nome), dados);
    const Execucao r = roda({"c", caminho(nome), caminho(nome + ".z")});
    EXPECT_EQ(r.status, 0) << r.saida;
    return leArquivo(caminho(nome + ".z"));
}

void ComDiretorio::SetUp() {
    char modelo[] = "/tmp/zempra-teste-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    dir = modelo;
}

void ComDiretorio::TearDown() {
    EXPECT_EQ(temporariosEm(dir), std::vector<std::string>{}) << "temporary files left behind";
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
        r.insert(r.end(), static_cast<size_t>(a * escala), static_cast<uint8_t>(v));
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

Modelo* modeloDe(const Bytes& dados, Pares pares) {
    uint32_t freq[256] = {};
    contaFrequencias(dados.data(), dados.size(), freq);
    Modelo* m = criaModelo(freq);
    if (m == nullptr || preencheModelo(m, dados.size(), pares) != ESTADO_OK) std::abort();
    return m;
}

Bytes comprimeReferencia(const Bytes& dados) {
    Modelo* m = modeloDe(dados);
    FILE* f = std::tmpfile();
    EXPECT_EQ(comprimeSimples(f, m->raiz, m->table, dados.data(), dados.size()) != 0, true);
    Bytes r = conteudo(f);
    std::fclose(f);
    destroiModelo(m);
    return r;
}

DescompressaoSimples descomprimeReferencia(const Bytes& arquivo, size_t limite) {
    DescompressaoSimples r;
    FILE* f = arquivoCom(arquivo);
    uint32_t n;
    r.estado = leCabecalhoSimples(f, &n);
    if (r.estado == ESTADO_OK) {
        EncodedInput* reader = criaEncodedInput(f);
        Arvore* raiz;
        r.estado = leArvore(reader, &raiz);
        if (r.estado == ESTADO_OK) {
            SaidaLimitada limitada;
            limitada.limite = limite;
            FILE* g = abreSaidaLimitada(&limitada);
            r.estado = descomprimeDadosSimples(raiz, reader, g, n);
            r.saida = limitada.aceitos;
            std::fclose(g);
        }
        destroiArvore(raiz);
        destroiEncodedInput(reader);
    }
    std::fclose(f);
    return r;
}

Bytes comprimeEmPedacos(const Bytes& dados, Pares pares, size_t pedaco) {
    Fonte fonte;
    fonteEmMemoria(&fonte, dados.data(), dados.size(), pedaco);
    BlocoEmMemoria saida(dados.size() + CABECALHO_E_ARVORE_MAX_BYTES);
    uint64_t comprimidos = 0;
    EXPECT_EQ(comprimeFonte(&fonte, saida.out, pares, &comprimidos), ESTADO_OK);
    EXPECT_EQ(comprimidos, dados.size());
    liberaFonte(&fonte);
    return saida.escritos();
}

uint32_t codigoMaisLongo(const Bytes& dados) {
    Modelo* m = modeloDe(dados);
    uint32_t maior = 0;
    for (const BitStream& c : m->table->codigos) maior = std::max(maior, c.bits);
    destroiModelo(m);
    return maior;
}

BlocoEmMemoria::BlocoEmMemoria(size_t capacidade) : bytes(capacidade) {
    out = criaBlockOutputEmMemoria(bytes.data(), bytes.size());
    if (out == nullptr) std::abort();
}

BlocoEmMemoria::~BlocoEmMemoria() { destroiBlockOutput(out); }

Bytes BlocoEmMemoria::escritos() const {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(out->bytesEscritos));
}

TuboQueCorta::TuboQueCorta(int cortarFd, off_t paraBytes) : cortar(cortarFd), para(paraBytes) {
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0) std::abort();
    leitura_ = tubo[0];
    escrita = tubo[1];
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
    if (escrita >= 0) close(escrita);
    escrita = -1;
    if (fio_.joinable()) fio_.join();
}

TuboQueCorta::~TuboQueCorta() {
    fecha();
    close(leitura_);
}

uint64_t lidosPor(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string campo;
    uint64_t valor = 0;
    while (io >> campo >> valor)
        if (campo == "rchar:") return valor;
    return 0;
}

Bytes textoComum(size_t n, uint32_t semente) {
    static const char letras[] = "eeeeeeeeeeeetttttttttaaaaaaaaooooooooiiiiiiinnnnnnnsssssshhhhhhrrrrrrddddllllcccuuummwwffggyyppbbvk";
    std::mt19937 g(semente);
    std::vector<std::string> vocabulario(2000);
    for (std::string& w : vocabulario)
        for (size_t i = 0, len = 1 + g() % 8; i < len; i++) w += letras[g() % (sizeof letras - 1)];
    Bytes r;
    size_t coluna = 0;
    while (r.size() < n) {
        // Rank ~ 1/u: a few words are very common.
        const auto posto = static_cast<size_t>(1.0 / std::uniform_real_distribution<>(1e-6, 1)(g)) - 1;
        const std::string& w = vocabulario[posto % vocabulario.size()];
        r.insert(r.end(), w.begin(), w.end());
        coluna += w.size() + 1;
        r.push_back(coluna > 70 ? '\n' : ' ');
        if (coluna > 70) coluna = 0;
    }
    r.resize(n);
    return r;
}

std::string mensagem(const char* formato, const std::string& caminho) {
    const int n = std::snprintf(nullptr, 0, formato, caminho.c_str());
    std::string r(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(r.data(), r.size(), formato, caminho.c_str());
    r.pop_back();
    return r;
}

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

Arvore* pente(int internos) {
    Arvore* a = criaFolha(0xff);
    for (int i = internos - 1; i >= 0; i--) a = criaInterno(criaFolha(static_cast<uint8_t>(i)), a);
    return a;
}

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
    f = fopencookie(this, "r", io);
}

Servida::~Servida() { std::fclose(f); }

bool arvoreCheiaPara(const Bytes& dados) {
    Modelo* m = modeloDe(dados);
    const bool cheia = m->empacotados->cheia;
    destroiModelo(m);
    return cheia;
}

int descritorCom(const Bytes& dados) {
    const int fd = memfd_create("zempra-teste", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t feitos = 0; feitos < dados.size();) {
        const ssize_t r = write(fd, dados.data() + feitos, dados.size() - feitos);
        if (r <= 0) std::abort();
        feitos += static_cast<size_t>(r);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
    return fd;
}

Bytes conteudoDoDescritor(int fd) {
    Bytes r;
    uint8_t buf[65536];
    for (off_t onde = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, onde);
        if (n <= 0) break;
        r.insert(r.end(), buf, buf + n);
        onde += n;
    }
    return r;
}

int descritorQueAceita(size_t limite) {
    const int fd = memfd_create("zempra-teste", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(limite)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_GROW) != 0)
        std::abort();
    return fd;
}
