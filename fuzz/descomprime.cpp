// Arbitrary bytes as a compressed file. The decoder must never crash, hang
// or grow without bound, and the table decoder must agree with the plain
// tree walk symbol for symbol: the same bytes, and running out of input at
// the same symbol or not at all.
#include "comum.h"
#include "contagem.h"

namespace {
// Enough symbols to fill the decoder's output block twice, few enough to keep
// every run fast whatever the header claims.
constexpr auto LIMITE = static_cast<uint32_t>(2 * BLOCO_BYTES);
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    relataContagemAoSair();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const Decodificado simples = decodifica(dados, tamanho, LIMITE, false);
    const Decodificado rapido = decodifica(dados, tamanho, LIMITE, true);
    FUZZ_EXIGE(simples.cabecalho == rapido.cabecalho);
    FUZZ_EXIGE(simples.n == rapido.n);
    FUZZ_EXIGE(simples.arvore == rapido.arvore);
    FUZZ_EXIGE(simples.completo == rapido.completo);
    FUZZ_EXIGE(simples.dados == rapido.dados);
    return 0;
}
