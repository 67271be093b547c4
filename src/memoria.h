// Memory: every allocation of the program goes through these functions, so
// that running out of memory ends the run as a failure the user is told of,
// not as a crash or a failed internal check. None of them returns null.
#pragma once

#include <cstddef>

// Ends the run when an allocation fails, as any failure does (saida.h): the
// message "Erro: memoria insuficiente" with the input's path, the temporary
// file removed, status 1. Defined with the output's policy. Never returns.
[[noreturn]] void memoriaEsgotada();

void* aloca(size_t bytes);
void* alocaZerado(size_t bytes);
// `bytes` rounded up to a multiple of `alinhamento`, a power of two.
void* alocaAlinhado(size_t alinhamento, size_t bytes);

// A record of type T, zero-filled.
template <typename T>
T* alocaRegistro() {
    return static_cast<T*>(alocaZerado(sizeof(T)));
}
