#include "bloco_saida.h"

#include <cstdlib>

#include "bytes.h"
#include "memoria.h"
#include "verifica.h"

// Room for a block and its slack from any offset within the first page.
static_assert(BLOCO_BYTES % PAGINA_BYTES == 0 && BLOCO_FOLGA < PAGINA_BYTES);
static constexpr size_t BLOCO_SAIDA_MEMORIA = BLOCO_BYTES + 2 * PAGINA_BYTES;

static void posicionaBloco(BlockOutput* out) { out->bloco = out->memoria + out->deslocamento % PAGINA_BYTES; }

BlockOutput* criaBlockOutput(FILE* arquivo) {
    auto* out = exigeRegistro<BlockOutput>();
    out->arquivo = arquivo;
    // Not zeroed: only bytes written since the last write call are read, and
    // a small output touches only the pages it uses.
    out->memoria = static_cast<uint8_t*>(exigeAlocaAlinhado(PAGINA_BYTES, BLOCO_SAIDA_MEMORIA));
    const long deslocamento = std::ftell(arquivo);
    out->deslocamento = deslocamento > 0 ? static_cast<uint64_t>(deslocamento) : 0;
    posicionaBloco(out);
    return out;
}

void blockOutputAssume(BlockOutput* out, EncodedOutput* de) {
    for (uint32_t i = 0; i < de->buffer.bits; i++)
        blockOutputBits(out, static_cast<uint64_t>(bsAt(static_cast<int32_t>(i), &de->buffer)), 1);
    bsClean(&de->buffer);
}

void blockOutputEsvazia(BlockOutput* out) {
    if (out->prontos == 0) return;
    const size_t n = std::fwrite(out->bloco, 1, out->prontos, out->arquivo);
    out->bytesEscritos += n;
    if (n != out->prontos) out->estado = ESTADO_ERRO_ESCRITA;
    out->deslocamento += out->prontos;
    out->prontos = 0;
    posicionaBloco(out);
}

void blockOutputBits(BlockOutput* out, uint64_t codigo, uint32_t len) {
    ZEMPRA_CHECK_CARO(len <= ACRESCIMO_MAX_BITS && (codigo >> len) == 0);
    // nbits <= 7 before, so the shifted-in code fits the word.
    out->acc = (out->acc << len) | codigo;
    out->nbits += len;
    if (out->nbits >= 8) {
        guarda64be(out->bloco + out->prontos, out->acc << (64 - out->nbits));
        out->prontos += out->nbits / 8;
        out->nbits %= 8;
        if (out->prontos >= BLOCO_BYTES) blockOutputEsvazia(out);
    }
}

void blockOutputFinaliza(BlockOutput* out) {
    if (out->nbits > 0) {
        out->bloco[out->prontos++] = static_cast<uint8_t>(out->acc << (8 - out->nbits));
        out->nbits = 0;
    }
    blockOutputEsvazia(out);
}

void destroiBlockOutput(BlockOutput* out) {
    std::free(out->memoria);
    std::free(out);
}

