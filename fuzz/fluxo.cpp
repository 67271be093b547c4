// Arbitrary bytes as a compressed file, decoded through the C interface: by
// zempra_decompress into a buffer of N bytes (and refused one byte less),
// and by the streaming decompressor fed pieces of sizes drawn from the
// input and giving out into rooms of sizes drawn too, 1 byte up to more than
// its block. Both must give exactly the plain tree walk's bytes, and stop
// where it does: the whole output, the data ending too early (after every
// symbol before), or a tree refused.
#include <random>

#include "comum.h"
#include "zempra.h"

namespace {

// Enough symbols to fill the stream's block twice, few enough to keep every
// run fast whatever the header claims.
constexpr auto LIMITE = static_cast<uint32_t>(2 * BLOCO_BYTES);

// A size drawn the way a caller might pick one: mostly small, now and then
// a whole block or more.
size_t tamanhoSorteado(std::mt19937_64& g) {
    switch (g() % 4) {
        case 0: return 1 + g() % 16;
        case 1: return 1 + g() % 4096;
        case 2: return 1 + g() % (64 << 10);
        default: return 1 + g() % (BLOCO_BYTES + BLOCO_BYTES / 2);
    }
}

// What the plain walk ends with, as the interface says it.
zempra_status statusSimples(const Decodificado& simples) {
    if (simples.recusada) return ZEMPRA_ERROR_TREE;
    return simples.arvore && simples.estado == ESTADO_OK ? ZEMPRA_OK : ZEMPRA_ERROR_TRUNCATED;
}

void confereNaMemoria(const uint8_t* dados, size_t tamanho, const Decodificado& simples, zempra_status esperado) {
    Bytes saida(simples.n);
    size_t n = 1;
    const zempra_status s = zempra_decompress(saida.data(), saida.size(), dados, tamanho, &n);
    FUZZ_EXIGE(s == esperado);
    if (s == ZEMPRA_OK) {
        FUZZ_EXIGE(n == simples.n && saida == simples.dados);
        alcance.memoriaInteiras++;
    } else {
        FUZZ_EXIGE(n == 0);
        alcance.memoriaTruncadas += s == ZEMPRA_ERROR_TRUNCATED;
    }
    if (simples.n > 0) {
        FUZZ_EXIGE(zempra_decompress(saida.data(), simples.n - 1, dados, tamanho, &n) == ZEMPRA_ERROR_BUFFER_TOO_SMALL);
        alcance.memoriaPequenas++;
    }
}

// The stream, to LIMITE symbols at most: what it gave before it stopped, and
// why it stopped.
void confereFluxo(const uint8_t* dados, size_t tamanho, const Decodificado& simples, zempra_status esperado) {
    std::mt19937_64 g(sorteio(dados, tamanho));
    zempra_dstream* s = zempra_dstream_create();
    FUZZ_EXIGE(s != nullptr);
    Bytes saida, sala(BLOCO_BYTES + BLOCO_BYTES / 2);
    size_t lidos = 0;
    zempra_status status = ZEMPRA_OK;
    int feito = 0;
    while (status == ZEMPRA_OK && !feito && saida.size() < LIMITE) {
        const size_t k = std::min(tamanhoSorteado(g), tamanho - lidos);
        zempra_in in{dados + lidos, k, 0};
        zempra_out out{sala.data(), std::min(tamanhoSorteado(g), sala.size()), 0};
        status = zempra_dstream_decompress(s, &out, &in, lidos + k == tamanho, &feito);
        FUZZ_EXIGE(in.pos <= k && out.pos <= out.size);
        // Stopped for want of input or room, unless it is done or failed.
        if (status == ZEMPRA_OK && !feito) FUZZ_EXIGE(in.pos == k || out.pos == out.size);
        lidos += in.pos;
        saida.insert(saida.end(), sala.begin(), sala.begin() + static_cast<ptrdiff_t>(out.pos));
        uint32_t n;
        if (zempra_dstream_size(s, &n) == ZEMPRA_OK) FUZZ_EXIGE(simples.cabecalho && n == simples.n);
    }
    zempra_dstream_free(s);
    if (saida.size() >= LIMITE) {
        // Cut off by the limit: the plain walk's first LIMITE symbols.
        saida.resize(LIMITE);
        FUZZ_EXIGE(simples.dados.size() == LIMITE && saida == simples.dados);
        return;
    }
    FUZZ_EXIGE(status == esperado);
    FUZZ_EXIGE(saida == simples.dados);
    FUZZ_EXIGE((feito != 0) == (status == ZEMPRA_OK));
    if (status == ZEMPRA_OK) alcance.fluxosInteiros++;
    if (status == ZEMPRA_ERROR_TRUNCATED) alcance.fluxosTruncados++;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    relataFluxoAoSair();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    alcance.entradas++;
    const Decodificado simples = decodifica(dados, tamanho, LIMITE);
    const zempra_status esperado = statusSimples(simples);
    if (simples.n <= LIMITE) confereNaMemoria(dados, tamanho, simples, esperado);
    confereFluxo(dados, tamanho, simples, esperado);
    return 0;
}
