// What the C interface's calls (zempra.cpp) share: the one translation of
// the codec's status into the interface's.
#pragma once

#include "estado.h"
#include "zempra.h"

// The zempra_status of a reader's, writer's or pass's Estado. Every Estado
// has one; ZEMPRA_ERROR_NOT_SEEKABLE and ZEMPRA_ERROR_ARGUMENT are the
// calls' own, from no Estado.
zempra_status statusDe(Estado estado);
