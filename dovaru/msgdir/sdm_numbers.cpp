// sdm_numbers.cpp - the sorted list of message numbers of a *.MSG area, and
// the number <-> UID slots that search it. Invariants: entries ascend, no
// number appears twice, and highestNumber is at least the last entry.
#include <cstring>

#include "core/core.h"
#include "msgdir/sdm_internal.h"

namespace dovaru {

uint32_t LowerBound(MsgArea *area, uint32_t number) {
  const NumberEntry *list = DirData(area)->numbers;
  uint32_t low = 0, high = area->messageCount;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (EntryNumber(list[mid]) < number)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

int64_t FindNumber(MsgArea *area, uint32_t number) {
  uint32_t i = LowerBound(area, number);
  if (i < area->messageCount && EntryNumber(DirData(area)->numbers[i]) == number) return i;
  return -1;
}

static bool GrowNumbers(MsgDirData *dir) {
  uint32_t capacity = dir->capacity + kNumbersStep;
  size_t bytes = size_t{capacity} * sizeof(NumberEntry);
  void *grown = dir->numbers == nullptr ? MemAlloc(bytes) : MemRealloc(dir->numbers, bytes);
  if (grown == nullptr) {
    SetError(ErrNoMemory);
    return false;
  }
  dir->numbers = static_cast<NumberEntry *>(grown);
  dir->capacity = capacity;
  return true;
}

bool InsertNumber(MsgArea *area, uint32_t number, uint32_t form) {
  MsgDirData *dir = DirData(area);
  uint32_t i = LowerBound(area, number);
  if (i < area->messageCount && EntryNumber(dir->numbers[i]) == number) return true;
  if (area->messageCount >= dir->capacity && !GrowNumbers(dir)) return false;
  NumberEntry *at = dir->numbers + i;
  std::memmove(at + 1, at, (area->messageCount - i) * sizeof(NumberEntry));
  *at = MakeEntry(number, form);
  ++area->messageCount;
  return true;
}

void RemoveEntryAt(MsgArea *area, uint32_t index) {
  NumberEntry *at = DirData(area)->numbers + index;
  std::memmove(at, at + 1, (area->messageCount - index - 1) * sizeof(NumberEntry));
  --area->messageCount;
}

uint32_t SdmNumberToUid(MsgArea *area, uint32_t number) {
  if (AreaHandleCheck(area) != 0) return kUnknown;
  SetError(ErrNone);
  return number;
}

// UIDs are the numbers themselves, compared in full: a UID above the largest
// possible number never matches a smaller one, so a walk with UidAtOrAbove
// from any UID gives the next existing message at or above it.
uint32_t SdmUidToNumber(MsgArea *area, uint32_t uid, uint16_t matchKind) {
  if (AreaHandleCheck(area) != 0) return kUnknown;
  SetError(ErrNone);
  const NumberEntry *list = DirData(area)->numbers;
  uint32_t i = LowerBound(area, uid);
  if (i < area->messageCount && EntryNumber(list[i]) == uid) return uid;
  if (matchKind == UidAtOrAbove && i < area->messageCount) return EntryNumber(list[i]);
  if (matchKind == UidAtOrBelow && i > 0) return EntryNumber(list[i - 1]);
  SetError(ErrNotFound);
  return 0;
}

uint32_t SdmNextUid(MsgArea *area) {
  if (AreaHandleCheck(area) != 0) return 0;
  if (area->locked) {
    SetError(ErrNone);
    return area->highestNumber + 1;
  }
  SetError(ErrNotLocked);
  return 0;
}

} // namespace dovaru
