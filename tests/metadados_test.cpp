// What the file a successful run leaves is, through the binary: a new output
// has the input's permission bits (without the set-ID bits) and times, and is
// created as any new file there (the umask, a default ACL); a replaced output
// keeps the old file's whole identity (owner and group, its mode with the
// set-ID bits, its access ACL exactly, its extended attributes) and takes the
// input's times; where the owner or the group cannot be kept, no one but the
// running user gains access; while it is written, no one but the running
// user may open it.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support.h"

namespace {

bool mesmoInstante(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// An extended attribute's value, "" if it has none.
std::string atributo(const std::string& caminho, const char* nome) {
    char b[256];
    const ssize_t n = lgetxattr(caminho.c_str(), nome, b, sizeof b);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
}

// The permission of the ACL's entry `tag` (the first), -1 if it has none.
int permissaoNaAcl(const Bytes& acl, uint16_t tag) {
    for (size_t i = 4; i + 8 <= acl.size(); i += 8)
        if ((acl[i] | acl[i + 1] << 8) == tag) return acl[i + 2];
    return -1;
}

// Whether `uid` (group `gid`, no others) may open `caminho` for reading:
// asked in a child that becomes that user.
bool outroAbre(const std::string& caminho, uid_t uid, gid_t gid) {
    return comoUsuario(uid, gid, [&] { return open(caminho.c_str(), O_RDONLY | O_CLOEXEC) >= 0; });
}

class Metadados : public ComDiretorio {
protected:
    // The binary inherits the umask the tests set.
    void SetUp() override {
        ComDiretorio::SetUp();
        umaskAntes = umask(022);
    }
    void TearDown() override {
        umask(umaskAntes);
        ComDiretorio::TearDown();
    }

    // abracadabra in `texto`, with mode `modo` and the times below.
    void fazTexto(mode_t modo) {
        escreveArquivo(caminho("texto"), bytesDe("abracadabra"));
        ASSERT_EQ(chmod(caminho("texto").c_str(), modo), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, caminho("texto").c_str(), TEMPOS, 0), 0);
    }

    // Runs with named temporary files too, where seccomp can make them.
    static std::vector<bool> comEsemNome(PartesPuladas& pulos) {
        if (podeRecusarChamadas()) return {false, true};
        pulos.pula("named temporary files", semRecusas());
        return {false};
    }
    static Opcoes opcoes(bool comNome) { return comNome ? semArquivoSemNome() : Opcoes{}; }
    static const char* nomeDe(bool comNome) { return comNome ? "named temporary file" : "unnamed file"; }

    // 2020-01-01 and 2020-01-02, with nanoseconds.
    static constexpr timespec TEMPOS[2] = {{1577836800, 123456789}, {1577923200, 987654321}};
    mode_t umaskAntes = 022;
};

// ---------------------------------------------------------------------------
// New outputs

TEST_F(Metadados, NovaSaidaTemOModoEOsTemposDaEntrada) {
    // A private input gives a private output, a script stays executable,
    // set-ID bits go, and the umask applies as to any new file. Mode d's
    // output gets the compressed file's. An existing output keeps its own
    // mode but takes the input's times too.
    const struct {
        mode_t modo;
        mode_t mascara;  // the umask
        mode_t esperado;
    } casos[] = {
        {0600, 022, 0600}, {0755, 022, 0755}, {04755, 022, 0755}, {02775, 002, 0775},
        {0644, 077, 0600}, {0666, 022, 0644}, {0400, 022, 0400},
    };
    const std::string z = caminho("texto.z"), volta = caminho("volta"), existente = caminho("existente");
    PartesPuladas pulos;
    for (const bool comNome : comEsemNome(pulos)) {
        for (const auto& c : casos) {
            SCOPED_TRACE(std::string(nomeDe(comNome)) + ", input " + std::to_string(c.modo) + " (octal " +
                         std::to_string(c.modo >> 9 & 7) + std::to_string(c.modo >> 6 & 7) +
                         std::to_string(c.modo >> 3 & 7) + std::to_string(c.modo & 7) + ")");
            for (const std::string& f : {z, volta}) std::filesystem::remove(f);
            escreveArquivo(existente, bytesDe("old"));
            ASSERT_EQ(chmod(existente.c_str(), 0640), 0);
            // Each input with the times above (a read may move its access
            // time), each output looked at before anything reads it.
            const std::pair<std::string, std::string> runs[] = {
                {caminho("texto"), z}, {z, volta}, {caminho("texto"), existente}};
            for (const auto& [entrada, saida] : runs) {
                SCOPED_TRACE(saida);
                if (entrada != z) fazTexto(c.modo);
                umask(c.mascara);
                const Execucao r = roda({entrada == z ? "d" : "c", entrada, saida}, opcoes(comNome));
                umask(022);
                EXPECT_EQ(r.status, 0) << r.saida;
                const struct stat st = estado(saida);
                EXPECT_EQ(st.st_mode & 07777, saida == existente ? 0640u : c.esperado);
                EXPECT_TRUE(mesmoInstante(st.st_atim, TEMPOS[0]));
                EXPECT_TRUE(mesmoInstante(st.st_mtim, TEMPOS[1]));
            }
            EXPECT_EQ(leArquivo(volta), bytesDe("abracadabra"));
        }
    }
}

TEST_F(Metadados, NovaSaidaCriadaComoUmOpenACriaria) {
    // In a directory with a default ACL the new output gets what
    // open(O_CREAT) with the input's mode gives a file there: the inherited
    // ACL, masked by that mode (and no umask).
    const std::string d = caminho("d");
    std::filesystem::create_directory(d);
    if (!poeAcl(d, {{ACL_USER_OBJ, 7}, {ACL_USER, 7, ALHEIO}, {ACL_GROUP_OBJ, 5}, {ACL_MASK, 7}, {ACL_OTHER, 5}},
                true))
        GTEST_SKIP() << "no ACLs here";
    PartesPuladas pulos;
    for (const mode_t modo : {0640u, 0755u, 0600u}) {
        fazTexto(modo);
        const std::string amostra = d + "/amostra";
        std::filesystem::remove(amostra);
        const int fd = open(amostra.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modo);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_FALSE(aclDe(amostra).empty());
        std::filesystem::remove(caminho("texto.z"));
        roda({"c", caminho("texto"), caminho("texto.z")});
        for (const bool comNome : comEsemNome(pulos)) {
            for (const char* modoDaRun : {"c", "d"}) {
                SCOPED_TRACE(std::string(modoDaRun) + ", " + nomeDe(comNome) + ", mode " + std::to_string(modo));
                const std::string saida = d + "/saida";
                std::filesystem::remove(saida);
                const Execucao r = roda({modoDaRun, caminho(modoDaRun[0] == 'c' ? "texto" : "texto.z"), saida},
                                        opcoes(comNome));
                EXPECT_EQ(r.status, 0) << r.saida;
                EXPECT_EQ(estado(saida).st_mode & 07777, estado(amostra).st_mode & 07777);
                EXPECT_EQ(aclDe(saida), aclDe(amostra));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Replaced outputs

TEST_F(Metadados, SaidaSubstituidaMantemSuaIdentidade) {
    // Owner and group, mode with its set-ID bits (set after the last write,
    // which clears them for a user without CAP_FSETID), the access ACL
    // exactly or none, and the extended attributes; for root, and for a user
    // other than root replacing their own file.
    fazTexto(0644);
    roda({"c", caminho("texto"), caminho("texto.z")});
    const std::string d = caminho("d"), saida = d + "/saida";
    std::filesystem::create_directory(d);
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    const bool temAcl = poeAcl(d, {{ACL_USER_OBJ, 7}, {ACL_USER, 7, ALHEIO}, {ACL_GROUP_OBJ, 7}, {ACL_MASK, 7},
                                   {ACL_OTHER, 7}},
                               true);
    PartesPuladas pulos;
    if (!temAcl) pulos.pula("the cases with ACLs", "no ACLs here");
    struct Quem {
        const char* nome;
        Opcoes o;
        uid_t uid;
        gid_t gid;
    };
    std::vector<Quem> quem;
    if (geteuid() == 0) {
        quem.push_back({"root, another user's file", {}, 1234, 5678});
    } else {
        pulos.pula("root, another user's file", "needs root");
    }
    Opcoes naoRoot;
    uid_t eleMesmo = 0;
    if (comoNaoRoot(&naoRoot, dir, &eleMesmo)) {
        quem.push_back({"not root, its own file", naoRoot, eleMesmo, geteuid() == 0 ? eleMesmo : getegid()});
    } else {
        pulos.pula("not root, its own file", "cannot run the binary as a user other than root here");
    }
    // A deny entry for ALHEIO; a mask wider than the group's entry.
    const std::vector<EntradaAcl> nega = {{ACL_USER_OBJ, 6}, {ACL_USER, 0, ALHEIO}, {ACL_GROUP_OBJ, 4},
                                          {ACL_MASK, 4}, {ACL_OTHER, 4}};
    const std::vector<EntradaAcl> mascara = {{ACL_USER_OBJ, 6}, {ACL_USER, 6, ALHEIO + 1}, {ACL_GROUP_OBJ, 4},
                                             {ACL_MASK, 6}, {ACL_OTHER, 0}};
    const struct {
        const char* nome;
        mode_t modo;
        const std::vector<EntradaAcl>* acl;
    } casos[] = {
        {"set-user-ID", 04755, nullptr},
        {"all the set-ID and sticky bits", 07751, nullptr},
        {"set-group-ID", 02750, nullptr},
        {"an ACL that denies a user", 0644, &nega},
        {"an ACL whose mask is wider than its group", 0640, &mascara},
        {"no ACL, in a directory with a default ACL", 0664, nullptr},
    };
    for (const Quem& q : quem) {
        for (const auto& c : casos) {
            if (c.acl != nullptr && !temAcl) continue;
            for (const char* modo : {"c", "d"}) {
                SCOPED_TRACE(std::string(modo) + ", " + q.nome + ", " + c.nome);
                std::filesystem::remove(saida);
                escreveArquivo(saida, bytesDe("old"));
                ASSERT_EQ(chown(saida.c_str(), q.uid, q.gid), 0);
                ASSERT_EQ(chmod(saida.c_str(), c.modo), 0);
                if (c.acl != nullptr) {
                    ASSERT_TRUE(poeAcl(saida, *c.acl));
                    ASSERT_EQ(chmod(saida.c_str(), c.modo), 0);
                }
                if (c.acl == nullptr && temAcl) {
                    // (not the one it got from the directory)
                    ASSERT_EQ(removexattr(saida.c_str(), "system.posix_acl_access"), 0);
                }
                ASSERT_EQ(setxattr(saida.c_str(), "user.zempra", "valor", 5, 0), 0);
                const bool root = geteuid() == 0 && q.o.usuario < 0;
                if (root) {
                    ASSERT_EQ(setxattr(saida.c_str(), "trusted.zempra", "confiavel", 9, 0), 0);
                    ASSERT_EQ(setxattr(saida.c_str(), "security.zempra", "rotulo", 6, 0), 0);
                }
                const struct stat antes = estado(saida);
                const Bytes aclAntes = aclDe(saida);
                const Execucao r = roda({modo, caminho(modo[0] == 'c' ? "texto" : "texto.z"), saida}, q.o);
                EXPECT_EQ(r.status, 0) << r.saida;
                const struct stat depois = estado(saida);
                EXPECT_NE(depois.st_ino, antes.st_ino);
                EXPECT_EQ(depois.st_mode, antes.st_mode);
                EXPECT_EQ(depois.st_uid, antes.st_uid);
                EXPECT_EQ(depois.st_gid, antes.st_gid);
                EXPECT_EQ(aclDe(saida), aclAntes);
                EXPECT_EQ(atributo(saida, "user.zempra"), "valor");
                if (root) {
                    EXPECT_EQ(atributo(saida, "trusted.zempra"), "confiavel");
                    EXPECT_EQ(atributo(saida, "security.zempra"), "rotulo");
                }
                EXPECT_EQ(leArquivo(saida), modo[0] == 'c' ? leArquivo(caminho("texto.z")) : bytesDe("abracadabra"));
            }
        }
    }
}

TEST_F(Metadados, SubstituirOArquivoDeOutroNaoDaAcessoANinguem) {
    // A user other than root who replaces another user's writable file owns
    // the new one (as with other compressors) and keeps the old group where
    // they are a member of it (fchown of the group alone; a set-group-ID
    // directory would give its own). Where the owner or the group cannot be
    // kept, no one but that user gains access: not the old owner, now in
    // another class, nor the members of the new group; set-ID bits go.
    fazTexto(0644);
    roda({"c", caminho("texto"), caminho("texto.z")});
    if (!podeSerOutroUsuario(OUTRO) || chmod(dir.c_str(), 0755) != 0)
        GTEST_SKIP() << "cannot run the binary as another user here";
    constexpr gid_t OUTRO_GRUPO = GRUPO + 1;
    const std::string d = caminho("d"), saida = d + "/saida";
    const std::vector<EntradaAcl> daEscrita = {{ACL_USER_OBJ, 6}, {ACL_USER, 6, OUTRO}, {ACL_GROUP_OBJ, 6},
                                               {ACL_MASK, 6}, {ACL_OTHER, 0}};
    // The others (the user among them) may write, not read: its attributes
    // are read by its /proc name.
    const std::vector<EntradaAcl> soEscrita = {{ACL_USER_OBJ, 6}, {ACL_USER, 6, ALHEIO + 1}, {ACL_GROUP_OBJ, 6},
                                               {ACL_MASK, 6}, {ACL_OTHER, 2}};
    const struct {
        const char* nome;
        mode_t modoDir;
        gid_t grupoDir;
        mode_t modo;
        const std::vector<EntradaAcl>* acl;
        bool membro;       // OUTRO is in GRUPO, the file's group
        mode_t esperado;   // the new file's mode
        int grupoNaAcl;    // its ACL's group entry, -1 where it has no ACL
    } casos[] = {
        {"a shared file, in a set-group-ID directory of another group", 02777, OUTRO_GRUPO, 0664, nullptr, true,
         0664, -1},
        {"a shared file, in a plain directory", 0777, 0, 0664, nullptr, true, 0664, -1},
        {"an ACL lets the user write; the group not kept", 0777, 0, 0660, &daEscrita, false, 0660, 0},
        {"an ACL, the file writable but not readable by the user", 0777, 0, 0662, &soEscrita, false, 0662, 2},
        {"the owner had less than the group and the others", 0777, 0, 0466, nullptr, false, 0444, -1},
        {"set-ID bits of another owner and group", 0777, 0, 06777, nullptr, false, 0777, -1},
        {"set-ID bits of another owner, the group kept", 0777, 0, 06775, nullptr, true, 02775, -1},
    };
    PartesPuladas pulos;
    for (const auto& c : casos) {
        for (const char* modo : {"c", "d"}) {
            SCOPED_TRACE(std::string(modo) + ", " + c.nome);
            std::filesystem::remove_all(d);
            std::filesystem::create_directory(d);
            ASSERT_EQ(chown(d.c_str(), 0, c.grupoDir), 0);
            ASSERT_EQ(chmod(d.c_str(), c.modoDir), 0);
            escreveArquivo(saida, bytesDe("old"));
            ASSERT_EQ(chown(saida.c_str(), ALHEIO, GRUPO), 0);
            ASSERT_EQ(chmod(saida.c_str(), c.modo), 0);
            if (c.acl != nullptr && !poeAcl(saida, *c.acl)) {
                pulos.pula(c.nome, "no ACLs here");
                continue;
            }
            Opcoes o;
            o.usuario = OUTRO;
            if (c.membro) o.grupos = {GRUPO};
            const Execucao r = roda({modo, caminho(modo[0] == 'c' ? "texto" : "texto.z"), saida}, o);
            EXPECT_EQ(r.status, 0) << r.saida;
            const struct stat st = estado(saida);
            EXPECT_EQ(st.st_uid, OUTRO);
            EXPECT_EQ(st.st_gid, c.membro ? GRUPO : OUTRO);
            EXPECT_EQ(st.st_mode & 07777, c.esperado);
            EXPECT_EQ(permissaoNaAcl(aclDe(saida), ACL_GROUP_OBJ), c.grupoNaAcl);
            if (c.grupoNaAcl >= 0) {
                EXPECT_EQ(permissaoNaAcl(aclDe(saida), ACL_OTHER), static_cast<int>(c.modo & 7));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// While the file is written

TEST_F(Metadados, ArquivoEmEscritaSoDoUsuarioQueRoda) {
    // The file being written is created with O_EXCL (named) or O_TMPFILE
    // (unnamed), and no one but the running user may open it: a named one,
    // or the unnamed file of an existing output, is created 0600; a new
    // unnamed file, which has no name to open, with its final mode. Seen in
    // the run's own calls (traced), and, as another user, while it writes.
    PULA_SOB_EMULACAO(RASTREIO_SOB_EMULACAO);
#ifdef TESTE_ASAN
    // LeakSanitizer does not run under a tracer, and ends a traced run with
    // status 1 saying so.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
#endif
    const Bytes dados = ruido(24 << 20, 3);
    escreveArquivo(caminho("grande"), dados);
    ASSERT_EQ(chmod(caminho("grande").c_str(), 0644), 0);
    fazTexto(0644);
    roda({"c", caminho("texto"), caminho("texto.z")});
    const std::string saida = caminho("saida");
    PartesPuladas pulos;
    for (const bool comNome : comEsemNome(pulos)) {
        for (const bool existia : {false, true}) {
            for (const char* modo : {"c", "d"}) {
                SCOPED_TRACE(std::string(modo) + ", " + nomeDe(comNome) +
                             (existia ? ", output existed" : ", new output"));
                std::filesystem::remove(saida);
                if (existia) {
                    escreveArquivo(saida, bytesDe("old"));
                    ASSERT_EQ(chmod(saida.c_str(), 0644), 0);
                }
                Opcoes o = opcoes(comNome);
                o.rastreado = true;
                Processo p = inicia({modo, caminho(modo[0] == 'c' ? "texto" : "texto.z"), saida}, o);
                std::vector<Chamada> chamadas;
                const bool rastreado = rastreiaChamadas(p, {SYS_openat, SYS_renameat, SYS_renameat2}, &chamadas);
                const Execucao r = espera(p);
                if (r.status == 125) GTEST_SKIP() << "this process cannot trace its children (ptrace)";
                ASSERT_TRUE(rastreado);
                EXPECT_EQ(r.status, 0) << r.saida;
                // The named file is the one renamed onto the output.
                std::string renomeado;
                for (const Chamada& c : chamadas)
                    if (c.numero != SYS_openat && c.retorno == 0) renomeado = c.caminho;
                int criados = 0;
                for (const Chamada& c : chamadas) {
                    if (c.numero != SYS_openat || c.retorno < 0) continue;
                    const auto flags = static_cast<int>(c.args[2]);
                    const auto modoCriado = static_cast<mode_t>(c.args[3]);
                    if ((flags & O_TMPFILE) == O_TMPFILE) {
                        criados++;
                        EXPECT_EQ(modoCriado, existia ? 0600u : 0644u);
                    } else if ((flags & O_CREAT) != 0 && c.caminho == renomeado) {
                        criados++;
                        EXPECT_EQ(flags & O_EXCL, O_EXCL);
                        EXPECT_EQ(modoCriado & 077, 0u) << std::oct << modoCriado;
                    }
                }
                EXPECT_GE(criados, 1);
                if (comNome) {
                    EXPECT_NE(renomeado, "");
                }
            }
        }
        // Another user, while the run writes: the named file, or the
        // unnamed one by the run's /proc/PID/fd.
        if (!podeSerOutroUsuario(ALHEIO) || chmod(dir.c_str(), 0755) != 0) continue;
        SCOPED_TRACE(std::string("as another user, ") + nomeDe(comNome));
        std::filesystem::remove(saida);
        Processo p = inicia({"c", caminho("grande"), saida}, opcoes(comNome));
        ASSERT_TRUE(paraQuando(p, [&] { return escreveEm(p, dir); }));
        std::string aberto;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid) + "/fd")) {
            std::error_code ec;
            const std::string alvo = std::filesystem::read_symlink(e.path(), ec).string();
            if (alvo.rfind(dir + "/", 0) == 0 && alvo.find("grande") == std::string::npos)
                aberto = comNome ? alvo : e.path().string();
        }
        EXPECT_NE(aberto, "");
        EXPECT_FALSE(outroAbre(aberto, ALHEIO, ALHEIO)) << aberto;
        kill(p.pid, SIGCONT);
        EXPECT_EQ(espera(p).status, 0);
        EXPECT_TRUE(outroAbre(saida, ALHEIO, ALHEIO));
    }
}

}  // namespace
