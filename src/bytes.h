// Loads and stores of more than one byte, each in the byte order it names,
// whatever the machine's own: every multi-byte access of the codec to a
// buffer goes through these. At any address (memcpy); on a machine of the
// named order each is one plain load or store.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace bytes_detalhe {

template <typename T>
inline T daOrdem(T v, std::endian ordem) {
    if (std::endian::native == ordem) return v;
    static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
                  "a mixed-endian machine");
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
}

template <typename T>
inline T carrega(const uint8_t* p, std::endian ordem) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return daOrdem(v, ordem);
}

template <typename T>
inline void guarda(uint8_t* p, T v, std::endian ordem) {
    v = daOrdem(v, ordem);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace bytes_detalhe

// Little-endian: p[0] is the least significant byte.
inline uint16_t carrega16le(const uint8_t* p) { return bytes_detalhe::carrega<uint16_t>(p, std::endian::little); }
inline uint32_t carrega32le(const uint8_t* p) { return bytes_detalhe::carrega<uint32_t>(p, std::endian::little); }
inline uint64_t carrega64le(const uint8_t* p) { return bytes_detalhe::carrega<uint64_t>(p, std::endian::little); }
inline void guarda32le(uint8_t* p, uint32_t v) { bytes_detalhe::guarda(p, v, std::endian::little); }
inline void guarda64le(uint8_t* p, uint64_t v) { bytes_detalhe::guarda(p, v, std::endian::little); }
// Big-endian: p[0] is the most significant byte, as bits are ordered in the
// compressed file (its first bit is the top bit of its first byte).
inline uint64_t carrega64be(const uint8_t* p) { return bytes_detalhe::carrega<uint64_t>(p, std::endian::big); }
inline void guarda64be(uint8_t* p, uint64_t v) { bytes_detalhe::guarda(p, v, std::endian::big); }
