#include "bloco_entrada.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "memoria.h"
#include "verifica.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEMPRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEMPRA_ASAN 1
#endif
#endif
#ifdef ZEMPRA_ASAN
#include <sanitizer/asan_interface.h>
#endif

thread_local ContagemLeitura contagemLeitura;

namespace {

constexpr size_t BLOCO_ENTRADA_TOTAL = BLOCO_RESTO_MAX + BLOCO_BYTES + PAGINA_BYTES;

// In the sanitizer builds, the block outside [proximo, fim) is unaddressable
// between refills. ASan marks whole 8-byte granules, so up to 7 bytes before
// `proximo` stay addressable; the bytes after `fim` are exact.
void liberaBloco(BlockInput* in) {
#ifdef ZEMPRA_ASAN
    ASAN_UNPOISON_MEMORY_REGION(in->memoria, BLOCO_ENTRADA_TOTAL);
#else
    (void)in;
#endif
}

void protegeBloco(BlockInput* in) {
#ifdef ZEMPRA_ASAN
    uint8_t* const fimMemoria = in->memoria + BLOCO_ENTRADA_TOTAL;
    const uint8_t* const proximo = in->leitor.proximo;
    ASAN_POISON_MEMORY_REGION(in->memoria, static_cast<size_t>(proximo - in->memoria));
    ASAN_POISON_MEMORY_REGION(const_cast<uint8_t*>(in->fim), static_cast<size_t>(fimMemoria - in->fim));
#else
    (void)in;
#endif
}

// Where the next file byte goes: the address whose offset within its page is
// the file offset's. Read through stdio, where no offset is kept, it is the
// start of `dados`, lined up with nothing in particular.
uint8_t* destinoDaLeitura(const BlockInput* in) { return in->dados + in->deslocamento % PAGINA_BYTES; }

// Reads up to `pedido` bytes to `destino`, all of them unless the file ends
// or fails first, and records why in `acabou`. Returns the bytes read.
size_t leArquivo(BlockInput* in, uint8_t* destino, size_t pedido) {
    if (in->fd < 0) {
        const size_t n = std::fread(destino, 1, pedido, in->arquivo);
        if (n < pedido) in->acabou = std::ferror(in->arquivo) ? ESTADO_ERRO_LEITURA : ESTADO_TRUNCADO;
        contagemLeitura.fluxo += n;
        return n;
    }
    size_t n = 0;
    while (n < pedido) {
        const ssize_t r = read(in->fd, destino + n, pedido - n);
        if (r > 0) {
            n += static_cast<size_t>(r);
        } else if (r == 0) {
            in->acabou = ESTADO_TRUNCADO;
            break;
        } else if (errno != EINTR) {
            in->acabou = ESTADO_ERRO_LEITURA;
            break;
        }
    }
    in->deslocamento += n;
    contagemLeitura.descritor += n;
    return n;
}

// With a regular file, the descriptor's offset is past what stdio has
// delivered by the bytes stdio holds in its buffer (at most a buffer's
// worth: the header and the tree are read through stdio). Those bytes are
// taken over, so that the stream's position and the descriptor's agree and
// the descriptor can be read directly from there. Anything else (no
// descriptor, no offset, a buffer larger than the head room) is read through
// stdio.
void assumeDescritor(BlockInput* in) {
    const int fd = fileno(in->arquivo);
    if (fd < 0) return;
    const off_t doFluxo = ftello(in->arquivo);
    const off_t doDescritor = lseek(fd, 0, SEEK_CUR);
    if (doFluxo < 0 || doDescritor < doFluxo || static_cast<uint64_t>(doDescritor - doFluxo) > BLOCO_RESTO_MAX)
        return;
    const auto guardados = static_cast<size_t>(doDescritor - doFluxo);
    in->deslocamento = static_cast<uint64_t>(doDescritor);
    uint8_t* const fim = destinoDaLeitura(in);
    in->leitor.proximo = fim - guardados;
    const size_t n = std::fread(fim - guardados, 1, guardados, in->arquivo);
    in->fim = fim - guardados + n;
    // Served from the buffer, as it must be; otherwise stdio has moved the
    // descriptor itself and stays the one to read through.
    if (n == guardados) in->fd = fd;
}

}  // namespace

BlockInput* criaBlockInput(FILE* arquivo) {
    auto* in = exigeRegistro<BlockInput>();
    in->arquivo = arquivo;
    in->fd = -1;
    in->memoria = static_cast<uint8_t*>(exigeAlocaAlinhado(PAGINA_BYTES, BLOCO_ENTRADA_TOTAL));
    in->dados = in->memoria + BLOCO_RESTO_MAX;
    in->leitor.proximo = in->fim = in->dados;
    in->leitor.bitbuf = LEITOR_VAZIO;
    assumeDescritor(in);
    protegeBloco(in);
    return in;
}

void blockInputAssume(BlockInput* in, const EncodedInput* de) {
    // The plain reader has delivered at least one bit of its block, so at most
    // 63 remain, which the buffer holds.
    LeitorDeBits& l = in->leitor;
    for (auto p = static_cast<uint32_t>(de->pos); p < de->buffer.bits; p++) {
        ZEMPRA_CHECK(l.bitbuf != 1);
        const uint64_t marca = l.bitbuf & -l.bitbuf;
        l.bitbuf = (l.bitbuf ^ marca) | (bsAt(static_cast<int32_t>(p), &de->buffer) ? marca : 0) | (marca >> 1);
    }
    in->estado = de->estado;
    if (de->estado != ESTADO_OK) in->acabou = de->estado;
}

size_t blockInputLeBloco(BlockInput* in) {
    const auto resto = static_cast<size_t>(in->fim - in->leitor.proximo);
    ZEMPRA_CHECK(resto <= BLOCO_RESTO_MAX);
    liberaBloco(in);
    uint8_t* const destino = destinoDaLeitura(in);
    std::memmove(destino - resto, in->leitor.proximo, resto);
    in->leitor.proximo = destino - resto;
    in->fim = destino;
    if (in->acabou == ESTADO_OK)
        in->fim += leArquivo(in, destino, static_cast<size_t>(in->dados + BLOCO_BYTES - destino));
    protegeBloco(in);
    return static_cast<size_t>(in->fim - in->leitor.proximo);
}

int blockInputPop(BlockInput* in) {
    LeitorDeBits& l = in->leitor;
    if (l.bitbuf == LEITOR_VAZIO) {
        if (l.proximo == in->fim && blockInputLeBloco(in) == 0) {
            in->estado = in->acabou;
            return 0;
        }
        l.bitbuf = static_cast<uint64_t>(*l.proximo++) << 56 | uint64_t{1} << 55;
    }
    const int bit = static_cast<int>(l.bitbuf >> 63);
    l.bitbuf <<= 1;
    return bit;
}

void destroiBlockInput(BlockInput* in) {
    liberaBloco(in);
    std::free(in->memoria);
    std::free(in);
}
