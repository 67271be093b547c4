#include "guarda_mapeamento.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

const Fonte* guardada = nullptr;
volatile sig_atomic_t cortada = 0;
uintptr_t pagina = 4096;
struct sigaction sigbusAntes;

void aoSigbus(int, siginfo_t* info, void*) {
    const auto endereco = reinterpret_cast<uintptr_t>(info->si_addr);
    const auto inicio = reinterpret_cast<uintptr_t>(guardada->janela.inicio);
    const size_t bytes = guardada->janela.bytes;
    if (inicio != 0 && endereco >= inicio && endereco < inicio + bytes) {
        // Zeros from the faulting page to the window's end, in the place of
        // the file's pages: the window stays one mapping of the same size,
        // which the source unmaps as it would have.
        const uintptr_t de = endereco & ~(pagina - 1);
        void* p = mmap(reinterpret_cast<void*>(de), inicio + bytes - de, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p != MAP_FAILED) {
            cortada = 1;
            return;
        }
    }
    // Not in the window (or no zeros to be had): on return the access faults
    // again, under the disposition that was there before the guard.
    sigaction(SIGBUS, &sigbusAntes, nullptr);
}

}  // namespace

void ligaGuarda(const Fonte* f) {
    guardada = f;
    cortada = 0;
    pagina = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction acao = {};
    acao.sa_sigaction = aoSigbus;
    acao.sa_flags = SA_SIGINFO;
    sigemptyset(&acao.sa_mask);
    sigaction(SIGBUS, &acao, &sigbusAntes);
}

void desligaGuarda() {
    sigaction(SIGBUS, &sigbusAntes, nullptr);
    guardada = nullptr;
}

Estado estadoComCorte(Estado estado) { return cortada ? ESTADO_MUDOU : estado; }
