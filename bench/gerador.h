// Seeded generators shared by the data sets and the microbenchmarks, so that
// both make the same kinds of bytes.
#pragma once

#include <cmath>
#include <cstdint>

struct SplitMix64 {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // In (0, 1]: 53 random bits, never 0.
    double unit() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
};

// Geometric with ratio q = 3/4: byte k has probability (1/4)(3/4)^k, capped at
// 255. Entropy about 3.25 bits per byte; on 64 MiB about 60 values occur and
// the rarest codes are around 25 bits long, past the decoder's table index.
inline uint8_t geometrico(SplitMix64& rng) {
    const double k = std::floor(std::log(rng.unit()) / std::log(0.75));
    return k >= 255.0 ? uint8_t{255} : static_cast<uint8_t>(k);
}
