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
#include <cerrno>
#include <cstring>
#include <utility>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"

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
  int64_t got = sqd->ops->ReadAt(sqd->fdData, c.window, c.windowBytes, start);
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

// The first held frame whose header ends after `offset`.
uint32_t FirstHeldAfter(const DataCache &c, uint64_t offset) {
  uint32_t lo = 0, hi = c.heldCount;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (c.held[mid].offset + static_cast<uint64_t>(kFrameHeaderSize) <= offset) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

bool OverlapsHeld(const DataCache &c, uint64_t offset, uint32_t count) {
  const uint32_t i = FirstHeldAfter(c, offset);
  return i < c.heldCount && c.held[i].offset < offset + count;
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
  // The window is about to move, or the file is read where held-back
  // headers lie: they go to the file first.
  const bool refill = forward && count <= kWindowBytes / 2;
  if ((refill || OverlapsHeld(c, offset, count)) && !FlushFrameWrites(area)) {
    errno = EIO;
    return -1;
  }
  if (refill && HaveBuffer(sqd, count, offset)) return FillAndServe(sqd, buffer, count, offset);
  return sqd->ops->ReadAt(sqd->fdData, buffer, count, offset);
}

bool CachedWrite(MsgArea *area, const void *buffer, uint32_t count, uint64_t offset) {
  Sqd *sqd = SqdOf(area);
  DataCache &c = sqd->cache;
  if (count == 0) return true;
  if (!FlushFrameWrites(area)) return false; // the file sees the writes in their order
  if (!BeginChange(area)) return false;
  if (!WriteExact(*sqd->ops, sqd->fdData, buffer, count, offset)) {
    NoteUnfinished(area);
    DropDataCache(area); // what the file holds there now is not known
    return false;
  }
  PatchWindow(c, buffer, count, offset);
  ForgetSlotsOverlapping(c, offset, count);
  return true;
}

namespace {

bool Holdable(MsgArea *area, uint32_t count, uint64_t offset) {
  Sqd *sqd = SqdOf(area);
  DataCache &c = sqd->cache;
  if (sqd->wAreaLockDepth == 0 || !HoldsByteZero(sqd) || count != kFrameHeaderSize || !InWindow(c, offset, count))
    return false;
  if (c.held == nullptr) c.held = static_cast<HeldFrame *>(MemAlloc(kHeldFrames * sizeof(HeldFrame)));
  return c.held != nullptr;
}

// Holds the header at offset at position i, with the bytes the file has
// there (the window's, which match the file wherever nothing is held).
void Hold(DataCache &c, uint32_t i, uint64_t offset) {
  std::memmove(&c.held[i + 1], &c.held[i], (c.heldCount - i) * sizeof(HeldFrame));
  c.heldCount += 1;
  c.held[i].offset = static_cast<uint32_t>(offset);
  std::memcpy(c.held[i].before, c.window + (offset - c.windowStart), kFrameHeaderSize);
}

// Writes the held headers of one class (kept or not), a run of them no more
// than kMergeGap apart in one write of the window's bytes.
bool WriteRuns(Sqd *sqd, bool kept) {
  const DataCache &c = sqd->cache;
  uint64_t from = 0, to = 0;
  bool open = false;
  for (uint32_t i = 0; i < c.heldCount; ++i) {
    if (c.held[i].kept != kept) continue;
    const uint64_t at = c.held[i].offset;
    if (open && at <= to + kMergeGap) {
      to = at + kFrameHeaderSize;
      continue;
    }
    if (open && !WriteExact(*sqd->ops, sqd->fdData, c.window + (from - c.windowStart), static_cast<size_t>(to - from), from))
      return false;
    from = at;
    to = at + kFrameHeaderSize;
    open = true;
  }
  return !open || WriteExact(*sqd->ops, sqd->fdData, c.window + (from - c.windowStart), static_cast<size_t>(to - from), from);
}

// Exchanges the window's new bytes of every kept header with the file's.
void SwapKept(DataCache &c) {
  for (uint32_t i = 0; i < c.heldCount; ++i) {
    if (!c.held[i].kept) continue;
    uint8_t *inWindow = c.window + (c.held[i].offset - c.windowStart);
    for (uint32_t k = 0; k < kFrameHeaderSize; ++k) std::swap(inWindow[k], c.held[i].before[k]);
  }
}

// The headers of frames off the message chain first (while the kept ones
// still show the file's bytes), then the kept ones.
bool WriteHeldFrames(Sqd *sqd) {
  DataCache &c = sqd->cache;
  bool anyKept = false, anyOff = false;
  for (uint32_t i = 0; i < c.heldCount; ++i) {
    FrameHeader frame;
    DecodeFrameHeader(c.window + (c.held[i].offset - c.windowStart), &frame);
    c.held[i].kept = IsChainKind(frame.wFrameKind);
    anyKept = anyKept || c.held[i].kept;
    anyOff = anyOff || !c.held[i].kept;
  }
  if (!anyKept || !anyOff) return WriteRuns(sqd, anyKept);
  SwapKept(c);
  const bool off = WriteRuns(sqd, false);
  SwapKept(c);
  return off && WriteRuns(sqd, true);
}

} // namespace

bool WriteFrameBehind(MsgArea *area, const void *buffer, uint32_t count, uint64_t offset) {
  if (!Holdable(area, count, offset)) return CachedWrite(area, buffer, count, offset);
  DataCache &c = SqdOf(area)->cache;
  // The journal exists before the first change is held back, so that the
  // flush, whenever it comes, is covered by it.
  if (!BeginChange(area)) return false;
  uint32_t i = FirstHeldAfter(c, offset);
  const bool held = i < c.heldCount && c.held[i].offset == offset;
  if (!held && (c.heldCount == kHeldFrames || OverlapsHeld(c, offset, count))) {
    if (!FlushFrameWrites(area)) return false;
    i = 0;
  }
  if (!held) Hold(c, i, offset);
  PatchWindow(c, buffer, count, offset);
  ForgetSlotsOverlapping(c, offset, count);
  return true;
}

bool WriteHeaderBehind(MsgArea *area, const uint8_t bytes[kBaseHeaderSize]) {
  Sqd *sqd = SqdOf(area);
  DataCache &c = sqd->cache;
  if (sqd->wAreaLockDepth == 0 || !HoldsByteZero(sqd)) return CachedWrite(area, bytes, kBaseHeaderSize, 0);
  if (!BeginChange(area)) return false;
  std::memcpy(c.header, bytes, kBaseHeaderSize);
  c.headerPending = true;
  PatchWindow(c, bytes, kBaseHeaderSize, 0);
  return true;
}

// Frame headers first, in file order, then the base header that counts
// their changes.
int FlushFrameWrites(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  DataCache &c = sqd->cache;
  bool ok = c.heldCount == 0 || WriteHeldFrames(sqd);
  if (ok && c.headerPending) ok = WriteExact(*sqd->ops, sqd->fdData, c.header, kBaseHeaderSize, 0);
  c.heldCount = 0;
  c.headerPending = false;
  if (ok) return 1;
  NoteUnfinished(area);
  DropDataCache(area); // what the file holds there now is not known
  SetError(ErrWriteFailed);
  return 0;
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

// Every caller has flushed the held-back headers or lost them to a failed
// write (the journal then stays for the rebuild).
void DropDataCache(MsgArea *area) {
  DataCache &c = SqdOf(area)->cache;
  c.heldCount = 0;
  c.headerPending = false;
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
  MemFree(c.held);
  c.held = nullptr;
}

} // namespace dovaru
