// power_cut.h - what a power cut can leave of a run: the run's file
// operations recorded through a wrapper around the platform table in force,
// then the states the disk may hold after a cut at any point of the record.
//
//   MemPlatform mem;                       // the files the run starts from
//   PowerCutLog log;                       // recording from now on
//   ... run the code under test; log.Mark() after each call that returned ...
//   PowerCutStates states(startFiles, log.Ops());
//   states.ForEach(samples, seed, [](const CutState &s) { ... s.files ... });
//
// The model, per cut point (after the first k operations):
//  - a file's bytes are those its last completed Sync left, plus any
//    combination of the writes and truncates made to it after that sync
//    (each kept or lost; the kept ones applied in their order);
//  - a file's creation or removal under a name is kept or lost likewise
//    unless SyncDirectoryOf covered the name's directory after it; a file
//    whose name is lost is gone with its bytes, one whose removal is lost is
//    back with them;
//  - writes through a descriptor whose name was removed reach no name.
// When a cut point leaves more undecided operations than a whole enumeration
// allows, combinations are sampled with a generator seeded from the seed and
// the cut point, so every run builds the same states; "all kept" (a crash of
// the process at that point) and "all lost" are always among them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dovaru/sys/platform.h"

namespace testsupport {

enum class FileOp { Create, Write, Truncate, Remove, Sync, SyncDirectory, Mark };

struct RecordedOp {
  FileOp kind;
  std::string path;           // the name (SyncDirectory: a name in that directory)
  int file = -1;              // the file behind the name (Create: the new one)
  uint64_t offset = 0;        // Write: where; Truncate: the new length
  std::vector<uint8_t> bytes; // Write
};

// Records the operations of the platform table in force for its lifetime
// (which it wraps; only one may exist at a time). Files met for the first
// time are numbered as they are opened.
class PowerCutLog {
 public:
  PowerCutLog();
  ~PowerCutLog();
  PowerCutLog(const PowerCutLog &) = delete;
  PowerCutLog &operator=(const PowerCutLog &) = delete;

  // A point the caller names: every call before it returned (Marks() counts
  // them up to a cut point).
  void Mark();
  const std::vector<RecordedOp> &Ops() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  dovaru::PlatformOps ops_;
  const dovaru::PlatformOps *wrapped_;
};

using FileSet = std::map<std::string, std::vector<uint8_t>>;

struct CutState {
  size_t cut;       // operations done before the cut
  size_t marks;     // Mark()s among them
  bool allKept;     // nothing undecided was lost: a crash of the process
  FileSet files;
};

class PowerCutStates {
 public:
  // start: every file as it was when the recording began (on stable
  // storage). The names in ops must be those of start or created by ops.
  PowerCutStates(FileSet start, std::vector<RecordedOp> ops);

  // Calls use for each distinct state of cut points first..last (every
  // `step`-th), at most `samples` per cut point besides "all kept" and "all
  // lost". Returns the number of states built.
  size_t ForEach(size_t samples, uint32_t seed, const std::function<void(const CutState &)> &use,
                 size_t first = 0, size_t last = SIZE_MAX, size_t step = 1) const;
  size_t Count() const { return ops_.size(); }

 private:
  CutState Build(size_t cut, const std::vector<bool> &keep, const std::vector<size_t> &open) const;
  std::vector<size_t> UndecidedAt(size_t cut) const;

  FileSet start_;
  std::vector<RecordedOp> ops_;
  std::map<std::string, int> startIds_;
};

} // namespace testsupport
