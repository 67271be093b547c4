// The C interface (zempra.h) on the codec's internals. Each call checks its
// pointers, hands every Estado on through statusDe and leaves nothing
// allocated behind, whatever happens.
#include "zempra.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "api_interno.h"
#include "bloco_saida.h"
#include "comprime.h"
#include "decodifica.h"
#include "descomprime.h"
#include "fonte.h"
#include "memoria.h"
#include "verifica.h"

// ---------------------------------------------------------------------------
// Version and status

unsigned zempra_version_number(void) { return ZEMPRA_VERSION_NUMBER; }

// The text is a literal of its own, not built from the MAJOR, MINOR and PATCH macros, so a version
// change has to touch both: "1.1.0" goes with the number 10100.
const char* zempra_version_string(void) { return ZEMPRA_VERSION_STRING; }

const char* zempra_status_string(zempra_status status) {
    // No default: the compiler names a status added without its text.
    switch (status) {
        case ZEMPRA_OK: return "ok";
        case ZEMPRA_ERROR_TRUNCATED: return "compressed data truncated";
        case ZEMPRA_ERROR_TREE: return "impossible code tree";
        case ZEMPRA_ERROR_READ: return "read error";
        case ZEMPRA_ERROR_WRITE: return "write error";
        case ZEMPRA_ERROR_TOO_LARGE: return "input too large (2^32 bytes or more)";
        case ZEMPRA_ERROR_CHANGED: return "input changed while it was read";
        case ZEMPRA_ERROR_MEMORY: return "out of memory";
        case ZEMPRA_ERROR_BUFFER_TOO_SMALL: return "destination buffer too small";
        case ZEMPRA_ERROR_NOT_SEEKABLE: return "input cannot be read twice";
        case ZEMPRA_ERROR_ARGUMENT: return "invalid argument";
    }
    // Reached when a caller passes an integer that is no enumerator, which C allows; the result is
    // thus never null.
    return "unknown status";
}

// ZEMPRA_ERROR_NOT_SEEKABLE and ZEMPRA_ERROR_ARGUMENT have no Estado behind them: the calls below
// return those two directly.
zempra_status statusDe(Estado estado) {
    // No default either: an Estado added without its status is named too.
    switch (estado) {
        case ESTADO_OK: return ZEMPRA_OK;
        case ESTADO_TRUNCADO: return ZEMPRA_ERROR_TRUNCATED;
        case ESTADO_ERRO_LEITURA: return ZEMPRA_ERROR_READ;
        case ESTADO_ERRO_ESCRITA: return ZEMPRA_ERROR_WRITE;
        case ESTADO_SEM_ESPACO: return ZEMPRA_ERROR_BUFFER_TOO_SMALL;
        case ESTADO_GRANDE: return ZEMPRA_ERROR_TOO_LARGE;
        case ESTADO_MUDOU: return ZEMPRA_ERROR_CHANGED;
        case ESTADO_ARVORE_IMPOSSIVEL: return ZEMPRA_ERROR_TREE;
        case ESTADO_MEMORIA: return ZEMPRA_ERROR_MEMORY;
    }
    // Only a value that is no Estado at all gets here.
    verificacaoFalhou("estado sem status", __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Compression: zempra_compress_bound, zempra_compress, zempra_compress_fd

namespace {


}  // namespace

size_t zempra_compress_bound(size_t src_size) {
    // The limit is subtracted from SIZE_MAX rather than added to src_size, so the test itself
    // cannot wrap. Zero is free to mean "no bound", since even an empty input gives 324.
    if (!cabeNoCabecalho(src_size) || src_size > SIZE_MAX - CABECALHO_E_ARVORE_MAX_BYTES) return 0;
    return src_size + CABECALHO_E_ARVORE_MAX_BYTES;
}

zempra_status zempra_compress(void* dst, size_t dst_capacity, const void* src, size_t src_size, size_t* dst_size) {
    // An argument error leaves *dst_size untouched; every later failure leaves it at 0.
    if (dst_size == nullptr || (src == nullptr && src_size > 0) || (dst == nullptr && dst_capacity > 0))
        return ZEMPRA_ERROR_ARGUMENT;
    *dst_size = 0;
    if (!cabeNoCabecalho(src_size)) return ZEMPRA_ERROR_TOO_LARGE;
    Fonte fonte;
    fonteEmMemoria(&fonte, static_cast<const uint8_t*>(src), src_size);
    BlockOutput* saida = criaBlockOutputEmMemoria(static_cast<uint8_t*>(dst), dst_capacity);
    if (saida == nullptr) return ZEMPRA_ERROR_MEMORY;
    const Estado r = comprimeFonte(&fonte, saida);
    // The count lives in the output object, so it has to be taken before that object is destroyed.
    if (r == ESTADO_OK) *dst_size = static_cast<size_t>(saida->bytesEscritos);
    destroiBlockOutput(saida);
    return statusDe(r);
}

zempra_status zempra_compress_fd(int in_fd, int out_fd, uint64_t* in_size, uint64_t* out_size) {
    // Unlike the in-memory calls, the counts are cleared before the arguments are checked, so even
    // a refused call sets them.
    if (in_size != nullptr) *in_size = 0;
    if (out_size != nullptr) *out_size = 0;
    if (in_fd < 0 || out_fd < 0) return ZEMPRA_ERROR_ARGUMENT;
    // Refused before a byte is read or written: an input that cannot be read
    // again, or a file too long for the header from where it stands.
    const off_t onde = lseek(in_fd, 0, SEEK_CUR);
    // Moving by 0 only asks for the offset. ESPIPE is how lseek reports a pipe, a FIFO or a
    // socket; any other failure, such as a closed descriptor, is a read error with errno still
    // set.
    if (onde < 0) return errno == ESPIPE ? ZEMPRA_ERROR_NOT_SEEKABLE : ZEMPRA_ERROR_READ;
    struct stat st;
    // The test st_size > onde keeps the difference positive before it becomes unsigned: an offset
    // past the end would otherwise turn into a huge length. With 5,000,000,000 bytes and an offset
    // of 1,000,000,000, the 4,000,000,000 left fit the header; from offset 0 the file is refused.
    // A failed fstat refuses nothing here.
    if (fstat(in_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > onde &&
        !cabeNoCabecalho(static_cast<uint64_t>(st.st_size - onde)))
        return ZEMPRA_ERROR_TOO_LARGE;

    Fonte fonte;
    if (fonteNoDescritor(&fonte, in_fd, static_cast<uint64_t>(onde)) != ESTADO_OK) return ZEMPRA_ERROR_MEMORY;
    BlockOutput* saida = criaBlockOutputNoDescritor(out_fd);
    if (saida == nullptr) {
        liberaFonte(&fonte);
        return ZEMPRA_ERROR_MEMORY;
    }
    // Starts at 0 so that *in_size is defined even if the compression fails before it sets the
    // count.
    uint64_t comprimidos = 0;
    const Estado r = comprimeFonte(&fonte, saida, PARES_PELO_TAMANHO, &comprimidos);
    // Copied out because the ESPIPE test below still needs it once the output object is gone.
    const uint64_t escritos = saida->bytesEscritos;
    if (in_size != nullptr) *in_size = comprimidos;
    if (out_size != nullptr) *out_size = escritos;
    // errno as the failed call left it, whatever the releases do to it.
    const int erro = r == ESTADO_ERRO_LEITURA ? fonte.erro : r == ESTADO_ERRO_ESCRITA ? saida->erro : errno;
    destroiBlockOutput(saida);
    liberaFonte(&fonte);
    errno = erro;
    // An input that takes lseek but not pread cannot be read twice either.
    if (r == ESTADO_ERRO_LEITURA && erro == ESPIPE && escritos == 0) return ZEMPRA_ERROR_NOT_SEEKABLE;
    return statusDe(r);
}

// ---------------------------------------------------------------------------
// Decompression: zempra_decompressed_size, zempra_decompress,
// zempra_decompress_fd and the streaming decompressor (zempra_dstream_*)

zempra_status zempra_decompressed_size(const void* src, size_t src_size, uint32_t* size) {
    if (size == nullptr || (src == nullptr && src_size > 0)) return ZEMPRA_ERROR_ARGUMENT;
    // Only the presence of the four bytes is checked. The length is what the header claims, and is
    // not compared with the data after it: 05 01 00 00 gives 261.
    if (src_size < 4) return ZEMPRA_ERROR_TRUNCATED;
    *size = leCabecalho(static_cast<const uint8_t*>(src));
    return ZEMPRA_OK;
}

// Each step runs only if e is still ESTADO_OK, so the first failure is the one returned and every
// path after the input is created reaches the releases at the end.
zempra_status zempra_decompress(void* dst, size_t dst_capacity, const void* src, size_t src_size,
                                size_t* dst_size) {
    if (dst_size == nullptr || (src == nullptr && src_size > 0) || (dst == nullptr && dst_capacity > 0))
        return ZEMPRA_ERROR_ARGUMENT;
    *dst_size = 0;
    BlockInput* in = criaBlockInputEmMemoria(static_cast<const uint8_t*>(src), src_size);
    if (in == nullptr) return ZEMPRA_ERROR_MEMORY;
    uint32_t n;
    // Null until the tree is read: destroiArvore gets it as it is when an earlier step failed.
    Arvore* raiz = nullptr;
    Estado e = leCabecalhoDe(in, &n);
    // Tested before the tree is read, so a short buffer is reported even when the tree is damaged
    // too. It also guarantees that the n bytes asked of the decoder fit in dst. n is looked at
    // only after the header was read, as it has no value before.
    if (e == ESTADO_OK && dst_capacity < n) e = ESTADO_SEM_ESPACO;
    if (e == ESTADO_OK) e = leArvoreDe(in, &raiz);
    if (e == ESTADO_OK) {
        size_t feitos;
        e = descomprimeDados(raiz, in, static_cast<uint8_t*>(dst), n, &feitos);
        if (e == ESTADO_OK) *dst_size = n;
    }
    destroiArvore(raiz);
    destroiBlockInput(in);
    return statusDe(e);
}

zempra_status zempra_decompress_fd(int in_fd, int out_fd, uint64_t* out_size) {
    if (out_size != nullptr) *out_size = 0;
    if (in_fd < 0 || out_fd < 0) return ZEMPRA_ERROR_ARGUMENT;
    BlockInput* in = criaEntradaDoDescompressor(in_fd);
    BlockOutput* out = criaBlockOutputNoDescritor(out_fd);
    // Both objects are created before either is tested, so one may be null here and still reach
    // its release below. The steps that can give a read or write error run only when both exist,
    // which is what makes reading in->erro and out->erro valid.
    Estado e = in != nullptr && out != nullptr ? ESTADO_OK : ESTADO_MEMORIA;
    uint32_t n;
    Arvore* raiz = nullptr;
    if (e == ESTADO_OK) e = leCabecalhoDe(in, &n);
    if (e == ESTADO_OK) e = leArvoreDe(in, &raiz);
    if (e == ESTADO_OK) e = descomprimeDados(raiz, in, out, n);
    if (out_size != nullptr && out != nullptr) *out_size = out->bytesEscritos;
    // errno as the failed call left it, whatever the releases do to it.
    const int erro = e == ESTADO_ERRO_LEITURA ? in->erro : e == ESTADO_ERRO_ESCRITA ? out->erro : errno;
    destroiArvore(raiz);
    destroiBlockOutput(out);
    destroiBlockInput(in);
    errno = erro;
    return statusDe(e);
}

// The handle behind the opaque C type; it owns the Fluxo.
struct zempra_dstream {
    Fluxo* fluxo;
};

zempra_dstream* zempra_dstream_create(void) {
    auto* s = alocaRegistro<zempra_dstream>();
    if (s == nullptr) return nullptr;
    s->fluxo = criaFluxo();
    // A half-built stream is never returned, so the other calls use stream->fluxo without testing
    // it.
    if (s->fluxo == nullptr) {
        std::free(s);
        return nullptr;
    }
    return s;
}

void zempra_dstream_free(zempra_dstream* stream) {
    if (stream == nullptr) return;
    // The Fluxo goes first, since the only pointer to it is inside the record freed next.
    destroiFluxo(stream->fluxo);
    std::free(stream);
}

zempra_status zempra_dstream_decompress(zempra_dstream* stream, zempra_out* out, zempra_in* in, int last,
                                        int* done) {
    if (done != nullptr) *done = 0;
    // The position tests keep the subtractions below from wrapping: size 5 with pos 7 would give
    // SIZE_MAX - 1 bytes.
    if (stream == nullptr || out == nullptr || in == nullptr || out->pos > out->size || in->pos > in->size ||
        (out->dst == nullptr && out->size > 0) || (in->src == nullptr && in->size > 0))
        return ZEMPRA_ERROR_ARGUMENT;
    size_t tomados, dados;
    bool feito;
    const Estado e =
        fluxoDescomprime(stream->fluxo, static_cast<const uint8_t*>(in->src) + in->pos, in->size - in->pos, &tomados,
                         static_cast<uint8_t*>(out->dst) + out->pos, out->size - out->pos, &dados, last != 0, &feito);
    // The positions move whatever e is, so output given before an error is still counted.
    // fluxoDescomprime therefore has to set tomados, dados and feito on every return, failures
    // included.
    in->pos += tomados;
    out->pos += dados;
    if (done != nullptr) *done = feito ? 1 : 0;
    return statusDe(e);
}

zempra_status zempra_dstream_size(const zempra_dstream* stream, uint32_t* size) {
    if (stream == nullptr || size == nullptr) return ZEMPRA_ERROR_ARGUMENT;
    return fluxoTamanho(stream->fluxo, size) ? ZEMPRA_OK : ZEMPRA_ERROR_TRUNCATED;
}
