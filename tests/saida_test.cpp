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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "support.h"

namespace {

// Users other than the runner, by number: no account is needed to run as
// one or to give one a file. OUTRO runs the binary; ALHEIO plants files.
constexpr uid_t OUTRO = 65534;
constexpr uid_t ALHEIO = 54321;

struct stat estado(const std::string& caminho) {
    struct stat st = {};
    EXPECT_EQ(lstat(caminho.c_str(), &st), 0) << caminho;
    return st;
}

// The run reads, or has mapped, its input.
bool leEntrada(const Processo& p, const std::string& entrada) {
    return lidosPor(p.pid) > (uint64_t{1} << 20) || mapeou(p, entrada);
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

// FS_IMMUTABLE_FL on or off. False where the file system or the process
// cannot set it.
bool imutavel(const std::string& caminho, bool ligado) {
    const int fd = open(caminho.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = ligado ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// Takes the flag off again whatever happens, so the directory can go.
struct Imutavel {
    std::string caminho;
    ~Imutavel() { imutavel(caminho, false); }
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

    // The run is writing its output: its temporary file already holds bytes.
    bool escrevendo() const {
        const auto t = temporarios();
        std::error_code ec;
        return t.size() == 1 && std::filesystem::file_size(t[0], ec) > 0 && !ec;
    }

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
    int descomprimeAteEscrever(Processo& p, const Bytes& z, const std::string& saida) {
        const std::string fifo = caminho("fifo");
        if (!existe(fifo) && mkfifo(fifo.c_str(), 0600) != 0) return -1;
        signal(SIGPIPE, SIG_IGN);
        p = inicia({"d", fifo, saida});
        int fd;
        while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && aindaRoda(p))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd < 0 || fcntl(fd, F_SETFL, 0) != 0) return -1;
        // A full pipe blocks the writer while the run decodes what it has.
        const size_t pedaco = 64 * 1024;
        for (size_t feito = 0; feito + 2 * pedaco <= z.size() && !escrevendo(); feito += pedaco)
            if (!escreveTudo(fd, z.data() + feito, pedaco)) break;
        while (!escrevendo() && aindaRoda(p)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (escrevendo()) return fd;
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

    // Sets `o` to run the binary as a user other than root: the runner
    // itself, or OUTRO when the runner is root. False where that cannot be.
    bool comoNaoRoot(Opcoes* o) {
        if (geteuid() != 0) return true;
        o->usuario = OUTRO;
        return abreParaOutro();
    }
    // Gives `arquivo` to the user comoNaoRoot runs as.
    void daAoNaoRoot(const std::string& arquivo) {
        if (geteuid() == 0) {
            ASSERT_EQ(chown(arquivo.c_str(), OUTRO, OUTRO), 0);
        }
    }

    Bytes dadosGrandes;
};

// ---------------------------------------------------------------------------
// Interrupted runs

TEST_F(Saida, SinalNoMeioDaEscritaNaoDeixaNada) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    const std::string entradaC = grande();
    const Bytes z = comprime(inclinado(3 << 20, 0.05, 1), "texto");
    const std::string saida = caminho("saida"), copia = caminho("copia");
    ASSERT_EQ(mkfifo(caminho("fifo").c_str(), 0600), 0);
    enum Antes { NOVA, EXISTIA, COM_LINK_DURO };
    const char* const nomes[] = {"new output", "output existed", "output with another hard link"};
    for (const char* modo : {"c", "d"}) {
        for (const Antes antes : {NOVA, EXISTIA, COM_LINK_DURO}) {
            for (const int sinal : {SIGINT, SIGTERM, SIGHUP}) {
                SCOPED_TRACE(std::string(modo) + ", " + nomes[antes] + ", " + strsignal(sinal));
                std::filesystem::remove(saida);
                std::filesystem::remove(copia);
                if (antes != NOVA) escreveArquivo(saida, bytesDe("old"));
                if (antes == COM_LINK_DURO) std::filesystem::create_hard_link(saida, copia);
                const std::vector<std::string> nomesAntes = nomesEm(dir);
                Processo p;
                if (modo[0] == 'c') {
                    p = inicia({"c", entradaC, saida});
                    ASSERT_TRUE(paraQuando(p, [&] { return escrevendo(); })) << "the run ended before it wrote";
                    kill(p.pid, sinal);
                    kill(p.pid, SIGCONT);
                } else {
                    const int fifo = descomprimeAteEscrever(p, z, saida);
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

TEST_F(Saida, SigkillDeixaASaidaExistenteIntacta) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    // Nothing can remove the temporary file then; it is named after the
    // output, so whoever finds it knows what it is. The output's other hard
    // link is untouched too.
    const std::string entradaC = grande();
    const Bytes z = comprime(inclinado(3 << 20, 0.05, 2), "texto");
    const std::string saida = caminho("saida"), copia = caminho("copia");
    escreveArquivo(saida, bytesDe("old"));
    std::filesystem::create_hard_link(saida, copia);
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        Processo p;
        int fifo = -1;
        if (modo[0] == 'c') {
            p = inicia({"c", entradaC, saida});
            ASSERT_TRUE(paraQuando(p, [&] { return escrevendo(); }));
        } else {
            fifo = descomprimeAteEscrever(p, z, saida);
            ASSERT_GE(fifo, 0);
        }
        kill(p.pid, SIGKILL);
        if (fifo >= 0) close(fifo);
        const Execucao r = espera(p);
        EXPECT_EQ(r.status, 128 + SIGKILL);
        EXPECT_EQ(leArquivo(saida), bytesDe("old"));
        EXPECT_EQ(leArquivo(copia), bytesDe("old"));
        EXPECT_EQ(estado(copia).st_ino, estado(saida).st_ino);
        const auto t = temporarios();
        ASSERT_EQ(t.size(), 1u);
        const std::string nome = std::filesystem::path(t[0]).filename().string();
        EXPECT_EQ(nome.rfind(".saida.zempra-", 0), 0u) << nome;
        EXPECT_EQ(nome.size(), std::string(".saida.zempra-XXXXXX").size()) << nome;
        std::filesystem::remove(t[0]);
    }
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
            ASSERT_TRUE(paraQuando(p, [&] { return escrevendo(); })) << "the run ended before it wrote";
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

TEST_F(Saida, RenomeacaoRecusadaDeixaASaidaComoEra) {
    // In a sticky directory of a group, a member may write another member's
    // file and create files, but not rename onto that file: the rename
    // fails, and that is a failed write.
    comprime(bytesDe("abracadabra"), "texto");
    if (!abreParaOutro()) GTEST_SKIP() << "cannot run the binary as another user here";
    const std::string compartilhado = caminho("compartilhado"), saida = compartilhado + "/saida";
    std::filesystem::create_directory(compartilhado);
    escreveArquivo(saida, bytesDe("old"));
    ASSERT_EQ(chown(compartilhado.c_str(), 0, OUTRO), 0);
    ASSERT_EQ(chmod(compartilhado.c_str(), 01770), 0);
    ASSERT_EQ(chown(saida.c_str(), 0, OUTRO), 0);
    ASSERT_EQ(chmod(saida.c_str(), 0664), 0);
    Opcoes o;
    o.usuario = OUTRO;
    const Execucao rc = roda({"c", entradaDe("c"), saida}, o);
    EXPECT_EQ(rc.status, 1);
    EXPECT_EQ(rc.saida, estagiosC() + mensagem(MSG_ESCREVER, saida));
    const Execucao rd = roda({"d", entradaDe("d"), saida}, o);
    EXPECT_EQ(rd.status, 1);
    EXPECT_TRUE(terminaCom(rd.saida, ROTULO_D2 + mensagem(MSG_ESCREVER, saida))) << rd.saida;
    EXPECT_EQ(leArquivo(saida), bytesDe("old"));
    EXPECT_EQ(nomesEm(compartilhado), std::vector<std::string>{"saida"});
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
            return c.naPrimeiraPassagem ? saidaAteAgora(p) == ROTULO_C1 && leEntrada(p, entrada) : escrevendo();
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

TEST_F(Saida, RecusasVerificadasDeNovoAntesDaRenomeacao) {
    PULA_SOB_EMULACAO(PARADA_SOB_EMULACAO);
    // What would have refused the output when the run opened it, come about
    // while it writes, refuses it right before the rename, with the same
    // message; the file there stays as it is.
    const std::string entrada = grande(), d = caminho("d"), saida = d + "/saida";
    std::filesystem::create_directory(d);
    const bool root = geteuid() == 0;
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
        const bool parado = paraQuando(p, [&] { return escrevendo(); });
        const bool mudou = parado && c.muda();
        const Imutavel guarda{saida};
        kill(p.pid, SIGCONT);
        const Execucao r = espera(p);
        ASSERT_TRUE(parado) << "the run ended before it could be stopped";
        if (!mudou) {
            std::cout << "skipped (cannot be done here): " << c.nome << "\n";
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
        ASSERT_TRUE(paraQuando(a, [&] { return escrevendo(); }));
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
    // As a plain open of the output for writing: the output's own mode
    // counts, not only its directory's (which here takes new files). Root may
    // write any file that is not immutable.
    comprime(bytesDe("abracadabra"), "texto");
    const std::string d = caminho("d"), saida = d + "/saida";
    std::filesystem::create_directory(d);
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    const bool root = geteuid() == 0;
    Opcoes naoRoot;
    const bool podeNaoRoot = comoNaoRoot(&naoRoot);
    const struct {
        const char* nome;
        bool possivel;
        bool comoNaoRoot;  // run by a user other than root; else by root
        bool doNaoRoot;    // the output is that user's; else root's
        mode_t modo;
        bool aceita;
    } casos[] = {
        {"0444, its owner's", podeNaoRoot, true, true, 0444, false},
        {"0644, another user's", podeNaoRoot && root, true, false, 0644, false},
        {"0444, root", root, false, false, 0444, true},
    };
    int feitos = 0;
    for (const auto& c : casos) {
        if (!c.possivel) continue;
        feitos++;
        for (const char* modo : {"c", "d"}) {
            SCOPED_TRACE(std::string(modo) + ", " + c.nome);
            escreveArquivo(saida, bytesDe("old"));
            if (root) {
                ASSERT_EQ(chown(saida.c_str(), c.doNaoRoot ? OUTRO : 0, c.doNaoRoot ? OUTRO : 0), 0);
            }
            ASSERT_EQ(chmod(saida.c_str(), c.modo), 0);
            const Opcoes o = c.comoNaoRoot ? naoRoot : Opcoes{};
            if (c.aceita) {
                esperaAceita(modo, saida, saida, o);
            } else {
                esperaRecusada(modo, saida, o);
                EXPECT_EQ(leArquivo(saida), bytesDe("old"));
            }
            EXPECT_EQ(estado(saida).st_mode & 07777, c.modo);
            EXPECT_EQ(nomesEm(d), std::vector<std::string>{"saida"});
            chmod(saida.c_str(), 0644);
        }
    }
    if (root && imutavel(saida, true)) {
        SCOPED_TRACE("immutable, root");
        const Imutavel guarda{saida};
        feitos++;
        for (const char* modo : {"c", "d"}) esperaRecusada(modo, saida);
    }
    if (feitos == 0) GTEST_SKIP() << "cannot run the binary as a user other than root here";
}

TEST_F(Saida, DiretorioStickyRecusaOQueOutrosPlantaram) {
    // In a sticky directory others may write (/tmp), as the kernel's
    // protected_symlinks and protected_regular rules say, whatever the
    // machine's settings: a link or an existing output owned by neither the
    // running user nor the directory's owner is refused, nothing touched.
    comprime(bytesDe("abracadabra"), "texto");
    if (!abreParaOutro() || !podeSerOutroUsuario(ALHEIO)) GTEST_SKIP() << "cannot run as or give files to other users here";
    // A link's target sits in a directory anyone may write, so that only the
    // link decides.
    const std::string st = caminho("st"), saida = st + "/saida", livre = caminho("livre"), alvo = livre + "/alvo";
    std::filesystem::create_directory(livre);
    ASSERT_EQ(chmod(livre.c_str(), 0777), 0);
    enum Tipo { LINK, ARQUIVO, FIFO };
    const struct {
        const char* nome;
        uid_t donoDir;
        mode_t modoDir;
        Tipo tipo;
        uid_t dono;     // of the link, the file or the FIFO
        long usuario;   // -1: root
        bool aceita;
    } casos[] = {
        {"a link another user planted", 0, 01777, LINK, ALHEIO, -1, false},
        {"a link another user planted, as a third user", 0, 01777, LINK, ALHEIO, OUTRO, false},
        {"a link of the running user", 0, 01777, LINK, 0, -1, true},
        {"a link of the directory's owner", ALHEIO, 01777, LINK, ALHEIO, -1, true},
        {"another user's link, the directory not writable by others", 0, 01775, LINK, ALHEIO, -1, true},
        {"another user's link, the directory not sticky", 0, 0777, LINK, ALHEIO, -1, true},
        {"another user's file", 0, 01777, ARQUIVO, ALHEIO, -1, false},
        {"another user's file, as a third user", 0, 01777, ARQUIVO, ALHEIO, OUTRO, false},
        {"the running user's own file, not root", 0, 01777, ARQUIVO, OUTRO, OUTRO, true},
        {"another user's FIFO", 0, 01777, FIFO, ALHEIO, -1, false},
    };
    for (const auto& c : casos) {
        for (const char* modo : {"c", "d"}) {
            SCOPED_TRACE(std::string(modo) + ", " + c.nome);
            std::filesystem::remove_all(st);
            std::filesystem::create_directory(st);
            ASSERT_EQ(chown(st.c_str(), c.donoDir, c.donoDir), 0);
            ASSERT_EQ(chmod(st.c_str(), c.modoDir), 0);
            escreveArquivo(alvo, bytesDe("old"));
            ASSERT_EQ(chmod(alvo.c_str(), 0666), 0);
            if (c.tipo == LINK) {
                std::filesystem::create_symlink(alvo, saida);
            } else if (c.tipo == ARQUIVO) {
                escreveArquivo(saida, bytesDe("old"));
                ASSERT_EQ(chmod(saida.c_str(), 0666), 0);
            } else {
                ASSERT_EQ(mkfifo(saida.c_str(), 0666), 0);
            }
            ASSERT_EQ(lchown(saida.c_str(), c.dono, c.dono), 0);
            Opcoes o;
            o.usuario = c.usuario;
            o.limiteSegundos = 10;  // a FIFO opened for writing waits for a reader
            const std::string escrito = c.tipo == LINK ? alvo : saida;
            if (c.aceita) {
                esperaAceita(modo, saida, escrito, o);
            } else {
                esperaRecusada(modo, saida, o);
                if (c.tipo != FIFO) {
                    EXPECT_EQ(leArquivo(escrito), bytesDe("old"));
                }
                EXPECT_EQ(estado(saida).st_uid, c.dono);
            }
            EXPECT_EQ(c.tipo == LINK, std::filesystem::is_symlink(saida));
            EXPECT_EQ(nomesEm(st), std::vector<std::string>{"saida"});
            EXPECT_EQ(nomesEm(livre), std::vector<std::string>{"alvo"});
        }
    }
}

TEST_F(Saida, NomesLongos) {
    // The temporary file's name is cut to fit NAME_MAX, and it is made in the
    // output's directory by its descriptor, so a path near PATH_MAX works too.
    const Bytes z = comprime(bytesDe("abracadabra"), "texto");
    std::string fundo = dir;
    while (fundo.size() + 201 < 3900) fundo.append("/").append(200, 'd');
    std::filesystem::create_directories(fundo);
    const std::string casos[] = {
        caminho(std::string(255, 'n')),
        fundo + "/" + std::string(4090 - fundo.size() - 1, 'p'),
    };
    for (const std::string& saida : casos) {
        SCOPED_TRACE(saida.size());
        const Execucao rc = roda({"c", caminho("texto"), saida});
        EXPECT_EQ(rc.status, 0) << rc.saida;
        EXPECT_EQ(leArquivo(saida), z);
        // Replaced, not written in place: a new file under the old name.
        const ino_t inode = estado(saida).st_ino;
        const Execucao rd = roda({"d", caminho("texto.z"), saida});
        EXPECT_EQ(rd.status, 0) << rd.saida;
        EXPECT_EQ(leArquivo(saida), bytesDe("abracadabra"));
        EXPECT_NE(estado(saida).st_ino, inode);
    }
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
        EXPECT_EQ(roda({modo, entrada, "/dev/full"}).status, 1);
    }
    // A FIFO, read as the run writes it.
    const std::string fifo = caminho("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes lido;
    std::thread leitor([&] { lido = leArquivo(fifo); });
    EXPECT_EQ(roda({"d", caminho("texto.z"), fifo}).status, 0);
    leitor.join();
    EXPECT_EQ(lido, bytesDe("abracadabra"));
    EXPECT_TRUE(S_ISFIFO(estado(fifo).st_mode));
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
    for (const char* dispositivo : {"/dev/null", "/dev/full"}) {
        EXPECT_TRUE(S_ISCHR(estado(dispositivo).st_mode)) << dispositivo << " was replaced";
    }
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
