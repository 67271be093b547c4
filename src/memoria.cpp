/*
 * Wraps malloc, calloc and aligned_alloc, each call first consulting one per-thread countdown that
 * can force a nullptr.
 */
#include "memoria.h"

#include <cstdlib>

thread_local constinit uint64_t alocacoesAteFalhar = 0;

namespace {

// Zero short-circuits before the decrement, so an unset counter never wraps; from 3, the third
// call fails.
bool falhaAgora() { return alocacoesAteFalhar != 0 && --alocacoesAteFalhar == 0; }

}  // namespace

void* aloca(size_t bytes) { return falhaAgora() ? nullptr : std::malloc(bytes); }

void* alocaZerado(size_t bytes) { return falhaAgora() ? nullptr : std::calloc(1, bytes); }

void* alocaAlinhado(size_t alinhamento, size_t bytes) {
    if (falhaAgora()) return nullptr;
    // aligned_alloc wants a multiple of the alignment.
    return std::aligned_alloc(alinhamento, (bytes + alinhamento - 1) & ~(alinhamento - 1));
}
