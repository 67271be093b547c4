// The output file's policy: how each mode opens its output, what becomes of
// it when a run fails or is interrupted, and the checks that keep the output
// off the input, off standard output and out of places a plain open for
// writing would not reach.
//
// A regular file is never written in place: whatever the run does, its name
// holds the old file or the new one, whole.
//
//   case                                 what happens to the output
//   -----------------------------------  ----------------------------------
//   a regular file, new or existing,     written to .NAME.zempra-XXXXXX in
//     with one hard link or several        its directory, renamed onto NAME
//                                          once it is whole and closed; the
//                                          other hard links keep the old file
//   the run succeeds                     holds the new content
//   a failure or SIGINT, SIGTERM,        the temporary file is removed; an
//     SIGHUP, SIGPIPE                      existing output is unchanged
//   SIGKILL                              an existing output is unchanged;
//                                          the temporary file stays
//   a signal once the rename is done     the new output stays, whole; the
//                                          run still dies of the signal
//   the temporary file cannot be         refused as an output that cannot
//     created (permissions, read-only      be opened (c) or created (d),
//     file system, no space, anything)     untouched
//   an existing output that the          refused the same way, untouched
//     effective user may not open for
//     writing (its mode, a read-only
//     mount, an immutable file)
//   in a sticky directory others may     refused the same way, untouched
//     write (/tmp): an existing output
//     or a symbolic link owned by
//     neither this user nor the
//     directory's owner
//   the rename fails                     the write message; the existing
//                                          output is unchanged
//   not a regular file (/dev/null,       written in place: never truncated,
//     /dev/full, a FIFO, a pipe named      removed or renamed onto
//     by /dev/fd/N)
//   mode d, the input cannot be opened   an existing output is untouched
//   input and output are one file        refused before the output is
//                                          touched, and again right before
//                                          the rename
//   output and standard output are one   refused before the output is
//     file, other than a character         touched
//     device
//
// Through a symbolic link the file written is the link's target, in the
// target's directory; the link stays. The links are followed here, not by
// the kernel, so the kernel's rules for sticky directories (its
// protected_symlinks, protected_regular and protected_fifos settings) are
// applied here, whatever the machine's settings; each refusal is checked
// again on the open directory right before the rename, as the same-file
// check is. ACLs and extended attributes of an existing output are not
// copied.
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

// The input of the run, which the message of a run out of memory names.
void anotaEntrada(const char* caminho);

// Prints the message `formato` with `caminho` on standard output, removes the
// temporary file, if any, and ends the process with status 1.
[[noreturn]] void terminaComErro(const char* formato, const char* caminho);

// The refusals made before the output is touched: `saida` names the same
// file as the input (`entrada`, when known) or as standard output.
void recusaSaidaProibida(const char* saida, const struct stat* entrada);

// The output is opened in two steps, so that mode d can tell "the output
// cannot be created" before anything about the input, and yet a missing input
// destroys nothing. First the temporary file is created, or an output that is
// not a regular file is opened in place: returns its descriptor. Every
// refusal of the table is made here, with the message `recusa` (the mode's
// "cannot be opened" or "cannot be created"), and made again with it right
// before the rename.
int reservaSaida(const char* caminho, const char* recusa);
// Then, once the input is open (`entrada`, its descriptor), the output is
// checked against the input and handed over as a stream.
FILE* assumeSaida(int fd, const char* caminho, int entrada);

// Flushes and closes the output and, for a temporary file, checks the
// output's name once more and renames the file onto it. Any failure, even
// one that shows only at close, ends the run with the write message. After
// it the output is the user's: a later failure no longer removes it.
void fechaSaida(FILE* f, const char* caminho);
