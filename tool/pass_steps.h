// pass_steps.h - the steps one message or one area takes in every pass
// (pass_steps.cpp): the expiry, the retention pass and the analysis share
// them, so none of those calls back into another.
#pragma once

#include <cstdint>

#include "tool/tool.h"

// Reads the header of message `number` through the area's operations.
// On failure prints "<prefix>: can't open|read msg #%lu (%d)!" and notes the
// run failure unless noteFailure is false.
bool ReadMessageHeader(MsgArea *area, uint32_t number, MsgHeader *header, const char *prefix,
                       bool noteFailure = true);
// Closes the area; on failure prints "<prefix>: can't close <path> (%d)!"
// and notes the run failure. True when it closed cleanly.
bool CloseArea(MsgArea *area, const char *path, const char *prefix);

// The start number: 1, or with -l the number of the first user's last-read
// message (0 when its UID is not in the area), after its line "MsgNr of
// last read msg is <n>".
uint32_t StartNumber(MsgArea *area, bool atLastRead, uint32_t lastReadUid);
// The line for a Squish base the engine found damaged: what happened, and
// the command that repairs it.
void ReportDamagedBase(const char *path, const char *what);
// "<path>: an interrupted change is pending; ...": a base that a run which
// reads without the lock would see half changed, and the next run completes.
void ReportPendingChange(const char *path);
// A due message as the pass lists it (nothing with -v): the short form, or
// with -d+ the long one, its "Due:" line saying `why` where given.
void ShowDueHeader(const RunOptions &options, const MsgHeader &header, uint32_t number,
                   const char *why = nullptr);
// After a message could not be read: under the lock nobody else changes
// the base, so a message the index lists whose frame is free or broken is
// damage, not a race, and gets that line.
void ReportIfDamaged(const MsgArea *area, bool locked, const char *path, const char *what);
// Kills message `number`. On failure prints "kelvorn: can't kill msg #n
// (e)!", followed in a *.MSG area by the system's reason when there is one
// ("permission denied"), and the damage line where it applies; notes the
// failure and returns false.
bool KillDueMessage(MsgArea *area, uint32_t number, const char *path);
// Notes a failed library call as the run's failure: ErrInUse (another
// program holds the base) is a temporary failure, anything else an I/O one.
void NoteLibraryFailure();
