#include "bloco_saida.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "memoria.h"
#include "verifica.h"

namespace {

// The writer's own block starts at an offset within the first page of its
// allocation and takes BLOCO_BYTES and the slack from there.
constexpr size_t BLOCO_SAIDA_MEMORIA = (PAGINA_BYTES - 1) + BLOCO_BYTES + BLOCO_FOLGA;
// The slack takes at least the widest store at the block's last byte.
static_assert(BLOCO_FOLGA >= sizeof(uint64_t) - 1);

// Room in the buffer from the end of what was written on, for the block in
// place: the block and its slack.
constexpr size_t NO_LUGAR_MIN = BLOCO_BYTES + BLOCO_FOLGA;

void posicionaBloco(BlockOutput* out) {
    if (out->destino == DESTINO_MEMORIA) {
        // bytesEscritos <= capacidade: the buffer never takes more.
        out->noLugar = out->capacidade - out->bytesEscritos >= NO_LUGAR_MIN;
        if (out->noLugar) {
            out->bloco = out->saida + out->bytesEscritos;
            return;
        }
    }
    out->bloco = out->memoria + out->deslocamento % PAGINA_BYTES;
}

BlockOutput* criaSobre(DestinoDoBloco destino, uint64_t deslocamento) {
    auto* out = alocaRegistro<BlockOutput>();
    if (out == nullptr) return nullptr;
    // Not zeroed: only bytes written since the last write call are read, and
    // a small output touches only the pages it uses.
    out->memoria = static_cast<uint8_t*>(alocaAlinhado(PAGINA_BYTES, BLOCO_SAIDA_MEMORIA));
    if (out->memoria == nullptr) {
        std::free(out);
        return nullptr;
    }
    out->destino = destino;
    out->fd = -1;
    out->deslocamento = deslocamento;
    return out;
}

// Writes n bytes from p to the destination; returns how many it took.
size_t escreve(BlockOutput* out, const uint8_t* p, size_t n) {
    switch (out->destino) {
        case DESTINO_DESCRITOR: {
            size_t feitos = 0;
            while (feitos < n) {
                const ssize_t r = write(out->fd, p + feitos, n - feitos);
                if (r > 0) {
                    feitos += static_cast<size_t>(r);
                } else if (r == 0 || errno != EINTR) {
                    out->erro = r == 0 ? 0 : errno;
                    break;
                }
            }
            return feitos;
        }
        case DESTINO_MEMORIA: {
            if (out->noLugar) return n;  // already there
            const auto livre = static_cast<size_t>(out->capacidade - out->bytesEscritos);
            const size_t k = n < livre ? n : livre;
            if (k > 0) std::memcpy(out->saida + out->bytesEscritos, p, k);
            if (k < n) out->estado = ESTADO_SEM_ESPACO;
            return k;
        }
    }
    return 0;
}

}  // namespace

BlockOutput* criaBlockOutputNoDescritor(int fd) {
    const off_t onde = lseek(fd, 0, SEEK_CUR);
    BlockOutput* out = criaSobre(DESTINO_DESCRITOR, onde > 0 ? static_cast<uint64_t>(onde) : 0);
    if (out == nullptr) return nullptr;
    out->fd = fd;
    posicionaBloco(out);
    return out;
}

BlockOutput* criaBlockOutputEmMemoria(uint8_t* saida, size_t capacidade) {
    BlockOutput* out = criaSobre(DESTINO_MEMORIA, 0);
    if (out == nullptr) return nullptr;
    out->saida = saida;
    out->capacidade = capacidade;
    posicionaBloco(out);
    return out;
}

void blockOutputEsvazia(BlockOutput* out) {
    if (out->prontos == 0) return;
    const size_t n = escreve(out, out->bloco, out->prontos);
    out->bytesEscritos += n;
    if (n != out->prontos && out->estado == ESTADO_OK) out->estado = ESTADO_ERRO_ESCRITA;
    out->deslocamento += out->prontos;
    out->prontos = 0;
    posicionaBloco(out);
}

void blockOutputBits(BlockOutput* out, uint64_t codigo, uint32_t len) {
    ZEMPRA_CHECK_CARO(len <= ACRESCIMO_MAX_BITS && (codigo >> len) == 0);
    ZEMPRA_CHECK(out->prontos + (out->nbits + len) / 8 <= BLOCO_BYTES);
    // nbits <= 7 before, so the shifted-in code fits the word.
    out->acc = (out->acc << len) | codigo;
    out->nbits += len;
    if (out->nbits >= 8) {
        guarda64be(out->bloco + out->prontos, out->acc << (64 - out->nbits));
        out->prontos += out->nbits / 8;
        out->nbits %= 8;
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
    if (out == nullptr) return;
    std::free(out->memoria);
    std::free(out);
}
