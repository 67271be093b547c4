// The block writer's placement of its buffer.
#include <cstdint>
#include <cstdio>

#include "support.h"
#include "zempra.h"

TEST(Codificador, CadaEscritaDoBlocoComecaNaPosicaoDoArquivoDentroDaPagina) {
    // Wherever the writer starts in the file and however much each write
    // call takes, its buffer's address and the file position agree modulo a
    // page; and the file gets every byte in order.
    for (size_t antes : {size_t{0}, size_t{5}, PAGINA_BYTES - 1, PAGINA_BYTES, PAGINA_BYTES + 9}) {
        SCOPED_TRACE(antes);
        FILE* f = std::tmpfile();
        Bytes esperado(antes, 0x5a);
        if (antes > 0) std::fwrite(esperado.data(), 1, antes, f);
        BlockOutput* out = criaBlockOutput(f);
        uint8_t valor = 0;
        for (size_t escrita : {size_t{1}, size_t{4095}, BLOCO_BYTES, size_t{3}, BLOCO_BYTES - 7}) {
            EXPECT_EQ((reinterpret_cast<uintptr_t>(out->bloco) - esperado.size()) % PAGINA_BYTES, 0u);
            for (size_t i = 0; i < escrita; i++, valor = static_cast<uint8_t>(valor * 5 + 1)) {
                blockOutputBits(out, valor, 8);
                esperado.push_back(valor);
            }
            blockOutputEsvazia(out);
        }
        blockOutputFinaliza(out);
        EXPECT_EQ(out->estado, ESTADO_OK);
        destroiBlockOutput(out);
        EXPECT_TRUE(conteudo(f) == esperado);
        std::fclose(f);
    }
}
