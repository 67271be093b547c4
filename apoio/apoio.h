// What the tests, the fuzz targets and the benchmarks share: the codec's
// choices forced for a scope, seeded data generators and the one list of
// data shapes made from them, and the codec's stages run over memory and
// in-memory descriptors, with the plain bit-by-bit twins they are held to.
//
// The generators use splitmix64's integers alone, never a distribution of
// the standard library (whose results differ from one library to another):
// the same arguments give the same bytes on every machine, which the tests
// that hold compressed files to hashes rely on.
//
// Nothing here judges the codec's fast paths: they return their status for
// the caller to judge. What cannot fail short of a bug in this harness or in
// the plain paths (a memfd, the plain writer) is a ZEMPRA_CHECK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ajustes.h"
#include "bloco_saida.h"
#include "comprime.h"
#include "estado.h"

using Bytes = std::vector<uint8_t>;

// The codec's own choices forced (ajustes.h) for as long as it lives; the
// ones before come back when it goes.
class ComAjustes {
public:
    explicit ComAjustes(const Ajustes& a) : antes_(ajustes) { ajustes = a; }
    ~ComAjustes() { ajustes = antes_; }
    ComAjustes(const ComAjustes&) = delete;
    ComAjustes& operator=(const ComAjustes&) = delete;

private:
    Ajustes antes_;
};

// ---------------------------------------------------------------------------
// Seeded generators

struct SplitMix64 {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A number in 0 .. n - 1 (n < 2^32), from the top 32 bits of the next.
    uint32_t abaixo(uint64_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
};

// n bytes, uniform over the values 0 .. valores - 1.
Bytes aleatorio(size_t n, uint32_t valores, uint64_t semente);
// n bytes, geometric: value k + 1 is (1 - p) times as frequent as value k,
// capped at 255 (0 < p < 1). Text-like: a few frequent values, many rare
// ones. Drawn by trials against a threshold, so no rounding of a logarithm
// can differ between machines.
Bytes inclinado(size_t n, double p, uint64_t semente);
// n bytes of noise whose every bit is 1 with probability 1/4: about 6.5 bits
// of entropy a byte, so its compressed file is most of its size.
Bytes ruido(size_t n, uint64_t semente);
// A count for each of the 256 byte values: the Fibonacci counts 1, 1, 2, 3,
// 5, ... for the values 0 .. valores - 1, 0 for the rest. At most 47 values,
// the last whose count fits in 32 bits; the first 45 total under 2^32.
std::vector<uint32_t> contagensFibonacci(int valores);
// The values 0, 1, 2, ... with the Fibonacci counts 1, 1, 2, 3, 5, ...
// times `escala`: the deepest tree such a total allows, whose longest code
// is valores - 1 bits. Shuffled by `semente` so that long and short codes
// interleave, unless `embaralha` is false (each value in one run).
Bytes fibonacci(int valores, uint32_t escala = 1, bool embaralha = true, uint64_t semente = 7);
// n bytes of the values 0 .. valores - 1 in turn: with equal counts every
// code has one length (8 bits for 256 values, 7 for 128).
Bytes ciclo(size_t n, uint32_t valores);
// Text of `n` bytes: words of 1 to 8 letters with English letter
// frequencies, drawn by a Zipf-like rank from a vocabulary of 2000, with
// spaces and a newline about every 70 characters. Some 25 byte values of
// uneven weights, whose codes fall back into step within a few symbols.
Bytes textoComum(size_t n, uint64_t semente);

// ---------------------------------------------------------------------------
// The data shapes: each kind of data the codec must handle, made to any
// length. The tests take them at the lengths they need (amostras), the fuzz
// targets' seeds and bench/run's data sets through zempra_datagen, the micro
// benchmark at its own length.

struct Forma {
    const char* nome;
    Bytes (*gera)(size_t n, uint64_t semente);
    const char* oQueExercita;
};
extern const Forma FORMAS[];
extern const size_t NUMERO_DE_FORMAS;
// The shape of that name; nullptr if there is none.
const Forma* forma(const std::string& nome);

// Each shape at the length the tests use, and the short ones at every
// length around the coder's lotes and the reader's 8-byte words.
struct Amostra {
    std::string nome;
    Bytes dados;
};
std::vector<Amostra> amostras();

// ---------------------------------------------------------------------------
// In memory

// A descriptor holding p[0..n) (a memfd), at offset 0.
int descritorCom(const uint8_t* p, size_t n);
inline int descritorCom(const Bytes& d) { return descritorCom(d.data(), d.size()); }
// Everything a descriptor holds, from its start; the descriptor stays open.
Bytes conteudoDoDescritor(int fd);

// A block writer whose bytes end up in `bytes` (a buffer in memory of that
// capacity), released with it.
struct BlocoEmMemoria {
    Bytes bytes;
    BlockOutput* out;

    explicit BlocoEmMemoria(size_t capacidade);
    ~BlocoEmMemoria();
    // What the writer has written so far.
    Bytes escritos() const;
    BlocoEmMemoria(const BlocoEmMemoria&) = delete;
    BlocoEmMemoria& operator=(const BlocoEmMemoria&) = delete;
};

// An output FILE* that takes the first `limite` bytes written to it and
// fails every write past them, as a full disk does. Unbuffered while it has
// a limit, so that every fwrite reaches it at once. What it took is in
// `aceitos`; fclose releases the stream, not the record.
struct SaidaLimitada {
    size_t limite = SIZE_MAX;
    Bytes aceitos;
};
FILE* abreSaidaLimitada(SaidaLimitada* s);

// The model of p[0..n), its tables filled for its length as `pares` says.
Modelo* modeloDe(const uint8_t* p, size_t n, Pares pares = PARES_PELO_TAMANHO);

// The bytes zempra must write for p[0..n), made with the plain bit-by-bit
// writer: header, tree, codes, padding.
Bytes comprimeReferencia(const uint8_t* p, size_t n);
inline Bytes comprimeReferencia(const Bytes& d) { return comprimeReferencia(d.data(), d.size()); }

// What the fast compressor (comprimeFonte, from memory) writes for p[0..n)
// into a buffer of the bound, with the input handed to the coder in pieces
// of `pedaco` bytes and the pair table as `pares` says: its status, what its
// second pass read, and the file.
struct Comprimido {
    Estado estado;
    uint64_t lidos;
    Bytes arquivo;
};
Comprimido comprimeEmMemoria(const uint8_t* p, size_t n, size_t pedaco = BLOCO_BYTES,
                             Pares pares = PARES_PELO_TAMANHO);

// A compressed file decoded, at most `limite` symbols of it. `estado` is how
// the stage that ended it ended (the header's, the tree's or the data's);
// `dados` what the output took before, either way.
struct Decodificado {
    bool cabecalho = false;  // the 4 header bytes were there
    bool arvore = false;     // the tree section was read whole and accepted
    bool recusada = false;   // the tree section was read whole and refused: too many nodes
    bool cheia = false;      // and was the full tree, which the byte map decodes
    Estado estado = ESTADO_OK;
    uint32_t n = 0;
    Bytes dados;
};
// The plain way: the header as one item, the plain reader and decodeByte,
// one symbol at a time, to an output that takes at most `saidaMax` bytes
// (SaidaLimitada: ESTADO_ERRO_ESCRITA past them).
Decodificado decodificaReferencia(const uint8_t* p, size_t tamanho, uint32_t limite = UINT32_MAX,
                                  size_t saidaMax = SIZE_MAX);
inline Decodificado decodificaReferencia(const Bytes& arquivo, uint32_t limite = UINT32_MAX,
                                         size_t saidaMax = SIZE_MAX) {
    return decodificaReferencia(arquivo.data(), arquivo.size(), limite, saidaMax);
}

// The fast way, as the decompressor's stages run it (the table, or the byte
// map of a full tree, as ajustes and the CPU choose): the block reader reads
// the file from a descriptor (a memfd, read() a block at a time) or in place
// from memory, and the symbols go into a buffer of N bytes in place, through
// a block writer into a buffer of `capacidade` bytes (ESTADO_SEM_ESPACO past
// them), or through a block writer on a descriptor (a memfd).
enum class Leitura { DESCRITOR, MEMORIA };
enum class Escrita { NO_LUGAR, MEMORIA, DESCRITOR };
Decodificado decodificaRapido(const uint8_t* p, size_t tamanho, Leitura leitura, Escrita escrita,
                              uint32_t limite = UINT32_MAX, size_t capacidade = SIZE_MAX);
