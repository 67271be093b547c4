// The Huffman model: the frequency heap, the code tree, and the tree section
// of a compressed file.
//
// The heap's tie-breaks are part of the file format: which of two equal
// weights leaves first decides the tree's shape and so every byte written.
// An item rises only above a strictly heavier parent and sinks only below a
// strictly lighter child; of two equal children the left one moves up.
#pragma once

#include <cstdint>

#include "bitstream.h"
#include "bloco_saida.h"
#include "estado.h"
#include "memoria.h"
#include "verifica.h"

// One tree node. A leaf has neither child; an internal node has both.
// Bit 0 leads to `esq`, bit 1 to `dir`.
struct Arvore {
    uint8_t simbolo;  // meaningful in a leaf only
    Arvore* esq;
    Arvore* dir;
};

struct HeapItem {
    uint32_t freq;
    Arvore* arvore;  // not owned by the heap
};

// 1-based binary min-heap: slot 0 is unused, items occupy slots 1..last, and
// the parent of slot k is slot k / 2.
struct Heap {
    int32_t size;  // capacity
    int32_t last;  // number of items = index of the last occupied slot
    HeapItem** itens;  // size + 1 slots
};

// Every call that allocates returns nullptr (insere: false) when memory runs
// out, having changed nothing.
Heap* criaHeap(int32_t size);
// Releases the array and the items still in it, never their trees.
void destroiHeap(Heap* h);
void heap_swap(Heap* h, int32_t i, int32_t j);
void fixUp(Heap* h, int32_t k);
void fixDown(Heap* h, int32_t k);
int restaUm(Heap* h);
uint32_t getMenorFreq(Heap* h);
int32_t getTamanho(Heap* h);
// False when memory ran out: the tree is then not in the heap, and still the
// caller's.
bool insere(Heap* h, Arvore* arvore, uint32_t freq);
Arvore* retiraMenor(Heap* h);
Arvore* copiaMenor(Heap* h);

Arvore* criaFolha(uint8_t simbolo);
// An internal node over two subtrees, which it then owns.
Arvore* criaInterno(Arvore* esq, Arvore* dir);
// Merges the heap's items into one tree (the first tree out goes left) and
// returns its root; the heap is left holding that one item. When memory runs
// out: nullptr, with every tree the heap held released and the heap empty.
Arvore* huffman(Heap* h);
// Releases the trees still in the heap, and their items.
void esvaziaHeap(Heap* h);
void destroiArvore(Arvore* huff);

// The tree in pre-order: 0 for an internal node followed by its `esq` and
// `dir` subtrees, 1 for a leaf followed by its 8 symbol bits. Written to any
// bit sink that has the two calls below, one for each kind of node: the plain
// writer (encodedOutputWriteTree) and the block writer.
void internoDaArvore(EncodedOutput* out);
void folhaDaArvore(EncodedOutput* out, uint8_t simbolo);
// The block writer takes each node in one append.
inline void internoDaArvore(BlockOutput* out) { blockOutputBits(out, 0, 1); }
inline void folhaDaArvore(BlockOutput* out, uint8_t simbolo) { blockOutputBits(out, 0x100u | simbolo, 9); }

template <typename Saida>
void escreveArvore(Saida* out, const Arvore* huff) {
    if (huff->esq) {
        ZEMPRA_CHECK(huff->dir);
        internoDaArvore(out);
        escreveArvore(out, huff->esq);
        escreveArvore(out, huff->dir);
    } else {
        ZEMPRA_CHECK(!huff->dir);
        folhaDaArvore(out, huff->simbolo);
    }
}

void encodedOutputWriteTree(EncodedOutput* out, Arvore* huff);

// ---------------------------------------------------------------------------
// Reading the tree section

// A tree with k leaves has k - 1 internal nodes, and 256 byte values make at
// most 255 of them. A larger tree cannot come from the compressor, and the
// bound keeps the reader's recursion (depth <= internal nodes + 1) and its
// memory small whatever the file holds. It also bounds the section: the most
// it takes is 256 leaves of 9 bits and 255 internal nodes of 1, 2,559 bits,
// and a tree refused at its 256th internal node has been read in fewer.
inline constexpr int ARVORE_MAX_INTERNOS = 255;
inline constexpr uint32_t ARVORE_MAX_BITS = 9 * (ARVORE_MAX_INTERNOS + 1) + ARVORE_MAX_INTERNOS;

// Reads one tree from a source of bits into *raiz: for a source `f`,
// leBit(f) and leByte(f) give its next bit and its next 8 as a byte, and
// estadoDe(f) is ESTADO_OK while they were there (the plain reader's are
// below, the block reader's in bloco_entrada.h). Returns ESTADO_OK; how the
// bits ran out (the source's estado); ESTADO_ARVORE_IMPOSSIVEL for a tree of
// more than ARVORE_MAX_INTERNOS internal nodes, refused before anything
// deeper is read; or ESTADO_MEMORIA. On failure *raiz is nullptr and what was
// built is released.
template <typename Fonte>
Estado leArvore(Fonte* f, Arvore** raiz);

inline int leBit(EncodedInput* bsi) { return bsiPop(bsi); }
inline unsigned leByte(EncodedInput* bsi) { return bsiPopByte(bsi); }
inline Estado estadoDe(const EncodedInput* bsi) { return bsi->estado; }

// The plain reader's tree: nullptr when leArvore fails, having released what
// it built: when the bits run out (`bsi->estado` says why), when memory runs
// out (`bsi->estado` is then ESTADO_MEMORIA) or when the tree would need more
// than ARVORE_MAX_INTERNOS internal nodes (`bsi->estado` is then still
// ESTADO_OK).
Arvore* encodedInputReadTree(EncodedInput* bsi);

namespace arvore_detalhe {

template <typename Fonte>
Estado leSubarvore(Fonte* f, int* internos, Arvore** no) {
    *no = nullptr;
    const int bit = leBit(f);
    if (estadoDe(f) != ESTADO_OK) return estadoDe(f);
    if (bit) {
        const auto simbolo = static_cast<uint8_t>(leByte(f));
        if (estadoDe(f) != ESTADO_OK) return estadoDe(f);
        *no = criaFolha(simbolo);
        return *no != nullptr ? ESTADO_OK : ESTADO_MEMORIA;
    }
    if (++*internos > ARVORE_MAX_INTERNOS) return ESTADO_ARVORE_IMPOSSIVEL;
    Arvore* interno = criaInterno(nullptr, nullptr);
    if (interno == nullptr) return ESTADO_MEMORIA;
    Estado e = leSubarvore(f, internos, &interno->esq);
    if (e == ESTADO_OK) e = leSubarvore(f, internos, &interno->dir);
    if (e != ESTADO_OK) {
        destroiArvore(interno);
        return e;
    }
    *no = interno;
    return ESTADO_OK;
}

}  // namespace arvore_detalhe

template <typename Fonte>
Estado leArvore(Fonte* f, Arvore** raiz) {
    int internos = 0;
    return arvore_detalhe::leSubarvore(f, &internos, raiz);
}
