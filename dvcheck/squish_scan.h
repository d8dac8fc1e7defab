// squish_scan.h - what a Squish base holds, read once for both the check and
// the repair: the base header, the frames found by walking the data file
// from offset 256 frame by frame (each frame begins where the one before it
// ends), and the entries of the index file.
//
// A frame whose id alone is wrong still counts as a frame when everything
// else shows it is one: its kind is known, it ends inside the file where the
// next frame's id (or the file's end) follows, and its links agree with both
// neighbours. Its header keeps the id as found, so the check names it and
// the repair rewrites it.
//
// Memory and time follow the files' real sizes, never the counts and
// offsets written in them: the walk ends at the end of the file, a frame
// takes at least cbFrameHeader >= 28 bytes, and the index is read only as
// far as its entries can matter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dovaru/sys/sq_format.h"

namespace dvcheck {

struct ScannedFrame {
  uint32_t offset;
  dovaru::FrameHeader header;
  // dwNameHash as the index should hold it for this frame's message (bits
  // 0-30 NameHash of toName, bit 31 AttrRead); valid when hasMsgHeader.
  uint32_t indexHash;
  uint32_t carried; // the UID the stored header carries (0: none); valid when hasMsgHeader
  bool hasMsgHeader;

  bool IdLost() const { return header.dwFrameId != dovaru::ID_FRAME; }
};

// Why the walk over the data file stopped before the file's end.
enum class WalkBreak {
  None,        // the frames tile the file exactly
  ShortHeader, // fewer than 28 bytes left for a frame header
  BadId,       // no frame id where a frame must begin
  PastEnd,     // a frame's body runs past the end of the file
  TooFar,      // a frame would begin past 2 GiB, where no link can name it
};

struct SquishScan {
  uint64_t dataLength = 0;
  uint64_t indexLength = 0;
  bool indexMissing = false; // there is no index file (index is empty)
  bool haveHeader = false; // the data file holds a whole base header
  dovaru::SquishBaseHeader header{};
  bool framesWalked = false; // cbFrameHeader allowed a walk (>= 28)
  std::vector<ScannedFrame> frames; // file order
  uint64_t tiledEnd = 0;            // end of the last whole frame (256 with none)
  WalkBreak walkBreak = WalkBreak::None;
  uint32_t breakValue = 0; // BadId: the id found; PastEnd: dwFrameLen
  std::vector<dovaru::IndexEntry> index; // whole entries, in file order
  uint64_t indexEntriesInFile = 0;       // may exceed index.size() (capped)

  // Position in frames of the frame starting at offset, or -1.
  int64_t FrameAt(uint32_t offset) const;
};


// Reads both files; indexFd -1 stands for a missing index file. false when
// they cannot be read (*error says why; the caller exits 2). A base too
// damaged to walk still scans: the check reports what it finds.
bool ScanSquish(int dataFd, int indexFd, SquishScan *scan, std::string *error);

} // namespace dvcheck
