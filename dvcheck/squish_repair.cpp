// squish_repair.cpp - see squish_repair.h.
//
// Order of work: take byte 0 of the data file (every program that changes
// the base waits for it), scan and check the base, plan the repair, copy
// both files to this repair's own backup names and sync the copies, create
// the index file when it is missing, and only then write: the data file's
// cut, the frame headers, the index, and the base header last. Both files
// are synced, scanned again and checked before the lock is released. A
// repair that stops before its first write to the base (a refusal, a copy
// that fails on a full disk) leaves no copies behind; once it has written,
// the copies stay, as the base as it was. All access to the data file goes
// through the one locked descriptor: where the platform falls back to
// classic fcntl locks, closing any other descriptor of the file would drop
// the lock.
#include "dvcheck/squish_repair.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dovaru/sys/platform.h"
#include "dvcheck/journal.h"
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

// A created index file's name reaches stable storage with its bytes.
bool NewIndexNamed(const SquishScan &scan, const BaseNames &names, std::string *error) {
  if (!scan.indexMissing || SyncDirectoryOf(names.index)) return true;
  *error = std::string("cannot sync the directory of the new index file: ") + std::strerror(errno);
  return false;
}

// A journal goes only once the base it described is on stable storage (the
// repair synced what it wrote; a repair that wrote nothing syncs here).
bool SyncBeforeJournalGoes(int dataFd, const File &index, const std::string &subject) {
  if (SyncFile(dataFd) && (!index.ok() || SyncFile(index.fd()))) return true;
  Say(subject, std::string("cannot sync the base's files, the journal stays: ") + std::strerror(errno));
  return false;
}

// Copies the files to this repair's backup names. false (and no copy left)
// when either copy cannot be made.
bool MakeBackups(const BaseNames &names, int dataFd, int indexFd, const SquishScan &scan, BackupNames *backups,
                 std::string *error) {
  if (!ChooseBackupNames(names, backups)) {
    *error = "every backup name up to " + names.data + ".bak." + Num(kMaxBackups) + " is taken";
    return false;
  }
  if (!CopyToBackup(dataFd, scan.dataLength, backups->data, error)) return false;
  if (indexFd >= 0 && !CopyToBackup(indexFd, scan.indexLength, backups->index, error)) {
    Platform().Remove(backups->data.c_str());
    return false;
  }
  // The copies are synced; so are their names before the base is written.
  if (!SyncDirectoryOf(backups->data)) {
    *error = "cannot sync the directory of " + backups->data + ": " + std::strerror(errno);
    Platform().Remove(backups->data.c_str());
    if (indexFd >= 0) Platform().Remove(backups->index.c_str());
    return false;
  }
  return true;
}

std::string BackupText(const BackupNames &backups, bool indexMissing) {
  return indexMissing ? backups.data + " (there was no index file)" : backups.data + " and " + backups.index;
}

// Creates the missing index file, empty, owned like the data file. It is
// only created when no file of its name exists in any letter case: one that
// appeared since the scan must not be truncated.
bool CreateIndexFile(const std::string &path, int dataFd, File *index, std::string *error) {
  if (NameTaken(path.c_str())) {
    *error = path + " appeared while the repair ran";
    return false;
  }
  return CreateBesideBase(path, PlatReadWrite, dataFd, index, error);
}

// Bytes past the last whole frame that hold a frame id: frames the walk
// could not reach.
bool TailHoldsFrames(int dataFd, const SquishScan &scan) {
  if (scan.walkBreak == WalkBreak::None) return false;
  BlockReader reader(dataFd, scan.dataLength);
  return ContainsFrameId(reader, scan.tiledEnd + 1, scan.dataLength);
}

// Copies the base aside (and creates a missing index file), then writes the
// plan. *saved names the copies once they are made.
int ApplyPlan(const std::string &subject, const BaseNames &names, int dataFd, File &index, const SquishScan &scan,
              const RepairPlan &plan, std::string *saved) {
  std::string error;
  BackupNames backups;
  if (!MakeBackups(names, dataFd, index.fd(), scan, &backups, &error)) {
    Say(subject, "cannot make the backup: " + error + "; nothing was changed");
    return kExitCannotRead;
  }
  if (scan.indexMissing && !CreateIndexFile(names.index, dataFd, &index, &error)) {
    Platform().Remove(backups.data.c_str());
    Say(subject, error + "; nothing was changed");
    return kExitCannotRead;
  }
  *saved = BackupText(backups, scan.indexMissing);
  Say(subject, "copied the base to " + *saved);
  if (!WritePlan(dataFd, index.fd(), scan, plan, &error) || !NewIndexNamed(scan, names, &error)) {
    Say(subject, "the repair failed: " + error + "; the base as it was is in " + *saved);
    return kExitCannotRead;
  }
  return kExitClean;
}

// The repaired base, scanned afresh, must check clean.
int CheckRepaired(const std::string &subject, int dataFd, int indexFd, const RepairPlan &plan,
                  const std::string &saved) {
  SquishScan after;
  std::string error;
  if (!ScanSquish(dataFd, indexFd, &after, &error)) {
    Say(subject, "cannot read the repaired base: " + error);
    return kExitCannotRead;
  }
  Report left(subject);
  CheckSquish(after, left);
  if (!left.clean()) {
    left.Print();
    Say(subject, "still damaged after the repair; the base as it was is in " + saved);
    return kExitDamaged;
  }
  Say(subject, "repaired: " + Num(plan.index.size()) + " message(s); it now checks clean");
  return kExitClean;
}

int RepairLocked(const std::string &subject, const BaseNames &names, int dataFd, File &index) {
  SquishScan scan;
  std::string error;
  if (!ScanSquish(dataFd, index.fd(), &scan, &error)) {
    Say(subject, error);
    return kExitCannotRead;
  }
  Report found(subject);
  CheckSquish(scan, found);
  found.Print();
  Report notes(subject);
  RepairPlan plan = PlanRepair(scan, TailHoldsFrames(dataFd, scan), notes);
  if (!plan.refusal.empty()) {
    Say(subject, "cannot repair: " + plan.refusal + "; nothing was changed");
    return kExitDamaged;
  }
  if (NothingToDo(scan, found, plan)) {
    Say(subject, found.warningCount() == 0 ? "no damage found, nothing to repair"
                                           : "no damage found, nothing to repair (warnings above left as they are)");
    return kExitClean;
  }
  std::string saved;
  const int applied = ApplyPlan(subject, names, dataFd, index, scan, plan, &saved);
  if (applied != kExitClean) return applied;
  notes.Print();
  return CheckRepaired(subject, dataFd, index.fd(), plan, saved);
}

} // namespace

int RepairSquishBase(const std::string &subject, const BaseNames &names, JournalCare journal) {
  File data(names.data, PlatReadWrite);
  if (!data.ok()) {
    Say(subject, "cannot open " + names.data + " for writing: " + std::strerror(data.error()));
    return kExitCannotRead;
  }
  File index;
  if (!names.indexMissing) {
    index.Open(names.index, PlatReadWrite);
    if (!index.ok()) {
      Say(subject, "cannot open " + names.index + " for writing: " + std::strerror(index.error()));
      return kExitCannotRead;
    }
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
  if (journal == JournalCare::NoneExpected && JournalLeft(names)) {
    Say(subject, "a change of another program was interrupted meanwhile and left " + JournalName(names) +
                     "; nothing was changed, run dvcheck --repair again");
    return kExitCannotRead;
  }
  const int status = RepairLocked(subject, names, data.fd(), index);
  if (status != kExitClean || journal != JournalCare::ReplaceIt) return status;
  if (!SyncBeforeJournalGoes(data.fd(), index, subject)) return kExitCannotRead;
  return DropStaleJournal(subject, names);
}

} // namespace dvcheck
