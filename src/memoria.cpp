#include "memoria.h"

#include <cstdlib>

void* aloca(size_t bytes) {
    void* p = std::malloc(bytes);
    if (p == nullptr) memoriaEsgotada();
    return p;
}

void* alocaZerado(size_t bytes) {
    void* p = std::calloc(1, bytes);
    if (p == nullptr) memoriaEsgotada();
    return p;
}

void* alocaAlinhado(size_t alinhamento, size_t bytes) {
    // aligned_alloc wants a multiple of the alignment.
    void* p = std::aligned_alloc(alinhamento, (bytes + alinhamento - 1) & ~(alinhamento - 1));
    if (p == nullptr) memoriaEsgotada();
    return p;
}
