// sq_cache.cpp - the read-ahead window and the frame-header slots of one
// Squish area (contracts in sq_cache.h).
//
// A walk in file order (the tosser appends, so the chain mostly runs forward
// through the file) reads each frame header and stored message header from
// one large aligned read instead of one positioned read per message. A kill
// under the area lock finds the headers of the killed frame, its neighbours
// and the free tail in the window or the slots, since this handle read or
// wrote every one of them moments before and nobody else may change them
// while byte 0 is held.
#include <cstring>

#include "dovaru/platform.h"
#include "dovaru/sq_internal.h"

namespace dovaru {
namespace {

bool HoldsByteZero(const Sqd *sqd) { return sqd->wLockDepth > 0; }

bool InWindow(const DataCache &c, uint64_t offset, uint32_t count) {
  return c.windowLength > 0 && offset >= c.windowStart &&
         offset + count <= c.windowStart + c.windowLength;
}

// A request just behind (or on) the previous one: the same walk going on.
bool IsForward(const DataCache &c, uint64_t offset) {
  return offset >= c.lastOffset && offset - c.lastOffset <= kForwardReach + kWindowAlign;
}

uint64_t AlignUp(uint64_t n) { return (n + kWindowAlign - 1) & ~static_cast<uint64_t>(kWindowAlign - 1); }

// A buffer that holds the request at `offset` (count <= kWindowBytes / 2)
// and, up to kWindowBytes, the data file to its end: small bases get small
// windows. A base that outgrew its window gets a larger one.
bool HaveBuffer(Sqd *sqd, uint32_t count, uint64_t offset) {
  DataCache &c = sqd->cache;
  const uint64_t start = offset & ~static_cast<uint64_t>(kWindowAlign - 1);
  uint64_t wanted = AlignUp(sqd->foEndOfData > start ? sqd->foEndOfData - start : 0);
  if (wanted < AlignUp(offset - start + count)) wanted = AlignUp(offset - start + count);
  if (wanted > kWindowBytes) wanted = kWindowBytes;
  if (c.window != nullptr && c.windowBytes >= wanted) return true;
  // Growing from a file that grew: the larger size once, not step by step.
  if (c.window != nullptr) wanted = kWindowBytes;
  MemFree(c.window);
  c.windowLength = 0;
  c.window = static_cast<uint8_t *>(MemAlloc(wanted));
  c.windowBytes = c.window != nullptr ? static_cast<uint32_t>(wanted) : 0;
  return c.window != nullptr;
}

// Reads the aligned window around `offset` into the buffer and serves the
// request from it.
int64_t FillAndServe(Sqd *sqd, void *buffer, uint32_t count, uint64_t offset) {
  DataCache &c = sqd->cache;
  const uint64_t start = offset & ~static_cast<uint64_t>(kWindowAlign - 1);
  int64_t got = Platform().ReadAt(sqd->fdData, c.window, c.windowBytes, start);
  if (got < 0) {
    c.windowLength = 0;
    return -1;
  }
  c.windowStart = start;
  c.windowLength = static_cast<uint32_t>(got);
  const uint64_t end = start + static_cast<uint64_t>(got);
  if (end <= offset) return 0;
  const uint32_t served = end - offset < count ? static_cast<uint32_t>(end - offset) : count;
  std::memcpy(buffer, c.window + (offset - start), served);
  return served;
}

void ForgetSlotsOverlapping(DataCache &c, uint64_t offset, uint32_t count) {
  for (FrameSlot &s : c.slots) {
    if (s.offset == NULL_FRAME) continue;
    if (s.offset < offset + count && offset < static_cast<uint64_t>(s.offset) + kFrameHeaderSize)
      s.offset = NULL_FRAME;
  }
}

void PatchWindow(DataCache &c, const void *bytes, uint32_t count, uint64_t offset) {
  if (c.windowLength == 0) return;
  const uint64_t from = offset > c.windowStart ? offset : c.windowStart;
  const uint64_t windowEnd = c.windowStart + c.windowLength;
  const uint64_t to = offset + count < windowEnd ? offset + count : windowEnd;
  if (from >= to) return;
  std::memcpy(c.window + (from - c.windowStart),
              static_cast<const uint8_t *>(bytes) + (from - offset), to - from);
}

} // namespace

int64_t CachedRead(MsgArea *area, void *buffer, uint32_t count, uint64_t offset) {
  Sqd *sqd = SqdOf(area);
  DataCache &c = sqd->cache;
  // Without byte 0 another program may be writing: a window is only good
  // for the forward walk that filled it.
  if (!HoldsByteZero(sqd) && offset < c.lastOffset) c.windowLength = 0;
  const bool forward = IsForward(c, offset);
  c.lastOffset = offset;
  if (InWindow(c, offset, count)) {
    std::memcpy(buffer, c.window + (offset - c.windowStart), count);
    return count;
  }
  if (forward && count <= kWindowBytes / 2 && HaveBuffer(sqd, count, offset))
    return FillAndServe(sqd, buffer, count, offset);
  return Platform().ReadAt(sqd->fdData, buffer, count, offset);
}

bool CachedWrite(MsgArea *area, const void *buffer, uint32_t count, uint64_t offset) {
  Sqd *sqd = SqdOf(area);
  DataCache &c = sqd->cache;
  if (count == 0) return true;
  if (!BeginChange(area)) return false;
  if (!WriteExact(sqd->fdData, buffer, count, offset)) {
    NoteUnfinished(area);
    DropDataCache(area); // what the file holds there now is not known
    return false;
  }
  PatchWindow(c, buffer, count, offset);
  ForgetSlotsOverlapping(c, offset, count);
  return true;
}

bool CachedFrame(MsgArea *area, uint32_t offset, FrameHeader *out) {
  Sqd *sqd = SqdOf(area);
  if (!HoldsByteZero(sqd)) return false;
  for (const FrameSlot &s : sqd->cache.slots) {
    if (s.offset == offset && offset != NULL_FRAME) {
      *out = s.frame;
      return true;
    }
  }
  return false;
}

void RememberFrame(MsgArea *area, uint32_t offset, const FrameHeader &frame) {
  Sqd *sqd = SqdOf(area);
  if (!HoldsByteZero(sqd) || offset == NULL_FRAME) return;
  DataCache &c = sqd->cache;
  for (FrameSlot &s : c.slots) {
    if (s.offset == offset) {
      s.frame = frame;
      return;
    }
  }
  c.slots[c.nextSlot].offset = offset;
  c.slots[c.nextSlot].frame = frame;
  c.nextSlot = (c.nextSlot + 1) % kFrameSlots;
}

void DropDataCache(MsgArea *area) {
  DataCache &c = SqdOf(area)->cache;
  c.windowLength = 0;
  c.lastOffset = 0;
  for (FrameSlot &s : c.slots) s.offset = NULL_FRAME;
}

void ReleaseDataCache(MsgArea *area) {
  DataCache &c = SqdOf(area)->cache;
  DropDataCache(area);
  MemFree(c.window);
  c.window = nullptr;
  c.windowBytes = 0;
}

} // namespace dovaru
