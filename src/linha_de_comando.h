// The command line: `zempra c|d INPUT OUTPUT`, and its two modes, each run
// stage by stage with its labels and messages on standard output. The work
// of each stage is the codec library's; what happens to the output file is
// the output policy's (saida.h).
#pragma once

// Prints the usage text and ends the process with status 1.
[[noreturn]] void instrucoes();
// The two modes. Both return on success; a failure prints its message and
// exits with status 1.
void encode(const char* entrada, const char* saida);
void decode(const char* entrada, const char* saida);
int zempraMain(int argc, char** argv);
