// Internal consistency checks.
//
// Always compiled in (NDEBUG has no effect): a failed check names its text on
// standard error and aborts the process. Only a bug can trip one; everything
// a file, a caller or the machine can cause is a status instead (estado.h).
// This is the one place where the codec may end the process.
#pragma once

[[noreturn]] void verificacaoFalhou(const char* texto, const char* arquivo, int linha);
#define ZEMPRA_CHECK(cond) ((cond) ? (void)0 : verificacaoFalhou(#cond, __FILE__, __LINE__))

// Checks too costly for a hot loop of a release build: on in the sanitizer
// and fuzzing builds, which define ZEMPRA_VERIFICACOES_CARAS.
#ifdef ZEMPRA_VERIFICACOES_CARAS
#define ZEMPRA_CHECK_CARO(cond) ZEMPRA_CHECK(cond)
#else
#define ZEMPRA_CHECK_CARO(cond) ((void)0)
#endif
