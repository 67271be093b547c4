// The CPU's answer and every fast path chosen from it, held to a table of
// CPUs: what each reports, what it really runs, and what must run on it. A
// choice that runs an instruction the CPU lacks is SIGILL on a user's
// machine, so each must fail here, on any machine the tests run on.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu.h"
#include "support.h"

namespace {

// cpuid 1, ecx
constexpr uint32_t SSE3 = 1u << 0, SSSE3 = 1u << 9, SSE41 = 1u << 19, SSE42 = 1u << 20, POPCNT = 1u << 23,
                   XSAVE = 1u << 26, OSXSAVE = 1u << 27, AVX = 1u << 28;
// cpuid 7.0, ebx and ecx
constexpr uint32_t BMI1 = 1u << 3, AVX2 = 1u << 5, BMI2 = 1u << 8, AVX512F = 1u << 16, AVX512DQ = 1u << 17,
                   AVX512CD = 1u << 28, AVX512BW = 1u << 30, AVX512VL = 1u << 31;
constexpr uint32_t VBMI = 1u << 1;
// XCR0: x87, SSE, AVX, then the AVX-512 mask and zmm states.
constexpr uint64_t X87_SSE = 0x3, X87_SSE_AVX = 0x7, TUDO_AVX512 = 0xe7;
// AT_HWCAP on AArch64
constexpr uint64_t HWCAP_FP = 1u << 0, HWCAP_ASIMD = 1u << 1, HWCAP_AES = 1u << 3, HWCAP_CRC32 = 1u << 7;

constexpr uint32_t ATE_AVX = SSE3 | SSSE3 | SSE41 | SSE42 | POPCNT | XSAVE | OSXSAVE | AVX;
constexpr uint32_t HASWELL7 = BMI1 | AVX2 | BMI2;
constexpr uint32_t SKYLAKE_X7 = HASWELL7 | AVX512F | AVX512DQ | AVX512CD | AVX512BW | AVX512VL;

struct Perfil {
    const char* nome;
    bool x86;
    LeituraX86 leitura;  // what an x86 CPU reports
    uint64_t hwcap;      // what an AArch64 one reports
    RecursosCpu roda;    // what it really runs: bmi, avx2, avx512vbmi, neon
    ConstrucaoMapa melhor;
};

const Perfil PERFIS[] = {
    // x86-64 as it began, and with SSE4.2 and XSAVE but no AVX.
    {"x86-64 basico", true, {0xd, SSE3, 0, 0, 0}, 0, {}, MAPA_GENERICO},
    {"SSE4.2, sem AVX", true, {0xb, ATE_AVX & ~AVX, 0, 0, X87_SSE}, 0, {}, MAPA_GENERICO},
    {"AVX2 sem AVX-512", true, {0xd, ATE_AVX, HASWELL7, 0, X87_SSE_AVX}, 0, {true, true, false, false}, MAPA_AVX2},
    {"AVX-512 sem VBMI", true, {0x16, ATE_AVX, SKYLAKE_X7, 0, TUDO_AVX512}, 0, {true, true, false, false},
     MAPA_AVX2},
    {"AVX-512 com VBMI", true, {0x1b, ATE_AVX, SKYLAKE_X7, VBMI, TUDO_AVX512}, 0, {true, true, true, false},
     MAPA_VBMI},
    // Knights Landing's AVX-512 (F, CD, ER, PF: no BW, no VBMI); VBMI with
    // BW masked, and with F masked (a hypervisor's way to turn AVX-512 off).
    {"AVX-512 sem BW", true, {0xd, ATE_AVX, HASWELL7 | AVX512F | AVX512CD, 0, TUDO_AVX512}, 0,
     {true, true, false, false}, MAPA_AVX2},
    {"VBMI sem BW", true, {0x1b, ATE_AVX, SKYLAKE_X7 & ~AVX512BW, VBMI, TUDO_AVX512}, 0, {true, true, false, false},
     MAPA_AVX2},
    {"VBMI sem F", true, {0x1b, ATE_AVX, SKYLAKE_X7 & ~AVX512F, VBMI, TUDO_AVX512}, 0, {true, true, false, false},
     MAPA_AVX2},
    // BMI1 without BMI2 (and the other way, as a hypervisor may mask
    // either): the decoder's fast loops need both.
    {"sem BMI2", true, {0xd, ATE_AVX, BMI1 | AVX2, 0, X87_SSE_AVX}, 0, {false, true, false, false}, MAPA_AVX2},
    {"BMI2 sem BMI1", true, {0xd, ATE_AVX, BMI2 | AVX2, 0, X87_SSE_AVX}, 0, {false, true, false, false}, MAPA_AVX2},
    // A hypervisor that hides XSAVE from its guest: no xgetbv, so no vector
    // state beyond SSE's, whatever leaf 7 and the host's XCR0 say.
    {"hipervisor sem XSAVE", true, {0x1b, ATE_AVX & ~(XSAVE | OSXSAVE), SKYLAKE_X7, VBMI, TUDO_AVX512}, 0,
     {true, false, false, false}, MAPA_GENERICO},
    // A kernel that saves no ymm state (or a guest's XCR0 limited to SSE).
    {"ymm nao salvos", true, {0x1b, ATE_AVX, SKYLAKE_X7, VBMI, X87_SSE}, 0, {true, false, false, false},
     MAPA_GENERICO},
    // A kernel that saves the ymm but not the zmm state: AVX2 only.
    {"zmm nao salvos", true, {0x1b, ATE_AVX, SKYLAKE_X7, VBMI, X87_SSE_AVX}, 0, {true, true, false, false},
     MAPA_AVX2},
    // The AVX bit masked but AVX2 left on.
    {"sem AVX, com AVX2", true, {0xd, ATE_AVX & ~AVX, HASWELL7, 0, X87_SSE_AVX}, 0, {true, false, false, false},
     MAPA_GENERICO},
    // The highest leaf below 7: what leaf 7 would say is another leaf's
    // answer (Intel's give the highest one's), and means nothing.
    {"sem folha 7", true, {0x6, ATE_AVX, SKYLAKE_X7, VBMI, TUDO_AVX512}, 0, {}, MAPA_GENERICO},
    {"aarch64 sem NEON", false, {}, HWCAP_FP | HWCAP_CRC32, {}, MAPA_GENERICO},
    {"aarch64 com NEON", false, {}, HWCAP_FP | HWCAP_ASIMD | HWCAP_AES | HWCAP_CRC32, {false, false, false, true},
     MAPA_NEON},
};

// What each build needs, said here apart from the code under test.
bool perfilRoda(const RecursosCpu& r, ConstrucaoMapa c) {
    switch (c) {
        case MAPA_GENERICO: return true;
        case MAPA_AVX2: return r.avx2;
        case MAPA_VBMI: return r.avx512vbmi;
        case MAPA_NEON: return r.neon;
        case MAPA_CONSTRUCOES: break;
    }
    return false;
}

std::string texto(const RecursosCpu& r) {
    return std::string("bmi ") + (r.bmi ? "1" : "0") + " avx2 " + (r.avx2 ? "1" : "0") + " vbmi " +
           (r.avx512vbmi ? "1" : "0") + " neon " + (r.neon ? "1" : "0");
}

// The words of the first line of /proc/cpuinfo that begins with `campo`
// (x86: "flags", AArch64: "Features"); none when there is no such line, as
// under an emulator that shows the host's.
std::set<std::string> flagsDoKernel(const std::string& campo) {
    std::ifstream f("/proc/cpuinfo");
    std::string linha;
    while (std::getline(f, linha)) {
        if (linha.compare(0, campo.size(), campo) != 0) continue;
        const size_t doisPontos = linha.find(':');
        if (doisPontos == std::string::npos) continue;
        std::istringstream palavras(linha.substr(doisPontos + 1));
        std::set<std::string> r;
        for (std::string w; palavras >> w;) r.insert(w);
        return r;
    }
    return {};
}

}  // namespace

TEST(Cpu, CadaPerfilTemAsEscolhasQueRoda) {
    // The detection gives what each CPU runs; the map's build, chosen or
    // forced to any value, is one the CPU runs (the forced one itself where
    // it does), and the decoder's loops are the BMI2 ones only where BMI1 and
    // BMI2 are both there. The choices are made from the detection's answer
    // and checked against the truth, so that a fault in either fails.
    for (const Perfil& p : PERFIS) {
        SCOPED_TRACE(p.nome);
        const RecursosCpu r = p.x86 ? recursosX86(p.leitura) : recursosArm(p.hwcap);
        EXPECT_EQ(texto(r), texto(p.roda));
        EXPECT_EQ(construcaoMapaPara(r, MAPA_CONSTRUCOES), p.melhor);
        for (int f = 0; f <= MAPA_CONSTRUCOES; f++) {
            const auto forcada = static_cast<ConstrucaoMapa>(f);
            const ConstrucaoMapa c = construcaoMapaPara(r, forcada);
            EXPECT_TRUE(perfilRoda(p.roda, c)) << "forced " << f << ", chosen " << c;
            if (forcada != MAPA_CONSTRUCOES) {
                EXPECT_EQ(c, perfilRoda(p.roda, forcada) ? forcada : MAPA_GENERICO) << "forced " << f;
            }
        }
        EXPECT_EQ(lacosPara(r, false), p.roda.bmi ? LACOS_BMI2 : LACOS_GENERICOS);
        EXPECT_EQ(lacosPara(r, true), LACOS_GENERICOS);
    }
}

TEST(Cpu, EstaCpuRodaOQueOKernelDiz) {
    // The detection on this machine, asked first from several threads at
    // once, against the flags the kernel lists in /proc/cpuinfo, which it
    // clears for a vector state it does not save: every thread gets the
    // answer the kernel's flags give.
    std::vector<RecursosCpu> respostas(8);
    std::vector<std::thread> threads;
    for (RecursosCpu& r : respostas) threads.emplace_back([&r] { r = recursosCpu(); });
    for (std::thread& t : threads) t.join();
    for (const RecursosCpu& r : respostas) EXPECT_EQ(texto(r), texto(recursosCpu()));

    const std::set<std::string> flags = flagsDoKernel(ZEMPRA_X86 ? "flags" : "Features");
    if (flags.empty() || !(ZEMPRA_X86 || ZEMPRA_NEON)) {
        const char* motivo = "no flags of this architecture in /proc/cpuinfo";
        if (!(ZEMPRA_X86 || ZEMPRA_NEON))
            motivo = "nothing is detected on this architecture";
        else if (sobEmulacao())
            motivo = "under emulation: /proc/cpuinfo lists no flags of the emulated CPU (qemu-user shows the host's)";
        PartesPuladas pulos;
        pulos.pula("the answer against the kernel's flags", motivo);
        return;
    }
    RecursosCpu kernel{};
    if (ZEMPRA_X86) {
        kernel.bmi = flags.count("bmi1") && flags.count("bmi2");
        kernel.avx2 = flags.count("avx2");
        kernel.avx512vbmi = flags.count("avx512f") && flags.count("avx512bw") && flags.count("avx512vbmi");
    } else {
        kernel.neon = flags.count("asimd");
    }
    EXPECT_EQ(texto(recursosCpu()), texto(kernel));
    std::printf("this CPU: %s\n", texto(recursosCpu()).c_str());
}
