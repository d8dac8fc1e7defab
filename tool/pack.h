// pack.h - -p: packing each Squish area after its pass.
#pragma once

#include <string>

#include "tool/tool.h"

// Packs the area (unlocked, still open) after its pass, or with -d only
// measures what a pack would give back. Returns the line to print after
// the pass's summary (empty: none). A pack that cannot be had now (another
// program has the base open, no leases, no room) is no failure of the run;
// a failed one notes ExitAreaFailed.
std::string PackAfterPass(const RunOptions &options, MsgArea *area, uint16_t kind, const char *path);
