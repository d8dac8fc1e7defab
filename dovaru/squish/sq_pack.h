// sq_pack.h - packing a Squish base (sq_pack.cpp) and measuring its space
// (sq_pack_space.cpp).
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface <dovaru/sys/*.h>"
#endif

#include <cstddef>
#include <cstdint>

#include "dovaru/dovaru.h"
#include "dovaru/sys/platform.h"
#include "dovaru/sys/sq_format.h"

namespace dovaru {

// Where the packed copy lies in the journal: the index at kPackImageAt
// (count entries), the data file behind it from PackDataImageAt(count).
constexpr uint64_t kPackImageAt = 4096;
inline uint64_t PackDataImageAt(uint32_t count) {
  const uint64_t index = static_cast<uint64_t>(count) * kIndexEntrySize;
  return kPackImageAt + (index + kPackImageAt - 1) / kPackImageAt * kPackImageAt;
}

// The bytes of a frame a pack keeps behind its frame header's offset: the
// frame header, and of the body what the message uses (a frame of another
// kind, or with lengths that do not fit, keeps its whole body).
uint32_t PackedFrameSize(uint16_t cbFrameHeader, const FrameHeader &frame);

// Reads a file through a window of kWindowBytes, so that a walk over frames
// that lie mostly in file order costs one read per window, not one per
// frame. Memory from the large hooks; Ready() is false without it.
class FileWindow {
 public:
  static constexpr uint32_t kWindowBytes = uint32_t{1} << 20;
  FileWindow(const PlatformOps &ops, int fd);
  FileWindow(const FileWindow &) = delete;
  FileWindow &operator=(const FileWindow &) = delete;
  ~FileWindow();
  bool Ready() const { return buffer_ != nullptr; }
  // count bytes from offset into out; false when the file ends first or
  // the read fails.
  bool Read(uint64_t offset, void *out, size_t count);
  // The frame header at offset, when it lies at or behind the base header,
  // before endOfData, and carries the frame id.
  bool Frame(uint32_t offset, uint32_t endOfData, FrameHeader *frame);

 private:
  const PlatformOps &ops_;
  int fd_;
  uint8_t *buffer_;
  uint64_t start_ = 0;
  uint32_t have_ = 0;
};

// Fills *space from the base as it is on disk now, reading without a lock
// (bounded walks: a chain that loops or leaves the file ends the count).
// 0 with ErrBadFile when the header cannot be read.
int MeasureSquishSpace(MsgArea *area, AreaSpace *space);
// Right after byte 0 is taken, for a journal a pack left (its slot read):
// a packed copy that was whole is copied over the base again, one that was
// still being built is thrown away. 0: the copy could not be made (the
// journal stays).
int FinishInterruptedPack(MsgArea *area);
// True when the slot is a pack's.
bool IsPackJournal(uint32_t flags);

} // namespace dovaru
