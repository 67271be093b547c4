// The block reader: the bits of a compressed file for the decoder, from its
// first byte on (the header, the tree, the codes), out of a block of bytes
// that holds a piece of the file at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocos.h"
#include "bytes.h"
#include "estado.h"

// LeitorDeBits: the read state of BlockInput, which the fast loops take,
// step and hand back.
//
// `bits` holds the 8 bytes at `carga`, big-endian, shifted left so that the
// next bit is its top bit, with the last of those 64 bits replaced by a 1,
// the mark, and zeros shifted in below it. The bits above the mark are the
// stream's from the next bit on, and the mark's position (its count of
// trailing zeros, 0..63) is how far the next bit lies past the first bit of
// `carga`. Consuming bits is a shift alone. A refill loads the 8 bytes at
// the next bit's byte again, whatever the word still holds: it needs no
// count and no merge, and leaves 63 - 7 valid bits or more.
//
// Near the end of the bytes read there may be fewer than 8 to load: the
// checked reads of BlockInput then load only those (blockInputRecarrega),
// and the bits they claim past them are zeros that no checked read delivers
// (it compares the next bit's byte with the end of the bytes read).
struct LeitorDeBits {
    const uint8_t* carga;  // where `bits` was loaded from
    uint64_t bits;
};

// The mark makes `bits` nonzero, which __builtin_ctzll needs (unlike
// std::countr_zero, it then costs no test for zero).
[[gnu::always_inline]] inline uint32_t leitorMarca(const LeitorDeBits& l) {
    return static_cast<uint32_t>(__builtin_ctzll(l.bits));
}
// Whether every bit of the word has been consumed: the mark alone, at the top.
[[gnu::always_inline]] inline bool leitorVazio(const LeitorDeBits& l) { return l.bits == uint64_t{1} << 63; }
// The byte the next bit is in, and the bits of it already consumed (0..7).
[[gnu::always_inline]] inline const uint8_t* leitorByte(const LeitorDeBits& l) { return l.carga + (leitorMarca(l) >> 3); }
[[gnu::always_inline]] inline uint32_t leitorDesvio(const LeitorDeBits& l) { return leitorMarca(l) & 7; }
// Position of the next bit, counted in bits from `base` (at or before `carga`).
[[gnu::always_inline]] inline uint64_t leitorPosicao(const LeitorDeBits& l, const uint8_t* base) {
    return static_cast<uint64_t>(l.carga - base) * 8 + leitorMarca(l);
}

// The state at bit `bit` from `base`. Needs 8 readable bytes at its byte.
[[gnu::always_inline]] inline LeitorDeBits leitorEm(const uint8_t* base, uint64_t bit) {
    const uint8_t* const carga = base + bit / 8;
    return {carga, (carrega64be(carga) | 1) << (bit % 8)};
}

// The fast loops' refill: the 8 bytes at the next bit's byte, which must be
// readable (the loops check their bounds before each step, not each load).
[[gnu::always_inline]] inline void leitorRecarrega(LeitorDeBits& l) {
    const uint32_t z = leitorMarca(l);
    l.carga += z >> 3;
    l.bits = (carrega64be(l.carga) | 1) << (z & 7);
}

// Where a BlockInput's bytes come from.
enum OrigemDosBytes {
    ORIGEM_DESCRITOR,   // read() from a descriptor, a block at a time
    ORIGEM_MEMORIA,     // the caller's buffer, read in place: no block, no copy
    ORIGEM_ALIMENTADA,  // handed in by its owner, a piece at a time (blockInputAlimenta)
};

// BlockInput: the bytes [base, fim) of the input are in memory (for the
// descriptor and a fed input, in the block `dados`, after the unread bytes a
// refill keeps), and `leitor` stands at the next bit, at or after `base`.
// The bytes from the next bit's byte to `fim` are the unread ones; nothing
// reads outside them: in the sanitizer builds the rest of the block is
// poisoned after every refill, so that a fast loop that reads one byte too
// far fails at once.
//
// A descriptor's reads land where the kernel copies fast (see PAGINA_BYTES):
// the block is page-aligned, and every read() goes to the address whose
// offset within its page is the file offset's (for a pipe, which has none,
// the count of bytes read so far stands in for it). The first read is at
// the descriptor's offset; every later one is the rest of the block, from a
// page-aligned file offset on. The unread bytes a refill keeps go just
// before the read's destination, into the head room before `dados`.
//
// Layout of `memoria`: `guarda` bytes of head room, then `dados`
// (BLOCO_BYTES). `guarda` is the most unread bytes a refill may keep: the
// creator says how many its reader keeps (the decoder's need is in
// decodifica_interno.h), a whole number of pages so that `dados` stays
// page-aligned.
struct BlockInput {
    OrigemDosBytes origem;
    int fd;                 // ORIGEM_DESCRITOR: not owned
    uint64_t deslocamento;  // ORIGEM_DESCRITOR: the file offset of the next read
    uint8_t* memoria;       // the block's allocation; nullptr for ORIGEM_MEMORIA
    uint8_t* dados;         // page-aligned, `guarda` bytes into `memoria`
    size_t guarda;
    const uint8_t* base;    // positions count from here: `memoria`, or the caller's buffer
    uint64_t recebidos;     // the bytes the input has given, all told
    LeitorDeBits leitor;
    const uint8_t* fim;     // the end of the bytes read
    bool acabou;            // no more bytes will come
    bool falhou;            // and that is because a read failed
    int erro;               // then the errno that read left
    // ESTADO_OK until a checked read needs a bit the input does not have:
    // then ESTADO_TRUNCADO, or ESTADO_ERRO_LEITURA when a read failed first.
    Estado estado;
};

// Each returns nullptr when memory runs out. The descriptor is read from its
// offset now (from where it stands, for a pipe or a socket); `guarda` is a
// multiple of PAGINA_BYTES.
BlockInput* criaBlockInputNoDescritor(int fd, size_t guarda);
// The bytes p[0..n), which must stay there while the reader lives.
BlockInput* criaBlockInputEmMemoria(const uint8_t* p, size_t n);
// Bytes handed in by blockInputAlimenta, then the end (blockInputTermina).
BlockInput* criaBlockInputAlimentada(size_t guarda);
void destroiBlockInput(BlockInput* in);

// The checked reads: one bit, or 8 as a byte, the first bit the most
// significant. Where the input has no such bit they return 0 and set
// `estado`, which stays set: the reader never delivers a bit it did not read.
int blockInputPop(BlockInput* in);
unsigned blockInputPopByte(BlockInput* in);
// The same, as the tree reader (heap.h) asks a source of bits for them.
inline int leBit(BlockInput* in) { return blockInputPop(in); }
inline unsigned leByte(BlockInput* in) { return blockInputPopByte(in); }
inline Estado estadoDe(const BlockInput* in) { return in->estado; }

// The unread bytes, from the next bit's byte to the end of those read.
inline size_t blockInputNaoLidos(const BlockInput* in) {
    return static_cast<size_t>(in->fim - leitorByte(in->leitor));
}
// How far the next bit lies from the input's first bit.
inline uint64_t blockInputPosicao(const BlockInput* in) {
    return (in->recebidos - static_cast<uint64_t>(in->fim - in->leitor.carga)) * 8 + leitorMarca(in->leitor);
}

// The block's refill from the input: keeps the unread bytes (at most
// `guarda` of them), reads more after them until there are `minimo` unread
// (or at least one more, or the block is full), and loads the word again.
// True when the caller may go on: more bytes were read, or none will come (a
// descriptor at its end or failed; a buffer in memory). False for a fed
// input that is not at its end: its owner must hand in more bytes first.
bool blockInputLeMais(BlockInput* in, size_t minimo);
// Whether `minimo` unread bytes are there, or the input's end, reading more
// first where they are not: false for a fed input that needs more.
inline bool blockInputTem(BlockInput* in, size_t minimo) {
    return blockInputNaoLidos(in) >= minimo || blockInputLeMais(in, minimo);
}
// Records that a checked read needs a bit the input does not have.
inline void blockInputSemBit(BlockInput* in) { in->estado = in->falhou ? ESTADO_ERRO_LEITURA : ESTADO_TRUNCADO; }
// The checked reads' refill of the word: at the next bit's byte, from the
// bytes read only, 8 or fewer. For wherever `leitor` was moved to by other
// means than the word's own loads (the byte map, the end of the bytes read).
void blockInputRecarrega(BlockInput* in);

// A fed input: takes as many of p[0..n) as the block has room for, keeping
// the unread bytes before them, and returns how many it took (0 when the
// block is full of unread bytes).
size_t blockInputAlimenta(BlockInput* in, const uint8_t* p, size_t n);
// No more bytes will be handed in.
void blockInputTermina(BlockInput* in);

// Counted by every BlockInput of the thread, for the fuzz targets to show
// which ways they read: bytes read from a descriptor, read in place from
// memory, and handed in.
struct ContagemLeitura {
    uint64_t descritor;
    uint64_t memoria;
    uint64_t alimentados;
};
extern thread_local constinit ContagemLeitura contagemLeitura;
