// What a fuzzing run proves depends on the code it reaches. At exit each
// target reports how many of the decoder's groups ran and joined, and how
// often it reached each way it is meant to hold to another, one
// "zempra: alcance: WHAT: COUNT" line each; .ci/run fails the run when one
// of them is 0 (or when no group ran). A build this CPU cannot run is
// reported as out of reach instead.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cpu.h"
#include "decodifica_interno.h"
#include "mapa.h"

// Counted by the targets themselves, around the calls that get there.
struct Alcance {
    uint64_t gruposBmi2, gruposGenericos;  // the decoder's groups run by each build of its loops
    uint64_t falhasTabela, falhasMapa;     // decodings whose output failed, on each path
    // The coder: compressions whose pair table was the program's own choice
    // (by the input's size), bytes the map coded in the build the CPU chose,
    // zempra_compress into buffers that held the file and into ones too
    // small, and zempra_compress_fd.
    uint64_t paresPeloTamanho, mapaDaCpu, coube, naoCoube, descritores;
};
inline Alcance alcance;

inline void relataAlcance(const char* oque, uint64_t n, bool cpuTem = true) {
    if (cpuTem)
        std::fprintf(stderr, "zempra: alcance: %s: %" PRIu64 "\n", oque, n);
    else
        std::fprintf(stderr, "zempra: fora de alcance nesta CPU: %s\n", oque);
}

// `codifica`: the target codes too, so the map's coding builds count.
inline void relataContagemAoSair(bool codifica) {
    static bool codificaTambem;
    codificaTambem = codifica;
    std::atexit([] {
        std::fprintf(stderr, "zempra: grupos de decodificadores: %" PRIu64 ", juncoes: %" PRIu64 "\n",
                     contagemDecodificador.grupos, contagemDecodificador.juncoes);
        const RecursosCpu& cpu = recursosCpu();
        relataAlcance("grupos com os lacos BMI2", alcance.gruposBmi2, cpu.bmi);
        relataAlcance("grupos com os lacos genericos", alcance.gruposGenericos);
        relataAlcance("grupos seguindo sem um decodificador", contagemDecodificador.parciais);
        for (uint32_t bits = TABELA_BITS_MIN; bits <= TABELA_BITS; bits++) {
            char tabela[64];
            std::snprintf(tabela, sizeof tabela, "tabelas de %u bits", bits);
            relataAlcance(tabela, contagemDecodificador.tabelas[bits]);
        }
        const char* const nomes[MAPA_CONSTRUCOES] = {"generico", "AVX2", "VBMI", "NEON"};
        bool temConstrucao[MAPA_CONSTRUCOES];
        for (int c = 0; c < MAPA_CONSTRUCOES; c++)
            temConstrucao[c] = construcaoMapaPara(cpu, static_cast<ConstrucaoMapa>(c)) == c;
        char oque[64];
        for (int c = 0; c < MAPA_CONSTRUCOES; c++) {
            if (codificaTambem) {
                std::snprintf(oque, sizeof oque, "mapa %s codificando (bytes)", nomes[c]);
                relataAlcance(oque, contagemMapa.codificados[c], temConstrucao[c]);
            }
            std::snprintf(oque, sizeof oque, "mapa %s decodificando (bytes)", nomes[c]);
            relataAlcance(oque, contagemMapa.decodificados[c], temConstrucao[c]);
        }
        relataAlcance("mapa byte a byte (bytes)", contagemMapa.umAUm);
        if (codificaTambem) {
            relataAlcance("pares pela escolha do programa", alcance.paresPeloTamanho);
            relataAlcance("mapa pela escolha da CPU codificando (bytes)", alcance.mapaDaCpu);
            relataAlcance("zempra_compress que coube", alcance.coube);
            relataAlcance("zempra_compress sem espaco", alcance.naoCoube);
            relataAlcance("zempra_compress_fd", alcance.descritores);
        }
        relataAlcance("leitura pelo descritor (bytes)", contagemLeitura.descritor);
        relataAlcance("leitura pelo fluxo (bytes)", contagemLeitura.fluxo);
        relataAlcance("saida que falhou, tabela", alcance.falhasTabela);
        relataAlcance("saida que falhou, mapa", alcance.falhasMapa);
    });
}
