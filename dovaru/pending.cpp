// pending.cpp - TEMPORARY integration scaffold while the engines are written
// in parallel: weak definitions that fail with ErrBadArgument. Each real
// definition (a strong symbol in its own file) replaces one of these at link
// time. This file is deleted once every engine file exists.
#include "dovaru/sdm_internal.h"
#include "dovaru/sq_internal.h"

#define PENDING __attribute__((weak))

namespace dovaru {



PENDING int LockBaseFile(MsgArea *) { SetError(ErrBadArgument); return 0; }
PENDING int UnlockBaseFile(MsgArea *) { return 1; }
PENDING int EnterExclusive(MsgArea *) { SetError(ErrBadArgument); return 0; }
PENDING int LeaveExclusive(MsgArea *) { SetError(ErrBadArgument); return 0; }
PENDING int16_t LockSquishArea(MsgArea *) { SetError(ErrBadArgument); return -1; }
PENDING int16_t UnlockSquishArea(MsgArea *) { SetError(ErrBadArgument); return -1; }
PENDING int16_t WriteSquishMessage(MsgHandle *, uint16_t, const MsgHeader *, const char *, uint32_t,
                                   uint32_t, uint32_t, const char *) { SetError(ErrBadArgument); return -1; }
PENDING int16_t KillSquishMessage(MsgArea *, uint32_t) { SetError(ErrBadArgument); return -1; }
PENDING int TrimToLimit(MsgArea *) { SetError(ErrBadArgument); return 0; }
PENDING int16_t SetSquishTextPos(MsgHandle *, uint32_t) { SetError(ErrBadArgument); return -1; }
PENDING uint32_t GetSquishTextPos(MsgHandle *) { SetError(ErrBadArgument); return 0xFFFFFFFFu; }
PENDING uint32_t SquishUidFromNumber(MsgArea *, uint32_t) { SetError(ErrBadArgument); return 0; }
PENDING uint32_t SquishNumberFromUid(MsgArea *, uint32_t, uint16_t) { SetError(ErrBadArgument); return 0; }
PENDING uint32_t GetSquishHighWater(MsgArea *) { SetError(ErrBadArgument); return 0xFFFFFFFFu; }
PENDING int16_t SetSquishHighWater(MsgArea *, uint32_t) { SetError(ErrBadArgument); return -1; }
PENDING uint32_t GetSquishTextLength(MsgHandle *) { SetError(ErrBadArgument); return 0xFFFFFFFFu; }
PENDING uint32_t GetSquishControlLength(MsgHandle *) { SetError(ErrBadArgument); return 0xFFFFFFFFu; }
PENDING uint32_t GetSquishNextUid(MsgArea *) { SetError(ErrBadArgument); return 0; }
PENDING void SetAreaLimits(MsgArea *, uint32_t, uint32_t, uint32_t) {}

} // namespace dovaru
