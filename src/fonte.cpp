/*
 * Walks an input in pieces, with the position, status and errno of the current pass kept in the
 * Fonte record. abreFonte resets them, proximoPedaco moves entregue on by the length it gives, and
 * fechaFonte settles the status, so a record can be walked again without being prepared anew.
 * Pieces read from a descriptor share one block, so each is overwritten by the next read.
 */
#include "fonte.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "memoria.h"

namespace {

// The block lies at the offset within the first page that the file offset
// of its piece has, and takes BLOCO_BYTES from there.
constexpr size_t FONTE_MEMORIA_BLOCO = (PAGINA_BYTES - 1) + BLOCO_BYTES;

// The next piece read from the file, at the input's offset `entregue`.
size_t lePedaco(Fonte* f, const uint8_t** p) {
    if (f->estado != ESTADO_OK) return 0;
    const uint64_t onde = f->inicio + f->entregue;
    // With pages of 4096 bytes, for instance, file offset 10000 lands at memoria + 1808, so block
    // and file cross page boundaries together.
    uint8_t* bloco = f->memoria + onde % PAGINA_BYTES;
    for (;;) {
        const ssize_t n = pread(f->fd, bloco, f->pedacoMax, static_cast<off_t>(onde));
        if (n >= 0) {
            *p = bloco;
            f->entregue += static_cast<uint64_t>(n);
            return static_cast<size_t>(n);
        }
        // An interrupted call has read nothing, so the same offset is tried again.
        if (errno != EINTR) {
            f->estado = ESTADO_ERRO_LEITURA;
            f->erro = errno;
            return 0;
        }
    }
}

// Whether the descriptor is a regular file, and its size.
bool tamanhoRegular(int fd, uint64_t* tamanho) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *tamanho = static_cast<uint64_t>(st.st_size);
    return true;
}

void prepara(Fonte* f, TipoDeFonte tipo, int fd, size_t pedacoMax) {
    *f = Fonte{};
    f->tipo = tipo;
    f->fd = fd;
    // At least 1, because a piece of length 0 means the end of the input.
    f->pedacoMax = std::clamp<size_t>(pedacoMax, 1, BLOCO_BYTES);
}

}  // namespace

void fonteEmMemoria(Fonte* f, const uint8_t* p, size_t n, size_t pedacoMax) {
    prepara(f, FONTE_MEMORIA, -1, pedacoMax);
    f->dados = p;
    f->tamanho = n;
}

Estado fonteNoDescritor(Fonte* f, int fd, uint64_t inicio, size_t pedacoMax) {
    prepara(f, FONTE_DESCRITOR, fd, pedacoMax);
    f->inicio = inicio;
    f->memoria = static_cast<uint8_t*>(alocaAlinhado(PAGINA_BYTES, FONTE_MEMORIA_BLOCO));
    return f->memoria == nullptr ? ESTADO_MEMORIA : ESTADO_OK;
}

void liberaFonte(Fonte* f) {
    std::free(f->memoria);
    f->memoria = nullptr;
}

void abreFonte(Fonte* f) {
    f->entregue = 0;
    f->estado = ESTADO_OK;
    f->erro = 0;
    f->regular = f->tipo == FONTE_DESCRITOR && tamanhoRegular(f->fd, &f->tamanhoNoInicio);
}

size_t proximoPedaco(Fonte* f, const uint8_t** p) {
    if (f->tipo == FONTE_DESCRITOR) return lePedaco(f, p);
    const auto n = static_cast<size_t>(std::min<uint64_t>(f->pedacoMax, f->tamanho - f->entregue));
    *p = f->dados + f->entregue;
    f->entregue += n;
    return n;
}

Estado fechaFonte(Fonte* f) {
    uint64_t tamanho = 0;
    // A read failure keeps its own status; a size that can no longer be obtained counts as a
    // change.
    if (f->estado == ESTADO_OK && f->regular && (!tamanhoRegular(f->fd, &tamanho) || tamanho != f->tamanhoNoInicio))
        f->estado = ESTADO_MUDOU;
    return f->estado;
}
