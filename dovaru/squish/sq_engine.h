// sq_engine.h - the Squish engine's entry points seen by the core (the
// engine's own declarations are in sq_internal.h).
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface <dovaru/sys/*.h>"
#endif

#include <cstdint>

#include "dovaru/dovaru.h"

namespace dovaru {

// Opens, creates or opens-or-creates (mode) the base whose files are path +
// ".sqd" and ".sqi", and puts it on the list of open Squish areas; with
// AreaOpenReadOnly both files are opened for reading only. NULL with
// LastApiError (and LastSystemError where a system call failed) set on
// failure.
MsgArea *OpenSquishBase(const char *path, uint16_t mode, uint16_t kind);
// 1 when both files of the base exist; LastApiError is left as it is.
int SquishBaseExists(const char *path);
// AreaComplete (both files), AreaMissing (neither name taken) or
// AreaIncomplete; LastApiError is left as it is.
int16_t SquishBasePresence(const char *path);
// The limits of an open base as the handle holds them (loaded at the open
// and again whenever an exclusive section or the lock reloads the header).
// The area must have passed its check.
void GetSquishAreaLimits(MsgArea *area, uint32_t *messageLimit, uint16_t *keepFirst,
                         uint16_t *auxLimit);
// AreaPack for an area that passed its check (sq_pack.cpp).
int16_t PackSquishArea(MsgArea *area, uint16_t flags, AreaSpace *space);
// Closes every Squish area still open, with its open messages. Returns 1.
int CloseAllSquishBases();

} // namespace dovaru
