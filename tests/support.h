// Shared helpers of the test programs: a scratch directory per test, file
// bytes in and out, a runner for the built binary, and the parts of a test
// skipped here. The data, the forced choices and the codec's stages over
// memory are the fuzz targets' and the benchmarks' too (apoio.h).
#pragma once

#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <sys/ptrace.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ajustes.h"
#include "apoio.h"
#include "codifica.h"
#include "comprime.h"
#include "mensagens.h"

// TESTE_ASAN: built with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define TESTE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTE_ASAN 1
#endif
#endif

Bytes bytesDe(const std::string& s);
Bytes hex(const std::string& digits);  // "0b 00 00 00 58" or "0b00000058"
Bytes leArquivo(const std::string& caminho);
void escreveArquivo(const std::string& caminho, const Bytes& dados);
bool existe(const std::string& caminho);
bool terminaCom(const std::string& s, const std::string& fim);

struct Execucao {
    int status = -1;  // exit status, or 128 + signal number when killed
    bool sinal = false;
    bool nucleo = false;  // killed, and a core was dumped
    std::string saida;  // standard output
    std::string erro;   // standard error
    // What its read calls returned, all told (rchar of /proc/PID/io, read
    // before it is reaped): shows whether it read its input at all.
    uint64_t lidos = 0;
    // Its page faults: a mapped file's pages count here, not in `lidos`.
    uint64_t paginas = 0;
};

// A system call that fails with `erro` in a run: every call of number
// `chamada` or, when `argumento` is 0 to 5, the calls whose argument of that
// index has all of `bits` set (its low 32 bits).
struct RecusaDeChamada {
    long chamada;
    int erro;
    int argumento = -1;
    uint32_t bits = 0;
};

// What the binary gets as standard output.
enum class SaidaPadrao {
    CAPTURADA,     // a file of the runner's, read into Execucao::saida
    TUBO,          // a pipe, drained into Execucao::saida (as `| cat`)
    TUBO_FECHADO,  // a pipe whose reading end is closed: a write raises SIGPIPE
    ARQUIVO,       // Opcoes::arquivoSaida, created or truncated (as `> FILE`)
    FECHADA,       // left closed (as `>&-`)
};

struct Opcoes {
    const std::string* entrada = nullptr;  // fed to standard input through a pipe; else /dev/null
    bool entradaParada = false;            // standard input: a pipe that stays open and never gets a byte
    bool fechaEntrada = false;             // standard input left closed (as `<&-`)
    bool fechaErro = false;                // standard error left closed
    SaidaPadrao saidaPadrao = SaidaPadrao::CAPTURADA;
    std::string arquivoSaida;
    // RLIMIT_FSIZE, 0 for none: a write that would take a regular file past
    // it fails, or raises SIGXFSZ where that is not ignored. The captured
    // standard output and error are files too: keep them under it.
    uint64_t limiteArquivo = 0;
    // RLIMIT_AS, 0 for none (as `ulimit -v`): an allocation past it fails.
    uint64_t limiteMemoria = 0;
    int limiteSegundos = 60;  // then SIGALRM ends the run (reported as a signal)
    // Signals the binary inherits ignored, as under nohup; the others keep
    // their default disposition.
    std::vector<int> ignorados;
    // Run as this user and group (setuid, setgid, no supplementary groups),
    // -1 for the runner's own; see podeSerOutroUsuario.
    long usuario = -1;
    long gid = -1;  // -1: the number of `usuario`
    // Traced (PTRACE_TRACEME): the run stops at its exec, for the test to
    // step through its system calls. A child that cannot be traced exits
    // with status 125 at once.
    bool rastreado = false;
    // Supplementary groups of `usuario` (none by default).
    std::vector<gid_t> grupos;
    // System calls that fail in the run (a seccomp filter, as a sandbox
    // installs). A child that cannot install the filter exits with status
    // 124 at once.
    std::vector<RecusaDeChamada> recusas;
    // Descriptors of the runner the binary gets, each as the number given
    // (3 to 9), as `3>&1` gives one.
    std::vector<std::pair<int, int>> descritores;
    // The binary runs in this root (chroot) as `binario`, a path inside it.
    std::string raiz;
    std::string binario;
    // Its working directory, and a core size limit that lets it dump a core
    // there.
    std::string diretorio;
    bool nucleo = false;
};

// Whether the binary and the test programs run under an emulator (a cross
// build's qemu-user, ZEMPRA_EMULADOR), which `inicia` starts the binary
// through. The emulator is the process the kernel sees: its system calls,
// its memory, its signals are the emulator's, and a little of its own work
// comes between the program's.
bool sobEmulacao();
// At the top of a test that cannot hold under emulation: skips it there,
// with the reason, which ctest shows.
#define PULA_SOB_EMULACAO(motivo) \
    do {                           \
        if (sobEmulacao()) GTEST_SKIP() << "under emulation: " << (motivo); \
    } while (0)
// What qemu-user does not do, as those reasons: install a seccomp filter
// (it refuses one, which would filter its own system calls too), and trace
// a process.
constexpr const char* FILTRO_SOB_EMULACAO =
    "qemu-user refuses seccomp filters, which would filter its own system calls too";
constexpr const char* RASTREIO_SOB_EMULACAO =
    "qemu-user does not emulate ptrace, and a traced run's system calls would be the emulator's";

// The parts of a test that cannot run here (a build this CPU lacks, say),
// each with its reason. The test runs every other part and then, unless it
// failed, ends as skipped with all the reasons: ctest counts it as skipped,
// and `ctest -V` or the test program itself shows why.
class PartesPuladas {
public:
    PartesPuladas() = default;
    ~PartesPuladas() { termina(); }
    // The same part and reason given again count once.
    void pula(const std::string& parte, const std::string& motivo);
    PartesPuladas(const PartesPuladas&) = delete;
    PartesPuladas& operator=(const PartesPuladas&) = delete;

private:
    void termina();
    std::vector<std::string> motivos_;
};

// The builds of the full tree's byte map made for this architecture, the
// generic one first, and their names.
std::vector<ConstrucaoMapa> construcoesDoMapa();
const char* nomeDaConstrucao(ConstrucaoMapa c);
// Whether this CPU runs the build (one it lacks runs as the generic one);
// where it does not, the part that needed it is skipped.
bool cpuRoda(ConstrucaoMapa c, PartesPuladas& pulos);

// Users and a group other than the runner's, by number: no account is
// needed to run as one or to give one a file. OUTRO runs the binary; ALHEIO
// owns or plants files.
inline constexpr uid_t OUTRO = 65534;
inline constexpr uid_t ALHEIO = 54321;
inline constexpr gid_t GRUPO = 4321;

// Runs `f` in a child of this process: whether it returned true there.
bool numFilho(const std::function<bool()>& f);
// The same in a child that has become `uid` (group `gid`, no others).
bool comoUsuario(uid_t uid, gid_t gid, const std::function<bool()>& f);
// Whether the runner may start the binary as another user (it is root, and
// that user's number is mapped here).
bool podeSerOutroUsuario(uid_t uid);
// Sets `o` to run the binary as a user other than root: the runner itself,
// or OUTRO when the runner is root, to whom `dir` is then opened (0755).
// False where that cannot be. *uid: who that is.
bool comoNaoRoot(Opcoes* o, const std::string& dir, uid_t* uid = nullptr);
// Whether a run can be given Opcoes::recusas here, and, where it cannot,
// the reason, for a part of a test skipped for want of them.
bool podeRecusarChamadas();
std::string semRecusas();
// Installs Opcoes::recusas in this process (a child of the test's).
bool instalaRecusas(const std::vector<RecusaDeChamada>& recusas);
// Opcoes for a run whose file system makes no unnamed files (O_TMPFILE
// fails with EOPNOTSUPP, as on vfat): it writes a named temporary file.
Opcoes semArquivoSemNome(Opcoes o = {});

// The binary started by `inicia`, as a shell would start it: default signal
// dispositions, no signal blocked, no descriptor but 0, 1 and 2 (as the
// options say). `espera` collects it.
struct Processo {
    pid_t pid = -1;
    int saida = -1;          // the capture file, or the reading end of the pipe
    bool saidaPorTubo = false;
    int erro = -1;           // the capture file of standard error
    int entradaAberta = -1;  // the writing end of a stopped standard input
};

Processo inicia(const std::vector<std::string>& args, const Opcoes& opcoes = {});
Execucao espera(Processo& p);
// What a captured standard output holds so far.
std::string saidaAteAgora(const Processo& p);

// Whether `p` has a regular file of `dir` open for writing that holds bytes
// (its output, named or not).
bool escreveEm(const Processo& p, const std::string& dir);

// Steps a traced run (Opcoes::rastreado, stopped at its exec) from one
// system call to the next, handing `passo` each entry and exit, and
// delivering the run's signals, until `passo` says stop (PARADO: the run is
// left stopped there, still traced), the run ends (TERMINOU) or tracing
// fails (FALHOU, the run's end before its exec stop included). The run's
// end is left to espera().
enum class Rastreio { PARADO, TERMINOU, FALHOU };
Rastreio rastreia(const Processo& p, const std::function<bool(const __ptrace_syscall_info&)>& passo);

// The system calls a traced run (Opcoes::rastreado, stopped at its exec)
// makes of the numbers given, each with its arguments, the path its second
// argument points to and what it returned, until it ends. False where it
// cannot be traced.
struct Chamada {
    long numero = -1;
    uint64_t args[6] = {};
    std::string caminho;
    int64_t retorno = 0;
};
bool rastreiaChamadas(const Processo& p, const std::vector<long>& numeros, std::vector<Chamada>* chamadas);

// Whether `p` has not ended yet.
bool aindaRoda(const Processo& p);
// Stops `p` (SIGSTOP) at a moment when `pronto()` holds: stopped, looked at,
// let go for a moment, until it does. Looked at only while stopped, so what
// `pronto` sees is where the run is. False when the run ends first. The
// caller lets it go on with SIGCONT.
bool paraQuando(const Processo& p, const std::function<bool()>& pronto);

// Runs the zempra binary under test with these arguments (argv[1..]) and
// waits for it.
Execucao roda(const std::vector<std::string>& args, const Opcoes& opcoes);
// The same with only standard input (`entrada`, when given) and the time
// limit set.
Execucao roda(const std::vector<std::string>& args, const std::string* entrada = nullptr,
              int limiteSegundos = 60);

// The names in a directory, sorted, dot files included.
std::vector<std::string> nomesEm(const std::string& dir);
// Temporary files of the binary (".NAME.zempra-XXXXXX") anywhere under `dir`.
std::vector<std::string> temporariosEm(const std::string& dir);

// A fresh directory for each test, removed afterwards; a temporary file of
// the binary left in it fails the test.
class ComDiretorio : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string caminho(const std::string& nome) const { return dir + "/" + nome; }
    // `dados` in the file `nome` and, compressed by the binary, in `nome.z`,
    // which it returns.
    Bytes comprime(const Bytes& dados, const std::string& nome);
    std::string dir;
};

// POSIX ACLs as the kernel keeps them (system.posix_acl_access and
// system.posix_acl_default), so that no ACL tools are needed; the tags are
// <linux/posix_acl.h>'s.
struct EntradaAcl {
    uint16_t tag;
    uint16_t permissao;  // rwx
    uint32_t id = UINT32_MAX;  // of ACL_USER and ACL_GROUP
};
Bytes bytesDeAcl(std::vector<EntradaAcl> entradas);  // sorted here
// Sets the ACL (`padrao`: the directory's default ACL). False where the file
// system or the process cannot.
bool poeAcl(const std::string& caminho, const std::vector<EntradaAcl>& entradas, bool padrao = false);
// The file's access ACL as stored, empty if it has none.
Bytes aclDe(const std::string& caminho);

// A temporary file holding these bytes, read from the start.
FILE* arquivoCom(const Bytes& dados);
// Everything a file holds, from its start.
Bytes conteudo(FILE* f);

// What the fast compressor (comprimeEmMemoria) writes for `dados`, with the
// pair table as `pares` says and the input handed to the coder in pieces of
// `pedaco` bytes. Holds the compressor to having read every byte and met
// none without a code, and no failed write.
Bytes comprimeEmPedacos(const Bytes& dados, Pares pares, size_t pedaco = BLOCO_BYTES);
// The model of `dados`, its tables filled for its length as `pares` says.
inline Modelo* modeloDe(const Bytes& dados, Pares pares = PARES_PELO_TAMANHO) {
    return modeloDe(dados.data(), dados.size(), pares);
}
// The longest code of the tree built for `dados`.
uint32_t codigoMaisLongo(const Bytes& dados);
// A code's bits as '0' and '1', its first bit first.
std::string bitsDoCodigo(const BitStream& codigo);

// A pipe whose reading end a thread of its own drains; on its first read it
// first cuts the file `cortar` down to `para` bytes (when `cortar` >= 0), so
// that a writer's first write changes an input under the pass that writes.
struct TuboQueCorta {
    int escrita = -1;  // the writing end, for the writer under test
    int cortar;
    off_t para;
    bool cortou = false;
    Bytes recebidos;

    TuboQueCorta(int cortarFd, off_t paraBytes);
    // Closes the writing end and waits for the thread: `recebidos` is then whole.
    void fecha();
    ~TuboQueCorta();
    TuboQueCorta(const TuboQueCorta&) = delete;
    TuboQueCorta& operator=(const TuboQueCorta&) = delete;

private:
    int leitura_ = -1;
    std::thread fio_;
};

// Like `roda` without standard input, with the binary's file size limit
// (RLIMIT_FSIZE) set to `limiteBytes` and SIGXFSZ at its default disposition.
Execucao rodaComLimiteDeArquivo(const std::vector<std::string>& args, uint64_t limiteBytes,
                                int limiteSegundos = 60);

// lstat of `caminho`, which must exist.
struct stat estado(const std::string& caminho);

// What process `pid` has read so far, all told: what its read calls returned
// (rchar of /proc/PID/io).
uint64_t lidosPor(pid_t pid);

// ---------------------------------------------------------------------------
// What the program prints (mensagens.h), for the exact text a run must give.

// A message that names a path, as the program prints it.
std::string mensagem(const char* formato, const std::string& caminho);
// What mode c prints before its last stage ends: the four labels, the first
// three closed by OK.
std::string estagiosC();
// All that a successful run of mode c prints, with the rate `taxa` (printed
// with two decimals).
std::string saidaC(uint64_t processados, uint64_t escritos, double taxa);
// What mode d prints for a header of N = n up to the label of its tree step,
// up to the label of its decoding, and all it prints when it succeeds.
std::string antesDaArvore(uint64_t n);
std::string antesDosDados(uint64_t n);
std::string saidaD(uint64_t n);

// ---------------------------------------------------------------------------
// Compressed files made by hand.

// The comb of `internos` internal nodes: the one i levels below the root has
// a leaf of byte i on its 0 side and the rest of the comb on its 1 side, down
// to the deepest leaf, byte 0xff. Byte i's code is i ones and a zero, and
// 0xff's is `internos` ones: the longest code so many nodes can make.
Arvore* pente(int internos);
// The tree in pre-order, then `bits` (a string of '0' and '1'), then zero
// bits up to the next byte.
Bytes arvoreEBits(Arvore* raiz, const std::string& bits = "");
// The 4-byte header N = n, then `resto`.
Bytes comCabecalho(uint32_t n, const Bytes& resto);
// A file of the comb of `internos` internal nodes: header N = n, the comb,
// then `bits`.
Bytes arquivoEmPente(uint32_t n, int internos, const std::string& bits);

// A read-only stream over `dados` whose reads fail once `falhaEm` bytes have
// been served.
struct Servida {
    Bytes dados;
    size_t falhaEm = SIZE_MAX;
    size_t servidos = 0;
    FILE* f = nullptr;

    explicit Servida(Bytes d, size_t falha = SIZE_MAX);
    ~Servida();
    Servida(const Servida&) = delete;
    Servida& operator=(const Servida&) = delete;
};

// Whether the tree built for `dados` is the full one (every code 8 bits
// long), which the coder and the decoder handle by their byte map.
bool arvoreCheiaPara(const Bytes& dados);

// ---------------------------------------------------------------------------
// Descriptors in memory (memfd), for the block reader and writer.

// A descriptor that takes `limite` bytes and fails every write past them,
// as a full disk does (a memfd of that size sealed against growing).
int descritorQueAceita(size_t limite);
// The read end of a pipe that a child of this process fills with `dados`,
// `pedaco` bytes a write (so that more than a pipe holds goes through),
// then leaves; *filho is the child, to wait for.
int tuboEscritoPorUmFilho(const Bytes& dados, size_t pedaco, pid_t* filho);
