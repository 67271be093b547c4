/*
 * Builds a Huffman tree by repeatedly merging the two lightest trees in a binary min-heap, and
 * carries trees to and from the plain bit streams. insere hands a tree to the heap and retiraMenor
 * hands it back, freeing only the item that held it. The order among equal frequencies follows
 * from the comparisons in fixUp and fixDown, so changing those can change the tree's shape.
 */
#include "heap.h"

#include <cstdlib>

#include "memoria.h"

Heap* criaHeap(int32_t size) {
    auto* h = alocaRegistro<Heap>();
    if (h == nullptr) return nullptr;
    h->size = size;
    h->last = 0;
    // One slot more than size: items start at 1, so that k has its children at 2k and 2k + 1.
    h->itens = static_cast<HeapItem**>(alocaZerado((static_cast<size_t>(size) + 1) * sizeof(HeapItem*)));
    if (h->itens == nullptr) {
        std::free(h);
        return nullptr;
    }
    return h;
}

void destroiHeap(Heap* h) {
    // Frees the items but not their trees, which must be released separately.
    for (int32_t k = 1; k <= h->last; k++) std::free(h->itens[k]);
    std::free(h->itens);
    std::free(h);
}

void heap_swap(Heap* h, int32_t i, int32_t j) {
    HeapItem* t = h->itens[i];
    h->itens[i] = h->itens[j];
    h->itens[j] = t;
}

void fixUp(Heap* h, int32_t k) {
    while (k > 1 && h->itens[k]->freq < h->itens[k / 2]->freq) {
        heap_swap(h, k, k / 2);
        k /= 2;
    }
}

void fixDown(Heap* h, int32_t k) {
    const int32_t n = h->last;
    for (;;) {
        int32_t j = 2 * k;
        if (j > n) return;
        // The right child is looked at only if it exists, and wins only when strictly lighter.
        if (j < n && h->itens[j + 1]->freq < h->itens[j]->freq) j++;
        if (h->itens[k]->freq <= h->itens[j]->freq) return;
        heap_swap(h, k, j);
        k = j;
    }
}

int restaUm(Heap* h) { return h->last <= 1 ? 1 : 0; }

uint32_t getMenorFreq(Heap* h) { return h->itens[1]->freq; }

int32_t getTamanho(Heap* h) { return h->last; }

// On false the tree still belongs to the caller.
bool insere(Heap* h, Arvore* arvore, uint32_t freq) {
    ZEMPRA_CHECK(h->last < h->size);
    auto* item = alocaRegistro<HeapItem>();
    if (item == nullptr) return false;
    *item = HeapItem{freq, arvore};
    h->itens[++h->last] = item;
    fixUp(h, h->last);
    return true;
}

Arvore* retiraMenor(Heap* h) {
    // Needs at least one item. Frequencies 2, 5, 3 become 3, 5 with the 2 parked just past last,
    // where it is picked up below.
    heap_swap(h, 1, h->last);
    h->last--;
    if (h->last >= 2) fixDown(h, 1);
    HeapItem* item = h->itens[h->last + 1];
    h->itens[h->last + 1] = nullptr;
    Arvore* arvore = item->arvore;
    std::free(item);
    return arvore;
}

Arvore* copiaMenor(Heap* h) { return h->itens[1]->arvore; }

// Tree nodes are plain records: zero-filled, a node has no children.
static Arvore* criaNo(uint8_t simbolo, Arvore* esq, Arvore* dir) {
    auto* no = alocaRegistro<Arvore>();
    if (no != nullptr) *no = Arvore{simbolo, esq, dir};
    return no;
}

Arvore* criaFolha(uint8_t simbolo) { return criaNo(simbolo, nullptr, nullptr); }
Arvore* criaInterno(Arvore* esq, Arvore* dir) { return criaNo(0, esq, dir); }

void esvaziaHeap(Heap* h) {
    while (getTamanho(h) > 0) destroiArvore(retiraMenor(h));
}

// Needs at least one item; a lone tree is returned as it is. Weights 1, 2, 4 merge into 3 and 4,
// then 7. The root returned also stays in the heap as its last item, so it must be destroyed only
// once. Weights add in 32 bits, so their total must fit.
Arvore* huffman(Heap* h) {
    Arvore* raiz = copiaMenor(h);
    while (!restaUm(h)) {
        const uint32_t wa = getMenorFreq(h);
        Arvore* ta = retiraMenor(h);
        const uint32_t wb = getMenorFreq(h);
        Arvore* tb = retiraMenor(h);
        raiz = criaInterno(ta, tb);
        if (raiz == nullptr) {
            // Both trees have left the heap, so esvaziaHeap below would not reach them.
            destroiArvore(ta);
            destroiArvore(tb);
        } else if (!insere(h, raiz, wa + wb)) {
            destroiArvore(raiz);
            raiz = nullptr;
        }
        if (raiz == nullptr) {
            esvaziaHeap(h);
            return nullptr;
        }
    }
    return raiz;
}

void destroiArvore(Arvore* huff) {
    if (huff == nullptr) return;
    destroiArvore(huff->esq);
    destroiArvore(huff->dir);
    std::free(huff);
}

// Each node of the plain writer's tree first writes out a full buffer (the
// append rule would at the next bit anyway).
static void escreveBit(EncodedOutput* out, int32_t bit) {
    if (bsFull(&out->buffer)) flushBSOBuffer(out);
    BitStream b;
    bsClean(&b);
    bsPushInPlace(bit, &b);
    encodedOutputWrite(out, &b);
}

void internoDaArvore(EncodedOutput* out) { escreveBit(out, 0); }

void folhaDaArvore(EncodedOutput* out, uint8_t simbolo) {
    escreveBit(out, 1);
    encodedOutputRawWrite(out, simbolo);
}

void encodedOutputWriteTree(EncodedOutput* out, Arvore* huff) { escreveArvore(out, huff); }

Arvore* encodedInputReadTree(EncodedInput* bsi) {
    Arvore* raiz;
    // The return value has no room for a status, so a failed allocation is left in the reader.
    if (leArvore(bsi, &raiz) == ESTADO_MEMORIA) bsi->estado = ESTADO_MEMORIA;
    return raiz;
}
