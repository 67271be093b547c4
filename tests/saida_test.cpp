// What a run leaves of its output, through the binary: a run that fails, is
// refused or is interrupted leaves every file as it was (no partial file
// under the output's name, an existing output unchanged, nothing else in the
// directory); a run that succeeds replaces the output whole, keeps its mode,
// owner and links, and never replaces a device. Also the runs whose output
// would share a file with standard output, and closed standard descriptors.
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
#include <thread>

#include "support.h"

namespace {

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

    Bytes dadosGrandes;
};

// ---------------------------------------------------------------------------
// Interrupted runs

TEST_F(Saida, SinalNoMeioDaEscritaNaoDeixaNada) {
    const std::string entradaC = grande();
    const Bytes z = comprime(inclinado(3 << 20, 0.05, 1), "texto");
    const std::string saida = caminho("saida");
    ASSERT_EQ(mkfifo(caminho("fifo").c_str(), 0600), 0);
    for (const char* modo : {"c", "d"}) {
        for (const bool existia : {false, true}) {
            for (const int sinal : {SIGINT, SIGTERM, SIGHUP}) {
                SCOPED_TRACE(std::string(modo) + (existia ? ", output existed, " : ", new output, ") +
                             strsignal(sinal));
                if (existia) {
                    escreveArquivo(saida, bytesDe("old"));
                } else {
                    std::filesystem::remove(saida);
                }
                const std::vector<std::string> antes = nomesEm(dir);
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
                if (existia) {
                    EXPECT_EQ(leArquivo(saida), bytesDe("old"));
                }
                EXPECT_EQ(nomesEm(dir), antes);
            }
        }
    }
}

TEST_F(Saida, SigkillDeixaASaidaExistenteIntacta) {
    // Nothing can remove the temporary file then; it is named after the
    // output, so whoever finds it knows what it is.
    const std::string entradaC = grande();
    const Bytes z = comprime(inclinado(3 << 20, 0.05, 2), "texto");
    const std::string saida = caminho("saida");
    escreveArquivo(saida, bytesDe("old"));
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
        const auto t = temporarios();
        ASSERT_EQ(t.size(), 1u);
        const std::string nome = std::filesystem::path(t[0]).filename().string();
        EXPECT_EQ(nome.rfind(".saida.zempra-", 0), 0u) << nome;
        EXPECT_EQ(nome.size(), std::string(".saida.zempra-XXXXXX").size()) << nome;
        std::filesystem::remove(t[0]);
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
    // An immutable output cannot be replaced: the rename fails, and that is
    // a failed write.
    comprime(bytesDe("abracadabra"), "texto");
    const std::string saida = caminho("saida");
    escreveArquivo(saida, bytesDe("old"));
    if (!imutavel(saida, true)) GTEST_SKIP() << "cannot make a file immutable here";
    const Imutavel guarda{saida};
    const Execucao rc = roda({"c", caminho("texto"), saida});
    EXPECT_EQ(rc.status, 1);
    EXPECT_EQ(rc.saida, estagiosC() + mensagem(MSG_ESCREVER, saida));
    const Execucao rd = roda({"d", caminho("texto.z"), saida});
    EXPECT_EQ(rd.status, 1);
    EXPECT_TRUE(terminaCom(rd.saida, ROTULO_D2 + mensagem(MSG_ESCREVER, saida))) << rd.saida;
    EXPECT_EQ(leArquivo(saida), bytesDe("old"));
    EXPECT_EQ(nomesEm(dir), (std::vector<std::string>{"saida", "texto", "texto.z"}));
}

TEST_F(Saida, SaidaQueMudaNoMeioDaExecucao) {
    // Whatever the output's name has come to name by the end is checked
    // right before it is replaced or truncated: the input itself (a hard
    // link made while the run counts, and the output is then written in
    // place; or while it writes, when the output is about to be renamed
    // onto), or something other than a regular file.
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

TEST_F(Saida, DuasExecucoesNumaSaida) {
    // One run paused in the middle of its write while another writes the
    // same output: each writes a file of its own, and the last rename wins
    // with one complete file.
    const std::string entrada = grande(), saida = caminho("saida");
    const Bytes zPequeno = comprime(bytesDe("abracadabra"), "pequeno");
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
        // An existing one keeps its mode, and its owner and group where the
        // run may set them.
        escreveArquivo(saida, bytesDe("old"));
        chmod(saida.c_str(), 0751);
        if (root) {
            EXPECT_EQ(chown(saida.c_str(), 1234, 5678), 0);
        }
        EXPECT_EQ(roda({modo, entrada, saida}).status, 0);
        const struct stat st = estado(saida);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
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

TEST_F(Saida, SaidaComOutroLinkDuroEscritaNoLugar) {
    // The other names must see the new content, so the file is not replaced.
    const Bytes z = comprime(bytesDe("abracadabra"), "texto");
    const std::string saida = caminho("saida"), outro = caminho("outro");
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        escreveArquivo(saida, Bytes(5000, 'o'));
        std::filesystem::remove(outro);
        std::filesystem::create_hard_link(saida, outro);
        const ino_t inode = estado(saida).st_ino;
        EXPECT_EQ(roda({modo, caminho(modo[0] == 'c' ? "texto" : "texto.z"), saida}).status, 0);
        EXPECT_EQ(estado(saida).st_ino, inode);
        EXPECT_EQ(leArquivo(outro), modo[0] == 'c' ? z : bytesDe("abracadabra"));
    }
    // Written in place, a failed run removes the name it was given; the
    // other name is the user's.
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
        EXPECT_FALSE(existe(saida));
        EXPECT_TRUE(existe(outro));
    }
}

TEST_F(Saida, DiretorioQueRecusaArquivoNovoEscritoNoLugar) {
    const Bytes z = comprime(bytesDe("abracadabra"), "texto");
    const std::string fechado = caminho("fechado"), saida = fechado + "/saida";
    std::filesystem::create_directory(fechado);
    escreveArquivo(saida, bytesDe("old"));
    // Root creates files in any directory it may not write to, but not in an
    // immutable one.
    const bool root = geteuid() == 0;
    if (root ? !imutavel(fechado, true) : chmod(fechado.c_str(), 0555) != 0)
        GTEST_SKIP() << "cannot make a directory refuse new files here";
    const Imutavel guarda{root ? fechado : ""};
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        const Execucao r = roda({modo, caminho(modo[0] == 'c' ? "texto" : "texto.z"), saida});
        EXPECT_EQ(r.status, 0) << r.saida;
        EXPECT_EQ(leArquivo(saida), modo[0] == 'c' ? z : bytesDe("abracadabra"));
    }
    EXPECT_EQ(nomesEm(fechado), std::vector<std::string>{"saida"});
    if (!root) chmod(fechado.c_str(), 0755);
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
        const Execucao rd = roda({"d", caminho("texto.z"), saida});
        EXPECT_EQ(rd.status, 0) << rd.saida;
        EXPECT_EQ(leArquivo(saida), bytesDe("abracadabra"));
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
