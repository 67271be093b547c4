// Makes data of the shapes in apoio.h, for bench/run's synthetic data sets
// and the fuzz targets' seeds, and computes the order-0 entropy bound of a
// file for bench/run.
//
//   zempra_datagen SHAPE BYTES SEED OUT   BYTES bytes of SHAPE, seeded, into OUT
//   zempra_datagen shapes                 the shapes, one a line: name, then what it exercises
//   zempra_datagen entropy FILE           prints: size bits-per-byte bound-bytes
//
// The same arguments give the same file on every machine.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apoio.h"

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

int generate(const Forma& f, uint64_t size, uint64_t seed, const char* path) {
    const Bytes dados = f.gera(static_cast<size_t>(size), seed);
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) die(std::string("cannot create ") + path + ": " + std::strerror(errno));
    if (std::fwrite(dados.data(), 1, dados.size(), out) != dados.size() || std::fclose(out) != 0)
        die(std::string("write failed: ") + path);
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
    if (argc == 5) {
        const Forma* f = forma(argv[1]);
        if (f == nullptr) die(std::string("no shape ") + argv[1] + " (zempra_datagen shapes lists them)");
        return generate(*f, parseSize(argv[2]), parseSize(argv[3]), argv[4]);
    }
    if (argc == 2 && std::strcmp(argv[1], "shapes") == 0) {
        for (size_t i = 0; i < NUMERO_DE_FORMAS; i++) std::printf("%s: %s\n", FORMAS[i].nome, FORMAS[i].oQueExercita);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "entropy") == 0) return entropy(argv[2]);
    std::fprintf(stderr,
                 "usage: zempra_datagen SHAPE BYTES SEED OUT\n"
                 "       zempra_datagen shapes\n"
                 "       zempra_datagen entropy FILE\n");
    return 2;
}
