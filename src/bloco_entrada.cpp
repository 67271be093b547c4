#include "bloco_entrada.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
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

thread_local constinit ContagemLeitura contagemLeitura{};

namespace {

#ifdef ZEMPRA_ASAN
size_t tamanhoDoBloco(const BlockInput* in) { return in->guarda + BLOCO_BYTES; }
#endif

// In the sanitizer builds, the block outside the unread bytes is
// unaddressable between refills. ASan marks whole 8-byte granules, so up to
// 7 bytes before the next bit's byte stay addressable; the bytes after `fim`
// are exact. A buffer in memory is the caller's, and is left alone.
void liberaBloco(BlockInput* in) {
#ifdef ZEMPRA_ASAN
    if (in->memoria != nullptr) ASAN_UNPOISON_MEMORY_REGION(in->memoria, tamanhoDoBloco(in));
#else
    (void)in;
#endif
}

void protegeBloco(BlockInput* in) {
#ifdef ZEMPRA_ASAN
    if (in->memoria == nullptr) return;
    uint8_t* const fimDoBloco = in->memoria + tamanhoDoBloco(in);
    const uint8_t* const proximo = leitorByte(in->leitor);
    ASAN_POISON_MEMORY_REGION(in->memoria, static_cast<size_t>(proximo - in->memoria));
    ASAN_POISON_MEMORY_REGION(const_cast<uint8_t*>(in->fim), static_cast<size_t>(fimDoBloco - in->fim));
#else
    (void)in;
#endif
}

// Where the next byte of a descriptor goes: the address whose offset within
// its page is the file offset's. A fed input's go to the start of `dados`.
uint8_t* destinoDaLeitura(const BlockInput* in) { return in->dados + in->deslocamento % PAGINA_BYTES; }

// Reads up to `pedido` bytes to `destino`, and at least `minimo` of them
// unless the descriptor ends or fails first, which it records. Each read
// asks for all the room left: a regular file fills it at once, while a pipe,
// a socket or a terminal gives what it has, and its reader goes on with that
// much, not waiting for more than it needs. Returns the bytes read.
size_t leDescritor(BlockInput* in, uint8_t* destino, size_t pedido, size_t minimo) {
    size_t n = 0;
    while (n < minimo) {
        const ssize_t r = read(in->fd, destino + n, pedido - n);
        if (r > 0) {
            n += static_cast<size_t>(r);
        } else if (r == 0) {
            in->acabou = true;
            break;
        } else if (errno != EINTR) {
            in->acabou = in->falhou = true;
            in->erro = errno;
            break;
        }
    }
    in->deslocamento += n;
    in->recebidos += n;
    contagemLeitura.descritor += n;
    return n;
}

// Moves the unread bytes to just before `destino`, where the next bytes will
// go, and the reader with them (its word to be loaded again).
void guardaNaoLidos(BlockInput* in, uint8_t* destino) {
    const uint8_t* const proximo = leitorByte(in->leitor);
    const auto resto = static_cast<size_t>(in->fim - proximo);
    ZEMPRA_CHECK(resto <= in->guarda);
    const uint32_t desvio = leitorDesvio(in->leitor);
    std::memmove(destino - resto, proximo, resto);
    in->leitor = {destino - resto, uint64_t{1} << desvio};
    in->fim = destino;
}

BlockInput* criaComBloco(OrigemDosBytes origem, size_t guarda) {
    ZEMPRA_CHECK(guarda % PAGINA_BYTES == 0);
    auto* in = alocaRegistro<BlockInput>();
    if (in == nullptr) return nullptr;
    // Not zeroed: only bytes read are ever loaded, and a small input touches
    // only the pages it uses.
    in->memoria = static_cast<uint8_t*>(alocaAlinhado(PAGINA_BYTES, guarda + BLOCO_BYTES));
    if (in->memoria == nullptr) {
        std::free(in);
        return nullptr;
    }
    in->origem = origem;
    in->fd = -1;
    in->guarda = guarda;
    in->dados = in->memoria + guarda;
    in->base = in->memoria;
    return in;
}

// Nothing read yet: the next bit is the first of the byte to come, at `fim`,
// and the word holds no bit (the first refill loads it from there).
void aguardaOPrimeiroByte(BlockInput* in) {
    in->fim = destinoDaLeitura(in);
    in->leitor = {in->fim, 1};
    protegeBloco(in);
}

}  // namespace

BlockInput* criaBlockInputNoDescritor(int fd, size_t guarda) {
    BlockInput* in = criaComBloco(ORIGEM_DESCRITOR, guarda);
    if (in == nullptr) return nullptr;
    in->fd = fd;
    const off_t onde = lseek(fd, 0, SEEK_CUR);
    in->deslocamento = onde > 0 ? static_cast<uint64_t>(onde) : 0;
    aguardaOPrimeiroByte(in);
    return in;
}

BlockInput* criaBlockInputEmMemoria(const uint8_t* p, size_t n) {
    auto* in = alocaRegistro<BlockInput>();
    if (in == nullptr) return nullptr;
    in->origem = ORIGEM_MEMORIA;
    in->fd = -1;
    in->base = p;
    in->fim = p + n;
    in->recebidos = n;
    in->acabou = true;
    in->leitor = {p, 1};
    blockInputRecarrega(in);
    contagemLeitura.memoria += n;
    return in;
}

BlockInput* criaBlockInputAlimentada(size_t guarda) {
    BlockInput* in = criaComBloco(ORIGEM_ALIMENTADA, guarda);
    if (in != nullptr) aguardaOPrimeiroByte(in);
    return in;
}

void destroiBlockInput(BlockInput* in) {
    if (in == nullptr) return;
    liberaBloco(in);
    std::free(in->memoria);
    std::free(in);
}

void blockInputRecarrega(BlockInput* in) {
    LeitorDeBits& l = in->leitor;
    const uint8_t* const p = leitorByte(l);
    const uint32_t desvio = leitorDesvio(l);
    const size_t n = p < in->fim ? std::min<size_t>(8, static_cast<size_t>(in->fim - p)) : 0;
    uint64_t palavra = 0;
    if (n == 8) {
        palavra = carrega64be(p);
    } else {
        for (size_t i = 0; i < n; i++) palavra |= uint64_t{p[i]} << (56 - 8 * i);
    }
    l = {p, (palavra | 1) << desvio};
}

bool blockInputLeMais(BlockInput* in, size_t minimo) {
    if (in->acabou) return true;
    if (in->origem != ORIGEM_DESCRITOR) return false;
    liberaBloco(in);
    uint8_t* const destino = destinoDaLeitura(in);
    const size_t guardados = blockInputNaoLidos(in);
    guardaNaoLidos(in, destino);
    const auto pedido = static_cast<size_t>(in->dados + BLOCO_BYTES - destino);
    in->fim += leDescritor(in, destino, pedido, std::min(pedido, minimo > guardados ? minimo - guardados : 1));
    blockInputRecarrega(in);
    protegeBloco(in);
    return true;
}

size_t blockInputAlimenta(BlockInput* in, const uint8_t* p, size_t n) {
    ZEMPRA_CHECK(in->origem == ORIGEM_ALIMENTADA && !in->acabou);
    uint8_t* const limite = in->dados + BLOCO_BYTES;
    liberaBloco(in);
    if (in->fim == limite && blockInputNaoLidos(in) <= in->guarda) guardaNaoLidos(in, in->dados);
    const size_t k = std::min(n, static_cast<size_t>(limite - in->fim));
    if (k > 0) std::memcpy(const_cast<uint8_t*>(in->fim), p, k);
    in->fim += k;
    in->recebidos += k;
    contagemLeitura.alimentados += k;
    blockInputRecarrega(in);
    protegeBloco(in);
    return k;
}

void blockInputTermina(BlockInput* in) { in->acabou = true; }

namespace {

// What a checked read does when the word has no bit left or the next bit is
// past the bytes read: loads the word again, reading more first where the
// block has no byte left. False, with `estado` set, when the input has no
// such bit.
[[gnu::noinline]] bool garanteUmBit(BlockInput* in) {
    if (in->estado != ESTADO_OK) return false;
    if (leitorByte(in->leitor) >= in->fim) {
        // The stream that feeds an input reads it only as far as it has fed
        // it, or to its end.
        const bool segue = blockInputLeMais(in, 1);
        ZEMPRA_CHECK(segue);
        if (leitorByte(in->leitor) >= in->fim) {
            blockInputSemBit(in);
            return false;
        }
    }
    if (leitorVazio(in->leitor)) blockInputRecarrega(in);
    return true;
}

}  // namespace

int blockInputPop(BlockInput* in) {
    LeitorDeBits& l = in->leitor;
    if ((leitorVazio(l) || leitorByte(l) >= in->fim) && !garanteUmBit(in)) return 0;
    const int bit = static_cast<int>(l.bits >> 63);
    l.bits <<= 1;
    return bit;
}

unsigned blockInputPopByte(BlockInput* in) {
    unsigned byte = 0;
    for (int i = 0; i < 8; i++) byte = (byte << 1) | static_cast<unsigned>(blockInputPop(in));
    return byte;
}
