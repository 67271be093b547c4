// The C interface (zempra.h) on the codec's stages.
#include "zempra.h"

#include <cerrno>
#include <cstdlib>

#include "decodifica.h"
#include "descomprime.h"
#include "memoria.h"

// ---------------------------------------------------------------------------
// Decompression: zempra_decompressed_size, zempra_decompress,
// zempra_decompress_fd, zempra_dstream_*

namespace {

// The status of a decompression, as the interface names it. (This section's
// own until it meets the one mapping of the status calls, which says the
// same.)
zempra_status statusDaDescompressao(Estado e) {
    switch (e) {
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
    return ZEMPRA_ERROR_ARGUMENT;
}

// What a call releases on its way out must not change the errno its failed
// read or write left.
struct GuardaErrno {
    int valor = errno;
    ~GuardaErrno() { errno = valor; }
};

}  // namespace

zempra_status zempra_decompressed_size(const void* src, size_t src_size, uint32_t* size) {
    if (size == nullptr || (src == nullptr && src_size > 0)) return ZEMPRA_ERROR_ARGUMENT;
    if (src_size < 4) return ZEMPRA_ERROR_TRUNCATED;
    *size = leCabecalho(static_cast<const uint8_t*>(src));
    return ZEMPRA_OK;
}

zempra_status zempra_decompress(void* dst, size_t dst_capacity, const void* src, size_t src_size,
                                size_t* dst_size) {
    if (dst_size == nullptr || (src == nullptr && src_size > 0) || (dst == nullptr && dst_capacity > 0))
        return ZEMPRA_ERROR_ARGUMENT;
    *dst_size = 0;
    BlockInput* in = criaBlockInputEmMemoria(static_cast<const uint8_t*>(src), src_size);
    if (in == nullptr) return ZEMPRA_ERROR_MEMORY;
    uint32_t n;
    Arvore* raiz = nullptr;
    Estado e = leCabecalhoDe(in, &n);
    if (e == ESTADO_OK && dst_capacity < n) e = ESTADO_SEM_ESPACO;
    if (e == ESTADO_OK) e = leArvoreDe(in, &raiz);
    if (e == ESTADO_OK) {
        size_t feitos;
        e = descomprimeDados(raiz, in, static_cast<uint8_t*>(dst), n, &feitos);
        if (e == ESTADO_OK) *dst_size = n;
    }
    destroiArvore(raiz);
    destroiBlockInput(in);
    return statusDaDescompressao(e);
}

zempra_status zempra_decompress_fd(int in_fd, int out_fd, uint64_t* out_size) {
    if (out_size != nullptr) *out_size = 0;
    if (in_fd < 0 || out_fd < 0) return ZEMPRA_ERROR_ARGUMENT;
    BlockInput* in = criaEntradaDoDescompressor(in_fd);
    BlockOutput* out = criaBlockOutputNoDescritor(out_fd);
    Estado e = in != nullptr && out != nullptr ? ESTADO_OK : ESTADO_MEMORIA;
    uint32_t n;
    Arvore* raiz = nullptr;
    if (e == ESTADO_OK) e = leCabecalhoDe(in, &n);
    if (e == ESTADO_OK) e = leArvoreDe(in, &raiz);
    if (e == ESTADO_OK) e = descomprimeDados(raiz, in, out, n);
    const GuardaErrno guarda;
    if (out_size != nullptr && out != nullptr) *out_size = out->bytesEscritos;
    destroiArvore(raiz);
    if (out != nullptr) destroiBlockOutput(out);
    destroiBlockInput(in);
    return statusDaDescompressao(e);
}

struct zempra_dstream {
    Fluxo* fluxo;
};

zempra_dstream* zempra_dstream_create(void) {
    auto* s = alocaRegistro<zempra_dstream>();
    if (s == nullptr) return nullptr;
    s->fluxo = criaFluxo();
    if (s->fluxo == nullptr) {
        std::free(s);
        return nullptr;
    }
    return s;
}

void zempra_dstream_free(zempra_dstream* stream) {
    if (stream == nullptr) return;
    destroiFluxo(stream->fluxo);
    std::free(stream);
}

zempra_status zempra_dstream_decompress(zempra_dstream* stream, zempra_out* out, zempra_in* in, int last,
                                        int* done) {
    if (done != nullptr) *done = 0;
    if (stream == nullptr || out == nullptr || in == nullptr || out->pos > out->size || in->pos > in->size ||
        (out->dst == nullptr && out->size > 0) || (in->src == nullptr && in->size > 0))
        return ZEMPRA_ERROR_ARGUMENT;
    size_t tomados, dados;
    bool feito;
    const Estado e =
        fluxoDescomprime(stream->fluxo, static_cast<const uint8_t*>(in->src) + in->pos, in->size - in->pos, &tomados,
                         static_cast<uint8_t*>(out->dst) + out->pos, out->size - out->pos, &dados, last != 0, &feito);
    in->pos += tomados;
    out->pos += dados;
    if (done != nullptr) *done = feito ? 1 : 0;
    return statusDaDescompressao(e);
}

zempra_status zempra_dstream_size(const zempra_dstream* stream, uint32_t* size) {
    if (stream == nullptr || size == nullptr) return ZEMPRA_ERROR_ARGUMENT;
    return fluxoTamanho(stream->fluxo, size) ? ZEMPRA_OK : ZEMPRA_ERROR_TRUNCATED;
}
