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
// - Write-behind: while the area lock is held, a frame header written
//   inside the window is changed there only, and held (its offset and the
//   bytes the file still has there, in a sorted array). FlushFrameWrites
//   writes the held headers back, each once, in file order, several in one
//   write where they lie within kMergeGap of each other (the bytes between
//   them rewritten as the file has them). It runs before anything else
//   reaches the data file: before every other write of this handle, before
//   the window moves or is dropped, before a read that would go to the file
//   where a held header lies, when the array is full, and at the end of the
//   pass before the base header and the index are written. So the file sees
//   this handle's writes in the order they were made, except that frame
//   headers written one after another arrive together. The journal exists
//   before the first header is held, and the rebuild rescans every frame;
//   it accepts a link between two kept messages only to the next one or
//   past one message being removed, so a flush writes the headers of the
//   frames that left the message chain first and the others after them (a
//   pass that killed neighbours k and k+1 links k-1 to k+2, which must not
//   reach the file while k and k+1 still look like messages there). The base
//   header waits likewise (headerPending) and is written after the frame
//   headers: a pass of kills writes it about once per window, not per kill.
//   Memory: the held array (kHeldFrames entries, taken with the first held
//   header); nothing grows with the number of messages a pass kills.
//
// The library never maps the data file: a mapping would turn another
// program's cut of the file into SIGBUS in the host's process, and on the
// machines measured it walked a base three to four times slower than the
// buffer (page faults cost more than the copy they save).
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface <dovaru/sys/*.h>"
#endif

#include <cstdint>

#include "dovaru/sys/sq_format.h"

namespace dovaru {

constexpr uint32_t kWindowBytes = 512 * 1024;
constexpr uint32_t kWindowAlign = 4096;
// How far ahead of the previous access a read may land and still count as
// the same forward walk (frames skipped: slack, free frames, long texts).
constexpr uint32_t kForwardReach = 64 * 1024;
constexpr int kFrameSlots = 8;
// Frame headers held back at most between two flushes, and the gap up to
// which two of them are written as one (the bytes between rewritten as they
// are: a few pages).
constexpr uint32_t kHeldFrames = 1024;
constexpr uint32_t kMergeGap = 16 * 1024;

struct HeldFrame {
  uint32_t offset;                  // of the frame header, inside the window
  uint8_t before[kFrameHeaderSize]; // what the file holds there
  bool kept;                        // during a flush: the new header is on the message chain
};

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
  HeldFrame *held;    // kHeldFrames, ascending by offset, or nullptr
  uint32_t heldCount;
  bool headerPending; // header holds the base header still to be written
  uint8_t header[kBaseHeaderSize];
};

} // namespace dovaru
