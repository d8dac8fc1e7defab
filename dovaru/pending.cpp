// pending.cpp - TEMPORARY integration scaffold while the engines are written
// in parallel: weak definitions that fail with ErrBadArgument. Each real
// definition (a strong symbol in its own file) replaces one of these at link
// time. This file is deleted once every engine file exists.
#include "dovaru/sdm_internal.h"
#include "dovaru/sq_internal.h"

#define PENDING __attribute__((weak))

namespace dovaru {




} // namespace dovaru
