// pending_tool.cpp - TEMPORARY scaffold while the tool's parts are written in
// parallel: weak definitions replaced at link time by the real ones. Deleted
// once every part exists.
#include <cstdio>

#include "tool/tool.h"

#define PENDING __attribute__((weak))

PENDING bool ExpireArea(RunOptions &, const char *, uint16_t) { return false; }
PENDING bool AnalyzeArea(RunOptions &, const char *, uint16_t) { return false; }
