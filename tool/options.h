// options.h - the command line scan into RunOptions.
#pragma once

#include "tool/tool.h"

// What the command line asks for before any option is looked at.
enum class SpecialRequest { None, Help, Version };
// -h or --help anywhere on the line asks for the usage text, --version for
// the banner alone; help wins when both are given.
SpecialRequest FindSpecialRequest(int argc, char **argv);

// Scans argv[1..argc-1], one option per argument, values only from the same
// argument. The first refused argument ends the scan after printing why;
// a refused option's line names the argument and what is wrong with it
// ("kelvorn: unknown options! -vd: -v takes nothing after it; kelvo -h
// shows the usage"):
//  - an unknown option, or a flag with characters its form does not allow
//    (-vd, -Ax, -d+x), prints "kelvorn: unknown options! ..." -> ExitUsage;
//  - a second area pattern -> ExitUsage;
//  - a day count that is not a whole number in range (-e1w, -u+, -t-5)
//    ("kelvorn: invalid number of days! ..."), a read method other than r,
//    x or f ("kelvorn: invalid read method! ..."), a pattern or -S path too
//    long, a -m count that is not a whole number from 1 to 4294967295
//    ("kelvorn: invalid number of messages! ..."), a -x pattern that is
//    empty, too long or malformed ("kelvorn: invalid REG*EX pattern! ...")
//    -> ExitBadValue.
// Returns ExitOk when the whole line was taken.
int ScanArguments(int argc, char **argv, RunOptions &options);

// Fills unreadDays (readDays * 3 / 2) and threadDays (readDays * 2) when the
// scan left them 0; both are capped at kMaxDays so that they cannot wrap in
// the program's integer.
void DeriveLimits(RunOptions &options);
ToolInt DerivedUnreadDays(int32_t readDays);
ToolInt DerivedThreadDays(int32_t readDays);

// Reads a whole decimal number: optional leading blanks, an optional sign,
// at least one digit and nothing after them. Saturates instead of
// overflowing. False when the text is not such a number.
bool ParseWholeNumber(const char *text, int64_t *value);
