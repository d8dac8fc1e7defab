// squish_recover.h - what a repair makes of a scanned base, by the recovery
// rules the library's rebuild keeps too (dovaru/sys/sq_recover.h): the message
// chain from every intact message frame in UID order, a UID for every
// message (the one an index entry or its stored header gives it, else a new
// one), the free chain from every other frame, the index and the base
// header, and the frame headers that must be rewritten. Pure: nothing here
// touches a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dvcheck/report.h"
#include "dvcheck/squish_scan.h"

namespace dvcheck {

// ---- the message chain ----------------------------------------------------------
// Why a frame of a message kind is not kept as a message.
enum class DropReason {
  BeingFreed, // the free chain's tail already links to it
  BadLengths, // its lengths do not fit its frame
};

// The old index's UID of each frame (positions in SquishScan::frames), if an
// entry names it.
using UidsOfFrames = std::vector<std::optional<uint32_t>>;

struct RecoveredChain {
  std::vector<size_t> frames;    // positions in SquishScan::frames, message 1 first
  std::vector<size_t> recovered; // those of frames neither end of the chain reached
  std::vector<std::pair<size_t, DropReason>> dropped;
};

// Every intact message frame is kept except one whose removal reached the
// free chain; the pieces the links still join are merged in UID order.
RecoveredChain RecoverMessageChain(const SquishScan &scan, const UidsOfFrames &uids);

// ---- the whole plan ------------------------------------------------------------------
struct FrameWrite {
  uint32_t offset;
  dovaru::FrameHeader header;
};

struct RepairPlan {
  std::string refusal; // non-empty: the base cannot be repaired soundly
  uint64_t dataLength = 0; // the data file's length after the repair
  RecoveredChain chain;
  std::vector<uint32_t> uids;
  std::vector<FrameWrite> frameWrites; // only the frame headers that change
  std::vector<dovaru::IndexEntry> index;
  dovaru::SquishBaseHeader header{};
};

// tailHoldsFrames: whether a frame id occurs in the data file past the
// point where the frames stopped tiling (the caller searches the file).
// Every change is described in notes.
RepairPlan PlanRepair(const SquishScan &scan, bool tailHoldsFrames, Report &notes);

} // namespace dvcheck
