// What a run leaves of its output, through the binary: a run that fails, is
// refused or is interrupted leaves every file as it was (no partial file
// under the output's name, an existing output unchanged, its other hard links
// too, nothing else in the directory); a run that succeeds replaces the
// output whole, keeps its mode and owner, and never replaces a device. An
// output is refused where a plain open for writing would be refused (the
// directory, the file's mode, sticky directories). Also inherited ignored
// signals, outputs that share a file with standard output, and closed
// standard descriptors.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "saida.h"
#include "support.h"

namespace {

// The run has read more than 1 MiB of its input.
bool leEntrada(const Processo& p) {
    return lidosPor(p.pid) > (uint64_t{1} << 20);
}

bool escreveTudo(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// An inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL) on or off. False where the
// file system or the process cannot set it.
bool marca(const std::string& caminho, int flag, bool ligado) {
    const int fd = open(caminho.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = ligado ? flags | flag : flags & ~flag;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

bool imutavel(const std::string& caminho, bool ligado) { return marca(caminho, FS_IMMUTABLE_FL, ligado); }

// Takes the flags off again whatever happens, so the directory can go.
struct Imutavel {
    std::string caminho;
    ~Imutavel() { marca(caminho, FS_IMMUTABLE_FL | FS_APPEND_FL, false); }
};

// Why a test that stops mode c at a chosen moment (paraQuando) skips under
// emulation: on a loaded machine the emulated test polls too slowly, and the
// run may end between two looks.
constexpr const char* PARADA_SOB_EMULACAO =
    "the run is stopped at a chosen moment by polling it, which an emulated test does too slowly";

class Saida : public ComDiretorio {
protected:
    // The temporary files of the binary in the test's directory.
    std::vector<std::string> temporarios() const { return temporariosEm(dir); }

    // The run is writing its output: the file it writes (named or not)
    // already holds bytes.
    bool escrevendo(const Processo& p) const { return escreveEm(p, dir); }

    // A long input for mode c, so that a run can be caught at any stage.
    std::string grande() {
        if (dadosGrandes.empty()) {
            dadosGrandes = ruido(24 << 20, 9);
            escreveArquivo(caminho("grande"), dadosGrandes);
        }
        return caminho("grande");
    }

    // Mode d of `z` from a FIFO, into `saida`: started, fed `z` a piece at a
    // time until it has written part of its output, and left waiting for the
    // rest (at least the last piece). Returns the FIFO's writing end, -1 if
    // the run ended first.
    int descomprimeAteEscrever(Processo& p, const Bytes& z, const std::string& saida, const Opcoes& o = {}) {
        const std::string fifo = caminho("fifo");
        if (!existe(fifo) && mkfifo(fifo.c_str(), 0600) != 0) return -1;
        signal(SIGPIPE, SIG_IGN);
        p = inicia({"d", fifo, saida}, o);
        int fd;
        while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && aindaRoda(p))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd < 0 || fcntl(fd, F_SETFL, 0) != 0) return -1;
        // A full pipe blocks the writer while the run decodes what it has.
        const size_t pedaco = 64 * 1024;
        for (size_t feito = 0; feito + 2 * pedaco <= z.size() && !escrevendo(p); feito += pedaco)
            if (!escreveTudo(fd, z.data() + feito, pedaco)) break;
        while (!escrevendo(p) && aindaRoda(p)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (escrevendo(p)) return fd;
        close(fd);
        return -1;
    }

    // The input of mode `modo` for abracadabra; comprime(.., "texto") made it.
    std::string entradaDe(const char* modo) const { return caminho(modo[0] == 'c' ? "texto" : "texto.z"); }

    // The run refuses its output where it opens it: mode c after its fourth
    // label, mode d before anything.
    void esperaRecusada(const char* modo, const std::string& saida, const Opcoes& o = {}) {
        const Execucao r = roda({modo, entradaDe(modo), saida}, o);
        EXPECT_FALSE(r.sinal);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.erro, "");
        EXPECT_EQ(r.saida, modo[0] == 'c' ? estagiosC() + mensagem(MSG_ABRIR_SAIDA, saida) : mensagem(MSG_CRIAR_SAIDA, saida));
    }

    // The run succeeds and `arquivo` holds what it wrote for abracadabra.
    void esperaAceita(const char* modo, const std::string& saida, const std::string& arquivo, const Opcoes& o = {}) {
        const Execucao r = roda({modo, entradaDe(modo), saida}, o);
        EXPECT_EQ(r.status, 0) << r.saida;
        EXPECT_EQ(leArquivo(arquivo), modo[0] == 'c' ? leArquivo(caminho("texto.z")) : bytesDe("abracadabra"));
    }

    // Lets OUTRO reach the test's files. False where the runner cannot run
    // the binary as OUTRO.
    bool abreParaOutro() { return podeSerOutroUsuario(OUTRO) && chmod(dir.c_str(), 0755) == 0; }

    bool comoNaoRoot(Opcoes* o) { return ::comoNaoRoot(o, dir); }
    // Gives `arquivo` to the user comoNaoRoot runs as.
    void daAoNaoRoot(const std::string& arquivo) {
        if (geteuid() == 0) {
            ASSERT_EQ(chown(arquivo.c_str(), OUTRO, OUTRO), 0);
        }
    }

    // In a child of this test, as the binary would: an output reserved (a
    // named temporary file: O_TMPFILE refused), then `falha()`, which must
    // end the child by `sinal`. The temporary file must be gone then.
    void morreComTemporario(int sinal, const std::function<void()>& falha) {
        if (!podeRecusarChamadas()) GTEST_SKIP() << semRecusas();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!instalaRecusas(semArquivoSemNome().recusas)) _exit(124);
            preparaProcesso();
            reservaSaida(caminho("saida").c_str(), MSG_ABRIR_SAIDA, nullptr);
            if (temporarios().size() != 1) _exit(125);
            falha();
            _exit(126);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) >= 124) << "status " << WEXITSTATUS(st);
#ifdef TESTE_ASAN
        // The sanitizer's handler, to which the output's hands the fault
        // back, reports it and exits.
        EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "signal " << sinal;
#else
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sinal) << "status " << st;
#endif
        EXPECT_EQ(temporarios(), std::vector<std::string>{});
    }

    Bytes dadosGrandes;
};

// ---------------------------------------------------------------------------
// Interrupted runs

TEST_F(Saida, SinalNoMeioDaEscritaNaoDeixaNada) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    // With an unnamed file and with a named one (where the file system makes
    // no unnamed files), which the handler removes.
    const std::string entradaC = grande();
    const Bytes z = comprime(inclinado(3 << 20, 0.05, 1), "texto");
    const std::string saida = caminho("saida"), copia = caminho("copia");
    ASSERT_EQ(mkfifo(caminho("fifo").c_str(), 0600), 0);
    enum Antes { NOVA, EXISTIA, COM_LINK_DURO };
    const char* const nomes[] = {"new output", "output existed", "output with another hard link"};
    PartesPuladas pulos;
    for (const bool comNome : {false, true}) {
        if (comNome && !podeRecusarChamadas()) {
            pulos.pula("named temporary files", semRecusas());
            continue;
        }
        const Opcoes o = comNome ? semArquivoSemNome() : Opcoes{};
        for (const char* modo : {"c", "d"}) {
            for (const Antes antes : {NOVA, EXISTIA, COM_LINK_DURO}) {
                for (const int sinal : {SIGINT, SIGTERM, SIGHUP}) {
                    if (!comNome && sinal != SIGINT) continue;
                    SCOPED_TRACE(std::string(modo) + ", " + nomes[antes] + ", " + strsignal(sinal) +
                                 (comNome ? ", named temporary file" : ", unnamed file"));
                    std::filesystem::remove(saida);
                    std::filesystem::remove(copia);
                    if (antes != NOVA) escreveArquivo(saida, bytesDe("old"));
                    if (antes == COM_LINK_DURO) std::filesystem::create_hard_link(saida, copia);
                    const std::vector<std::string> nomesAntes = nomesEm(dir);
                    Processo p;
                    if (modo[0] == 'c') {
                        p = inicia({"c", entradaC, saida}, o);
                        ASSERT_TRUE(paraQuando(p, [&] { return escrevendo(p); })) << "the run ended before it wrote";
                        kill(p.pid, sinal);
                        kill(p.pid, SIGCONT);
                    } else {
                        const int fifo = descomprimeAteEscrever(p, z, saida, o);
                        ASSERT_GE(fifo, 0) << "the run ended before it wrote";
                        kill(p.pid, sinal);
                        close(fifo);
                    }
                    const Execucao r = espera(p);
                    EXPECT_TRUE(r.sinal);
                    EXPECT_EQ(r.status, 128 + sinal);
                    EXPECT_EQ(r.erro, "");
                    if (antes != NOVA) {
                        EXPECT_EQ(leArquivo(saida), bytesDe("old"));
                    }
                    if (antes == COM_LINK_DURO) {
                        EXPECT_EQ(leArquivo(copia), bytesDe("old"));
                        EXPECT_EQ(estado(copia).st_ino, estado(saida).st_ino);
                    }
                    EXPECT_EQ(nomesEm(dir), nomesAntes);
                }
            }
        }
    }
}

TEST_F(Saida, TodoSinalQueTerminaRemoveOTemporario) {
    // Every signal whose default action ends the process (and the SIGABRT of
    // a failed internal check): the named temporary file is removed, and the
    // run ends as that signal ends it, with a core where it dumps one. Sent
    // while mode d writes and waits for more input.
    if (!podeRecusarChamadas()) GTEST_SKIP() << semRecusas();
    const Bytes z = comprime(inclinado(3 << 20, 0.05, 1), "texto");
    const std::string saida = caminho("saida"), nucleos = caminho("nucleos");
    ASSERT_EQ(mkfifo(caminho("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(nucleos);
    // Cores, where the kernel writes them to a file in the working directory.
    std::ifstream padrao("/proc/sys/kernel/core_pattern");
    std::string formato;
    std::getline(padrao, formato);
    const bool veNucleos = !formato.empty() && formato[0] != '|' && formato.find('/') == std::string::npos;
    PartesPuladas pulos;
    if (!veNucleos) pulos.pula("the cores", "core_pattern is " + formato);
    struct {
        int sinal;
        bool nucleo;
    } sinais[] = {
        {SIGHUP, false}, {SIGINT, false}, {SIGQUIT, true}, {SIGILL, true}, {SIGTRAP, true},
        {SIGABRT, true}, {SIGBUS, true}, {SIGFPE, true}, {SIGUSR1, false}, {SIGSEGV, true},
        {SIGUSR2, false}, {SIGPIPE, false}, {SIGALRM, false}, {SIGTERM, false}, {SIGSTKFLT, false},
        {SIGXCPU, true}, {SIGVTALRM, false}, {SIGPROF, false}, {SIGIO, false}, {SIGPWR, false},
        {SIGSYS, true}, {SIGRTMIN, false}, {SIGRTMAX, false},
    };
    Opcoes o = semArquivoSemNome();
    o.diretorio = nucleos;
    o.nucleo = true;
    for (const auto& [sinal, nucleo] : sinais) {
        SCOPED_TRACE(strsignal(sinal));
#ifdef TESTE_ASAN
        // The sanitizer's own handlers take these, and end the run with its
        // report.
        if (sinal == SIGSEGV || sinal == SIGBUS || sinal == SIGFPE) continue;
#endif
        escreveArquivo(saida, bytesDe("old"));
        const std::vector<std::string> antes = nomesEm(dir);
        Processo p;
        const int fifo = descomprimeAteEscrever(p, z, saida, o);
        ASSERT_GE(fifo, 0) << "the run ended before it wrote";
        ASSERT_EQ(temporarios().size(), 1u);
        kill(p.pid, sinal);
        const Execucao r = espera(p);
        close(fifo);
        EXPECT_TRUE(r.sinal);
        EXPECT_EQ(r.status, 128 + sinal);
        EXPECT_EQ(leArquivo(saida), bytesDe("old"));
        EXPECT_EQ(nomesEm(dir), antes);
#ifndef TESTE_ASAN
        // (the sanitizer turns cores off)
        if (veNucleos) {
            EXPECT_EQ(r.nucleo, nucleo);
            EXPECT_EQ(!nomesEm(nucleos).empty(), nucleo);
        }
#endif
        std::filesystem::remove_all(nucleos);
        std::filesystem::create_directory(nucleos);
    }
}

// In the child of PilhaEstouradaRemoveOTemporario: as deep as the stack goes.
volatile int nuncaPara = 0;
int estoura(int n) {
    volatile char bloco[4096];
    bloco[0] = static_cast<char>(n);
    if (nuncaPara < 0) return 0;
    return estoura(n + 1) + bloco[0];
}

TEST_F(Saida, PilhaEstouradaRemoveOTemporario) {
    // The handler runs on a stack of its own: a stack overflow (a fault with
    // no stack left to run a handler on) still removes the temporary file.
    morreComTemporario(SIGSEGV, [] {
        const struct rlimit pilha = {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_STACK, &pilha) == 0) _exit(estoura(0));
    });
}

TEST_F(Saida, SigkillNaoDeixaNadaOndeHaArquivosSemNome) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    // An unnamed file has nothing to leave behind. A named temporary file
    // (where the file system makes no unnamed ones) stays, named after the
    // output, so whoever finds it knows what it is. An existing output and
    // its other hard link are untouched either way.
    if (!podeRecusarChamadas()) GTEST_SKIP() << semRecusas();
    const std::string entradaC = grande();
    const Bytes z = comprime(inclinado(3 << 20, 0.05, 2), "texto");
    const std::string saida = caminho("saida"), copia = caminho("copia");
    ASSERT_EQ(mkfifo(caminho("fifo").c_str(), 0600), 0);
    for (const bool comNome : {false, true}) {
        for (const bool existia : {false, true}) {
            for (const char* modo : {"c", "d"}) {
                SCOPED_TRACE(std::string(modo) + (comNome ? ", named temporary file" : ", unnamed file") +
                             (existia ? ", output existed" : ", new output"));
                std::filesystem::remove(saida);
                std::filesystem::remove(copia);
                if (existia) {
                    escreveArquivo(saida, bytesDe("old"));
                    std::filesystem::create_hard_link(saida, copia);
                }
                const Opcoes o = comNome ? semArquivoSemNome() : Opcoes{};
                const std::vector<std::string> antes = nomesEm(dir);
                Processo p;
                int fifo = -1;
                if (modo[0] == 'c') {
                    p = inicia({"c", entradaC, saida}, o);
                    ASSERT_TRUE(paraQuando(p, [&] { return escrevendo(p); }));
                } else {
                    fifo = descomprimeAteEscrever(p, z, saida, o);
                    ASSERT_GE(fifo, 0);
                }
                kill(p.pid, SIGKILL);
                if (fifo >= 0) close(fifo);
                const Execucao r = espera(p);
                EXPECT_EQ(r.status, 128 + SIGKILL);
                if (existia) {
                    EXPECT_EQ(leArquivo(saida), bytesDe("old"));
                    EXPECT_EQ(leArquivo(copia), bytesDe("old"));
                    EXPECT_EQ(estado(copia).st_ino, estado(saida).st_ino);
                }
                const auto t = temporarios();
                if (!comNome) {
                    EXPECT_EQ(t, std::vector<std::string>{});
                    EXPECT_EQ(nomesEm(dir), antes);
                    continue;
                }
                ASSERT_EQ(t.size(), 1u);
                const std::string nome = std::filesystem::path(t[0]).filename().string();
                EXPECT_EQ(nome.rfind(".saida.zempra-", 0), 0u) << nome;
                EXPECT_EQ(nome.size(), std::string(".saida.zempra-XXXXXX").size()) << nome;
                std::filesystem::remove(t[0]);
            }
        }
    }
}

TEST_F(Saida, FalhaDeMemoriaRemoveOTemporario) {
    // A fault of the program itself (SIGBUS: a page of a mapping past its
    // file's end is read), not a signal sent: the handler removes the
    // temporary file, and the access faults again under the default
    // disposition, so the run dies of SIGBUS.
    escreveArquivo(caminho("curto"), Bytes(100, 'c'));
    morreComTemporario(SIGBUS, [&] {
        const int curto = open(caminho("curto").c_str(), O_RDONLY | O_CLOEXEC);
        void* m = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, curto, 0);
        if (m == MAP_FAILED) return;
        _exit(static_cast<volatile const char*>(m)[4096]);
    });
}

TEST_F(Saida, SinalHerdadoIgnoradoContinuaIgnorado) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    // As under nohup or `trap '' PIPE`: the run goes through the signal and
    // its output is whole. SIGPIPE comes from a standard output nobody reads
    // (the progress text is lost); the others are sent while the run writes.
    const std::string entradaC = grande();
    ASSERT_EQ(roda({"c", entradaC, caminho("referencia")}).status, 0);
    const Bytes referencia = leArquivo(caminho("referencia"));
    const std::string saida = caminho("saida");
    for (const int sinal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sinal));
        std::filesystem::remove(saida);
        Opcoes o;
        o.ignorados = {sinal};
        if (sinal == SIGPIPE) o.saidaPadrao = SaidaPadrao::TUBO_FECHADO;
        Processo p = inicia({"c", entradaC, saida}, o);
        if (sinal != SIGPIPE) {
            ASSERT_TRUE(paraQuando(p, [&] { return escrevendo(p); })) << "the run ended before it wrote";
            kill(p.pid, sinal);
            kill(p.pid, SIGCONT);
        }
        const Execucao r = espera(p);
        EXPECT_FALSE(r.sinal) << "status " << r.status;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(leArquivo(saida) == referencia);
    }
}

TEST_F(Saida, SaidaPadraoFechadaMataPorSigpipe) {
    // As `zempra d big.z out | head -n 1`: the run dies of SIGPIPE on its
    // first text. Mode d has made its temporary file by then.
    comprime(inclinado(100000, 0.1, 3), "texto");
    const std::string saida = caminho("saida");
    Opcoes o;
    o.saidaPadrao = SaidaPadrao::TUBO_FECHADO;
    for (const bool existia : {false, true}) {
        for (const char* modo : {"c", "d"}) {
            SCOPED_TRACE(std::string(modo) + (existia ? ", output existed" : ", new output"));
            if (existia) escreveArquivo(saida, bytesDe("old"));
            const std::vector<std::string> antes = nomesEm(dir);
            const Execucao r = roda({modo, caminho(modo[0] == 'c' ? "texto" : "texto.z"), saida}, o);
            EXPECT_TRUE(r.sinal);
            EXPECT_EQ(r.status, 128 + SIGPIPE);
            EXPECT_EQ(r.erro, "");
            if (existia) {
                EXPECT_EQ(leArquivo(saida), bytesDe("old"));
            } else {
                EXPECT_FALSE(existe(saida));
            }
            EXPECT_EQ(nomesEm(dir), antes);
        }
    }
}

// ---------------------------------------------------------------------------
// Failed runs onto an existing output

TEST_F(Saida, ArgumentosTrocadosEmDNaoDestroemOCompactado) {
    // `zempra d report.txt report.txt.zpr`: the text is no compressed file.
    const Bytes texto = bytesDe(std::string(3000, 'x') + " relatorio\n");
    const Bytes z = comprime(texto, "relatorio.txt");
    const std::string entrada = caminho("relatorio.txt"), saida = caminho("relatorio.txt.z");
    const Execucao r = roda({"d", entrada, saida});
    EXPECT_FALSE(r.sinal);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(terminaCom(r.saida, mensagem(MSG_TRUNCADO, entrada))) << r.saida;
    EXPECT_EQ(leArquivo(saida), z);
    EXPECT_EQ(leArquivo(entrada), texto);
    EXPECT_EQ(nomesEm(dir), (std::vector<std::string>{"relatorio.txt", "relatorio.txt.z"}));
}

TEST_F(Saida, SaidaQueMudaNoMeioDaExecucao) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    // Whatever the output's name has come to name is checked before a byte
    // is written and again right before the rename: the input itself (a hard
    // link made while the run counts, or while it writes), or something other
    // than a regular file.
    const std::string entrada = grande(), saida = caminho("saida");
    const struct {
        const char* nome;
        bool naPrimeiraPassagem;
        std::function<void()> muda;
        const char* formato;  // of the message
        std::function<void()> confere;
    } casos[] = {
        {"hard link to the input, first pass", true, [&] { std::filesystem::create_hard_link(entrada, saida); },
         MSG_MESMO, [&] { EXPECT_EQ(estado(saida).st_ino, estado(entrada).st_ino); }},
        {"hard link to the input, writing", false, [&] { std::filesystem::create_hard_link(entrada, saida); },
         MSG_MESMO, [&] { EXPECT_EQ(estado(saida).st_ino, estado(entrada).st_ino); }},
        {"a FIFO, writing", false, [&] { EXPECT_EQ(mkfifo(saida.c_str(), 0600), 0); }, MSG_ESCREVER,
         [&] { EXPECT_TRUE(S_ISFIFO(estado(saida).st_mode)); }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        Processo p = inicia({"c", entrada, saida});
        const bool parado = paraQuando(p, [&] {
            return c.naPrimeiraPassagem ? saidaAteAgora(p) == ROTULO_C1 && leEntrada(p) : escrevendo(p);
        });
        if (parado) c.muda();
        kill(p.pid, SIGCONT);
        const Execucao r = espera(p);
        ASSERT_TRUE(parado) << "the run ended before it could be stopped";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.saida, estagiosC() + mensagem(c.formato, saida));
        c.confere();
        EXPECT_TRUE(leArquivo(entrada) == dadosGrandes) << "the input was changed";
        EXPECT_EQ(nomesEm(dir), (std::vector<std::string>{"grande", "saida"}));
        std::filesystem::remove(saida);
    }
}

TEST_F(Saida, EntradaReescritaComOMesmoTamanhoDetectada) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    // Rewritten in place while the run reads it, with bytes it already holds
    // (so every byte still has a code) and the same size: its change time is
    // no longer what it was before the first pass, and the run fails as for
    // any input that changed, with nothing left of its output.
    const std::string entrada = grande(), saida = caminho("saida");
    const Bytes trecho(dadosGrandes.begin() + (1 << 20), dadosGrandes.begin() + (1 << 20) + 4096);
    for (const bool naPrimeiraPassagem : {true, false}) {
        for (const bool existia : {false, true}) {
            SCOPED_TRACE(std::string(naPrimeiraPassagem ? "first pass" : "second pass") +
                         (existia ? ", output existed" : ", new output"));
            escreveArquivo(entrada, dadosGrandes);
            if (existia) escreveArquivo(saida, bytesDe("old"));
            const std::vector<std::string> antes = nomesEm(dir);
            Processo p = inicia({"c", entrada, saida});
            const bool parado = paraQuando(p, [&] {
                return naPrimeiraPassagem ? saidaAteAgora(p) == ROTULO_C1 && leEntrada(p) : escrevendo(p);
            });
            if (parado) {
                const int fd = open(entrada.c_str(), O_WRONLY | O_CLOEXEC);
                EXPECT_EQ(pwrite(fd, trecho.data(), trecho.size(), 3 << 20), static_cast<ssize_t>(trecho.size()));
                close(fd);
            }
            kill(p.pid, SIGCONT);
            const Execucao r = espera(p);
            ASSERT_TRUE(parado) << "the run ended before it could be stopped";
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.saida, estagiosC() + mensagem(MSG_MUDOU, entrada));
            EXPECT_EQ(nomesEm(dir), antes);
            if (existia) {
                EXPECT_EQ(leArquivo(saida), bytesDe("old"));
            }
            std::filesystem::remove(saida);
        }
    }
}

TEST_F(Saida, RecusasVerificadasDeNovoAntesDaRenomeacao) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    // What would have refused the output when the run opened it, come about
    // while it writes, refuses it right before the rename, with the same
    // message; the file there stays as it is.
    const std::string entrada = grande(), d = caminho("d"), saida = d + "/saida";
    std::filesystem::create_directory(d);
    const bool root = geteuid() == 0;
    PartesPuladas pulos;
    const struct {
        const char* nome;
        bool existia;
        std::function<bool()> muda;  // false: cannot be done here
    } casos[] = {
        {"the output made immutable", true, [&] { return imutavel(saida, true); }},
        {"the directory made sticky and the output another user's", true,
         [&] { return root && chmod(d.c_str(), 01777) == 0 && chown(saida.c_str(), ALHEIO, ALHEIO) == 0; }},
        {"another user's output appeared in a sticky directory", false, [&] {
             escreveArquivo(saida, bytesDe("old"));
             return root && chmod(d.c_str(), 01777) == 0 && chown(saida.c_str(), ALHEIO, ALHEIO) == 0;
         }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        chmod(d.c_str(), 0755);
        if (c.existia) escreveArquivo(saida, bytesDe("old"));
        Processo p = inicia({"c", entrada, saida});
        const bool parado = paraQuando(p, [&] { return escrevendo(p); });
        const bool mudou = parado && c.muda();
        const Imutavel guarda{saida};
        kill(p.pid, SIGCONT);
        const Execucao r = espera(p);
        ASSERT_TRUE(parado) << "the run ended before it could be stopped";
        if (!mudou) {
            pulos.pula(c.nome, "cannot be done here (needs root)");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.saida, estagiosC() + mensagem(MSG_ABRIR_SAIDA, saida));
            EXPECT_EQ(leArquivo(saida), bytesDe("old"));
            EXPECT_EQ(nomesEm(d), std::vector<std::string>{"saida"});
        }
        imutavel(saida, false);
        std::filesystem::remove(saida);
    }
}

TEST_F(Saida, DuasExecucoesNumaSaida) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    // One run paused in the middle of its write while another writes the
    // same output: each writes a file of its own, and the last rename wins
    // with one complete file, also where the output has another hard link
    // (which keeps the old file).
    const std::string entrada = grande(), saida = caminho("saida"), copia = caminho("copia");
    const Bytes zPequeno = comprime(bytesDe("abracadabra"), "pequeno");
    for (const bool linkDuro : {false, true}) {
        SCOPED_TRACE(linkDuro ? "output with another hard link" : "one output");
        std::filesystem::remove(copia);
        escreveArquivo(saida, bytesDe("old"));
        if (linkDuro) std::filesystem::create_hard_link(saida, copia);
        Processo a = inicia({"c", entrada, saida});
        ASSERT_TRUE(paraQuando(a, [&] { return escrevendo(a); }));
        const Execucao rb = roda({"c", caminho("pequeno"), saida});
        EXPECT_EQ(rb.status, 0) << rb.saida;
        EXPECT_EQ(leArquivo(saida), zPequeno);
        kill(a.pid, SIGCONT);
        const Execucao ra = espera(a);
        EXPECT_EQ(ra.status, 0) << ra.saida;
        const Execucao rd = roda({"d", saida, caminho("volta")});
        EXPECT_EQ(rd.status, 0) << rd.saida;
        EXPECT_TRUE(leArquivo(caminho("volta")) == dadosGrandes);
        if (linkDuro) {
            EXPECT_EQ(leArquivo(copia), bytesDe("old"));
        }
    }
}

// ---------------------------------------------------------------------------
// What a successful run keeps

TEST_F(Saida, ModoEDonoDaSaidaExistenteMantidos) {
    const Bytes z = comprime(bytesDe("abracadabra"), "texto");
    const std::string saida = caminho("saida");
    const mode_t antes = umask(027);
    const bool root = geteuid() == 0;
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        const std::string entrada = caminho(modo[0] == 'c' ? "texto" : "texto.z");
        // A new output: 0666 less the umask, as fopen gives it.
        std::filesystem::remove(saida);
        EXPECT_EQ(roda({modo, entrada, saida}).status, 0);
        EXPECT_EQ(estado(saida).st_mode & 07777, 0640u);
        // An existing one keeps its mode, the set-ID and sticky bits too, and
        // its owner and group where the run may set them.
        // (A change of owner clears the set-ID bits: chown first.)
        escreveArquivo(saida, bytesDe("old"));
        if (root) {
            EXPECT_EQ(chown(saida.c_str(), 1234, 5678), 0);
        }
        chmod(saida.c_str(), 07751);
        EXPECT_EQ(roda({modo, entrada, saida}).status, 0);
        const struct stat st = estado(saida);
        EXPECT_EQ(st.st_mode & 07777, 07751u);
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
        EXPECT_EQ(leArquivo(saida), modo[0] == 'c' ? z : bytesDe("abracadabra"));
    }
    umask(antes);
}

TEST_F(Saida, LinkSimbolicoMantidoEAlvoSubstituido) {
    const Bytes z = comprime(bytesDe("abracadabra"), "texto");
    const std::string outro = caminho("outro");
    std::filesystem::create_directory(outro);
    const struct {
        const char* nome;
        std::vector<std::pair<std::string, std::string>> links;  // link, its target
        bool alvoExiste;
    } casos[] = {
        {"absolute, another directory", {{"link", outro + "/alvo"}}, true},
        {"relative, through two links", {{"link", "outro/meio"}, {"outro/meio", "alvo"}}, true},
        {"dangling", {{"link", "outro/alvo"}}, false},
    };
    for (const char* modo : {"c", "d"}) {
        for (const auto& c : casos) {
            SCOPED_TRACE(std::string(modo) + ", " + c.nome);
            for (const auto& [link, alvo] : c.links) {
                std::filesystem::remove(caminho(link));
                std::filesystem::create_symlink(alvo, caminho(link));
            }
            std::filesystem::remove(outro + "/alvo");
            if (c.alvoExiste) escreveArquivo(outro + "/alvo", bytesDe("old"));
            const Execucao r = roda({modo, caminho(modo[0] == 'c' ? "texto" : "texto.z"), caminho("link")});
            EXPECT_EQ(r.status, 0) << r.saida;
            for (const auto& [link, alvo] : c.links) EXPECT_TRUE(std::filesystem::is_symlink(caminho(link)));
            EXPECT_EQ(leArquivo(outro + "/alvo"), modo[0] == 'c' ? z : bytesDe("abracadabra"));
            EXPECT_EQ(nomesEm(dir), (std::vector<std::string>{"link", "outro", "texto", "texto.z"}));
        }
    }
}

TEST_F(Saida, SaidaComOutroLinkDuroSubstituidaOOutroNomeFica) {
    // As with other compressors: the name given gets the new file, and the
    // output's other hard links keep the old one. A failed run leaves both
    // names on the old file.
    const Bytes z = comprime(bytesDe("abracadabra"), "texto");
    const std::string saida = caminho("saida"), outro = caminho("outro");
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        escreveArquivo(saida, Bytes(5000, 'o'));
        std::filesystem::remove(outro);
        std::filesystem::create_hard_link(saida, outro);
        const ino_t inode = estado(saida).st_ino;
        EXPECT_EQ(roda({modo, entradaDe(modo), saida}).status, 0);
        EXPECT_NE(estado(saida).st_ino, inode);
        EXPECT_EQ(leArquivo(saida), modo[0] == 'c' ? z : bytesDe("abracadabra"));
        EXPECT_EQ(leArquivo(outro), Bytes(5000, 'o'));
        EXPECT_EQ(estado(outro).st_nlink, 1u);
    }
    const Bytes zGrande = comprime(ruido(400000, 4), "ruido");
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(std::string(modo) + ", refused write");
        escreveArquivo(saida, bytesDe("old"));
        std::filesystem::remove(outro);
        std::filesystem::create_hard_link(saida, outro);
        const std::string entrada = caminho(modo[0] == 'c' ? "ruido" : "ruido.z");
        const Execucao r = rodaComLimiteDeArquivo({modo, entrada, saida}, 64 * 1024);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(terminaCom(r.saida, mensagem(MSG_ESCREVER, saida))) << r.saida;
        EXPECT_EQ(leArquivo(saida), bytesDe("old"));
        EXPECT_EQ(leArquivo(outro), bytesDe("old"));
        EXPECT_EQ(estado(outro).st_ino, estado(saida).st_ino);
    }
}

TEST_F(Saida, DiretorioQueRecusaArquivoNovoRecusaAExecucao) {
    // The temporary file cannot be made beside the output, which may itself
    // be writable: the output is never written in place instead. A user other
    // than root meets a directory of mode 555 (EACCES); root, an immutable
    // directory (EPERM).
    comprime(bytesDe("abracadabra"), "texto");
    const std::string fechado = caminho("fechado"), saida = fechado + "/saida";
    std::filesystem::create_directory(fechado);
    escreveArquivo(saida, bytesDe("old"));
    int feitos = 0;
    Opcoes naoRoot;
    if (comoNaoRoot(&naoRoot)) {
        SCOPED_TRACE("mode 555, not root");
        daAoNaoRoot(saida);
        ASSERT_EQ(chmod(fechado.c_str(), 0555), 0);
        for (const char* modo : {"c", "d"}) esperaRecusada(modo, saida, naoRoot);
        chmod(fechado.c_str(), 0755);
        feitos++;
    }
    if (geteuid() == 0 && imutavel(fechado, true)) {
        SCOPED_TRACE("immutable directory, root");
        const Imutavel guarda{fechado};
        for (const char* modo : {"c", "d"}) esperaRecusada(modo, saida);
        feitos++;
    }
    if (feitos == 0) GTEST_SKIP() << "cannot make a directory refuse new files here";
    EXPECT_EQ(leArquivo(saida), bytesDe("old"));
    EXPECT_EQ(nomesEm(fechado), std::vector<std::string>{"saida"});
}

TEST_F(Saida, SaidaQueNaoPodeSerEscritaRecusada) {
    // As a plain open of the output for writing: the output's own mode and
    // ACL count, not only its directory's (which here takes new files). Root
    // may write any file that is not immutable. The same under a seccomp
    // filter that answers faccessat2 with EPERM (as older container runtimes
    // did) or ENOSYS (where the C library would judge by the mode bits).
    comprime(bytesDe("abracadabra"), "texto");
    const std::string d = caminho("d"), saida = d + "/saida";
    std::filesystem::create_directory(d);
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    const bool root = geteuid() == 0;
    Opcoes naoRoot;
    uid_t eleMesmo = 0;
    const bool podeNaoRoot = ::comoNaoRoot(&naoRoot, dir, &eleMesmo);
    // That user's own entry in the output's ACL: read only.
    const std::vector<EntradaAcl> soLeitura = {{ACL_USER_OBJ, 6}, {ACL_USER, 4, eleMesmo}, {ACL_GROUP_OBJ, 6},
                                               {ACL_MASK, 6}, {ACL_OTHER, 6}};
    const struct {
        const char* nome;
        bool possivel;
        bool comoNaoRoot;  // run by a user other than root; else by root
        uid_t dono;
        mode_t modo;
        bool negaPelaAcl;
        bool aceita;
    } casos[] = {
        {"0444, its owner's", podeNaoRoot, true, eleMesmo, 0444, false, false},
        {"0644, its owner's", podeNaoRoot, true, eleMesmo, 0644, false, true},
        {"0644, another user's", podeNaoRoot && root, true, 0, 0644, false, false},
        {"another user's 0666, its ACL denying the user write", podeNaoRoot && root, true, ALHEIO, 0666, true, false},
        {"0444, root", root, false, 0, 0444, false, true},
    };
    PartesPuladas pulos;
    std::vector<int> recusas = {0};
    if (podeRecusarChamadas()) {
        recusas.push_back(EPERM);
        recusas.push_back(ENOSYS);
    } else {
        pulos.pula("the runs whose faccessat2 fails", semRecusas());
    }
    for (const int erro : recusas) {
        for (const auto& c : casos) {
            if (!c.possivel) {
                pulos.pula(c.nome, c.comoNaoRoot && !podeNaoRoot
                                       ? "cannot run the binary as a user other than root here"
                                       : "needs root");
                continue;
            }
            for (const char* modo : {"c", "d"}) {
                SCOPED_TRACE(std::string(modo) + ", " + c.nome +
                             (erro != 0 ? std::string(", faccessat2 failing with ") + strerror(erro) : ""));
                std::filesystem::remove(saida);
                escreveArquivo(saida, bytesDe("old"));
                if (root) {
                    ASSERT_EQ(chown(saida.c_str(), c.dono, c.dono), 0);
                }
                ASSERT_EQ(chmod(saida.c_str(), c.modo), 0);
                if (c.negaPelaAcl && !poeAcl(saida, soLeitura)) {
                    pulos.pula(c.nome, "no ACLs here");
                    continue;
                }
                Opcoes o = c.comoNaoRoot ? naoRoot : Opcoes{};
                if (erro != 0) o.recusas = {{SYS_faccessat2, erro}};
                if (c.aceita) {
                    esperaAceita(modo, saida, saida, o);
                } else {
                    esperaRecusada(modo, saida, o);
                    EXPECT_EQ(leArquivo(saida), bytesDe("old"));
                }
                EXPECT_EQ(estado(saida).st_mode & 07777, c.modo);
                EXPECT_EQ(nomesEm(d), std::vector<std::string>{"saida"});
            }
        }
    }
    if (!root) {
        pulos.pula("immutable, root", "needs root");
    } else if (!imutavel(saida, true)) {
        pulos.pula("immutable, root", "no immutable files here");
    } else {
        SCOPED_TRACE("immutable, root");
        const Imutavel guarda{saida};
        for (const char* modo : {"c", "d"}) esperaRecusada(modo, saida);
    }
}

TEST_F(Saida, DiretorioSoDeAcrescimo) {
    // An append-only directory (chattr +a) takes new names but neither
    // renames nor removals: a new output is linked there from an unnamed
    // file, as a plain open would create it; an existing output, or a new
    // one where only a named temporary file can be made, is refused where
    // the output is opened, and nothing is left there.
    comprime(bytesDe("abracadabra"), "texto");
    const std::string d = caminho("d"), saida = d + "/saida";
    std::filesystem::create_directory(d);
    const Imutavel guarda{d};
    if (!marca(d, FS_APPEND_FL, true)) GTEST_SKIP() << "cannot make an append-only directory here (needs root)";
    marca(d, FS_APPEND_FL, false);
    PartesPuladas pulos;
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        const std::string novo = d + "/novo_" + modo;
        ASSERT_TRUE(marca(d, FS_APPEND_FL, true));
        esperaAceita(modo, novo, novo);
        ASSERT_TRUE(marca(d, FS_APPEND_FL, false));
        escreveArquivo(saida, bytesDe("old"));
        const std::vector<std::string> antes = nomesEm(d);
        ASSERT_TRUE(marca(d, FS_APPEND_FL, true));
        esperaRecusada(modo, saida);
        if (podeRecusarChamadas()) {
            SCOPED_TRACE("named temporary file");
            esperaRecusada(modo, d + "/outro", semArquivoSemNome());
        } else {
            pulos.pula("a named temporary file", semRecusas());
        }
        EXPECT_EQ(nomesEm(d), antes);
        ASSERT_TRUE(marca(d, FS_APPEND_FL, false));
        EXPECT_EQ(leArquivo(saida), bytesDe("old"));
    }
}

TEST_F(Saida, DescritorDeArquivoApagadoOuMemfdRecusado) {
    // /dev/fd/N and /proc/PID/fd/N whose link text names no file of its own
    // (a deleted file's "/dir/f (deleted)", a memfd's "/memfd:NAME
    // (deleted)") are refused as outputs that cannot be opened: no file is
    // made under the text's name, and the descriptor gets nothing. One whose
    // text names the very file it is open on replaces that file, as a
    // symbolic link does.
    comprime(bytesDe("abracadabra"), "texto");
    const std::string apagado = caminho("apagado"), nomeMemfd = "zempra-teste-" + std::to_string(getpid());
    const std::string fantasma = "/memfd:" + nomeMemfd + " (deleted)";
    struct Limpa {
        std::string f;
        ~Limpa() { std::filesystem::remove(f); }
    } limpa{fantasma};
    const int deletado = open(apagado.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(deletado, 0);
    ASSERT_EQ(unlink(apagado.c_str()), 0);
    const int memfd = static_cast<int>(syscall(SYS_memfd_create, nomeMemfd.c_str(), MFD_CLOEXEC));
    ASSERT_GE(memfd, 0);
    escreveArquivo(caminho("existe"), bytesDe("old"));
    int existente = -1;  // opened anew for each run: a run replaces the file
    const std::string proprio = "/proc/" + std::to_string(getpid()) + "/fd/";
    const struct {
        const char* nome;
        const int* fd;
        bool pelaProc;  // /proc/PID/fd/N of this test; else /dev/fd/3 of the run
        bool aceita;
    } casos[] = {
        {"a deleted file, /dev/fd/3", &deletado, false, false},
        {"a deleted file, /proc/PID/fd/N", &deletado, true, false},
        {"a memfd, /dev/fd/3", &memfd, false, false},
        {"a memfd, /proc/PID/fd/N", &memfd, true, false},
        {"a file that is there, /dev/fd/3", &existente, false, true},
    };
    for (const auto& c : casos) {
        for (const char* modo : {"c", "d"}) {
            SCOPED_TRACE(std::string(modo) + ", " + c.nome);
            const std::vector<std::string> antes = nomesEm(dir);
            if (c.fd == &existente) {
                close(existente);
                existente = open(caminho("existe").c_str(), O_WRONLY | O_CLOEXEC);
            }
            const int fd = *c.fd;
            Opcoes o;
            if (!c.pelaProc) o.descritores = {{fd, 3}};
            const std::string saida = c.pelaProc ? proprio + std::to_string(fd) : "/dev/fd/3";
            if (c.aceita) {
                esperaAceita(modo, saida, caminho("existe"), o);
                continue;
            }
            esperaRecusada(modo, saida, o);
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(st.st_size, 0);
            EXPECT_EQ(nomesEm(dir), antes);
            EXPECT_FALSE(existe(fantasma));
            EXPECT_FALSE(existe(apagado + " (deleted)"));
        }
    }
    for (const int fd : {deletado, memfd, existente}) close(fd);
}

TEST_F(Saida, NomeTemporarioNuncaCortaUmCaractere) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    // A 255-byte UTF-8 name ('a' and 127 two-byte letters) is cut to fit
    // the temporary file's name, at a character's start, so that it stays a
    // name that file systems wanting UTF-8 (exfat, vfat) take.
    if (!podeRecusarChamadas()) GTEST_SKIP() << semRecusas();
    const std::string entrada = grande();
    std::string nome = "a";
    for (int i = 0; i < 127; i++) nome += "\xc3\xa9";
    ASSERT_EQ(nome.size(), 255u);
    const std::string saida = caminho(nome);
    Processo p = inicia({"c", entrada, saida}, semArquivoSemNome());
    ASSERT_TRUE(paraQuando(p, [&] { return escrevendo(p); }));
    const auto t = temporarios();
    kill(p.pid, SIGCONT);
    EXPECT_EQ(espera(p).status, 0);
    ASSERT_EQ(t.size(), 1u);
    const std::string temporario = std::filesystem::path(t[0]).filename().string();
    EXPECT_LE(temporario.size(), 255u);
    // Valid UTF-8 here: lead bytes and continuation bytes in step.
    size_t continuacoes = 0;
    for (const char ch : temporario) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b & 0xc0) == 0x80) {
            EXPECT_GT(continuacoes, 0u) << temporario;
            continuacoes--;
        } else {
            EXPECT_EQ(continuacoes, 0u) << temporario;
            continuacoes = b >= 0xc0 ? 1 : 0;
        }
    }
    EXPECT_EQ(continuacoes, 0u) << temporario;
    EXPECT_EQ(temporario.rfind("." + nome.substr(0, 10), 0), 0u);
}

TEST_F(Saida, DiretorioStickyRecusaOQueOutrosPlantaram) {
    // In a sticky directory that others or its group may write (/tmp, a
    // team's directory), as the kernel's protected_symlinks,
    // protected_regular and protected_fifos rules say at their strictest,
    // whatever the machine's settings: a link anywhere on the output's path,
    // or an existing output (a file or a FIFO), owned by neither the running
    // user nor the directory's owner is refused, nothing touched, a FIFO
    // never opened. In any sticky directory, an output the user could not
    // rename over (owned by neither the user nor the directory's owner, and
    // no CAP_FOWNER) is refused where it is opened, not after the work.
    comprime(bytesDe("abracadabra"), "texto");
    if (!abreParaOutro() || !podeSerOutroUsuario(ALHEIO))
        GTEST_SKIP() << "cannot run as or give files to other users here";
    // A link's target sits in a directory anyone may write, so that only the
    // link decides.
    const std::string st = caminho("st"), livre = caminho("livre"), alvo = livre + "/alvo";
    std::filesystem::create_directory(livre);
    ASSERT_EQ(chmod(livre.c_str(), 0777), 0);
    std::filesystem::create_symlink(st, caminho("atalho"));
    enum Tipo { LINK, LINK_NO_MEIO, ARQUIVO, FIFO };
    constexpr gid_t G = GRUPO;
    const struct {
        const char* nome;
        uid_t donoDir;
        gid_t grupoDir;
        mode_t modoDir;
        Tipo tipo;      // st/saida: a link to livre/alvo, a file or a FIFO; or st/meio, a link to livre
        uid_t dono;     // of that entry (its group is the directory's)
        long usuario;   // who runs: -1, root
        long gid;       // and the group it runs with: -1, its own
        bool atalho;    // the output is reached through atalho, a link to st
        bool aceita;
    } casos[] = {
        {"a link another user planted", 0, 0, 01777, LINK, ALHEIO, -1, -1, false, false},
        {"a link another user planted, as a third user", 0, 0, 01777, LINK, ALHEIO, OUTRO, -1, false, false},
        {"a link of the running user", 0, 0, 01777, LINK, 0, -1, -1, false, true},
        {"a link of the directory's owner", ALHEIO, ALHEIO, 01777, LINK, ALHEIO, -1, -1, false, true},
        {"another user's link, the directory writable by no one else", 0, 0, 01755, LINK, ALHEIO, -1, -1, false, true},
        {"another user's link, the directory not sticky", 0, 0, 0777, LINK, ALHEIO, -1, -1, false, true},
        {"a link a member planted in a group's sticky directory", 0, G, 01770, LINK, ALHEIO, -1, -1, false, false},
        {"a planted link in the middle of the path", 0, 0, 01777, LINK_NO_MEIO, ALHEIO, -1, -1, false, false},
        {"a planted link in the middle of the path, as a third user", 0, 0, 01777, LINK_NO_MEIO, ALHEIO, OUTRO, -1,
         false, false},
        {"a link of the running user in the middle of the path", 0, 0, 01777, LINK_NO_MEIO, 0, -1, -1, false, true},
        {"a planted link, its sticky directory reached through a link", 0, 0, 01777, LINK, ALHEIO, -1, -1, true, false},
        {"another user's file", 0, 0, 01777, ARQUIVO, ALHEIO, -1, -1, false, false},
        {"another user's file, as a third user", 0, 0, 01777, ARQUIVO, ALHEIO, OUTRO, -1, false, false},
        {"the running user's own file, not root", 0, 0, 01777, ARQUIVO, OUTRO, OUTRO, -1, false, true},
        {"a file a member planted in a group's sticky directory", 0, G, 01770, ARQUIVO, ALHEIO, -1, -1, false, false},
        {"another member's file in a group's sticky directory, as a member", 0, G, 01770, ARQUIVO, ALHEIO, OUTRO, G,
         false, false},
        {"the directory owner's file in a sticky directory, as a member", ALHEIO, G, 01775, ARQUIVO, ALHEIO, OUTRO, G,
         false, false},
        {"the directory owner's file in a sticky directory, as root", ALHEIO, G, 01775, ARQUIVO, ALHEIO, -1, -1,
         false, true},
        {"another user's FIFO", 0, 0, 01777, FIFO, ALHEIO, -1, -1, false, false},
        {"a FIFO a member planted in a group's sticky directory", 0, G, 01770, FIFO, ALHEIO, -1, -1, false, false},
    };
    // Paths without links are resolved by the kernel in one call (openat2)
    // where it has one, else one component at a time, as paths with links.
    std::vector<bool> semOpenat2 = {false};
    PartesPuladas pulos;
    if (podeRecusarChamadas()) semOpenat2.push_back(true);
    else pulos.pula("the runs without openat2", semRecusas());
    for (const bool semUmaChamada : semOpenat2) {
        for (const auto& c : casos) {
            for (const char* modo : {"c", "d"}) {
                SCOPED_TRACE(std::string(modo) + ", " + c.nome + (semUmaChamada ? ", openat2 refused" : ""));
                std::filesystem::remove_all(st);
                std::filesystem::create_directory(st);
                ASSERT_EQ(chown(st.c_str(), c.donoDir, c.grupoDir), 0);
                ASSERT_EQ(chmod(st.c_str(), c.modoDir), 0);
                escreveArquivo(alvo, bytesDe("old"));
                ASSERT_EQ(chmod(alvo.c_str(), 0666), 0);
                const std::string entrada = st + (c.tipo == LINK_NO_MEIO ? "/meio" : "/saida");
                if (c.tipo == LINK) {
                    std::filesystem::create_symlink(alvo, entrada);
                } else if (c.tipo == LINK_NO_MEIO) {
                    std::filesystem::create_symlink(livre, entrada);
                } else if (c.tipo == ARQUIVO) {
                    escreveArquivo(entrada, bytesDe("old"));
                    ASSERT_EQ(chmod(entrada.c_str(), 0666), 0);
                } else {
                    ASSERT_EQ(mkfifo(entrada.c_str(), 0666), 0);
                }
                ASSERT_EQ(lchown(entrada.c_str(), c.dono, c.grupoDir), 0);
                const std::string saida =
                    caminho(c.atalho ? "atalho" : "st") + (c.tipo == LINK_NO_MEIO ? "/meio/alvo" : "/saida");
                Opcoes o;
                o.usuario = c.usuario;
                o.gid = c.gid;
                o.limiteSegundos = 5;  // a FIFO opened for writing would wait for a reader
                if (semUmaChamada) o.recusas = {{SYS_openat2, ENOSYS}};
                const bool link = c.tipo == LINK || c.tipo == LINK_NO_MEIO;
                const std::string escrito = link ? alvo : entrada;
                if (c.aceita) {
                    esperaAceita(modo, saida, escrito, o);
                } else {
                    esperaRecusada(modo, saida, o);
                    if (c.tipo != FIFO) {
                        EXPECT_EQ(leArquivo(escrito), bytesDe("old"));
                    }
                    EXPECT_EQ(estado(entrada).st_uid, c.dono);
                }
                EXPECT_EQ(link, std::filesystem::is_symlink(entrada));
                EXPECT_EQ(nomesEm(st), std::vector<std::string>{std::filesystem::path(entrada).filename().string()});
                EXPECT_EQ(nomesEm(livre), std::vector<std::string>{"alvo"});
            }
        }
    }
}

TEST_F(Saida, NomesLongos) {
    // The temporary file's name is cut to fit NAME_MAX, and it is made in the
    // output's directory by its descriptor, so a path near PATH_MAX works too.
    // Also where the kernel links an unnamed file only by its /proc name
    // (before Linux 6.10, without CAP_DAC_READ_SEARCH: linkat's
    // AT_EMPTY_PATH fails with ENOENT), and where it makes no unnamed files.
    const Bytes z = comprime(bytesDe("abracadabra"), "texto");
    std::string fundo = dir;
    while (fundo.size() + 201 < 3900) fundo.append("/").append(200, 'd');
    std::filesystem::create_directories(fundo);
    const std::string casos[] = {
        caminho(std::string(255, 'n')),
        fundo + "/" + std::string(4090 - fundo.size() - 1, 'p'),
    };
    std::vector<std::pair<const char*, Opcoes>> kernels = {{"", {}}};
    PartesPuladas pulos;
    if (podeRecusarChamadas()) {
        Opcoes peloProc;
        peloProc.recusas = {{SYS_linkat, ENOENT, 4, AT_EMPTY_PATH}};
        kernels.emplace_back(", linked by /proc", peloProc);
        kernels.emplace_back(", named temporary file", semArquivoSemNome());
    } else {
        pulos.pula("the runs linked by /proc and with a named temporary file", semRecusas());
    }
    for (const auto& [kernel, o] : kernels) {
        for (const std::string& saida : casos) {
            SCOPED_TRACE(std::to_string(saida.size()) + kernel);
            std::filesystem::remove(saida);
            const Execucao rc = roda({"c", caminho("texto"), saida}, o);
            EXPECT_EQ(rc.status, 0) << rc.saida;
            EXPECT_EQ(leArquivo(saida), z);
            // Replaced, not written in place: a new file under the old name.
            const ino_t inode = estado(saida).st_ino;
            const Execucao rd = roda({"d", caminho("texto.z"), saida}, o);
            EXPECT_EQ(rd.status, 0) << rd.saida;
            EXPECT_EQ(leArquivo(saida), bytesDe("abracadabra"));
            EXPECT_NE(estado(saida).st_ino, inode);
        }
    }
}

TEST_F(Saida, SaidaELinkDiretamenteSobARaiz) {
    // An output, or a link, whose directory is the root: run in a root of
    // its own (chroot) with a copy of the static binary, without /proc (so
    // with a named temporary file) and, where a mount namespace of this
    // test's may mount one, with it.
    PULA_SOB_EMULACAO("the emulator that starts the binary is not in the binary's root of its own");
    if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    const Bytes z = comprime(bytesDe("abracadabra"), "texto");
    const std::string raiz = caminho("raiz");
    std::filesystem::create_directory(raiz);
    std::filesystem::copy_file(ZEMPRA_BIN, raiz + "/zempra");
    std::filesystem::copy_file(caminho("texto"), raiz + "/texto");
    std::filesystem::copy_file(caminho("texto.z"), raiz + "/texto.z");
    std::filesystem::create_directory(raiz + "/d");
    Opcoes o;
    o.raiz = raiz;
    o.binario = "/zempra";
    if (roda({"c", "/texto", "/d/saida"}, o).status == 127)
        GTEST_SKIP() << "the binary under test is not static (a sanitizer build): it cannot run in an empty root";
    PartesPuladas pulos;
    struct Desmonta {
        std::string ponto;
        ~Desmonta() {
            if (!ponto.empty()) umount2(ponto.c_str(), MNT_DETACH);
        }
    } desmonta;
    for (const bool comProc : {false, true}) {
        if (comProc) {
            std::filesystem::create_directory(raiz + "/proc");
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", (raiz + "/proc").c_str(), "proc", 0, nullptr) != 0) {
                pulos.pula("with /proc", "cannot mount /proc in a namespace here");
                break;
            }
            desmonta.ponto = raiz + "/proc";
        }
        for (const char* modo : {"c", "d"}) {
            const std::string entrada = modo[0] == 'c' ? "/texto" : "/texto.z";
            const Bytes esperado = modo[0] == 'c' ? z : bytesDe("abracadabra");
            for (const char* link : {"alvo", "/alvo", "d/../alvo"}) {
                SCOPED_TRACE(std::string(modo) + (comProc ? ", with /proc" : ", without /proc") + ", /link to " + link);
                for (const std::string& f : {raiz + "/saida", raiz + "/link", raiz + "/alvo"})
                    std::filesystem::remove(f);
                std::filesystem::create_symlink(link, raiz + "/link");
                for (int vez = 0; vez < 2; vez++) {  // new, then replaced
                    const Execucao r = roda({modo, entrada, "/saida"}, o);
                    EXPECT_EQ(r.status, 0) << r.saida;
                    EXPECT_EQ(leArquivo(raiz + "/saida"), esperado);
                    const Execucao rl = roda({modo, entrada, "/link"}, o);
                    EXPECT_EQ(rl.status, 0) << rl.saida;
                    EXPECT_EQ(leArquivo(raiz + "/alvo"), esperado);
                    EXPECT_TRUE(std::filesystem::is_symlink(raiz + "/link"));
                }
            }
        }
    }
    EXPECT_EQ(temporariosEm(raiz), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Devices and standard output

TEST_F(Saida, DispositivosEFifosEscritosNoLugar) {
    // Written in place, never replaced: run as root, a rename onto /dev/null
    // would put a regular file there.
    comprime(bytesDe("abracadabra"), "texto");
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        const std::string entrada = caminho(modo[0] == 'c' ? "texto" : "texto.z");
        EXPECT_EQ(roda({modo, entrada, "/dev/null"}).status, 0);
    }
    // A FIFO that something reads (here this test, whose end opened for
    // reading and writing never blocks), and one that nothing reads, refused
    // at once rather than waited for.
    const std::string fifo = caminho("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(std::string(modo) + ", a FIFO no one reads");
        Opcoes o;
        o.limiteSegundos = 5;
        esperaRecusada(modo, fifo, o);
    }
    const int leitura = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(leitura, 0);
    EXPECT_EQ(roda({"d", caminho("texto.z"), fifo}).status, 0);
    char lido[64];
    EXPECT_EQ(read(leitura, lido, sizeof lido), 11);
    EXPECT_EQ(std::string(lido, 11), "abracadabra");
    close(leitura);
    EXPECT_TRUE(S_ISFIFO(estado(fifo).st_mode));
    EXPECT_EQ(estado(fifo).st_mode & 07777, 0600u);  // not the input's 0644
    // A pipe named through /proc, as a shell's >(command) names one: the
    // link's text, "pipe:[N]", is no path, but the pipe is written.
    int tubo[2];
    ASSERT_EQ(pipe2(tubo, O_CLOEXEC), 0);
    Bytes doTubo;
    std::thread leitorDoTubo([&] {
        char b[64];
        ssize_t n;
        while (doTubo.size() < 11 && (n = read(tubo[0], b, sizeof b)) > 0) doTubo.insert(doTubo.end(), b, b + n);
    });
    const std::string nomeDoTubo = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(tubo[1]);
    const Execucao rt = roda({"d", caminho("texto.z"), nomeDoTubo});
    EXPECT_EQ(rt.status, 0) << rt.saida;
    close(tubo[1]);
    leitorDoTubo.join();
    close(tubo[0]);
    EXPECT_EQ(doTubo, bytesDe("abracadabra"));
    // The README's pipe recipes: `zempra c f /dev/fd/3 3>&1 >/dev/null | ...`
    // and `... | zempra d /dev/stdin out`, with more than a pipe holds (a
    // write that finds it full waits).
    const Bytes longo = inclinado(3 << 20, 0.1, 5);
    const Bytes zLongo = comprime(longo, "longo");
    ASSERT_EQ(pipe2(tubo, O_CLOEXEC), 0);
    Opcoes receita;
    receita.descritores = {{tubo[1], 3}};
    receita.saidaPadrao = SaidaPadrao::ARQUIVO;
    receita.arquivoSaida = "/dev/null";
    Processo c = inicia({"c", caminho("longo"), "/dev/fd/3"}, receita);
    close(tubo[1]);
    Bytes comprimido;
    char b[4096];
    for (ssize_t n; (n = read(tubo[0], b, sizeof b)) > 0;) comprimido.insert(comprimido.end(), b, b + n);
    close(tubo[0]);
    EXPECT_EQ(espera(c).status, 0);
    EXPECT_TRUE(comprimido == zLongo);
    const std::string pelaEntrada(comprimido.begin(), comprimido.end());
    const Execucao rd = roda({"d", "/dev/stdin", caminho("volta")}, &pelaEntrada);
    EXPECT_EQ(rd.status, 0) << rd.saida;
    EXPECT_TRUE(leArquivo(caminho("volta")) == longo);
    EXPECT_TRUE(S_ISCHR(estado("/dev/null").st_mode)) << "/dev/null was replaced";
    for (const std::string& nome : nomesEm("/dev")) EXPECT_EQ(nome.find(".zempra-"), std::string::npos) << nome;
}

TEST_F(Saida, SaidaQueESaidaPadrao) {
    const Bytes z = comprime(bytesDe("abracadabra"), "texto");
    const std::string arquivo = caminho("saida");
    const struct {
        const char* nome;
        SaidaPadrao saidaPadrao;
        std::string arquivoSaida;  // standard output, for SaidaPadrao::ARQUIVO
        std::string saida;         // the output argument
        bool recusada;
    } casos[] = {
        {"/dev/stdout, standard output a file", SaidaPadrao::ARQUIVO, arquivo, "/dev/stdout", true},
        {"/dev/stdout, standard output a pipe", SaidaPadrao::TUBO, "", "/dev/stdout", true},
        {"the file standard output writes", SaidaPadrao::ARQUIVO, arquivo, arquivo, true},
        {"/dev/stdout, standard output /dev/null", SaidaPadrao::ARQUIVO, "/dev/null", "/dev/stdout", false},
        {"/dev/null, standard output /dev/null", SaidaPadrao::ARQUIVO, "/dev/null", "/dev/null", false},
    };
    for (const char* modo : {"c", "d"}) {
        for (const auto& c : casos) {
            SCOPED_TRACE(std::string(modo) + ", " + c.nome);
            Opcoes o;
            o.saidaPadrao = c.saidaPadrao;
            o.arquivoSaida = c.arquivoSaida;
            const Execucao r = roda({modo, caminho(modo[0] == 'c' ? "texto" : "texto.z"), c.saida}, o);
            EXPECT_FALSE(r.sinal);
            EXPECT_EQ(r.erro, "");
            if (!c.recusada) {
                EXPECT_EQ(r.status, 0);
                continue;
            }
            EXPECT_EQ(r.status, 1);
            const std::string texto = c.saidaPadrao == SaidaPadrao::TUBO ? r.saida : std::string(
                reinterpret_cast<const char*>(leArquivo(arquivo).data()), leArquivo(arquivo).size());
            EXPECT_EQ(texto, (modo[0] == 'c' ? ROTULO_C1 : "") + mensagem(MSG_SAIDA_PADRAO, c.saida));
        }
    }
    EXPECT_TRUE(S_ISCHR(estado("/dev/null").st_mode));
}

TEST_F(Saida, DescritoresPadraoFechados) {
    // A file the run opens must not take the number of standard output, or
    // the progress text would go into it.
    const Bytes z = comprime(bytesDe("abracadabra"), "texto");
    const std::string saida = caminho("saida");
    for (const bool todos : {false, true}) {
        Opcoes o;
        o.saidaPadrao = SaidaPadrao::FECHADA;
        o.fechaEntrada = o.fechaErro = todos;
        for (const char* modo : {"c", "d"}) {
            SCOPED_TRACE(std::string(modo) + (todos ? ", 0, 1 and 2 closed" : ", 1 closed"));
            const Execucao r = roda({modo, caminho(modo[0] == 'c' ? "texto" : "texto.z"), saida}, o);
            EXPECT_FALSE(r.sinal);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(leArquivo(saida), modo[0] == 'c' ? z : bytesDe("abracadabra"));
        }
    }
}

}  // namespace
