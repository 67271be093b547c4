/*
 * Runs the program's c command on an 11-byte file and expects its output and comprimeReferencia()
 * to match the same bytes.
 */
#include "support.h"

class Smoke : public ComDiretorio {};

TEST_F(Smoke, AbracadabraRoundTrip) {
    escreveArquivo(caminho("a"), bytesDe("abracadabra"));
    const Execucao c = roda({"c", caminho("a"), caminho("a.z")});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(leArquivo(caminho("a.z")), hex("0b 00 00 00 58 56 25 c9 63 b2 2c e7 ac"));
    EXPECT_EQ(comprimeReferencia(bytesDe("abracadabra")), hex("0b 00 00 00 58 56 25 c9 63 b2 2c e7 ac"));
}
