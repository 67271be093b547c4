// The table decoder's internals: the table and its entry layout. Only
// decodifica.cpp and the tests of its table use this header; everyone else
// goes through decodifica.h.
#pragma once

#include <cstdint>

#include "decodifica.h"

// Table-driven decoding. The next TABELA_BITS bits of the stream index
// `porIndice`; an entry is 32 bits:
//   bits 0-3    bits consumed (1..TABELA_BITS); bits 4-5 are zero
//   bits 6-7    number of symbols decoded (1..3), or 0 for a code longer than
//               the index
//   bits 8-31   the symbols, the first in bits 8-15; for a longer code, bits
//               8-23 hold the node reached after TABELA_BITS bits, from which
//               the walk goes on bit by bit
// The count sits in the low 6 bits so that the entry itself is the shift
// count of the bit buffer (a shift uses only those bits): nothing is
// extracted on the loop's serial chain, load -> shift -> next index. The
// symbols come out with one 32-bit store of `entrada >> 8`; its spare bytes
// are overwritten by what follows.
//
// 12 bits: the 16 KiB table stays in the L1 cache, and an index that wide
// covers almost every code of text and binaries (longer codes are rare by
// construction) and often two or three of them.
inline constexpr int TABELA_BITS = 12;

struct DecodeNo {
    uint16_t filho[2];  // by bit value; both 0 in a leaf
    uint8_t simbolo;
    uint8_t folha;
};

struct DecodeTable {
    uint32_t porIndice[1u << TABELA_BITS];
    DecodeNo nos[2 * ARVORE_MAX_INTERNOS + 1];
    int umaFolha;  // the root is a leaf: every symbol is `nos[0].simbolo`, no bits
};

void preparaDecodeTable(DecodeTable* t, const Arvore* raiz);
