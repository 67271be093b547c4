// The output file's policy: how each mode opens its output, what becomes of
// it when a run fails or is interrupted, what the finished file is (its mode,
// owner, ACL, attributes and times), and the checks that keep the output off
// the input, off standard output and out of places a plain open for writing
// would not reach. The README's "What happens to your files" says what a user
// sees; this says how.
//
// The file written is always a name in an open directory. A path with no
// symbolic link is opened by the kernel in one call that refuses links
// (openat2's RESOLVE_NO_SYMLINKS); any other is resolved here, one component
// at a time from an open directory, as the kernel would, so that the
// sticky-directory rule for links applies to every link on the way (not
// only the last one). A link of /proc (/dev/fd/N and the like) is followed
// only where its text names the very file the kernel reaches through it;
// one that reaches something other than a regular file or a directory (a
// pipe, a socket, a device) is opened through the kernel and written in
// place.
//
// A regular output is never written in place. Its new content goes to:
//   - an unnamed file (O_TMPFILE) in its directory, where the file system
//     makes one and it can be linked (linkat with AT_EMPTY_PATH, or through
//     /proc/self/fd/N where the kernel wants that): a new output is linked
//     to its name once complete, an existing one is linked to a temporary
//     name and renamed over the old file;
//   - elsewhere, a file named .NAME.zempra-XXXXXX (O_CREAT | O_EXCL), renamed
//     onto NAME once complete; NAME is cut to fit the longest name the file
//     system takes, never inside a UTF-8 sequence.
// A failure or a signal removes a named file while it still holds ours (the
// record in `Remocao`); an unnamed one goes with the process. An append-only
// directory takes a new name but neither a rename nor a removal: there only
// a new output with an unnamed file is accepted.
//
// While it is written, only the running user may open the new file: an
// unnamed one has no name to open; a named one, and the unnamed file of an
// existing output, are created 0600. A new unnamed file is created with its
// final mode, so that the umask or the directory's default ACL apply as to
// any new file. Once the last byte is written (and before the file gets a
// name), the file gets, in this order:
//   - replacing an output: the old file's owner and group (fchown, or the
//     group alone), its extended attributes (security labels included, what
//     the process may not set is skipped) and its access ACL exactly, or no
//     ACL where it had none; where the owner or the group could not be kept,
//     the permissions of each class are cut so that no one but the running
//     user gains access the old file did not give (and the set-user-ID or
//     set-group-ID bit goes);
//   - a new named output: the mode and ACL a plain creation would give it,
//     read from an empty file created for the purpose and removed at once;
//   - the input's access and modification times, where the input is a
//     regular file;
//   - last, the mode (fchmod), set-ID bits included, since every write by a
//     process without CAP_FSETID clears them.
// Outputs that are not regular files are opened without blocking (a FIFO no
// one reads is refused, never waited for) and are left as they are.
//
// Once a named file is made, every signal whose default action ends the
// process is handled (except where it was inherited ignored): the handler
// removes the named file, puts back the disposition found and ends the
// process by that signal (a fault is let happen again, so that a core shows
// it). It runs on a stack of its own, so a stack overflow reaches it. An
// unnamed file needs no handler; the short time during which one has a
// temporary name runs with those signals blocked. SIGXFSZ is ignored, so
// that a write past the file size limit fails as one on a full disk.
#pragma once

#include <sys/stat.h>

// Run once at start, before anything is opened: opens /dev/null on any of
// descriptors 0, 1 and 2 that is closed, so that no file takes the number of
// standard output, and ignores SIGXFSZ.
void preparaProcesso();

// The input of the run, which the messages of a run out of memory and of an
// input that changed name.
void anotaEntrada(const char* caminho);

// Prints the message `formato` with `caminho` on standard output, removes the
// temporary file, if any, and ends the process with status 1.
[[noreturn]] void terminaComErro(const char* formato, const char* caminho);

// The refusals made before the output is touched: `saida` names the same
// file as the input (`entrada`, when known) or as standard output.
void recusaSaidaProibida(const char* saida, const struct stat* entrada);

// The output is opened in two steps, so that mode d can tell "the output
// cannot be created" before anything about the input, and yet a missing input
// destroys nothing. First the new file is created, or an output that is not a
// regular file is opened in place: returns its descriptor. Every refusal is
// made here, with the message `recusa` (the mode's "cannot be opened" or
// "cannot be created"), and made again with it right before the output is
// replaced. `entrada` is what is known of the input (null: nothing), whose
// permission bits a new output is created with.
int reservaSaida(const char* caminho, const char* recusa, const struct stat* entrada);
// Then, once the input is open (`entrada`, its descriptor), the output is
// checked against the input: returns the descriptor to write it through. `antes` is the
// input's status from before its first byte was read, in mode c, whose input
// must still have the same size and change time when its second pass is
// done; mode d gives null, and its input's status is taken here. The new
// output's times are the input's.
int assumeSaida(int fd, const char* caminho, int entrada, const struct stat* antes);

// Closes the output and, for a regular one, checks the output's
// name and the input once more, gives the new file its metadata and puts it
// under the output's name. Any failure, even one that shows only at close,
// ends the run with the write message. After it the output is the user's: a
// later failure no longer removes it.
void fechaSaida(int fd, const char* caminho);
