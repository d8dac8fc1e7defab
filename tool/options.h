// options.h - the command line scan into RunOptions.
#pragma once

#include "tool/tool.h"

// Scans argv[1..argc-1], one option per argument, values only from the same
// argument. Unknown options are reported and skipped. Returns ExitOk, or
// ExitBadValue after printing why a value was refused (the run must end).
int ScanArguments(int argc, char **argv, RunOptions &options);

// Fills unreadDays (readDays * 3 / 2) and threadDays (readDays * 2) when the
// scan left them 0; both are capped at kMaxDays so that they cannot wrap in
// the program's integer.
void DeriveLimits(RunOptions &options);
ToolInt DerivedUnreadDays(int32_t readDays);
ToolInt DerivedThreadDays(int32_t readDays);

// Reads a number as the standard decimal conversion does (leading blanks,
// sign, digits; no digits gives 0; the rest is ignored), saturating instead
// of overflowing.
int64_t ParseNumber(const char *text);
