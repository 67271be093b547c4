/*
 * Reports a failed internal check on standard error, then aborts; it never returns.
 */
#include "verifica.h"

#include <cstdio>
#include <cstdlib>

void verificacaoFalhou(const char* texto, const char* arquivo, int linha) {
    std::fprintf(stderr, "zempra: verificação interna falhou: %s (%s:%d)\n", texto, arquivo, linha);
    std::fflush(stderr);
    std::abort();
}
