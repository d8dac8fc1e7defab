// sq_uid.cpp - conversion between message numbers (positions, 1..count, that
// move down when earlier messages are killed) and UIDs (fixed for life,
// strictly increasing along the index).
#include "squish/sq_internal.h"

namespace dovaru {

uint32_t SquishUidFromNumber(MsgArea *area, uint32_t number) {
  if (AreaHandleCheck(area)) return 0;
  SetError(ErrNotFound); // the reason when the entry cannot be had either
  if (number == 0 || number > area->messageCount) return 0;
  IndexEntry entry;
  if (!GetEntry(SqdOf(area)->hix, number, &entry)) return 0;
  return entry.dwUid;
}

namespace {

// Bisection over messages 1..count. Only the first `count` entries are
// messages: a locked area's cache also holds blank entries (UID all ones)
// left behind by kills and the entries reserved for unwritten messages, and
// none of those may ever be returned as a message number.
uint32_t SearchUid(IndexHandle *hix, uint32_t count, uint32_t uid, uint16_t match) {
  uint32_t lo = 1, hi = count, m = 0;
  IndexEntry entry{};
  while (lo <= hi) {
    m = lo + (hi - lo) / 2;
    if (!GetEntry(hix, m, &entry)) return 0;
    if (entry.dwUid == uid) return m;
    if (uid > entry.dwUid) lo = m + 1;
    else hi = m - 1;
  }
  switch (match) {
  case UidAtOrBelow:
    if (entry.dwUid < uid) return m;
    if (m == 1) SetError(ErrNotFound); // every message lies above the UID
    return m - 1;
  case UidAtOrAbove: return entry.dwUid > uid || m == count ? m : m + 1;
  default: SetError(ErrNotFound); return 0;
  }
}

} // namespace

uint32_t SquishNumberFromUid(MsgArea *area, uint32_t uid, uint16_t match) {
  if (AreaHandleCheck(area)) return 0;
  if (uid == 0) {
    SetError(ErrNotFound);
    return 0;
  }
  IndexHandle *hix = SqdOf(area)->hix;
  if (!LoadIndex(hix)) return 0;
  uint32_t held = IndexBytes(hix) / kIndexEntrySize;
  uint32_t count = held < area->messageCount ? held : area->messageCount;
  uint32_t number = 0;
  if (count == 0) SetError(ErrNotFound);
  else number = SearchUid(hix, count, uid, match);
  if (!UnloadIndex(hix)) return 0;
  return number;
}

} // namespace dovaru
