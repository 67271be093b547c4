#include "bitstream.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "memoria.h"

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

void verificacaoFalhou(const char* texto, const char* arquivo, int linha) {
    std::fprintf(stderr, "zempra: verificação interna falhou: %s (%s:%d)\n", texto, arquivo, linha);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// BitStream

void bsClean(BitStream* bs) {
    std::memset(bs->stream, 0, sizeof bs->stream);
    bs->bits = 0;
}

int bsFull(const BitStream* bs) { return bs->bits == 64 ? 1 : 0; }

void bsPushInPlace(int32_t bit, BitStream* bs) {
    ZEMPRA_CHECK(!bsFull(bs));
    const int32_t stream_pos = static_cast<int32_t>(bs->bits / 8);
    ZEMPRA_CHECK(stream_pos >= 0 && stream_pos < BISTREAM_MAX_BYTES);
    const auto mask = static_cast<uint8_t>(0x80u >> (bs->bits % 8));
    if (bit)
        bs->stream[stream_pos] = static_cast<uint8_t>(bs->stream[stream_pos] | mask);
    else
        bs->stream[stream_pos] = static_cast<uint8_t>(bs->stream[stream_pos] & ~mask);
    bs->bits++;
}

BitStream bsPush(int32_t bit, BitStream bs) {
    bsPushInPlace(bit, &bs);
    return bs;
}

int bsAt(int32_t posicao, const BitStream* bs) {
    // Compared unsigned, so that a negative position fails too.
    const auto pos = static_cast<uint32_t>(posicao);
    ZEMPRA_CHECK(pos < bs->bits);
    return (bs->stream[pos / 8] >> (7 - pos % 8)) & 1;
}

// ---------------------------------------------------------------------------
// EncodedOutput

EncodedOutput* criaEncodedOutput(FILE* arquivo) {
    auto* out = alocaRegistro<EncodedOutput>();
    out->arquivo = arquivo;
    return out;
}

void flushBSOBuffer(EncodedOutput* out) {
    while (out->buffer.bits % 8 != 0) bsPushInPlace(0, &out->buffer);
    const size_t n = out->buffer.bits / 8;
    if (n > 0) out->bytesEscritos += static_cast<uint32_t>(std::fwrite(out->buffer.stream, 1, n, out->arquivo));
    // Cleared whatever the write reported: bytes it did not take are dropped.
    bsClean(&out->buffer);
}

uint32_t destroiEncodedOutput(EncodedOutput* out) {
    flushBSOBuffer(out);
    const uint32_t escritos = out->bytesEscritos;
    std::free(out);
    return escritos;
}

static void encodedOutputPush(EncodedOutput* out, int32_t bit) {
    if (bsFull(&out->buffer)) flushBSOBuffer(out);
    bsPushInPlace(bit, &out->buffer);
}

void encodedOutputWrite(EncodedOutput* out, const BitStream* bs) {
    for (uint32_t i = 0; i < bs->bits; i++) encodedOutputPush(out, bsAt(static_cast<int32_t>(i), bs));
}

void encodedOutputRawWrite(EncodedOutput* out, uint8_t byte) {
    for (int i = 7; i >= 0; i--) encodedOutputPush(out, (byte >> i) & 1);
}

// ---------------------------------------------------------------------------
// EncodedInput

EncodedInput* criaEncodedInput(FILE* arquivo) {
    auto* in = alocaRegistro<EncodedInput>();
    in->arquivo = arquivo;
    return in;
}

void destroiEncodedInput(EncodedInput* in) { std::free(in); }

int bsiPop(EncodedInput* in) {
    if (static_cast<uint32_t>(in->pos) < in->buffer.bits) return bsAt(in->pos++, &in->buffer);
    if (in->estado != ESTADO_OK) return 0;
    const size_t n = std::fread(in->buffer.stream, 1, BISTREAM_MAX_BYTES, in->arquivo);
    in->buffer.bits = static_cast<uint32_t>(8 * n);
    if (n == 0) {
        in->pos = 0;
        in->estado = std::ferror(in->arquivo) ? ESTADO_ERRO_LEITURA : ESTADO_FIM;
        return 0;
    }
    in->pos = 1;
    return bsAt(0, &in->buffer);
}

unsigned bsiPopByte(EncodedInput* in) {
    unsigned byte = 0;
    for (int i = 0; i < 8; i++) byte = (byte << 1) | static_cast<unsigned>(bsiPop(in));
    return byte;
}

// ---------------------------------------------------------------------------
// BlockOutput

// Room for a block and its slack from any offset within the first page.
static_assert(BLOCO_BYTES % PAGINA_BYTES == 0 && BLOCO_FOLGA < PAGINA_BYTES);
static constexpr size_t BLOCO_SAIDA_MEMORIA = BLOCO_BYTES + 2 * PAGINA_BYTES;

static void posicionaBloco(BlockOutput* out) { out->bloco = out->memoria + out->deslocamento % PAGINA_BYTES; }

BlockOutput* criaBlockOutput(FILE* arquivo) {
    auto* out = alocaRegistro<BlockOutput>();
    out->arquivo = arquivo;
    // Not zeroed: only bytes written since the last write call are read, and
    // a small output touches only the pages it uses.
    out->memoria = static_cast<uint8_t*>(alocaAlinhado(PAGINA_BYTES, BLOCO_SAIDA_MEMORIA));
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

// ---------------------------------------------------------------------------
// BlockInput

ContagemLeitura contagemLeitura;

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
        if (n < pedido) in->acabou = std::ferror(in->arquivo) ? ESTADO_ERRO_LEITURA : ESTADO_FIM;
        contagemLeitura.fluxo += n;
        return n;
    }
    size_t n = 0;
    while (n < pedido) {
        const ssize_t r = read(in->fd, destino + n, pedido - n);
        if (r > 0) {
            n += static_cast<size_t>(r);
        } else if (r == 0) {
            in->acabou = ESTADO_FIM;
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
    auto* in = alocaRegistro<BlockInput>();
    in->arquivo = arquivo;
    in->fd = -1;
    in->memoria = static_cast<uint8_t*>(alocaAlinhado(PAGINA_BYTES, BLOCO_ENTRADA_TOTAL));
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
