#include "fonte.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>

sigjmp_buf fonteCortada;

namespace {

// The window mapped now, or none. The SIGBUS handler reads it, so `inicio`
// is set last when a window is mapped and cleared first when it goes.
struct Janela {
    const uint8_t* volatile inicio;
    volatile size_t bytes;
    uint64_t deslocamento;  // its offset in the file
};

Janela janela = {nullptr, 0, 0};
struct sigaction sigbusAntes;

void aoSigbus(int, siginfo_t* info, void*) {
    const auto* endereco = static_cast<const uint8_t*>(info->si_addr);
    const uint8_t* inicio = janela.inicio;
    if (inicio != nullptr && endereco >= inicio && endereco < inicio + janela.bytes) siglongjmp(fonteCortada, 1);
    // Not in our window: on return the access faults again, under the
    // disposition that was there before this handler.
    sigaction(SIGBUS, &sigbusAntes, nullptr);
}

void instalaSigbus() {
    struct sigaction acao = {};
    acao.sa_sigaction = aoSigbus;
    acao.sa_flags = SA_SIGINFO;
    sigemptyset(&acao.sa_mask);
    sigaction(SIGBUS, &acao, &sigbusAntes);
}

void desmapeiaJanela() {
    const uint8_t* inicio = janela.inicio;
    if (inicio == nullptr) return;
    janela.inicio = nullptr;
    munmap(const_cast<uint8_t*>(inicio), janela.bytes);
    janela.bytes = 0;
}

// Maps the window of `f` that starts at byte `deslocamento`. False when the
// file cannot be mapped there.
bool mapeiaJanela(const Fonte* f, uint64_t deslocamento) {
    const auto bytes = static_cast<size_t>(std::min<uint64_t>(JANELA_BYTES, f->tamanho - deslocamento));
    void* p = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fileno(f->arquivo), static_cast<off_t>(deslocamento));
    if (p == MAP_FAILED) return false;
    janela.bytes = bytes;
    janela.deslocamento = deslocamento;
    janela.inicio = static_cast<const uint8_t*>(p);
    return true;
}

void encerraMapeamento() {
    desmapeiaJanela();
    sigaction(SIGBUS, &sigbusAntes, nullptr);
}

size_t lePedaco(Fonte* f, const uint8_t** p) {
    if (f->estado != ESTADO_OK || std::feof(f->arquivo)) return 0;
    const size_t n = std::fread(f->bloco, 1, BLOCO_BYTES, f->arquivo);
    if (n < BLOCO_BYTES && std::ferror(f->arquivo)) f->estado = ESTADO_ERRO_LEITURA;
    *p = f->bloco;
    f->entregue += n;
    return n;
}

}  // namespace

void abreFonte(Fonte* f, FILE* arquivo, uint8_t* bloco) {
    *f = Fonte{arquivo, bloco, false, 0, 0, ESTADO_OK};
    const int fd = fileno(arquivo);
    struct stat st;
    if (fd < 0 || std::ftell(arquivo) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
    f->mapeada = true;
    f->tamanho = static_cast<uint64_t>(st.st_size);
    instalaSigbus();
}

size_t proximoPedaco(Fonte* f, const uint8_t** p) {
    if (!f->mapeada) return lePedaco(f, p);
    if (f->entregue == f->tamanho) return 0;
    if (janela.inicio == nullptr || f->entregue == janela.deslocamento + janela.bytes) {
        desmapeiaJanela();
        if (!mapeiaJanela(f, f->entregue)) {
            // A file, or a window of it, that cannot be mapped (no address
            // space left, say) is read from there on; nothing has read the
            // stream yet, so it is first moved to where the mapping stopped.
            encerraMapeamento();
            f->mapeada = false;
            if (fseeko(f->arquivo, static_cast<off_t>(f->entregue), SEEK_SET) != 0) {
                f->estado = ESTADO_ERRO_LEITURA;
                return 0;
            }
            return lePedaco(f, p);
        }
    }
    const auto n = static_cast<size_t>(std::min<uint64_t>(BLOCO_BYTES, janela.deslocamento + janela.bytes - f->entregue));
    *p = janela.inicio + (f->entregue - janela.deslocamento);
    f->entregue += n;
    return n;
}

Estado fechaFonte(Fonte* f) {
    if (!f->mapeada) return f->estado;
    encerraMapeamento();
    f->mapeada = false;
    struct stat st;
    if (f->estado == ESTADO_OK &&
        (fstat(fileno(f->arquivo), &st) != 0 || static_cast<uint64_t>(st.st_size) != f->tamanho))
        f->estado = ESTADO_MUDOU;
    return f->estado;
}

Estado fonteFoiCortada() {
    encerraMapeamento();
    return ESTADO_MUDOU;
}
