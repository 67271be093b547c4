// Helper of bench/run: makes the synthetic data sets and computes the
// order-0 entropy bound of a file.
//
//   zempra_datagen random BYTES SEED OUT   uniform bytes
//   zempra_datagen skewed BYTES SEED OUT   geometric bytes, P(k) = (1-q) q^k, q = 3/4
//   zempra_datagen entropy FILE            prints: size bits-per-byte bound-bytes
//
// The generators are seeded and self-contained (splitmix64), so the same
// arguments give the same file on every machine.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gerador.h"

namespace {

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "zempra_datagen: %s\n", msg.c_str());
    std::exit(2);
}

uint64_t parseSize(const char* s) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0') die(std::string("not a number: ") + s);
    return v;
}

int generate(const char* kind, uint64_t size, uint64_t seed, const char* path) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) die(std::string("cannot create ") + path + ": " + std::strerror(errno));
    SplitMix64 rng{seed};
    const bool random = std::strcmp(kind, "random") == 0;
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
        if (random) {
            for (size_t i = 0; i < n; i += 8) {
                const uint64_t w = rng.next();
                std::memcpy(buf.data() + i, &w, std::min<size_t>(8, n - i));
            }
        } else {
            for (size_t i = 0; i < n; i++) buf[i] = geometrico(rng);
        }
        if (std::fwrite(buf.data(), 1, n, f) != n) die(std::string("write failed: ") + path);
        done += n;
    }
    if (std::fclose(f) != 0) die(std::string("write failed: ") + path);
    return 0;
}

int entropy(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) die(std::string("cannot open ") + path + ": " + std::strerror(errno));
    uint64_t count[256] = {};
    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
        for (size_t i = 0; i < n; i++) count[buf[i]]++;
        total += n;
    }
    if (std::ferror(f)) die(std::string("read failed: ") + path);
    std::fclose(f);
    double bits = 0;  // total information, in bits
    for (uint64_t c : count)
        if (c != 0) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / static_cast<double>(total));
    const double perByte = total == 0 ? 0.0 : bits / static_cast<double>(total);
    std::printf("%llu %.6f %.1f\n", static_cast<unsigned long long>(total), perByte, bits / 8.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && (std::strcmp(argv[1], "random") == 0 || std::strcmp(argv[1], "skewed") == 0))
        return generate(argv[1], parseSize(argv[2]), parseSize(argv[3]), argv[4]);
    if (argc == 3 && std::strcmp(argv[1], "entropy") == 0) return entropy(argv[2]);
    std::fprintf(stderr,
                 "usage: zempra_datagen random|skewed BYTES SEED OUT\n"
                 "       zempra_datagen entropy FILE\n");
    return 2;
}
