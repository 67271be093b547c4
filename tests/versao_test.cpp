// The C interface's calls that need no codec: the version, the statuses'
// texts, and the translation of the codec's Estado that every other call
// hands its result through.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "api_interno.h"
#include "zempra.h"

TEST(Interface, VersaoDaBibliotecaEDoCabecalho) {
    EXPECT_EQ(zempra_version_number(), static_cast<unsigned>(ZEMPRA_VERSION_NUMBER));
    EXPECT_STREQ(zempra_version_string(), ZEMPRA_VERSION_STRING);
    unsigned maior = 0, menor = 0, correcao = 0;
    ASSERT_EQ(std::sscanf(zempra_version_string(), "%u.%u.%u", &maior, &menor, &correcao), 3);
    EXPECT_EQ(zempra_version_number(), maior * 10000 + menor * 100 + correcao);
}

TEST(Interface, CadaStatusTemSeuTexto) {
    std::set<std::string> textos;
    for (int s = ZEMPRA_OK; s <= ZEMPRA_ERROR_ARGUMENT; s++) {
        const char* texto = zempra_status_string(static_cast<zempra_status>(s));
        ASSERT_NE(texto, nullptr);
        EXPECT_STRNE(texto, "") << s;
        EXPECT_STRNE(texto, "unknown status") << s;
        EXPECT_TRUE(textos.insert(texto).second) << "repeated: " << texto;
    }
    for (int s : {-1, ZEMPRA_ERROR_ARGUMENT + 1, 1000})
        EXPECT_STREQ(zempra_status_string(static_cast<zempra_status>(s)), "unknown status") << s;
}

// Each Estado has a status of its own, and none is one of those that only
// the calls themselves give.
TEST(Interface, CadaEstadoTemSeuStatus) {
    EXPECT_EQ(statusDe(ESTADO_OK), ZEMPRA_OK);
    std::set<zempra_status> vistos;
    for (int e = ESTADO_OK; e <= ESTADO_MEMORIA; e++) {
        const zempra_status s = statusDe(static_cast<Estado>(e));
        EXPECT_TRUE(vistos.insert(s).second) << "Estado " << e << " shares " << zempra_status_string(s);
        EXPECT_NE(s, ZEMPRA_ERROR_ARGUMENT) << e;
        EXPECT_NE(s, ZEMPRA_ERROR_NOT_SEEKABLE) << e;
    }
}
