// The C interface (zempra.h) on the codec's internals. Each call checks its
// pointers, hands every Estado on through statusDe and leaves nothing
// allocated behind, whatever happens.
#include "zempra.h"

#include "api_interno.h"
#include "verifica.h"

// ---------------------------------------------------------------------------
// Version and status

unsigned zempra_version_number(void) { return ZEMPRA_VERSION_NUMBER; }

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
    return "unknown status";
}

zempra_status statusDe(Estado estado) {
    // No default either: an Estado added without its status is named too.
    switch (estado) {
        case ESTADO_OK: return ZEMPRA_OK;
        case ESTADO_FIM: return ZEMPRA_ERROR_TRUNCATED;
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

// ---------------------------------------------------------------------------
// Decompression: zempra_decompressed_size, zempra_decompress,
// zempra_decompress_fd and the streaming decompressor (zempra_dstream_*)
