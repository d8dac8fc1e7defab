// sq_misc.cpp - the small questions and settings of a Squish area: a message's
// text position and lengths, the high-water mark, the next UID, and the
// area's limits.
//
// The high-water mark is held as the UID of the marked message (0: no mark)
// and shown to callers as a message number, so it keeps naming the same
// message while earlier messages are killed.
#include "squish/sq_internal.h"

namespace dovaru {
namespace {

SquishHandle *ReadableHandle(MsgHandle *handle) {
  if (MessageHandleCheck(handle)) return nullptr;
  SquishHandle *msg = AsSquish(handle);
  return AllowsRead(msg) ? msg : nullptr;
}

} // namespace

int16_t SetSquishTextPos(MsgHandle *handle, uint32_t position) {
  SquishHandle *msg = ReadableHandle(handle);
  if (!msg) return -1;
  msg->common.position = position;
  return 0;
}

uint32_t GetSquishTextPos(MsgHandle *handle) {
  SquishHandle *msg = ReadableHandle(handle);
  return msg ? msg->common.position : 0xFFFFFFFFu;
}

uint32_t GetSquishTextLength(MsgHandle *handle) {
  SquishHandle *msg = ReadableHandle(handle);
  if (!msg) return 0xFFFFFFFFu;
  return msg->ReadFrame.dwMessageLen - kMsgHeaderSize - msg->ReadFrame.dwControlLen;
}

uint32_t GetSquishControlLength(MsgHandle *handle) {
  SquishHandle *msg = ReadableHandle(handle);
  return msg ? msg->ReadFrame.dwControlLen : 0xFFFFFFFFu;
}

uint32_t GetSquishHighWater(MsgArea *area) {
  if (AreaHandleCheck(area)) return 0xFFFFFFFFu;
  return SquishNumberFromUid(area, area->highWater, UidAtOrBelow);
}

int16_t SetSquishHighWater(MsgArea *area, uint32_t number) {
  if (AreaHandleCheck(area)) return -1;
  if (number > area->messageCount) {
    SetError(ErrNotFound);
    return -1;
  }
  if (!EnterExclusive(area)) return -1;
  // The count just reloaded may be smaller than the one checked above; a
  // mark that cannot be resolved to a UID is refused rather than cleared.
  uint32_t uid = number == 0 ? 0 : SquishUidFromNumber(area, number);
  bool resolved = number == 0 || uid != 0;
  uint16_t reason = LastApiError;
  if (resolved) area->highWater = uid;
  bool left = LeaveExclusive(area, true) != 0;
  if (!resolved) {
    SetError(reason);
    return -1;
  }
  return left ? 0 : -1;
}

void GetSquishAreaLimits(MsgArea *area, uint32_t *messageLimit, uint16_t *keepFirst,
                         uint16_t *auxLimit) {
  const Sqd *sqd = SqdOf(area);
  *messageLimit = sqd->dwMessageLimit;
  *keepFirst = sqd->wKeepFirst;
  *auxLimit = sqd->wAuxLimit;
}

uint32_t GetSquishNextUid(MsgArea *area) {
  if (AreaHandleCheck(area)) return 0;
  return SqdOf(area)->dwNextUid;
}

void SetAreaLimits(MsgArea *area, uint32_t messageLimit, uint32_t keepFirst, uint32_t auxLimit) {
  constexpr uint32_t kKeep = 0xFFFFFFFFu;
  if (AreaHandleCheck(area)) return;
  Sqd *sqd = SqdOf(area);
  if ((messageLimit == kKeep || messageLimit == sqd->dwMessageLimit) &&
      (keepFirst == kKeep || keepFirst == sqd->wKeepFirst) &&
      (auxLimit == kKeep || auxLimit == sqd->wAuxLimit))
    return;
  if (!EnterExclusive(area)) return;
  if (messageLimit != kKeep) sqd->dwMessageLimit = messageLimit;
  if (keepFirst != kKeep) sqd->wKeepFirst = static_cast<uint16_t>(keepFirst);
  if (auxLimit != kKeep) sqd->wAuxLimit = static_cast<uint16_t>(auxLimit);
  LeaveExclusive(area, true);
}

} // namespace dovaru
