// squish_scan.cpp - see squish_scan.h.
#include "dvcheck/squish_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dovaru/sys/platform.h"
#include "dovaru/sys/sq_recover.h"
#include "dvcheck/base_files.h"

namespace dvcheck {

using namespace dovaru;

namespace {

// Frame offsets are signed 32-bit values in the format: nothing at or past
// 2 GiB can be named by a link.
constexpr uint64_t kLastAddressable = 0x7FFFFFFFu;

// Index entries past the message count only matter while they name frames,
// so more than this can never all be meaningful.
uint64_t IndexEntriesWorthReading(const SquishScan &scan) {
  return kMaxMessageCount + 2 * static_cast<uint64_t>(scan.frames.size());
}

// The index hash of a stored header and the UID it carries (0: none).
void ReadStoredHeader(const uint8_t raw[kMsgHeaderSize], ScannedFrame *frame) {
  MsgHeader m;
  DecodeMsgHeader(raw, &m);
  frame->indexHash = IndexNameHash(m);
  frame->carried = (m.attributes & AttrUidCarried) != 0 ? m.replies[9] : 0;
}

// A frame whose id is wrong may still tile the file: its kind is one the
// format knows, and where it ends the file ends or the next frame's id
// follows. Its links are judged once every frame is known.
bool TilesWithoutItsId(BlockReader &reader, const SquishScan &scan, const FrameHeader &f, uint64_t end) {
  if (!IsChainKind(f.wFrameKind) && f.wFrameKind != FRAME_KIND_FREE) return false;
  if (end > scan.dataLength || end > kLastAddressable) return false;
  if (end == scan.dataLength) return true;
  uint8_t raw[kFrameHeaderSize];
  if (scan.dataLength - end < kFrameHeaderSize || !reader.Read(end, raw, sizeof raw)) return false;
  FrameHeader next;
  DecodeFrameHeader(raw, &next);
  return next.dwFrameId == ID_FRAME;
}

// Both links of frame i agree with its neighbours: the frame it names as
// previous names it as next (or the chain's head in the base header names
// it), and the same forward.
bool LinksAgree(const SquishScan &scan, size_t i) {
  const ScannedFrame &x = scan.frames[i];
  const bool free = x.header.wFrameKind == FRAME_KIND_FREE;
  const SquishBaseHeader &h = scan.header;
  auto named = [&](uint32_t link, uint32_t chainEnd, bool backLink) {
    if (link == NULL_FRAME) return chainEnd == x.offset;
    const int64_t j = scan.FrameAt(link);
    if (j < 0) return false;
    const FrameHeader &n = scan.frames[static_cast<size_t>(j)].header;
    return (backLink ? n.foPrevFrame : n.foNextFrame) == x.offset;
  };
  return named(x.header.foPrevFrame, free ? h.foFreeHead : h.foFirst, false) &&
         named(x.header.foNextFrame, free ? h.foFreeTail : h.foLast, true);
}

// Frames with a wrong id whose links do not agree were not frames after
// all: the walk ends at the first of them, as at any other wrong id.
void KeepOnlyAgreeingLostIds(SquishScan *scan, const std::vector<size_t> &lostIds) {
  for (size_t i : lostIds) {
    if (LinksAgree(*scan, i)) continue;
    scan->walkBreak = WalkBreak::BadId;
    scan->breakValue = scan->frames[i].header.dwFrameId;
    scan->tiledEnd = scan->frames[i].offset;
    scan->frames.resize(i);
    return;
  }
}

// The library's step over a frame (sq_recover.h), its id judged already:
// false, with the reason noted, when the frame runs past the end of the
// file or past 2 GiB.
bool FrameFitsFile(const FrameHeader &h, uint64_t at, SquishScan *scan) {
  FrameHeader judged = h;
  judged.dwFrameId = ID_FRAME;
  uint64_t next = at;
  switch (StepOverFrame(judged, at, scan->header.cbFrameHeader, scan->dataLength, &next)) {
  case FrameStep::PastEnd:
    scan->walkBreak = WalkBreak::PastEnd;
    scan->breakValue = h.dwFrameLen;
    return false;
  case FrameStep::TooFar: scan->walkBreak = WalkBreak::TooFar; return false;
  default: return true;
  }
}

// Reads the frame at `at` into the scan and sets *end behind it. False
// when the walk ends there (a read failure, or the frame does not tile the
// file: scan->walkBreak says how).
bool ReadFrame(BlockReader &reader, SquishScan *scan, uint64_t at, std::vector<size_t> &lostIds, uint64_t *end) {
  const uint64_t frameHeaderLen = scan->header.cbFrameHeader;
  uint8_t raw[kFrameHeaderSize];
  if (scan->dataLength - at < kFrameHeaderSize) {
    scan->walkBreak = WalkBreak::ShortHeader;
    return false;
  }
  if (!reader.Read(at, raw, sizeof raw)) return false;
  ScannedFrame frame{};
  frame.offset = static_cast<uint32_t>(at);
  DecodeFrameHeader(raw, &frame.header);
  *end = at + frameHeaderLen + frame.header.dwFrameLen;
  if (frame.IdLost()) {
    if (!TilesWithoutItsId(reader, *scan, frame.header, *end)) {
      scan->walkBreak = WalkBreak::BadId;
      scan->breakValue = frame.header.dwFrameId;
      return false;
    }
    lostIds.push_back(scan->frames.size());
  }
  if (!FrameFitsFile(frame.header, at, scan)) return false;
  if (IsChainKind(frame.header.wFrameKind) && frame.header.dwFrameLen >= kMsgHeaderSize) {
    uint8_t msg[kMsgHeaderSize];
    if (!reader.Read(at + frameHeaderLen, msg, sizeof msg)) return false;
    ReadStoredHeader(msg, &frame);
    frame.hasMsgHeader = true;
  }
  scan->frames.push_back(frame);
  return true;
}

// Walks the frames from 256 to the end of the file, one behind the other.
bool WalkFrames(int fd, SquishScan *scan, std::string *error) {
  BlockReader reader(fd, scan->dataLength);
  std::vector<size_t> lostIds;
  uint64_t at = kBaseHeaderSize;
  scan->tiledEnd = at;
  while (at < scan->dataLength) {
    uint64_t end = at;
    if (!ReadFrame(reader, scan, at, lostIds, &end)) break;
    at = end;
    scan->tiledEnd = at;
  }
  if (reader.failed()) {
    *error = std::string("cannot read the data file: ") + std::strerror(reader.error());
    return false;
  }
  KeepOnlyAgreeingLostIds(scan, lostIds);
  return true;
}

bool ReadIndex(int fd, SquishScan *scan, std::string *error) {
  scan->indexEntriesInFile = scan->indexLength / kIndexEntrySize;
  const uint64_t wanted = std::min(scan->indexEntriesInFile, IndexEntriesWorthReading(*scan));
  BlockReader reader(fd, scan->indexLength);
  scan->index.reserve(static_cast<size_t>(wanted));
  for (uint64_t i = 0; i < wanted; ++i) {
    uint8_t raw[kIndexEntrySize];
    if (!reader.Read(i * kIndexEntrySize, raw, sizeof raw)) {
      *error = std::string("cannot read the index file: ") +
               std::strerror(reader.error() != 0 ? reader.error() : EIO);
      return false;
    }
    IndexEntry entry;
    DecodeIndexEntry(raw, &entry);
    scan->index.push_back(entry);
  }
  return true;
}

} // namespace

int64_t SquishScan::FrameAt(uint32_t offset) const {
  auto it = std::lower_bound(frames.begin(), frames.end(), offset,
                             [](const ScannedFrame &f, uint32_t o) { return f.offset < o; });
  if (it == frames.end() || it->offset != offset) return -1;
  return it - frames.begin();
}

bool ScanSquish(int dataFd, int indexFd, SquishScan *scan, std::string *error) {
  int64_t dataLength = LengthOf(dataFd);
  int64_t indexLength = indexFd < 0 ? 0 : LengthOf(indexFd);
  if (dataLength < 0 || indexLength < 0) {
    *error = std::string("cannot find the length of the files: ") + std::strerror(errno);
    return false;
  }
  scan->dataLength = static_cast<uint64_t>(dataLength);
  scan->indexLength = static_cast<uint64_t>(indexLength);
  if (scan->dataLength >= kBaseHeaderSize) {
    uint8_t raw[kBaseHeaderSize];
    if (!ReadExact(dataFd, raw, sizeof raw, 0)) {
      *error = std::string("cannot read the base header: ") + std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    DecodeBaseHeader(raw, &scan->header);
    scan->haveHeader = true;
    if (scan->header.cbFrameHeader >= kFrameHeaderSize) {
      scan->framesWalked = true;
      if (!WalkFrames(dataFd, scan, error)) return false;
    }
  }
  if (indexFd < 0) {
    scan->indexMissing = true;
    return true;
  }
  return ReadIndex(indexFd, scan, error);
}

} // namespace dvcheck
