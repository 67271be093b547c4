// The output file's policy: how each mode opens its output, and what a
// failed run does to it.
//
//   case                                 what happens to the output
//   -----------------------------------  ----------------------------------
//   the run succeeds                     holds the new content
//   a failure after this run created or  removed, if it is a regular file
//     truncated it                         and its path still names it
//   mode d, the input cannot be opened   an existing output is untouched;
//                                          one this run created is removed
//   input and output are one file        refused before the output is
//                                          touched
//   a device (/dev/null, /dev/full)      written in place, never removed
//
// Through a symbolic link the file written, and so the one removed, is the
// link's target; the link stays.
#pragma once

#include <sys/stat.h>

#include <cstdio>

// Prints the message `formato` with `caminho` on standard output, removes the
// output this run created or truncated (see the table), and ends the process
// with status 1.
[[noreturn]] void terminaComErro(const char* formato, const char* caminho);

// Both paths name one file: same device and inode, so links count.
bool mesmoArquivo(const struct stat& entrada, const char* saida);

// Mode c: creates or truncates the output. nullptr when it cannot be opened.
FILE* abreSaidaCompressao(const char* caminho);

// Mode d opens its output in two steps, so that "the output cannot be
// created" is told before anything about the input, and yet a missing input
// destroys nothing. First the output is created, or opened without
// truncating it: returns its descriptor, -1 on failure.
int reservaSaidaDescompressao(const char* caminho);
// Then, once the input is open, the output is truncated and handed over as a
// stream.
FILE* assumeSaidaDescompressao(int fd, const char* caminho);

// Flushes and closes the output; any failure, even one that shows only at
// close, ends the run with the write message. After it the output is the
// user's: a later failure no longer removes it.
void fechaSaida(FILE* f, const char* caminho);
