// Arbitrary bytes compressed the way encode() does it, then decompressed the
// way decode() does it. The block coder (or, for a full tree, the byte map
// in the build the input draws, and the general coder beside it) must write
// exactly the bytes of the plain bit-by-bit writer, however the input is
// split into calls, and the file must decode back to the input with both
// decoders, each way the input draws (see confereRapido).
#include "comum.h"

namespace {

// The compressor as encode() composes it, with the second pass handed to
// codificaBloco in pieces of at most `pedaco` bytes (encode() reads
// BLOCO_BYTES at a time), by pairs or byte by byte as `pares` says (encode()
// chooses by the input's size), a full tree by the map's build `mapa` or,
// without `comMapa`, by the general coder.
template <typename Pedaco>
Bytes comprimeComoEncode(const uint8_t* p, size_t n, Pares pares, Pedaco pedaco, ConstrucaoMapa mapa,
                         bool comMapa = true) {
    uint32_t freq[256] = {};
    for (size_t i = 0; i < n; i += BLOCO_BYTES) contaFrequencias(p + i, std::min(BLOCO_BYTES, n - i), freq);
    Modelo* m = criaModelo(freq);
    preencheModelo(m, n, pares);

    ajustes.construcaoMapa = mapa;
    ajustes.usaMapa = comMapa;
    SaidaEmMemoria saida;
    Comprimido z;
    FUZZ_EXIGE(comecaComprimido(&z, saida.f, static_cast<uint32_t>(n), m->raiz));
    for (size_t i = 0, k = 0; i < n; i += k) {
        k = std::min(pedaco(i), n - i);
        // Every byte of the input has a code in its own tree.
        FUZZ_EXIGE(codificaBloco(m->codigos, p + i, k, z.codigos) == 0);
        FUZZ_EXIGE(z.codigos->estado == ESTADO_OK);
    }
    FUZZ_EXIGE(terminaComprimido(&z) == ESTADO_OK);
    ajustes = Ajustes{};
    Bytes r = saida.fecha();
    FUZZ_EXIGE(r.size() == z.escritos);
    destroiModelo(m);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    relataContagemAoSair(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const Bytes entrada(dados, dados + tamanho);
    const Bytes referencia = comprimeReferencia(dados, tamanho);
    if (tamanho == 0) FUZZ_EXIGE((referencia == Bytes{0, 0, 0, 0, 0x80, 0}));

    const ConstrucaoMapa mapa = sorteiaModo(dados, tamanho).mapa;
    const auto inteiros = [](size_t) { return BLOCO_BYTES; };
    const Bytes inteiro = comprimeComoEncode(dados, tamanho, PARES_PELO_TAMANHO, inteiros, mapa);
    FUZZ_EXIGE(inteiro == referencia);
    // Irregular pieces, so that calls end at every offset within a lote of
    // codes and a code's bits straddle calls; by pairs, which inputs under
    // PARES_MIN_BYTES would not reach otherwise.
    const Bytes picado = comprimeComoEncode(
        dados, tamanho, PARES_SEMPRE, [](size_t i) { return 1 + (i * 7 + i / 3) % 13; }, mapa);
    FUZZ_EXIGE(picado == referencia);

    const auto limite = static_cast<uint32_t>(tamanho);
    const Decodificado simples = decodifica(referencia.data(), referencia.size(), limite);
    FUZZ_EXIGE(simples.estado == ESTADO_OK && simples.n == tamanho && simples.dados == entrada);
    // The map is what wrote a full tree's file: the general coder must
    // write it too.
    if (simples.cheia)
        FUZZ_EXIGE(comprimeComoEncode(dados, tamanho, PARES_PELO_TAMANHO, inteiros, mapa, false) == referencia);
    confereRapido(referencia.data(), referencia.size(), limite, simples);
    return 0;
}
