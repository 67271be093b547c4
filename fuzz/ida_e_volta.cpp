// Arbitrary bytes compressed the way the program does it, then decompressed
// the way it does. The compressor's fast path (the block coder by pairs or
// byte by byte, or, for a full tree, the byte map and the general coder
// beside it) must write exactly the bytes of the plain bit-by-bit writer,
// however the input is cut into pieces, with its choices forced or its own,
// and so must zempra_compress (into a buffer of the bound, of the file's
// size, or too small by a few bytes) and, for some inputs, zempra_compress_fd;
// the file must decode back to the input with both decoders, each way the
// input draws (see confereRapido).
#include <unistd.h>

#include "comum.h"
#include "zempra.h"

namespace {

// How an input is compressed, drawn from its bytes as sorteiaModo draws how
// it is decoded: the map's build (one in four left to the CPU), the pieces
// of the second run (1 to 13 bytes), whether that run's pair table is the
// program's choice (one in four) or forced, how much room zempra_compress is
// short of, and whether the descriptor call runs too (one in four).
struct ModoDeCompressao {
    ConstrucaoMapa mapa;
    size_t pedaco;
    Pares pares;
    size_t falta;
    bool descritor;
};

ModoDeCompressao sorteiaCompressao(const uint8_t* p, size_t n) {
    // Mixed again, so that these draws do not follow the decoding's.
    const uint64_t h = SplitMix64{sorteio(p, n)}.next();
    const auto mapa = (h & 3) == 0 ? MAPA_CONSTRUCOES : static_cast<ConstrucaoMapa>((h >> 2) % MAPA_CONSTRUCOES);
    return {mapa, 1 + static_cast<size_t>((h >> 4) % 13), ((h >> 8) & 3) == 0 ? PARES_PELO_TAMANHO : PARES_SEMPRE,
            1 + static_cast<size_t>((h >> 10) % 64), ((h >> 16) & 3) == 0};
}

uint64_t mapeadosAteAgora() {
    uint64_t n = 0;
    for (uint64_t c : contagemMapa.codificados) n += c;
    return n;
}

// The compressor as the library composes it (comprimeFonte, from memory),
// with the input handed to the coder in pieces of `pedaco` bytes, the pair
// table as `pares` says and a full tree coded by the map's build `mapa`
// (MAPA_CONSTRUCOES: the CPU's) or, without `comMapa`, by the general coder.
Bytes comprimeComoOPrograma(const uint8_t* p, size_t n, size_t pedaco, Pares pares, ConstrucaoMapa mapa,
                            bool comMapa = true) {
    Ajustes a;
    a.construcaoMapa = mapa;
    a.usaMapa = comMapa;
    const ComAjustes com(a);
    const uint64_t antes = mapeadosAteAgora();
    const Comprimido r = comprimeEmMemoria(p, n, pedaco, pares);
    FUZZ_EXIGE(r.estado == ESTADO_OK);
    FUZZ_EXIGE(r.lidos == n);
    if (pares == PARES_PELO_TAMANHO) alcance.paresPeloTamanho++;
    if (mapa == MAPA_CONSTRUCOES) alcance.mapaDaCpu += mapeadosAteAgora() - antes;
    return r.arquivo;
}

// zempra_compress into `capacidade` bytes: the file, or empty when it did
// not fit (which must be because it is larger).
Bytes comprimeNaInterface(const uint8_t* p, size_t n, size_t capacidade, size_t tamanho) {
    Bytes r(capacidade);
    size_t escritos = 0;
    const zempra_status s = zempra_compress(r.data(), r.size(), p, n, &escritos);
    if (capacidade < tamanho) {
        FUZZ_EXIGE(s == ZEMPRA_ERROR_BUFFER_TOO_SMALL);
        alcance.naoCoube++;
        return {};
    }
    FUZZ_EXIGE(s == ZEMPRA_OK);
    alcance.coube++;
    r.resize(escritos);
    return r;
}

// zempra_compress_fd from one in-memory file to another.
Bytes comprimeEntreDescritores(const uint8_t* p, size_t n) {
    // Compressed from where the descriptor stands: its start.
    const int in = descritorCom(p, n), out = descritorCom(nullptr, 0);
    uint64_t lidos = 0, escritos = 0;
    FUZZ_EXIGE(zempra_compress_fd(in, out, &lidos, &escritos) == ZEMPRA_OK);
    FUZZ_EXIGE(lidos == n);
    const Bytes r = conteudoDoDescritor(out);
    FUZZ_EXIGE(r.size() == escritos);
    close(in);
    close(out);
    alcance.descritores++;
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
    const ModoDeCompressao modo = sorteiaCompressao(dados, tamanho);

    // Whole blocks, the pair table by the input's size, as the program
    // codes; then small pieces, so that calls end at every offset within a
    // lote of codes and a code's bits straddle calls, by pairs (which inputs
    // under PARES_MIN_BYTES would not reach otherwise) or by size.
    FUZZ_EXIGE(comprimeComoOPrograma(dados, tamanho, BLOCO_BYTES, PARES_PELO_TAMANHO, modo.mapa) == referencia);
    FUZZ_EXIGE(comprimeComoOPrograma(dados, tamanho, modo.pedaco, modo.pares, modo.mapa) == referencia);

    FUZZ_EXIGE(comprimeNaInterface(dados, tamanho, zempra_compress_bound(tamanho), referencia.size()) == referencia);
    FUZZ_EXIGE(comprimeNaInterface(dados, tamanho, referencia.size(), referencia.size()) == referencia);
    comprimeNaInterface(dados, tamanho, referencia.size() - std::min(modo.falta, referencia.size()), referencia.size());
    if (modo.descritor) FUZZ_EXIGE(comprimeEntreDescritores(dados, tamanho) == referencia);

    const auto limite = static_cast<uint32_t>(tamanho);
    const Decodificado simples = decodifica(referencia.data(), referencia.size(), limite);
    FUZZ_EXIGE(simples.estado == ESTADO_OK && simples.n == tamanho && simples.dados == entrada);
    // The map is what wrote a full tree's file: the general coder must
    // write it too.
    if (simples.cheia)
        FUZZ_EXIGE(comprimeComoOPrograma(dados, tamanho, BLOCO_BYTES, PARES_PELO_TAMANHO, modo.mapa, false) ==
                   referencia);
    confereRapido(referencia.data(), referencia.size(), limite, simples);
    return 0;
}
