// sq_cache.h - what one Squish area keeps of its data file in memory: a
// read-ahead window for walks in file order and a few frame headers.
//
// Contracts:
// - Every read of frame headers and stored message headers goes through
//   CachedRead, every write to the data file through CachedWrite, so the
//   window and the frame slots always hold what this handle last read or
//   wrote at their offsets.
// - Other programs may write the file whenever this handle does not hold
//   byte 0. So the cache is dropped whenever the byte is taken anew (area
//   lock, an exclusive section outside it) and when the area lock ends.
//   Without the area lock the window serves one walk only: the first access
//   that goes backward drops it, and the frame slots are not used at all.
// - The window is a view of the data file where the platform offers views
//   (no copy: a walk touches only the headers it reads), else a buffer
//   filled by one ReadAt. A view shows the file itself, so this handle's
//   writes need no patching into it; a buffer is patched by every write.
// - Under byte 0 the view is writable, and a write that falls inside the
//   window is stored through it instead of a WriteAt: the same bytes, in
//   the same order. The base header is stored through a second small view
//   of the file's start. Views made under byte 0 end when it is released,
//   so the first store to each page of a locked session moves the file's
//   modification time, as a write would.
// - Memory: one window per area: a view of at most kViewBytes (and the
//   head view of kViewAlign under byte 0), or a buffer
//   of kWindowBytes taken lazily from the library's allocation hook (no
//   window when it cannot be had; reads then go to the file). Both are
//   given back when byte 0 is released and at close.
#pragma once

#include <cstdint>

#include "dovaru/sq_format.h"

namespace dovaru {

constexpr uint32_t kWindowBytes = 512 * 1024;
constexpr uint32_t kViewBytes = 2 * 1024 * 1024;
constexpr uint32_t kWindowAlign = 4096;
// How far ahead of the previous access a read may land and still count as
// the same forward walk (frames skipped: slack, free frames, long texts).
constexpr uint32_t kForwardReach = 64 * 1024;
constexpr int kFrameSlots = 8;

struct FrameSlot {
  uint32_t offset; // NULL_FRAME: empty
  FrameHeader frame;
};

// A view and the table slots that made it: it is used only while that
// table is in force, and always ended by the table that made it. A view
// made while this handle holds byte 0 is writable, and ends when the byte
// is released.
struct DataView {
  uint8_t *bytes; // nullptr: none
  uint64_t start; // file offset of bytes[0]
  size_t length;
  bool writable;
  void (*unmap)(uint8_t *view, size_t length);
  bool (*copyFrom)(void *buf, const uint8_t *from, size_t count);
  bool (*copyTo)(uint8_t *to, const void *buf, size_t count);
};

struct DataCache {
  uint8_t *window;       // kWindowBytes, or nullptr
  DataView view;         // the window's view
  DataView head;         // the file's first kViewAlign bytes, under byte 0
  bool windowIsView;     // the window is (part of) the view, not the buffer
  uint64_t windowStart;  // file offset of the window's first byte
  uint32_t windowLength; // bytes of the window that hold file data; 0 = none
  uint64_t lastOffset;   // offset of the previous read request
  FrameSlot slots[kFrameSlots];
  uint32_t nextSlot;
};

} // namespace dovaru
