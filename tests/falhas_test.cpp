// Faults from outside, through the binary: damaged compressed files, outputs
// that refuse writes, full file systems, inputs that cannot be read or cannot
// be read twice, one file under two names, inputs too long for the header,
// memory that runs out. Each run ends with its message, status 1, no partial
// output file and an existing output as it was, or finishes cleanly; never
// with a signal, a hang, a report on standard error or a leftover.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "decodifica.h"
#include "support.h"

namespace {

// The start of the statistics line, which no failed run prints.
const std::string ESTATISTICAS(MSG_ESTATISTICAS, std::string_view(MSG_ESTATISTICAS).find('%'));

// The run ended by itself: no signal, and nothing on standard error, where a
// sanitizer's report or a failed internal check would be.
#define EXPECT_TERMINOU(r)                                  \
    do {                                                    \
        EXPECT_FALSE((r).sinal) << "status " << (r).status; \
        EXPECT_EQ((r).erro, "");                            \
    } while (0)

// The run failed as it should: status 1, `texto` as the last thing on
// standard output, and no file left at `deixado`.
#define EXPECT_FALHOU(r, texto, deixado)                                         \
    do {                                                                        \
        EXPECT_TERMINOU(r);                                                     \
        EXPECT_EQ((r).status, 1);                                               \
        EXPECT_TRUE(terminaCom((r).saida, texto)) << (r).saida;                 \
        EXPECT_FALSE(existe(deixado)) << "partial output left: " << (deixado); \
    } while (0)

// A tmpfs of its own, mounted at `ponto` with `opcoes` in a mount namespace
// of this process (entered the first time), so that no mount outlives the
// process; the binary it runs shares it. False where it may not mount.
bool montaTmpfs(const std::string& ponto, const std::string& opcoes) {
    static const bool espaco = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return espaco && mount("tmpfs", ponto.c_str(), "tmpfs", 0, opcoes.c_str()) == 0;
}

class Falhas : public ComDiretorio {
protected:
    void TearDown() override {
        for (const std::string& p : montados) umount2(p.c_str(), MNT_DETACH);
        ComDiretorio::TearDown();
    }
    // A directory `nome` of the test's, with a tmpfs mounted on it until the
    // test ends.
    bool tmpfs(const std::string& nome, const std::string& opcoes) {
        std::filesystem::create_directory(caminho(nome));
        if (!montaTmpfs(caminho(nome), opcoes)) return false;
        montados.push_back(caminho(nome));
        return true;
    }
    std::vector<std::string> montados;
};

// ---------------------------------------------------------------------------
// Damaged compressed files

TEST_F(Falhas, CompactadoCortadoEmCadaTamanho) {
    // Every byte of a file the compressor writes holds a needed bit (the
    // padding is shorter than a byte), so every cut must be refused.
    const struct {
        const char* nome;
        Bytes dados;
    } casos[] = {
        {"texto", textoComum(600, 1)},    // tree of several blocks, then codes
        {"uma_folha", Bytes(1000, 'a')},  // header and a 9-bit tree only
        {"vazio", Bytes{}},               // header 0 and the one-leaf tree of 0x00
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const Bytes z = comprime(c.dados, c.nome);
        ASSERT_GE(z.size(), 6u);
        const std::string cortado = caminho("cortado"), saida = caminho("saida");
        for (size_t len = 0; len < z.size(); len++) {
            SCOPED_TRACE("cut at " + std::to_string(len));
            escreveArquivo(cortado, Bytes(z.begin(), z.begin() + static_cast<long>(len)));
            const Execucao r = roda({"d", cortado, saida});
            EXPECT_FALHOU(r, mensagem(MSG_TRUNCADO, cortado), saida);
            // Shorter than the header: nothing is printed before the error.
            if (len < 4) {
                EXPECT_EQ(r.saida, mensagem(MSG_TRUNCADO, cortado));
            }
        }
    }
}

TEST_F(Falhas, CompactadoGrandeCortadoPertoDoFim) {
    // Large enough for the decoder to refill its block several times; the
    // cuts near the end land in its careful tail, the others in the fast loop.
    const Bytes dados = ruido(1500000, 7);
    const Bytes z = comprime(dados, "grande");
    ASSERT_GT(z.size(), 3 * (size_t{1} << 18));
    const std::string cortado = caminho("cortado"), saida = caminho("saida");

    std::set<size_t> cortes = {z.size() / 3, z.size() / 2};
    for (size_t menos = 1; menos <= 17; menos++) cortes.insert(z.size() - menos);
    for (size_t len : cortes) {
        SCOPED_TRACE("cut at " + std::to_string(len));
        escreveArquivo(cortado, Bytes(z.begin(), z.begin() + static_cast<long>(len)));
        const Execucao r = roda({"d", cortado, saida});
        EXPECT_FALHOU(r, ROTULO_D2 + mensagem(MSG_TRUNCADO, cortado), saida);
    }
    // The whole file decodes.
    escreveArquivo(cortado, z);
    const Execucao r = roda({"d", cortado, saida});
    EXPECT_TERMINOU(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(leArquivo(saida) == dados);
}

TEST_F(Falhas, BitTrocadoNoCabecalhoOuNaArvore) {
    // A flip in the header changes N; one in the tree changes its shape or
    // its symbols. The decoder must either refuse the file or write exactly
    // the N bytes its header now claims.
    const Bytes dados = textoComum(600, 1);
    const Bytes z = comprime(dados, "texto");
    const size_t folhas = std::set<uint8_t>(dados.begin(), dados.end()).size();
    const size_t bytesDaArvore = (10 * folhas - 1 + 7) / 8;  // 10k - 1 bits
    const std::string trocado = caminho("trocado"), saida = caminho("saida");
    int recusados = 0;
    for (size_t bit = 0; bit < 8 * (4 + bytesDaArvore); bit++) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        Bytes f = z;
        f[bit / 8] = static_cast<uint8_t>(f[bit / 8] ^ (0x80 >> (bit % 8)));
        escreveArquivo(trocado, f);
        std::filesystem::remove(saida);
        const Execucao r = roda({"d", trocado, saida});
        EXPECT_TERMINOU(r);
        if (r.status == 0) {
            EXPECT_TRUE(terminaCom(r.saida, ROTULO_D2 + std::string(MSG_OK) + "\n")) << r.saida;
            EXPECT_EQ(std::filesystem::file_size(saida), leCabecalho(f.data()));
        } else {
            recusados++;
            EXPECT_FALHOU(r, mensagem(MSG_TRUNCADO, trocado), saida);
        }
    }
    // Flips of N's high bits ask for more symbols than the payload holds.
    EXPECT_GE(recusados, 20);
}

TEST_F(Falhas, ArvoreCortadaOuGrandeDemais) {
    const std::string arquivo = caminho("arvore"), saida = caminho("saida");
    const struct {
        const char* nome;
        Bytes arquivo;
    } casos[] = {
        // 64 internal nodes, and the file ends (one that goes on past 255
        // internal nodes is the command-line tests' EndlessTree)
        {"zeros que acabam", comCabecalho(1, Bytes(8, 0x00))},
        // 256 internal nodes, one too many; payload: the path to the deepest
        // leaf
        {"257 folhas", arquivoEmPente(1, 256, std::string(256, '1'))},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        escreveArquivo(arquivo, c.arquivo);
        const Execucao r = roda({"d", arquivo, saida});
        EXPECT_FALHOU(r, ROTULO_D1 + mensagem(MSG_TRUNCADO, arquivo), saida);
    }
}

TEST_F(Falhas, ArvoreDe256FolhasNoLimite) {
    // The largest tree a file may hold: a comb of 255 internal nodes, so the
    // deepest code is 255 bits long. Three symbols: the deepest leaf (byte
    // 0xff), the first one (0x00), and the one above the deepest (0xfe).
    const std::string simbolos = std::string(255, '1') + "0" + std::string(254, '1') + "0";
    const std::string arquivo = caminho("pente"), saida = caminho("saida");
    escreveArquivo(arquivo, arquivoEmPente(3, ARVORE_MAX_INTERNOS, simbolos));
    const Execucao r = roda({"d", arquivo, saida});
    EXPECT_TERMINOU(r);
    EXPECT_EQ(r.status, 0) << r.saida;
    EXPECT_EQ(leArquivo(saida), hex("ff 00 fe"));
}

// ---------------------------------------------------------------------------
// Outputs that refuse writes

TEST_F(Falhas, DevFullComoSaida) {
    struct stat st;
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full here";
    // Small: the writes fail only at the final flush. Large: a whole block
    // is refused in the middle of the pass.
    const struct {
        const char* nome;
        Bytes dados;
    } casos[] = {{"pequeno", textoComum(600, 1)}, {"grande", ruido(1500000, 3)}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const Bytes z = comprime(c.dados, c.nome);
        const Execucao rc = roda({"c", caminho(c.nome), "/dev/full"});
        const Execucao rd = roda({"d", caminho(std::string(c.nome) + ".z"), "/dev/full"});
        for (const Execucao* r : {&rc, &rd}) {
            EXPECT_TERMINOU(*r);
            EXPECT_EQ(r->status, 1);
            EXPECT_EQ(r->saida.find(ESTATISTICAS), std::string::npos) << r->saida;
        }
        EXPECT_TRUE(terminaCom(rc.saida, ROTULO_C4 + mensagem(MSG_ESCREVER, "/dev/full"))) << rc.saida;
        EXPECT_TRUE(terminaCom(rd.saida, ROTULO_D2 + mensagem(MSG_ESCREVER, "/dev/full"))) << rd.saida;
        ASSERT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/full was replaced or removed";
    }
    // Written in place: no temporary file was made beside it.
    for (const std::string& nome : nomesEm("/dev")) EXPECT_EQ(nome.find(".zempra-"), std::string::npos) << nome;
}

TEST_F(Falhas, EscritaRecusadaNoMeioDeixaASaidaComoEra) {
    // A regular output that stops taking bytes: a file size limit, with
    // SIGXFSZ at its default disposition, fails like a full disk. No partial
    // file is left, and an output that was there is unchanged.
    const Bytes dados = ruido(400000, 5);
    const Bytes z = comprime(dados, "dados");
    const uint64_t limite = 64 * 1024;
    ASSERT_GT(z.size(), limite);
    for (const bool existia : {false, true}) {
        SCOPED_TRACE(existia ? "output existed" : "new output");
        for (const char* modo : {"c", "d"}) {
            SCOPED_TRACE(modo);
            const std::string entrada = caminho(modo[0] == 'c' ? "dados" : "dados.z"), saida = caminho("saida");
            if (existia) escreveArquivo(saida, bytesDe("old"));
            const Execucao r = rodaComLimiteDeArquivo({modo, entrada, saida}, limite);
            EXPECT_TERMINOU(r);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(terminaCom(r.saida, mensagem(MSG_ESCREVER, saida))) << r.saida;
            EXPECT_EQ(r.saida.find(ESTATISTICAS), std::string::npos) << r.saida;
            if (existia) {
                EXPECT_EQ(leArquivo(saida), bytesDe("old"));
            } else {
                EXPECT_FALSE(existe(saida)) << "partial output left";
            }
            std::vector<std::string> esperados = {"dados", "dados.z"};
            if (existia) esperados.push_back("saida");
            EXPECT_EQ(nomesEm(dir), esperados) << "something else was left";
            std::filesystem::remove(saida);
        }
    }
}

TEST_F(Falhas, EscritaRecusadaAtravesDeLinkDeixaOAlvoComoEra) {
    // Through a symbolic link the file written is the link's target, in the
    // target's directory; the link itself is the user's.
    const Bytes z = comprime(ruido(400000, 6), "dados");
    const std::string outro = caminho("outro");
    std::filesystem::create_directory(outro);
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        const std::string entrada = caminho(modo[0] == 'c' ? "dados" : "dados.z");
        const std::string alvo = outro + "/alvo", link = caminho("link");
        escreveArquivo(alvo, bytesDe("old"));
        std::filesystem::remove(link);
        std::filesystem::create_symlink(alvo, link);
        const Execucao r = rodaComLimiteDeArquivo({modo, entrada, link}, 64 * 1024);
        EXPECT_TERMINOU(r);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(terminaCom(r.saida, mensagem(MSG_ESCREVER, link))) << r.saida;
        EXPECT_EQ(leArquivo(alvo), bytesDe("old"));
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(nomesEm(outro), std::vector<std::string>{"alvo"});
    }
}

TEST_F(Falhas, SistemaDeArquivosCheio) {
    // A file system with no file left to give refuses the temporary file
    // (ENOSPC): the run is refused as one whose output cannot be opened or
    // created, and the output is never written in place instead. One with no
    // room for the data fails the write. Either way the output is unchanged.
    const Bytes dados = ruido(400000, 8);
    const Bytes z = comprime(dados, "dados");
    // Its root and the output take the only two inodes; 64 KiB hold neither
    // the compressed file nor the restored one.
    if (!tmpfs("sem_inodes", "nr_inodes=2,mode=0755") || !tmpfs("sem_espaco", "size=64k,mode=0755"))
        GTEST_SKIP() << "cannot mount a tmpfs here";
    for (const std::string nome : {"sem_inodes", "sem_espaco"}) {
        const std::string saida = caminho(nome) + "/saida";
        escreveArquivo(saida, bytesDe("old"));
        for (const char* modo : {"c", "d"}) {
            SCOPED_TRACE(nome + ", " + modo);
            const std::string entrada = caminho(modo[0] == 'c' ? "dados" : "dados.z");
            const Execucao r = roda({modo, entrada, saida});
            EXPECT_TERMINOU(r);
            EXPECT_EQ(r.status, 1);
            const char* formato = nome == "sem_espaco" ? MSG_ESCREVER : modo[0] == 'c' ? MSG_ABRIR_SAIDA : MSG_CRIAR_SAIDA;
            EXPECT_TRUE(terminaCom(r.saida, mensagem(formato, saida))) << r.saida;
            if (nome == "sem_inodes" && modo[0] == 'd') {
                EXPECT_EQ(r.saida, mensagem(formato, saida));
            }
            EXPECT_EQ(leArquivo(saida), bytesDe("old"));
            EXPECT_EQ(nomesEm(caminho(nome)), std::vector<std::string>{"saida"});
        }
    }
}

// ---------------------------------------------------------------------------
// Inputs that cannot be read, or not twice

TEST_F(Falhas, DiretorioComoEntrada) {
    // It opens for reading, but every read fails: not an empty input.
    const std::string d = caminho("dir"), saida = caminho("saida");
    std::filesystem::create_directory(d);
    const Execucao rc = roda({"c", d, saida});
    EXPECT_FALHOU(rc, mensagem(MSG_LER, d), saida);
    EXPECT_EQ(rc.saida, ROTULO_C1 + mensagem(MSG_LER, d));
    const Execucao rd = roda({"d", d, saida});
    EXPECT_FALHOU(rd, mensagem(MSG_LER, d), saida);
    EXPECT_EQ(rd.saida, mensagem(MSG_LER, d));
}

// Whether process `pid` sleeps in a system call that waits (state S).
bool dorme(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string linha;
    std::getline(f, linha);
    const size_t fim = linha.rfind(')');  // past the name, which may hold anything
    return fim != std::string::npos && linha.compare(fim, 3, ") S") == 0;
}

TEST_F(Falhas, ErroDeLeituraDentroDaArvore) {
    // A read of a terminal fails (EIO) when the other side closes while the
    // read waits, where a pipe would only end. The run gets abracadabra's
    // header and the first 3 of its 7 tree bytes; once it waits for the rest,
    // the other side closes: a failed read, not a truncated file.
    const int mestre = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mestre < 0) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_EQ(grantpt(mestre), 0);
    ASSERT_EQ(unlockpt(mestre), 0);
    const std::string terminal = ptsname(mestre);
    struct termios modo;
    ASSERT_EQ(tcgetattr(mestre, &modo), 0);
    cfmakeraw(&modo);  // every byte passed on as it is, none held for a line
    ASSERT_EQ(tcsetattr(mestre, TCSANOW, &modo), 0);
    const std::string saida = caminho("saida");
    Processo p = inicia({"d", terminal, saida});
    const Bytes parte = hex("0b 00 00 00 58 56 25");
    EXPECT_EQ(write(mestre, parte.data(), parte.size()), static_cast<ssize_t>(parte.size()));
    // After the tree step's label, the one wait the run can be in is the read
    // of the rest of the tree.
    bool esperando = false;
    for (int i = 0; i < 10000 && !esperando && aindaRoda(p); i++) {
        esperando = saidaAteAgora(p) == antesDaArvore(11) && dorme(p.pid);
        if (!esperando) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(mestre);
    const Execucao r = espera(p);
    ASSERT_TRUE(esperando) << "the run never waited for the rest of the tree: " << r.saida;
    EXPECT_FALHOU(r, mensagem(MSG_LER, terminal), saida);
    EXPECT_EQ(r.saida, antesDaArvore(11) + mensagem(MSG_LER, terminal));
}

TEST_F(Falhas, PipeComoEntrada) {
    const Bytes dados = textoComum(5000, 2);
    const std::string texto(dados.begin(), dados.end()), saida = caminho("saida");
    // Compression reads its input twice, and a pipe cannot be rewound: it is
    // refused as soon as it is open, before it is read, and an existing
    // output stays as it was.
    for (const bool existia : {false, true}) {
        SCOPED_TRACE(existia ? "output existed" : "new output");
        if (existia) escreveArquivo(saida, bytesDe("old"));
        const Execucao rc = roda({"c", "/dev/stdin", saida}, &texto);
        EXPECT_TERMINOU(rc);
        EXPECT_EQ(rc.status, 1);
        EXPECT_EQ(rc.saida, ROTULO_C1 + mensagem(MSG_RELER, "/dev/stdin"));
        if (existia) {
            EXPECT_EQ(leArquivo(saida), bytesDe("old"));
        } else {
            EXPECT_FALSE(existe(saida));
        }
    }
    // A pipe that never gets a byte, nor its end: a run that read it would
    // hang until the runner's alarm.
    Opcoes parada;
    parada.entradaParada = true;
    const Execucao rp = roda({"c", "/dev/stdin", caminho("outra")}, parada);
    EXPECT_FALHOU(rp, ROTULO_C1 + mensagem(MSG_RELER, "/dev/stdin"), caminho("outra"));
    // Decompression reads once, so a pipe is fine.
    const Bytes z = comprime(dados, "texto");
    const std::string compactado(z.begin(), z.end());
    const Execucao rd = roda({"d", "/dev/stdin", saida}, &compactado);
    EXPECT_TERMINOU(rd);
    EXPECT_EQ(rd.status, 0) << rd.saida;
    EXPECT_TRUE(leArquivo(saida) == dados);
}

TEST_F(Falhas, EntradaQueCresceEntreAsPassagens) {
    // /proc/self/io is the reader's own I/O tally. Its "wchar:" line counts
    // the bytes written so far: the first stage label (2 digits) when the
    // first pass reads it, three more labels and OKs (3 digits) when the
    // second pass does. So the input is one byte longer the second time.
    if (access("/proc/self/io", R_OK) != 0) GTEST_SKIP() << "no /proc/self/io here";
    const std::string saida = caminho("saida");
    const Execucao r = roda({"c", "/proc/self/io", saida});
    EXPECT_FALHOU(r, ROTULO_C4 + mensagem(MSG_MUDOU, "/proc/self/io"), saida);
}

// Steps the traced run `p` (Opcoes::rastreado) from one system call to the
// next until its `vez`-th pread of `caminho` at offset 0, the first read of a
// pass, has returned, and leaves it stopped there, still traced. False when
// the run ends first or tracing fails.
bool paraNaPrimeiraLeitura(const Processo& p, const std::string& caminho, int vez) {
    bool leCaminho = false;
    return rastreia(p, [&](const __ptrace_syscall_info& c) {
               if (c.op == PTRACE_SYSCALL_INFO_ENTRY) {
                   leCaminho = false;
                   if (c.entry.nr == SYS_pread64 && c.entry.args[3] == 0) {
                       const std::string fd = "/proc/" + std::to_string(p.pid) + "/fd/" +
                                              std::to_string(static_cast<int>(c.entry.args[0]));
                       std::error_code ec;
                       leCaminho = std::filesystem::read_symlink(fd, ec) == caminho;
                   }
                   return false;
               }
               return c.op == PTRACE_SYSCALL_INFO_EXIT && leCaminho && !c.exit.is_error && --vez == 0;
           }) == Rastreio::PARADO;
}

TEST_F(Falhas, EntradaCortadaDuranteUmaPassagem) {
    PULA_SOB_EMULACAO(RASTREIO_SOB_EMULACAO);
    // Cut short while a pass reads it (right after the pass's first read), a
    // regular input reads shorter than it was, and its size is not the one
    // the pass began with: it has changed, and nothing is left of the output.
    const Bytes dados = ruido(24 << 20, 9);
    const std::string entrada = caminho("entrada"), saida = caminho("saida");
    Opcoes rastreado;
    rastreado.rastreado = true;
    for (const bool naSegunda : {false, true})
        for (const size_t novo : {size_t{0}, dados.size() / 2, dados.size() - 1}) {
            SCOPED_TRACE(std::string(naSegunda ? "second" : "first") + " pass, cut to " + std::to_string(novo));
            escreveArquivo(entrada, dados);
            escreveArquivo(saida, bytesDe("old"));
            Processo p = inicia({"c", entrada, saida}, rastreado);
            const bool parado =
                paraNaPrimeiraLeitura(p, std::filesystem::canonical(entrada).string(), naSegunda ? 2 : 1);
            if (parado) {
                EXPECT_EQ(truncate(entrada.c_str(), static_cast<off_t>(novo)), 0);
                EXPECT_EQ(ptrace(PTRACE_DETACH, p.pid, nullptr, 0), 0);
            }
            const Execucao r = espera(p);
            if (r.status == 125) GTEST_SKIP() << "this process cannot trace its children (ptrace)";
            ASSERT_TRUE(parado) << "the run never read its input from its start";
            EXPECT_TERMINOU(r);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.saida, (naSegunda ? estagiosC() : ROTULO_C1) + mensagem(MSG_MUDOU, entrada));
            EXPECT_EQ(leArquivo(saida), bytesDe("old"));
        }
}

TEST_F(Falhas, EntradaAusenteNaoDeixaOAlvoDeUmLinkPendente) {
    // Mode d creates its output before it opens the input; through a link to
    // nothing, the file it created is the target, and that goes again.
    const std::string alvo = caminho("alvo"), link = caminho("link");
    std::filesystem::create_symlink(alvo, link);
    const Execucao r = roda({"d", caminho("nao_existe"), link});
    EXPECT_FALHOU(r, mensagem(MSG_ABRIR_ENTRADA_D, caminho("nao_existe")), alvo);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// ---------------------------------------------------------------------------
// One file under two names

TEST_F(Falhas, EntradaESaidaSaoOMesmoArquivo) {
    const std::string f = caminho("f"), simbolica = caminho("simbolica"), dura = caminho("dura");
    const Bytes z = comprime(textoComum(600, 1), "texto");
    const struct {
        const char* como;
        std::string entrada, saida;
    } nomes[] = {
        {"same name", f, f},
        {"with ./", f, dir + "/./f"},
        {"symbolic link as output", f, simbolica},
        {"symbolic link as input", simbolica, f},
        {"hard link", f, dura},
    };
    for (const char* modo : {"c", "d"}) {
        for (const auto& n : nomes) {
            SCOPED_TRACE(std::string(modo) + ", " + n.como);
            escreveArquivo(f, z);
            std::filesystem::remove(simbolica);
            std::filesystem::remove(dura);
            std::filesystem::create_symlink(f, simbolica);
            if (n.saida == dura) std::filesystem::create_hard_link(f, dura);

            const Execucao r = roda({modo, n.entrada, n.saida});
            EXPECT_TERMINOU(r);
            EXPECT_EQ(r.status, 1);
            const std::string antes = modo[0] == 'c' ? ROTULO_C1 : "";
            EXPECT_EQ(r.saida, antes + mensagem(MSG_MESMO, n.saida));
            EXPECT_TRUE(leArquivo(f) == z) << "the file was changed";
            EXPECT_TRUE(std::filesystem::is_symlink(simbolica));
            EXPECT_EQ(existe(dura), n.saida == dura);
        }
    }
}

TEST_F(Falhas, EntradaESaidaSaoOMesmoArquivoQueNaoPodeSerEscrito) {
    // Said as such before anything else, though the output could not be
    // opened or created either: the file is read-only to the user.
    Opcoes o;
    if (geteuid() == 0) {
        if (!podeSerOutroUsuario(65534)) GTEST_SKIP() << "cannot run the binary as a user other than root here";
        o.usuario = 65534;
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    const std::string f = caminho("f");
    const Bytes z = comprime(textoComum(600, 1), "texto");
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        escreveArquivo(f, z);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod(f.c_str(), 0444), 0);
        const Execucao r = roda({modo, f, f}, o);
        EXPECT_TERMINOU(r);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.saida, (modo[0] == 'c' ? ROTULO_C1 : "") + mensagem(MSG_MESMO, f));
        EXPECT_TRUE(leArquivo(f) == z);
        std::filesystem::remove(f);
    }
}

TEST_F(Falhas, MesmoNumeroDeInodeEmOutroSistemaDeArquivos) {
    // Two files are one only with the same device and inode: the first file
    // made in each of two fresh tmpfs gets the same inode number.
    const Bytes dados = textoComum(600, 1);
    const Bytes z = comprime(dados, "texto");
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        const std::string a = std::string("a") + modo, b = std::string("b") + modo;
        if (!tmpfs(a, "mode=0755") || !tmpfs(b, "mode=0755")) GTEST_SKIP() << "cannot mount a tmpfs here";
        const std::string entrada = caminho(a) + "/f", saida = caminho(b) + "/f";
        escreveArquivo(entrada, modo[0] == 'c' ? dados : z);
        escreveArquivo(saida, bytesDe("old"));
        struct stat se, ss;
        ASSERT_EQ(stat(entrada.c_str(), &se), 0);
        ASSERT_EQ(stat(saida.c_str(), &ss), 0);
        if (se.st_ino != ss.st_ino) GTEST_SKIP() << "this tmpfs numbers its inodes across mounts";
        ASSERT_NE(se.st_dev, ss.st_dev);
        const Execucao r = roda({modo, entrada, saida});
        EXPECT_TERMINOU(r);
        EXPECT_EQ(r.status, 0) << r.saida;
        EXPECT_EQ(leArquivo(saida), modo[0] == 'c' ? z : dados);
    }
}

// ---------------------------------------------------------------------------
// Memory that runs out

TEST_F(Falhas, MemoriaEsgotadaTerminaComMensagem) {
#ifdef TESTE_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit of the test";
#else
    PULA_SOB_EMULACAO("the address space limit is the emulator's, which needs more than the program at any limit");
    // Under each address space limit (as `ulimit -v`) from the least under
    // which the binary starts at all up to one it needs no more than, page by
    // page: either the run succeeds, or it ends as any failure does, with the
    // message, status 1, the output unchanged and no temporary file left.
    const Bytes dados = ruido(300000, 8);
    const Bytes z = comprime(dados, "dados");
    const std::string saida = caminho("saida");
    constexpr uint64_t PAGINA = 4096;
    Opcoes o;
    // Below this the runtime's own start fails (its TLS block, its stack),
    // before any code of ours runs.
    for (o.limiteMemoria = 256 * PAGINA; o.limiteMemoria < (uint64_t{64} << 20); o.limiteMemoria += PAGINA) {
        const Execucao r = roda({}, o);
        if (r.status == 1 && r.saida == MSG_USO + std::string("\n")) break;
    }
    const uint64_t inicio = o.limiteMemoria;
    for (const char* modo : {"c", "d"}) {
        SCOPED_TRACE(modo);
        const std::string entrada = caminho(modo[0] == 'c' ? "dados" : "dados.z");
        int falhas = 0, comTemporario = 0;
        bool sucesso = false;
        for (o.limiteMemoria = inicio; !sucesso && o.limiteMemoria < (uint64_t{64} << 20); o.limiteMemoria += PAGINA) {
            SCOPED_TRACE("limit " + std::to_string(o.limiteMemoria / 1024) + " KiB");
            escreveArquivo(saida, bytesDe("old"));
            const Execucao r = roda({modo, entrada, saida}, o);
            EXPECT_TERMINOU(r);
            sucesso = r.status == 0;
            if (sucesso) {
                EXPECT_TRUE(leArquivo(saida) == (modo[0] == 'c' ? z : dados));
                break;
            }
            falhas++;
            // Mode d creates its temporary file first; mode c, at its fourth
            // stage.
            if (modo[0] == 'd' || r.saida.find(ROTULO_C4) != std::string::npos) comTemporario++;
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(terminaCom(r.saida, mensagem(MSG_MEMORIA, entrada))) << r.saida;
            EXPECT_EQ(leArquivo(saida), bytesDe("old"));
            EXPECT_EQ(nomesEm(dir), (std::vector<std::string>{"dados", "dados.z", "saida"}));
            if (testing::Test::HasFailure()) break;
        }
        EXPECT_TRUE(sucesso);
        EXPECT_GT(falhas, 0);
        EXPECT_GT(comTemporario, 0);
    }
#endif
}

// ---------------------------------------------------------------------------
// Inputs too long for the 32-bit header

// A directory for sparse files: tmpfs reads a hole several times faster than
// a disk file system does, and a hole costs no memory there.
class Esparso : public Falhas {
protected:
    void SetUp() override {
        Falhas::SetUp();
        char modelo[] = "/dev/shm/zempra-esparso-XXXXXX";
        esparsos = access("/dev/shm", W_OK) == 0 && mkdtemp(modelo) != nullptr ? modelo : dir;
    }
    void TearDown() override {
        if (esparsos != dir) std::filesystem::remove_all(esparsos);
        Falhas::TearDown();
    }
    std::string esparso(const std::string& nome, uint64_t tamanho) {
        const std::string p = esparsos + "/" + nome;
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(tamanho)), 0);
        close(fd);
        return p;
    }
    std::string esparsos;
};

TEST_F(Esparso, EntradaDe4GiBRecusadaSemSerLida) {
    // Told by its size, before a byte of it is read or mapped (what the run
    // read, all told, is its runtime's few reads; a pass over a mapping of it
    // would fault in at least one page per 64 KiB).
    const std::string entrada = esparso("grande", uint64_t{1} << 32), saida = caminho("saida");
    const Execucao r = roda({"c", entrada, saida});
    EXPECT_FALHOU(r, mensagem(MSG_GRANDE, entrada), saida);
    EXPECT_EQ(r.saida, ROTULO_C1 + mensagem(MSG_GRANDE, entrada));
    EXPECT_LT(r.lidos, uint64_t{1} << 20);
    EXPECT_LT(r.paginas, 5000u);
}

TEST_F(Esparso, EntradaDoTamanhoMaximoAceita) {
    // 2^32 - 1 zero bytes: the largest N, a one-leaf tree, no payload.
    const std::string entrada = esparso("maximo", (uint64_t{1} << 32) - 1), saida = caminho("saida");
    const Execucao rc = roda({"c", entrada, saida}, nullptr, 400);
    EXPECT_TERMINOU(rc);
    EXPECT_EQ(rc.status, 0) << rc.saida;
    EXPECT_EQ(rc.saida, saidaC(UINT32_MAX, 6, 0.0));
    EXPECT_EQ(leArquivo(saida), hex("ff ff ff ff 80 00"));
    // And it decodes, all 2^32 - 1 bytes of it (to /dev/null, to spare the disk).
    const Execucao rd = roda({"d", saida, "/dev/null"}, nullptr, 400);
    EXPECT_TERMINOU(rd);
    EXPECT_EQ(rd.status, 0) << rd.saida;
    EXPECT_EQ(rd.saida, saidaD(UINT32_MAX));
}

}  // namespace
