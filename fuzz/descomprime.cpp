// Arbitrary bytes as a compressed file. The decoder must never crash, hang
// or grow without bound, and the fast one (the table, or the byte map of a
// full tree, each way the input draws: loops, map build, read path, failing
// output) must agree with the plain tree walk symbol for symbol: the same
// bytes, and running out of input at the same symbol or not at all.
#include "comum.h"

namespace {
// Enough symbols to fill the decoder's output block twice, few enough to keep
// every run fast whatever the header claims.
constexpr auto LIMITE = static_cast<uint32_t>(2 * BLOCO_BYTES);
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    relataContagemAoSair(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    confereRapido(dados, tamanho, LIMITE, decodifica(dados, tamanho, LIMITE));
    return 0;
}
