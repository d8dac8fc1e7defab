// squish_scan.cpp - see squish_scan.h.
#include "dvcheck/squish_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dovaru/platform.h"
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

uint32_t IndexHashOf(const uint8_t raw[kMsgHeaderSize]) {
  MsgHeader m;
  DecodeMsgHeader(raw, &m);
  char toName[sizeof m.toName + 1];
  std::memcpy(toName, m.toName, sizeof m.toName);
  toName[sizeof m.toName] = '\0';
  return NameHash(toName) | ((m.attributes & AttrRead) ? 0x80000000u : 0u);
}

// Walks the frames from 256 to the end of the file, one behind the other.
bool WalkFrames(int fd, SquishScan *scan, std::string *error) {
  BlockReader reader(fd, scan->dataLength);
  const uint64_t frameHeaderLen = scan->header.cbFrameHeader;
  uint64_t at = kBaseHeaderSize;
  scan->tiledEnd = at;
  while (at < scan->dataLength) {
    uint8_t raw[kFrameHeaderSize];
    if (scan->dataLength - at < kFrameHeaderSize) {
      scan->walkBreak = WalkBreak::ShortHeader;
      break;
    }
    if (!reader.Read(at, raw, sizeof raw)) break;
    ScannedFrame frame{};
    frame.offset = static_cast<uint32_t>(at);
    DecodeFrameHeader(raw, &frame.header);
    if (frame.header.dwFrameId != ID_FRAME) {
      scan->walkBreak = WalkBreak::BadId;
      scan->breakValue = frame.header.dwFrameId;
      break;
    }
    const uint64_t end = at + frameHeaderLen + frame.header.dwFrameLen;
    if (end > scan->dataLength) {
      scan->walkBreak = WalkBreak::PastEnd;
      scan->breakValue = frame.header.dwFrameLen;
      break;
    }
    if (end > kLastAddressable) {
      scan->walkBreak = WalkBreak::TooFar;
      break;
    }
    if (IsMessageKind(frame.header.wFrameKind) && frame.header.dwFrameLen >= kMsgHeaderSize) {
      uint8_t msg[kMsgHeaderSize];
      if (!reader.Read(at + frameHeaderLen, msg, sizeof msg)) break;
      frame.indexHash = IndexHashOf(msg);
      frame.hasMsgHeader = true;
    }
    scan->frames.push_back(frame);
    at = end;
    scan->tiledEnd = at;
  }
  if (reader.failed()) {
    *error = std::string("cannot read the data file: ") + std::strerror(reader.error());
    return false;
  }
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



bool MessageLengthsFit(const FrameHeader &f) {
  return f.dwMessageLen <= f.dwFrameLen &&
         f.dwMessageLen >= static_cast<uint64_t>(kMsgHeaderSize) + f.dwControlLen;
}

bool ScanSquish(int dataFd, int indexFd, SquishScan *scan, std::string *error) {
  int64_t dataLength = LengthOf(dataFd);
  int64_t indexLength = LengthOf(indexFd);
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
  return ReadIndex(indexFd, scan, error);
}

} // namespace dvcheck
