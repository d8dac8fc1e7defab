// sq_cache.cpp - the read-ahead window and the frame-header slots of one
// Squish area (contracts in sq_cache.h).
//
// A walk in file order (the tosser appends, so the chain mostly runs forward
// through the file) reads each frame header and stored message header from
// a view of the file (or one large aligned read) instead of one positioned
// read per message. A kill under the area lock finds the headers of the
// killed frame, its neighbours and the free tail in the window or the
// slots, since this handle read or wrote every one of them moments before
// and nobody else may change them while byte 0 is held, and stores its
// writes through the views: the same bytes in the same order, without a
// system call each.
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

bool HaveBuffer(DataCache &c) {
  if (c.window == nullptr) c.window = static_cast<uint8_t *>(MemAlloc(kWindowBytes));
  return c.window != nullptr;
}

// Reads the aligned window around `offset` into the buffer and serves the
// request from it.
int64_t FillAndServe(Sqd *sqd, void *buffer, uint32_t count, uint64_t offset) {
  DataCache &c = sqd->cache;
  const uint64_t start = offset & ~static_cast<uint64_t>(kWindowAlign - 1);
  int64_t got = Platform().ReadAt(sqd->fdData, c.window, kWindowBytes, start);
  if (got < 0) {
    c.windowLength = 0;
    return -1;
  }
  c.windowIsView = false;
  c.windowStart = start;
  c.windowLength = static_cast<uint32_t>(got);
  const uint64_t end = start + static_cast<uint64_t>(got);
  if (end <= offset) return 0;
  const uint32_t served = end - offset < count ? static_cast<uint32_t>(end - offset) : count;
  std::memcpy(buffer, c.window + (offset - start), served);
  return served;
}

void Unmap(DataView &v) {
  if (v.bytes != nullptr) v.unmap(v.bytes, v.length);
  v = DataView{};
}

// The window's view goes, and with it the window when that is the view.
void EndView(DataCache &c) {
  if (c.windowIsView) c.windowLength = 0;
  Unmap(c.view);
}

// A view made by another table than the one in force (a test put its own
// in place) is not used: reads and writes must reach the table in force.
bool Usable(const DataView &v) {
  const PlatformOps &p = Platform();
  return v.bytes != nullptr && v.copyFrom == p.CopyFromView && v.copyTo == p.CopyToView;
}

// A view of the file's bytes [start, start + length) made by the table in
// force: writable where one is wanted and the descriptor allows it, else
// read-only; none (bytes nullptr) when no view can be made.
DataView MakeView(int fd, uint64_t start, size_t length, bool writable) {
  const PlatformOps &p = Platform();
  uint8_t *bytes = writable ? p.MapView(fd, start, length, true) : nullptr;
  if (bytes == nullptr) {
    writable = false;
    bytes = p.MapView(fd, start, length, false);
  }
  if (bytes == nullptr) return DataView{};
  return DataView{bytes, start, length, writable, p.UnmapView, p.CopyFromView, p.CopyToView};
}

// Serves `served` of the count bytes at offset from the window's view. When
// another program has cut them off the file, the view goes and the file
// answers for itself.
int64_t CopyOutOfView(Sqd *sqd, void *buffer, uint32_t count, uint32_t served, uint64_t offset) {
  DataCache &c = sqd->cache;
  if (c.view.copyFrom(buffer, c.view.bytes + (offset - c.view.start), served)) return served;
  EndView(c);
  return Platform().ReadAt(sqd->fdData, buffer, count, offset);
}

constexpr int64_t kNoView = -2;

// Makes the window a view of the file from the aligned start before
// `offset` (as far as the file goes now, at most kViewBytes) and serves the
// request from it: the bytes served, or kNoView when no view can be had.
// A view that already covers that range is kept.
int64_t FillViewAndServe(Sqd *sqd, void *buffer, uint32_t count, uint64_t offset) {
  DataCache &c = sqd->cache;
  const PlatformOps &p = Platform();
  const int64_t size = p.FileSize(sqd->fdData);
  if (size < 0 || static_cast<uint64_t>(size) <= offset) return kNoView;
  const uint64_t start = offset & ~(kViewAlign - 1);
  const uint64_t rest = static_cast<uint64_t>(size) - start;
  const size_t length = rest < kViewBytes ? static_cast<size_t>(rest) : kViewBytes;
  const bool wantWritable = HoldsByteZero(sqd) && p.CopyToView != nullptr;
  if (!Usable(c.view) || c.view.start != start || c.view.length < length ||
      (wantWritable && !c.view.writable)) {
    EndView(c);
    c.view = MakeView(sqd->fdData, start, length, wantWritable);
    if (c.view.bytes == nullptr) return kNoView;
  }
  c.windowIsView = true;
  c.windowStart = start;
  c.windowLength = static_cast<uint32_t>(length);
  const uint64_t end = start + length;
  const uint32_t served = end - offset < count ? static_cast<uint32_t>(end - offset) : count;
  return CopyOutOfView(sqd, buffer, count, served, offset);
}

// The writable view of the file's first kViewAlign bytes, where the base
// header is: made on the first write there under byte 0; nullptr when the
// table has no views or none can be made.
DataView *HeadView(Sqd *sqd) {
  DataCache &c = sqd->cache;
  if (c.head.bytes != nullptr && !Usable(c.head)) Unmap(c.head);
  if (c.head.bytes != nullptr) return &c.head;
  const PlatformOps &p = Platform();
  if (p.MapView == nullptr || p.CopyToView == nullptr) return nullptr;
  const int64_t size = p.FileSize(sqd->fdData);
  if (size < static_cast<int64_t>(kBaseHeaderSize)) return nullptr;
  const size_t length = static_cast<uint64_t>(size) < kViewAlign ? static_cast<size_t>(size) : kViewAlign;
  c.head = MakeView(sqd->fdData, 0, length, true);
  if (!c.head.writable) Unmap(c.head); // a read-only one cannot take the write
  return c.head.bytes != nullptr ? &c.head : nullptr;
}

// Stores a write under byte 0 through a writable view when one holds its
// range (the window's, or the head view for the base header): true when it
// is in the file. False leaves the write to WriteAt (a view that failed is
// ended first).
bool WriteThroughView(Sqd *sqd, const void *buffer, uint32_t count, uint64_t offset) {
  DataCache &c = sqd->cache;
  if (!HoldsByteZero(sqd)) return false;
  DataView *view = nullptr;
  if (offset + count <= kBaseHeaderSize) {
    view = HeadView(sqd);
  } else if (c.windowIsView && c.view.writable && Usable(c.view) && InWindow(c, offset, count)) {
    view = &c.view;
  }
  if (view == nullptr || offset + count > view->start + view->length) return false;
  if (view->copyTo(view->bytes + (offset - view->start), buffer, count)) return true;
  if (view == &c.view) {
    EndView(c);
  } else {
    Unmap(c.head);
  }
  return false;
}

void ForgetSlotsOverlapping(DataCache &c, uint64_t offset, uint32_t count) {
  for (FrameSlot &s : c.slots) {
    if (s.offset == NULL_FRAME) continue;
    if (s.offset < offset + count && offset < static_cast<uint64_t>(s.offset) + kFrameHeaderSize)
      s.offset = NULL_FRAME;
  }
}

void PatchWindow(DataCache &c, const void *bytes, uint32_t count, uint64_t offset) {
  if (c.windowLength == 0 || c.windowIsView) return; // a view shows the write itself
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
  if (c.view.bytes != nullptr && !Usable(c.view)) EndView(c);
  const bool forward = IsForward(c, offset);
  c.lastOffset = offset;
  if (InWindow(c, offset, count)) {
    if (!c.windowIsView) {
      std::memcpy(buffer, c.window + (offset - c.windowStart), count);
      return count;
    }
    return CopyOutOfView(sqd, buffer, count, count, offset);
  }
  if (forward && count <= kWindowBytes / 2) {
    if (Platform().MapView != nullptr) {
      int64_t served = FillViewAndServe(sqd, buffer, count, offset);
      if (served != kNoView) return served;
    }
    if (HaveBuffer(c)) return FillAndServe(sqd, buffer, count, offset);
  }
  return Platform().ReadAt(sqd->fdData, buffer, count, offset);
}

bool CachedWrite(MsgArea *area, const void *buffer, uint32_t count, uint64_t offset) {
  Sqd *sqd = SqdOf(area);
  DataCache &c = sqd->cache;
  if (count == 0) return true;
  if (!WriteThroughView(sqd, buffer, count, offset) &&
      !WriteExact(sqd->fdData, buffer, count, offset)) {
    DropDataCache(area); // what the file holds there now is not known
    return false;
  }
  PatchWindow(c, buffer, count, offset); // a buffer window, even when a view took the write
  ForgetSlotsOverlapping(c, offset, count);
  return true;
}

// A prefetch never faults, not even on a page cut off the file.
void PrefetchAhead(MsgArea *area, uint64_t offset, uint32_t count) {
  const DataCache &c = SqdOf(area)->cache;
  if (!c.windowIsView || count == 0 || !InWindow(c, offset, count)) return;
  const uint8_t *bytes = c.view.bytes + (offset - c.view.start);
  for (uint32_t at = 0; at < count; at += 64) __builtin_prefetch(bytes + at);
  __builtin_prefetch(bytes + count - 1);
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
  EndView(c);
  Unmap(c.head);
  MemFree(c.window);
  c.window = nullptr;
}

} // namespace dovaru
