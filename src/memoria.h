// Memory: every allocation of the codec goes through these functions, which
// return nullptr when memory runs out; their callers hand that on as
// ESTADO_MEMORIA, never as a crash or a failed internal check.
#pragma once

#include <cstddef>
#include <cstdint>

void* aloca(size_t bytes);
void* alocaZerado(size_t bytes);
// `bytes` rounded up to a multiple of `alinhamento`, a power of two.
void* alocaAlinhado(size_t alinhamento, size_t bytes);

// A record of type T, zero-filled.
template <typename T>
T* alocaRegistro() {
    return static_cast<T*>(alocaZerado(sizeof(T)));
}

// For the tests, which run every path that memory running out can take:
// when nonzero, each allocation of this thread counts it down, and the one
// that brings it to zero fails as if memory had run out (the later ones
// succeed again). The library and the program never set it.
extern thread_local constinit uint64_t alocacoesAteFalhar;
