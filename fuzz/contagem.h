// What a fuzzing run proves depends on the code it reaches. At exit each
// target reports how many of the decoder's groups ran and joined, and how
// often it reached each way it is meant to hold to another, one
// "zempra: alcance: WHAT: COUNT" line each; .ci/run fails the run when one
// of them is 0 (or when no group ran). A build this CPU cannot run is
// reported as out of reach instead. A process that ran no input (the parent
// of libFuzzer's -jobs workers) reports nothing: its zeros would say
// nothing of what the workers reached.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bloco_entrada.h"
#include "cpu.h"
#include "decodifica_interno.h"
#include "descomprime.h"
#include "mapa.h"

// Counted by the targets themselves, around the calls that get there.
struct Alcance {
    uint64_t entradas;                  // inputs this process ran
    uint64_t falhasTabela, falhasMapa;  // decodings whose output failed, on each path
    uint64_t noLugar;                   // decodings into a buffer of N bytes, in place
    uint64_t mapaEscolhido;             // decodings by the map in the build the CPU chose (none forced)
    // The stream target's: streams and in-memory calls that gave the whole
    // output, stopped where the data ends too early, or were refused a
    // buffer too small.
    uint64_t fluxosInteiros, fluxosTruncados;
    uint64_t memoriaInteiras, memoriaTruncadas, memoriaPequenas;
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

// The line .ci/run reads first: how many groups ran and joined.
inline void relataGrupos() {
    const ContagemDecodificador& c = contagemDecodificador;
    std::fprintf(stderr, "zempra: grupos de decodificadores: %" PRIu64 ", juncoes: %" PRIu64 "\n",
                 c.grupos[LACOS_BMI2] + c.grupos[LACOS_GENERICOS], c.juncoes);
}

// The table widths the decoder chose itself.
inline void relataLargurasEscolhidas() {
    relataAlcance("largura escolhida pelo tamanho", contagemDecodificador.largurasPeloTamanho);
    relataAlcance("largura escolhida pelo codigo mais longo", contagemDecodificador.largurasPeloCodigo);
}

// The decoder's own ways: its loops' builds (counted by each build), the
// table's widths (and those it chose itself), the byte map's builds.
inline void relataDecodificador(bool codifica) {
    const ContagemDecodificador& c = contagemDecodificador;
    relataGrupos();
    const RecursosCpu& cpu = recursosCpu();
    relataAlcance("grupos com os lacos BMI2", c.grupos[LACOS_BMI2], cpu.bmi);
    relataAlcance("grupos com os lacos genericos", c.grupos[LACOS_GENERICOS]);
    relataAlcance("decodificador unico com os lacos BMI2", c.unicos[LACOS_BMI2], cpu.bmi);
    relataAlcance("decodificador unico com os lacos genericos", c.unicos[LACOS_GENERICOS]);
    relataAlcance("grupos seguindo sem um decodificador", c.parciais);
    for (uint32_t bits = TABELA_BITS_MIN; bits <= TABELA_BITS; bits++) {
        char tabela[64];
        std::snprintf(tabela, sizeof tabela, "tabelas de %u bits", bits);
        relataAlcance(tabela, c.tabelas[bits]);
    }
    relataLargurasEscolhidas();
    const char* const nomes[MAPA_CONSTRUCOES] = {"generico", "AVX2", "VBMI", "NEON"};
    bool temConstrucao[MAPA_CONSTRUCOES];
    for (int m = 0; m < MAPA_CONSTRUCOES; m++)
        temConstrucao[m] = construcaoMapaPara(cpu, static_cast<ConstrucaoMapa>(m)) == m;
    char oque[64];
    for (int m = 0; m < MAPA_CONSTRUCOES; m++) {
        if (codifica) {
            std::snprintf(oque, sizeof oque, "mapa %s codificando (bytes)", nomes[m]);
            relataAlcance(oque, contagemMapa.codificados[m], temConstrucao[m]);
        }
        std::snprintf(oque, sizeof oque, "mapa %s decodificando (bytes)", nomes[m]);
        relataAlcance(oque, contagemMapa.decodificados[m], temConstrucao[m]);
    }
    relataAlcance("mapa byte a byte (bytes)", contagemMapa.umAUm);
}

// `codifica`: the target codes too, so the map's coding builds count.
inline void relataContagemAoSair(bool codifica) {
    static bool codificaTambem;
    codificaTambem = codifica;
    std::atexit([] {
        if (alcance.entradas == 0) return;
        relataDecodificador(codificaTambem);
        relataAlcance("mapa na construcao escolhida pela CPU", alcance.mapaEscolhido);
        if (codificaTambem) {
            relataAlcance("pares pela escolha do programa", alcance.paresPeloTamanho);
            relataAlcance("mapa pela escolha da CPU codificando (bytes)", alcance.mapaDaCpu);
            relataAlcance("zempra_compress que coube", alcance.coube);
            relataAlcance("zempra_compress sem espaco", alcance.naoCoube);
            relataAlcance("zempra_compress_fd", alcance.descritores);
        }
        relataAlcance("leitura pelo descritor (bytes)", contagemLeitura.descritor);
        relataAlcance("leitura da memoria, no lugar (bytes)", contagemLeitura.memoria);
        relataAlcance("saida num buffer de N bytes, no lugar", alcance.noLugar);
        relataAlcance("saida que falhou, tabela", alcance.falhasTabela);
        relataAlcance("saida que falhou, mapa", alcance.falhasMapa);
    });
}

// The stream target's report. It takes the library's own choices only (the
// builds are descomprime's to hold to each other): the decoder's ways as
// they come, and the stream's.
inline void relataFluxoAoSair() {
    std::atexit([] {
        if (alcance.entradas == 0) return;
        const ContagemDecodificador& c = contagemDecodificador;
        relataGrupos();
        relataAlcance("decodificador unico", c.unicos[LACOS_BMI2] + c.unicos[LACOS_GENERICOS]);
        relataLargurasEscolhidas();
        uint64_t mapa = 0;
        for (uint64_t bytes : contagemMapa.decodificados) mapa += bytes;
        relataAlcance("mapa decodificando (bytes)", mapa);
        relataAlcance("fluxo alimentado (bytes)", contagemLeitura.alimentados);
        relataAlcance("fluxo parado esperando entrada", contagemFluxo.esperas);
        relataAlcance("fluxo parado com a saida cheia", contagemFluxo.cheias);
        relataAlcance("fluxo direto na saida do chamador (bytes)", contagemFluxo.diretos);
        relataAlcance("fluxo pelo bloco do fluxo (bytes)", contagemFluxo.peloBloco);
        relataAlcance("fluxos inteiros", alcance.fluxosInteiros);
        relataAlcance("fluxos truncados", alcance.fluxosTruncados);
        relataAlcance("zempra_decompress inteiros", alcance.memoriaInteiras);
        relataAlcance("zempra_decompress truncados", alcance.memoriaTruncadas);
        relataAlcance("zempra_decompress com buffer pequeno", alcance.memoriaPequenas);
    });
}
