#include "fonte.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ajustes.h"
#include "memoria.h"

thread_local ContagemFonte contagemFonte;

namespace {

// The block lies at the offset within the first page that the file offset
// of its piece has, and takes BLOCO_BYTES from there.
constexpr size_t FONTE_MEMORIA_BLOCO = (PAGINA_BYTES - 1) + BLOCO_BYTES;

Estado alocaBloco(Fonte* f) {
    f->memoria = static_cast<uint8_t*>(alocaAlinhado(PAGINA_BYTES, FONTE_MEMORIA_BLOCO));
    return f->memoria == nullptr ? ESTADO_MEMORIA : ESTADO_OK;
}

// The next piece read from the file, at the input's offset `entregue`.
size_t lePedaco(Fonte* f, const uint8_t** p) {
    if (f->estado != ESTADO_OK) return 0;
    const uint64_t onde = f->inicio + f->entregue;
    uint8_t* bloco = f->memoria + onde % PAGINA_BYTES;
    for (;;) {
        const ssize_t n = pread(f->fd, bloco, f->pedacoMax, static_cast<off_t>(onde));
        if (n >= 0) {
            *p = bloco;
            f->entregue += static_cast<uint64_t>(n);
            contagemFonte.lidos += static_cast<uint64_t>(n);
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            f->estado = ESTADO_ERRO_LEITURA;
            f->erro = errno;
            return 0;
        }
    }
}

void desmapeiaJanela(Janela* j) {
    const uint8_t* inicio = j->inicio;
    if (inicio == nullptr) return;
    j->inicio = nullptr;
    munmap(const_cast<uint8_t*>(inicio), j->bytes);
    j->bytes = 0;
}

// Maps the window of `f` that starts at byte `deslocamento`. False when the
// file cannot be mapped there.
bool mapeiaJanela(Fonte* f, uint64_t deslocamento) {
    if (deslocamento >= ajustes.mapeiaAte) return false;
    const auto bytes = static_cast<size_t>(std::min<uint64_t>(JANELA_BYTES, f->tamanho - deslocamento));
    void* p = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, f->fd, static_cast<off_t>(deslocamento));
    if (p == MAP_FAILED) return false;
    f->janela.bytes = bytes;
    f->janela.deslocamento = deslocamento;
    f->janela.inicio = static_cast<const uint8_t*>(p);
    return true;
}

size_t pedacoMapeado(Fonte* f, const uint8_t** p) {
    Janela& j = f->janela;
    if (f->entregue == f->tamanho) return 0;
    if (j.inicio == nullptr || f->entregue == j.deslocamento + j.bytes) {
        desmapeiaJanela(&j);
        if (!mapeiaJanela(f, f->entregue)) {
            // Read from where the mapping stopped on.
            f->mapeada = false;
            return lePedaco(f, p);
        }
    }
    const auto n = static_cast<size_t>(std::min<uint64_t>(f->pedacoMax, j.deslocamento + j.bytes - f->entregue));
    *p = j.inicio + (f->entregue - j.deslocamento);
    f->entregue += n;
    contagemFonte.mapeados += n;
    return n;
}

void prepara(Fonte* f, TipoDeFonte tipo, int fd, size_t pedacoMax) {
    *f = Fonte{};
    f->tipo = tipo;
    f->fd = fd;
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
    return alocaBloco(f);
}

Estado fonteMapeada(Fonte* f, int fd) {
    prepara(f, FONTE_MAPEADA, fd, BLOCO_BYTES);
    return alocaBloco(f);
}

void liberaFonte(Fonte* f) {
    desmapeiaJanela(&f->janela);
    std::free(f->memoria);
    f->memoria = nullptr;
}

void abreFonte(Fonte* f) {
    f->entregue = 0;
    f->estado = ESTADO_OK;
    f->erro = 0;
    if (f->tipo != FONTE_MAPEADA) return;
    struct stat st;
    f->mapeada = fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    f->tamanho = f->mapeada ? static_cast<uint64_t>(st.st_size) : 0;
}

size_t proximoPedaco(Fonte* f, const uint8_t** p) {
    switch (f->tipo) {
        case FONTE_MEMORIA: {
            const auto n = static_cast<size_t>(std::min<uint64_t>(f->pedacoMax, f->tamanho - f->entregue));
            *p = f->dados + f->entregue;
            f->entregue += n;
            return n;
        }
        case FONTE_DESCRITOR: return lePedaco(f, p);
        case FONTE_MAPEADA: return f->mapeada ? pedacoMapeado(f, p) : lePedaco(f, p);
    }
    return 0;
}

Estado fechaFonte(Fonte* f) {
    if (f->tipo != FONTE_MAPEADA || f->tamanho == 0) return f->estado;
    desmapeiaJanela(&f->janela);
    struct stat st;
    if (f->estado == ESTADO_OK && (fstat(f->fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != f->tamanho))
        f->estado = ESTADO_MUDOU;
    return f->estado;
}
