#include "memoria.h"

#include <cstdlib>

void* aloca(size_t bytes) { return std::malloc(bytes); }

void* alocaZerado(size_t bytes) { return std::calloc(1, bytes); }

void* alocaAlinhado(size_t alinhamento, size_t bytes) {
    // aligned_alloc wants a multiple of the alignment.
    return std::aligned_alloc(alinhamento, (bytes + alinhamento - 1) & ~(alinhamento - 1));
}

namespace {

void* exige(void* p) {
    if (p == nullptr) memoriaEsgotada();
    return p;
}

}  // namespace

void* exigeAloca(size_t bytes) { return exige(aloca(bytes)); }
void* exigeAlocaZerado(size_t bytes) { return exige(alocaZerado(bytes)); }
void* exigeAlocaAlinhado(size_t alinhamento, size_t bytes) { return exige(alocaAlinhado(alinhamento, bytes)); }
