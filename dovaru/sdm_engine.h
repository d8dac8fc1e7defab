// sdm_engine.h - the *.MSG engine's entry points seen by the core (the
// engine's own declarations are in sdm_internal.h).
#pragma once

#include <cstdint>

#include "dovaru/dovaru.h"

namespace dovaru {

// Opens (or creates, for modes other than AreaOpenExisting) the *.MSG area
// in directory path. NULL with LastApiError set on failure.
MsgArea *OpenMsgDirArea(const char *path, uint16_t mode, uint16_t kind);
// 1 when the *.MSG area's directory exists (an empty path is no area);
// LastApiError becomes ErrNone.
int MsgDirAreaExists(const char *path);

} // namespace dovaru
