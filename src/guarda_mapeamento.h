// The command line's guard over its input's mapping (fonte.h). A file cut
// short under the mapping raises SIGBUS at the first page past its new end.
// While the guard is on, such a SIGBUS in the window the input has mapped
// does not end the run: the rest of the window is mapped again as zeros, the
// access that faulted goes on there, and the guard notes the cut. The pass
// then runs to its end (or stops at a byte that has no code), and the caller
// reports the input as changed, as it does for a file that reads shorter. A
// SIGBUS anywhere else is handled as it was before the guard went on. So
// nothing jumps out of the codec, and the codec installs no handler.
#pragma once

#include "estado.h"
#include "fonte.h"

// On for the windows of `f`, until desligaGuarda.
void ligaGuarda(const Fonte* f);
void desligaGuarda();
// ESTADO_MUDOU once a cut was seen since the guard went on; else `estado`,
// what the pass reported.
Estado estadoComCorte(Estado estado);
