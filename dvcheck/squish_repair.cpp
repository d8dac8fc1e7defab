// squish_repair.cpp - see squish_repair.h.
//
// Order of work: take byte 0 of the data file (every program that changes
// the base waits for it), scan and check the base, plan the repair, copy
// both files to their .bak names and sync the copies, and only then write:
// the data file's cut, the frame headers, the index, and the base header
// last. Both files are synced, scanned again and checked before the lock
// is released. All access to the data file goes through the one locked
// descriptor: where the platform falls back to classic fcntl locks, closing
// any other descriptor of the file would drop the lock.
#include "dvcheck/squish_repair.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dovaru/platform.h"
#include "dvcheck/report.h"
#include "dvcheck/squish_check.h"
#include "dvcheck/squish_recover.h"
#include "dvcheck/squish_scan.h"

namespace dvcheck {

using namespace dovaru;

namespace {

class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  ~HeldLock() { ReleaseBaseLock(fd_); }
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;

 private:
  int fd_;
};

void Say(const std::string &subject, const std::string &text) {
  std::printf("%s: %s\n", subject.c_str(), text.c_str());
}

// The plan changes nothing a check would notice: no damage was found and
// the index already holds the entries the repair would write.
bool NothingToDo(const SquishScan &scan, const Report &found, const RepairPlan &plan) {
  if (!found.clean() || scan.index.size() < plan.index.size()) return false;
  for (size_t k = 0; k < plan.index.size(); ++k) {
    const IndexEntry &a = scan.index[k], &b = plan.index[k];
    if (a.foFrame != b.foFrame || a.dwUid != b.dwUid || a.dwNameHash != b.dwNameHash) return false;
  }
  return true;
}

bool WritePlan(int dataFd, int indexFd, const SquishScan &scan, const RepairPlan &plan, std::string *error) {
  if (plan.dataLength < scan.dataLength && Platform().Truncate(dataFd, plan.dataLength) != 0) {
    *error = std::string("cannot cut the data file: ") + std::strerror(errno);
    return false;
  }
  for (const FrameWrite &w : plan.frameWrites) {
    uint8_t raw[kFrameHeaderSize];
    EncodeFrameHeader(w.header, raw);
    if (!WriteExact(dataFd, raw, sizeof raw, w.offset)) {
      *error = "cannot write frame " + Num(w.offset) + ": " + std::strerror(errno);
      return false;
    }
  }
  std::vector<uint8_t> index(plan.index.size() * kIndexEntrySize);
  for (size_t k = 0; k < plan.index.size(); ++k) EncodeIndexEntry(plan.index[k], &index[k * kIndexEntrySize]);
  if (!WriteExact(indexFd, index.data(), index.size(), 0) || Platform().Truncate(indexFd, index.size()) != 0) {
    *error = std::string("cannot write the index file: ") + std::strerror(errno);
    return false;
  }
  uint8_t header[kBaseHeaderSize];
  EncodeBaseHeader(plan.header, header);
  if (!WriteExact(dataFd, header, sizeof header, 0)) {
    *error = std::string("cannot write the base header: ") + std::strerror(errno);
    return false;
  }
  if (!SyncFile(dataFd) || !SyncFile(indexFd)) {
    *error = std::string("cannot sync the files: ") + std::strerror(errno);
    return false;
  }
  return true;
}

int RepairLocked(const std::string &subject, const BaseNames &names, int dataFd, int indexFd) {
  SquishScan scan;
  std::string error;
  if (!ScanSquish(dataFd, indexFd, &scan, &error)) {
    Say(subject, error);
    return kExitCannotRead;
  }
  Report found(subject);
  CheckSquish(scan, found);
  found.Print();

  bool tailHoldsFrames = false;
  if (scan.walkBreak != WalkBreak::None) {
    BlockReader reader(dataFd, scan.dataLength);
    tailHoldsFrames = ContainsFrameId(reader, scan.tiledEnd + 1, scan.dataLength);
  }
  Report notes(subject);
  RepairPlan plan = PlanRepair(scan, tailHoldsFrames, notes);
  if (!plan.refusal.empty()) {
    Say(subject, "cannot repair: " + plan.refusal + "; nothing was changed");
    return kExitDamaged;
  }
  if (NothingToDo(scan, found, plan)) {
    Say(subject, found.warningCount() == 0 ? "no damage found, nothing to repair"
                                           : "no damage found, nothing to repair (warnings above left as they are)");
    return kExitClean;
  }

  const std::string dataBackup = names.data + ".bak", indexBackup = names.index + ".bak";
  if (!CopyToBackup(dataFd, scan.dataLength, dataBackup, &error) ||
      !CopyToBackup(indexFd, scan.indexLength, indexBackup, &error)) {
    Say(subject, "cannot make the backup: " + error + "; nothing was changed");
    return kExitCannotRead;
  }
  Say(subject, "copied the base to " + dataBackup + " and " + indexBackup);
  if (!WritePlan(dataFd, indexFd, scan, plan, &error)) {
    Say(subject, "the repair failed: " + error + "; the base as it was is in " + dataBackup + " and " + indexBackup);
    return kExitCannotRead;
  }
  notes.Print();

  SquishScan after;
  if (!ScanSquish(dataFd, indexFd, &after, &error)) {
    Say(subject, "cannot read the repaired base: " + error);
    return kExitCannotRead;
  }
  Report left(subject);
  CheckSquish(after, left);
  if (!left.clean()) {
    left.Print();
    Say(subject, "still damaged after the repair; the base as it was is in " + dataBackup + " and " + indexBackup);
    return kExitDamaged;
  }
  Say(subject, "repaired: " + Num(plan.index.size()) + " message(s); it now checks clean");
  return kExitClean;
}

} // namespace

int RepairSquishBase(const std::string &subject, const BaseNames &names) {
  File data(names.data, PlatReadWrite);
  if (!data.ok()) {
    Say(subject, "cannot open " + names.data + " for writing: " + std::strerror(data.error()));
    return kExitCannotRead;
  }
  File index(names.index, PlatReadWrite);
  if (!index.ok()) {
    Say(subject, "cannot open " + names.index + " for writing: " + std::strerror(index.error()));
    return kExitCannotRead;
  }
  switch (TakeBaseLock(data.fd())) {
  case LockOutcome::Taken: break;
  case LockOutcome::InUse:
    Say(subject, "the base is in use: another program holds its lock (tried " + Num(kLockAttempts) +
                     " times); nothing was changed, try again later");
    return kExitCannotRead;
  case LockOutcome::Failed:
    Say(subject, std::string("cannot lock ") + names.data + ": " + std::strerror(errno));
    return kExitCannotRead;
  }
  HeldLock held(data.fd());
  return RepairLocked(subject, names, data.fd(), index.fd());
}

} // namespace dvcheck
