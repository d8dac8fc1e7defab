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
// - The window is a buffer filled by one ReadAt; every write of this handle
//   that falls inside it is patched into it, so it never shows stale bytes
//   of this handle's own.
// - Memory: one window per area, taken lazily from the library's
//   allocation hook (no window when it cannot be had; reads then go to the
//   file), given back when byte 0 is released and at close. It is as large
//   as the data file, rounded up to kWindowAlign, but never above
//   kWindowBytes: a run over thousands of small bases must not pay for
//   clearing and mapping half a megabyte per base.
//
// The library never maps the data file: a mapping would turn another
// program's cut of the file into SIGBUS in the host's process, and on the
// machines measured it walked a base three to four times slower than the
// buffer (page faults cost more than the copy they save).
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface in internal/dovaru"
#endif

#include <cstdint>

#include "dovaru/sq_format.h"

namespace dovaru {

constexpr uint32_t kWindowBytes = 512 * 1024;
constexpr uint32_t kWindowAlign = 4096;
// How far ahead of the previous access a read may land and still count as
// the same forward walk (frames skipped: slack, free frames, long texts).
constexpr uint32_t kForwardReach = 64 * 1024;
constexpr int kFrameSlots = 8;

struct FrameSlot {
  uint32_t offset; // NULL_FRAME: empty
  FrameHeader frame;
};

struct DataCache {
  uint8_t *window;       // windowBytes, or nullptr
  uint32_t windowBytes;  // the buffer's size, at most kWindowBytes
  uint64_t windowStart;  // file offset of the window's first byte
  uint32_t windowLength; // bytes of the window that hold file data; 0 = none
  uint64_t lastOffset;   // offset of the previous read request
  FrameSlot slots[kFrameSlots];
  uint32_t nextSlot;
};

} // namespace dovaru
