// sdm_engine.h - the *.MSG engine's entry points seen by the core (the
// engine's own declarations are in sdm_internal.h).
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface <dovaru/sys/*.h>"
#endif

#include <cstdint>

#include "dovaru/dovaru.h"

namespace dovaru {

// Opens (or creates, for modes other than AreaOpenExisting and
// AreaOpenReadOnly) the *.MSG area in directory path. NULL with LastApiError
// (and LastSystemError where a system call failed) set on failure.
MsgArea *OpenMsgDirArea(const char *path, uint16_t mode, uint16_t kind);
// 1 when the *.MSG area's directory exists (an empty path is no area);
// LastApiError becomes ErrNone.
int MsgDirAreaExists(const char *path);
// AreaComplete (the directory exists), AreaMissing (nothing is named path;
// also for an empty path) or AreaIncomplete (a file or an unsearchable
// name in the way); LastApiError is left as it is.
int16_t MsgDirAreaPresence(const char *path);

} // namespace dovaru
