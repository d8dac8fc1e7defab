// squish_recover.h - what a repair makes of a scanned base: the message
// chain recovered from every intact message frame (in link order where the
// links hold, in UID order where they do not), a UID for every message, the
// free chain from every other frame, the index and the base header, and the
// frame headers that must be rewritten. Pure: nothing here touches a file.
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

// ---- UIDs ------------------------------------------------------------------------
// oldUids[i]: the UID an old index entry gives message i+1's frame, if any.
// Keeps the longest run of messages whose old UIDs increase along the chain;
// every other message gets a UID that keeps the order: one from the gap
// below the next kept UID when the gap has room (so that no kept message
// loses its UID), else a new one from newBase on, and then so do all the
// messages behind it. Messages behind the last kept one get new UIDs from
// newBase. nullopt when the UIDs would run past 0xFFFFFFFE.
std::optional<std::vector<uint32_t>> AssignUids(const std::vector<std::optional<uint32_t>> &oldUids,
                                                uint64_t newBase);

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
