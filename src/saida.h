// The output file's policy: how each mode opens its output, what becomes of
// it when a run fails or is interrupted, and the checks that keep the output
// off the input and off standard output.
//
//   case                                 what happens to the output
//   -----------------------------------  ----------------------------------
//   a regular file, new or with one      written to .NAME.zempra-XXXXXX in
//     link, in a directory that takes      its directory, renamed onto NAME
//     a new file                           once it is whole and closed
//   the run succeeds                     holds the new content
//   a failure or SIGINT, SIGTERM,        the temporary file is removed; an
//     SIGHUP, SIGPIPE                      existing output is unchanged
//   SIGKILL                              an existing output is unchanged;
//                                          the temporary file stays
//   the rename fails                     the write message; the existing
//                                          output is unchanged
//   more than one hard link, or a        written in place (the other names
//     directory that refuses a new         see the new content); on failure
//     file (permissions, read-only)        or signal removed, if this run
//                                          created or truncated it and the
//                                          directory allows it
//   no room for a new file (no space,    the run fails as one that cannot
//     no descriptor)                       open its output, untouched
//   not a regular file (/dev/null,       written in place, never removed,
//     /dev/full, a FIFO)                   never renamed onto
//   mode d, the input cannot be opened   an existing output is untouched
//   input and output are one file        refused before the output is
//                                          touched, and again right before
//                                          the rename or the truncation
//   output and standard output are one   refused before the output is
//     file, other than a character         touched
//     device
//
// Through a symbolic link the file written is the link's target, in the
// target's directory; the link stays.
#pragma once

#include <sys/stat.h>

#include <cstdio>

// Run once at start, before anything is opened: opens /dev/null on any of
// descriptors 0, 1 and 2 that is closed, so that no file takes the number of
// standard output; installs the handlers of SIGINT, SIGTERM, SIGHUP and
// SIGPIPE (except where the signal was inherited ignored), which remove what
// a failure would remove and then die of the same signal; ignores SIGXFSZ, so
// that a write past the file size limit fails like one on a full disk.
void preparaProcesso();

// Prints the message `formato` with `caminho` on standard output, removes the
// output this run created or truncated (see the table), and ends the process
// with status 1.
[[noreturn]] void terminaComErro(const char* formato, const char* caminho);

// The refusals made before the output is touched: `saida` names the same
// file as the input (`entrada`, when known) or as standard output.
void recusaSaidaProibida(const char* saida, const struct stat* entrada);

// The output is opened in two steps, so that mode d can tell "the output
// cannot be created" before anything about the input, and yet a missing input
// destroys nothing. First the temporary file is created, or, where the table
// says so, the output itself is created or opened without truncating it:
// returns its descriptor, -1 when neither can be opened. (A temporary file
// refused for want of space, descriptors or memory is a failure: the output
// is not put at risk in place.)
int reservaSaida(const char* caminho);
// Then, once the input is open (`entrada`, its descriptor), the output is
// handed over as a stream; an output written in place is checked against the
// input and truncated first.
FILE* assumeSaida(int fd, const char* caminho, int entrada);

// Flushes and closes the output and, for a temporary file, checks it against
// the input once more and renames it onto the output's name. Any failure,
// even one that shows only at close, ends the run with the write message.
// After it the output is the user's: a later failure no longer removes it.
void fechaSaida(FILE* f, const char* caminho);
