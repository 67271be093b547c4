// An output FILE* that takes the first `limite` bytes written to it and
// fails every write past them, as a full disk does; for the tests and the
// fuzz targets alike. Unbuffered, so that every fwrite reaches it at once.
// What it took is in `aceitos`; fclose releases the stream, not the record.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

struct SaidaLimitada {
    size_t limite = 0;
    std::vector<uint8_t> aceitos;
};

// A short count, 0 when nothing fits: glibc takes that as a failed write (it
// would read -1 as a huge count).
inline ssize_t escreveNaSaidaLimitada(void* registro, const char* p, size_t n) {
    auto* s = static_cast<SaidaLimitada*>(registro);
    const size_t k = std::min(n, s->limite - s->aceitos.size());
    if (k < n) errno = ENOSPC;
    s->aceitos.insert(s->aceitos.end(), p, p + k);
    return static_cast<ssize_t>(k);
}

inline FILE* abreSaidaLimitada(SaidaLimitada* s) {
    FILE* f = fopencookie(s, "wb", cookie_io_functions_t{nullptr, escreveNaSaidaLimitada, nullptr, nullptr});
    if (f == nullptr) std::abort();
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}
