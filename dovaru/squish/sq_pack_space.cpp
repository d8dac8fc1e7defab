// sq_pack_space.cpp - how much of a Squish data file a pack would give back:
// the frames of the free chain, and the slack behind the messages.
//
// Measuring reads the base as it is on disk, without a lock (an analysis and
// a dry run hold none): another program may change it meanwhile, so every
// walk is bounded by the number of frames the file could hold and ends at
// the first frame that is not where its chain says. What it then reports is
// the part counted so far.
#include <cstring>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"
#include "squish/sq_pack.h"

namespace dovaru {
namespace {

uint32_t MostFrames(const SquishBaseHeader &h) {
  return h.foEndOfData > kBaseHeaderSize ? (h.foEndOfData - kBaseHeaderSize) / kFrameHeaderSize : 0;
}

void CountFreeFrames(FileWindow &file, const SquishBaseHeader &h, AreaSpace *space) {
  const uint32_t most = MostFrames(h);
  uint32_t prev = NULL_FRAME;
  for (uint32_t at = h.foFreeHead; at != NULL_FRAME && space->freeFrames < most;) {
    FrameHeader frame;
    if (!file.Frame(at, h.foEndOfData, &frame) || frame.wFrameKind != FRAME_KIND_FREE ||
        frame.foPrevFrame != prev)
      return;
    space->freeFrames += 1;
    space->freeBytes += h.cbFrameHeader + frame.dwFrameLen;
    prev = at;
    at = frame.foNextFrame;
  }
}

// The packed length: the base header and every message's packed frame.
void CountPackedLength(FileWindow &file, const SquishBaseHeader &h, AreaSpace *space) {
  const uint32_t most = MostFrames(h);
  uint64_t length = kBaseHeaderSize;
  uint32_t prev = NULL_FRAME, seen = 0;
  for (uint32_t at = h.foFirst; at != NULL_FRAME && seen < most && seen < h.dwMessageCount; ++seen) {
    FrameHeader frame;
    if (!file.Frame(at, h.foEndOfData, &frame) || !IsChainKind(frame.wFrameKind) || frame.foPrevFrame != prev)
      break;
    length += PackedFrameSize(h.cbFrameHeader, frame);
    prev = at;
    at = frame.foNextFrame;
  }
  space->packedLength = length < h.foEndOfData ? static_cast<uint32_t>(length) : h.foEndOfData;
}

} // namespace

FileWindow::FileWindow(const PlatformOps &ops, int fd)
    : ops_(ops), fd_(fd), buffer_(static_cast<uint8_t *>(LargeAlloc(kWindowBytes))) {}

FileWindow::~FileWindow() { LargeFree(buffer_); }

bool FileWindow::Read(uint64_t offset, void *out, size_t count) {
  if (count > kWindowBytes) return ReadExact(ops_, fd_, out, count, offset);
  if (offset < start_ || offset + count > start_ + have_) {
    const int64_t got = ops_.ReadAt(fd_, buffer_, kWindowBytes, offset);
    if (got < 0) {
      have_ = 0;
      return false;
    }
    start_ = offset;
    have_ = static_cast<uint32_t>(got);
    if (count > have_) return false;
  }
  std::memcpy(out, buffer_ + (offset - start_), count);
  return true;
}

bool FileWindow::Frame(uint32_t offset, uint32_t endOfData, FrameHeader *frame) {
  if (offset < kBaseHeaderSize || offset >= endOfData) return false;
  uint8_t raw[kFrameHeaderSize];
  if (!Read(offset, raw, sizeof raw)) return false;
  DecodeFrameHeader(raw, frame);
  return frame->dwFrameId == ID_FRAME;
}

uint32_t PackedFrameSize(uint16_t cbFrameHeader, const FrameHeader &frame) {
  const bool fits = frame.wFrameKind == FRAME_KIND_MESSAGE && MessageLengthsFit(frame);
  return cbFrameHeader + (fits ? frame.dwMessageLen : frame.dwFrameLen);
}

int MeasureSquishSpace(MsgArea *area, AreaSpace *space) {
  FileWindow file(*SqdOf(area)->ops, SqdOf(area)->fdData);
  if (!file.Ready()) {
    SetError(ErrNoMemory);
    return 0;
  }
  uint8_t raw[kBaseHeaderSize];
  if (!file.Read(0, raw, sizeof raw)) {
    SetError(ErrBadFile);
    return 0;
  }
  SquishBaseHeader h;
  DecodeBaseHeader(raw, &h);
  *space = AreaSpace{};
  space->dataLength = h.foEndOfData;
  CountFreeFrames(file, h, space);
  CountPackedLength(file, h, space);
  return 1;
}

} // namespace dovaru
