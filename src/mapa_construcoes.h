// The builds of the byte map's loops (mapa.h), for the instruction sets that
// have them. Each maps the bytes i in [0, n) of p to o, reading p[-1] too; it
// does as many as its vector width allows and returns how many, and the
// byte-by-byte loop does the rest. `k` is the stream's bit offset (0..7),
// `imagem` the map's 256 bytes. Each counts what it mapped in contagemMapa,
// under its own name, so that the count says which loop really ran.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu.h"
#include "mapa.h"

size_t codificaGenerico(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k);
size_t decodificaGenerico(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k);

#if ZEMPRA_X86
size_t codificaVbmi(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k);
size_t decodificaVbmi(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k);
size_t codificaAvx2(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k);
size_t decodificaAvx2(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k);
#endif

#if ZEMPRA_NEON
size_t codificaNeon(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k);
size_t decodificaNeon(const uint8_t* imagem, const uint8_t* p, size_t n, uint8_t* o, uint32_t k);
#endif
