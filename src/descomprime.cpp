#include "descomprime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decodifica.h"
#include "decodifica_interno.h"
#include "memoria.h"
#include "verifica.h"

thread_local constinit ContagemFluxo contagemFluxo{};

// ---------------------------------------------------------------------------
// The stages on a block reader

BlockInput* criaEntradaDoDescompressor(int fd) { return criaBlockInputNoDescritor(fd, BLOCO_RESTO_MAX); }

Estado leCabecalhoDe(BlockInput* in, uint32_t* n) {
    uint8_t cabecalho[4];
    for (uint8_t& b : cabecalho) b = static_cast<uint8_t>(blockInputPopByte(in));
    *n = in->estado == ESTADO_OK ? leCabecalho(cabecalho) : 0;
    return in->estado;
}

Estado leArvoreDe(BlockInput* in, Arvore** raiz) { return leArvore(in, raiz); }

Estado descomprimeDados(const Arvore* raiz, BlockInput* in, BlockOutput* out, uint32_t n) {
    Decodificacao* d = criaDecodificacao(raiz, n);
    if (d == nullptr) return ESTADO_MEMORIA;
    // The output block is written out only when it is full (and at the end),
    // so that every write is a whole block at a block-aligned file offset.
    ParadaDaDecodificacao parada;
    for (;;) {
        size_t feitos;
        parada = decodifica(d, in, out->bloco + out->prontos, BLOCO_BYTES - out->prontos, &feitos);
        out->prontos += feitos;
        if (parada != DECODIFICACAO_SAIDA_CHEIA) break;
        blockOutputEsvazia(out);
        if (out->estado != ESTADO_OK) break;
    }
    // Only a fed reader waits.
    ZEMPRA_CHECK(parada != DECODIFICACAO_ESPERA);
    destroiDecodificacao(d);
    blockOutputFinaliza(out);
    if (parada == DECODIFICACAO_FALHOU || in->estado != ESTADO_OK) return estadoDaFalha(in);
    return out->estado;
}

Estado descomprimeDados(const Arvore* raiz, BlockInput* in, uint8_t* destino, uint32_t n, size_t* feitos) {
    *feitos = 0;
    Decodificacao* d = criaDecodificacao(raiz, n);
    if (d == nullptr) return ESTADO_MEMORIA;
    const ParadaDaDecodificacao parada = decodifica(d, in, destino, n, feitos);
    destroiDecodificacao(d);
    ZEMPRA_CHECK(parada == DECODIFICACAO_FEITA || parada == DECODIFICACAO_FALHOU);
    if (parada == DECODIFICACAO_FEITA) return ESTADO_OK;
    return estadoDaFalha(in);
}

// ---------------------------------------------------------------------------
// The plain twins

Estado leCabecalhoSimples(FILE* arquivo, uint32_t* n) {
    uint8_t cabecalho[4];
    const size_t lidos = std::fread(cabecalho, 4, 1, arquivo);
    *n = 0;
    if (lidos != 1) return std::ferror(arquivo) ? ESTADO_ERRO_LEITURA : ESTADO_TRUNCADO;
    *n = leCabecalho(cabecalho);
    return ESTADO_OK;
}

Estado descomprimeDadosSimples(Arvore* raiz, EncodedInput* reader, FILE* saida, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t b = decodeByte(raiz, reader);
        if (reader->estado != ESTADO_OK) return reader->estado;
        if (std::fwrite(&b, 1, 1, saida) != 1) return ESTADO_ERRO_ESCRITA;
    }
    return ESTADO_OK;
}

// ---------------------------------------------------------------------------
// The streaming decompressor

namespace {

// The most bytes a tree section takes, wherever in a byte it starts.
constexpr size_t ARVORE_MAX_BYTES = (7 + ARVORE_MAX_BITS + 7) / 8;

// Room from which the decoder writes to the caller's room itself rather
// than to the stream's block: each piece of room it is given ends with a
// few symbols decoded by checked reads, which a small piece would pay for
// too often.
constexpr size_t SAIDA_DIRETA_MIN = size_t{16} << 10;

enum Fase { FASE_CABECALHO, FASE_ARVORE, FASE_DADOS, FASE_FEITA };

}  // namespace

struct Fluxo {
    BlockInput* in;
    Fase fase;
    uint32_t n;
    Arvore* raiz;
    Decodificacao* decodificacao;
    // The stream's own output block, for a caller that gives little room at
    // a time: bloco[entregues..prontos) is decoded and not yet given.
    uint8_t* bloco;
    size_t prontos, entregues;
    Estado estado;  // sticky once a failure is found
};

Fluxo* criaFluxo() {
    auto* f = alocaRegistro<Fluxo>();
    if (f == nullptr) return nullptr;
    f->in = criaBlockInputAlimentada(BLOCO_RESTO_MAX);
    if (f->in == nullptr) {
        std::free(f);
        return nullptr;
    }
    return f;
}

void destroiFluxo(Fluxo* f) {
    if (f == nullptr) return;
    destroiDecodificacao(f->decodificacao);
    destroiArvore(f->raiz);
    destroiBlockInput(f->in);
    std::free(f->bloco);
    std::free(f);
}

bool fluxoTamanho(const Fluxo* f, uint32_t* n) {
    if (f->fase == FASE_CABECALHO) return false;
    *n = f->n;
    return true;
}

namespace {

// One stage of the stream's prologue, once the reader holds `precisa`
// unread bytes or the input's end: false while it waits for them.
bool pronto(const Fluxo* f, size_t precisa) { return blockInputTem(f->in, precisa); }

// What a stage of the data did for the call: go on (give out what it
// decoded, take more input), or stop because the caller's room is full.
enum Seguimento { SEGUE, ESPERA_ENTRADA, SALA_CHEIA };

// Decodes into the caller's room itself where there is enough of it, else
// into the stream's block.
Seguimento decodificaNoFluxo(Fluxo* f, uint8_t* saida, size_t livre, size_t* dados) {
    const bool direto = livre >= SAIDA_DIRETA_MIN;
    uint8_t* o = saida;
    if (!direto) {
        if (f->bloco == nullptr && (f->bloco = static_cast<uint8_t*>(aloca(BLOCO_BYTES))) == nullptr) {
            f->estado = ESTADO_MEMORIA;
            return SEGUE;
        }
        f->prontos = f->entregues = 0;
        o = f->bloco;
        livre = BLOCO_BYTES;
    }
    size_t feitos;
    const ParadaDaDecodificacao parada = decodifica(f->decodificacao, f->in, o, livre, &feitos);
    if (direto) {
        *dados += feitos;
        contagemFluxo.diretos += feitos;
    } else {
        f->prontos = feitos;
        contagemFluxo.peloBloco += feitos;
    }
    switch (parada) {
        case DECODIFICACAO_FEITA: f->fase = FASE_FEITA; break;
        case DECODIFICACAO_SAIDA_CHEIA:
            if (direto) {
                contagemFluxo.cheias++;
                return SALA_CHEIA;
            }
            break;
        case DECODIFICACAO_ESPERA: return ESPERA_ENTRADA;
        case DECODIFICACAO_FALHOU: f->estado = estadoDaFalha(f->in); break;
    }
    return SEGUE;
}

}  // namespace

Estado fluxoDescomprime(Fluxo* f, const uint8_t* entrada, size_t tamanhoEntrada, size_t* tomados, uint8_t* saida,
                        size_t tamanhoSaida, size_t* dados, bool ultimo, bool* feito) {
    *tomados = *dados = 0;
    *feito = false;
    bool esperando = false;
    for (;;) {
        // What the stream's block holds goes first: the symbols come out in
        // order, and a failure is told only after the symbols before it.
        if (f->entregues < f->prontos) {
            const size_t c = std::min(f->prontos - f->entregues, tamanhoSaida - *dados);
            if (c > 0) std::memcpy(saida + *dados, f->bloco + f->entregues, c);
            f->entregues += c;
            *dados += c;
            if (f->entregues < f->prontos) {
                contagemFluxo.cheias++;
                return ESTADO_OK;
            }
        }
        if (f->estado != ESTADO_OK) return f->estado;
        if (f->fase == FASE_FEITA) {
            *tomados = tamanhoEntrada;
            *feito = true;
            return ESTADO_OK;
        }
        const size_t antes = *tomados;
        if (!f->in->acabou) {
            *tomados += blockInputAlimenta(f->in, entrada + *tomados, tamanhoEntrada - *tomados);
            if (ultimo && *tomados == tamanhoEntrada) blockInputTermina(f->in);
        }
        // Waiting for input, and the caller has no more.
        if (esperando && *tomados == antes) {
            contagemFluxo.esperas++;
            return ESTADO_OK;
        }
        esperando = false;
        switch (f->fase) {
            case FASE_CABECALHO:
                if (!pronto(f, 4)) {
                    esperando = true;
                    break;
                }
                f->estado = leCabecalhoDe(f->in, &f->n);
                if (f->estado == ESTADO_OK) f->fase = FASE_ARVORE;
                break;
            case FASE_ARVORE:
                if (!pronto(f, ARVORE_MAX_BYTES)) {
                    esperando = true;
                    break;
                }
                f->estado = leArvoreDe(f->in, &f->raiz);
                if (f->estado != ESTADO_OK) break;
                f->decodificacao = criaDecodificacao(f->raiz, f->n);
                if (f->decodificacao == nullptr) f->estado = ESTADO_MEMORIA;
                f->fase = FASE_DADOS;
                break;
            case FASE_DADOS:
                switch (decodificaNoFluxo(f, saida + *dados, tamanhoSaida - *dados, dados)) {
                    case SEGUE: break;
                    case ESPERA_ENTRADA: esperando = true; break;
                    case SALA_CHEIA: return ESTADO_OK;
                }
                break;
            case FASE_FEITA: break;
        }
    }
}
