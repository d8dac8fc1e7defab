// fault_platform.cpp - the wrapper table behind FaultPlatform. The table
// holds plain function pointers, so the wrapper's state (with the table it
// wraps) is one static record; FaultPlatform refuses to exist twice.
#include "tests/support/fault_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace testsupport {
namespace {

using dovaru::PlatformOps;
using dovaru::PlatformStat;

constexpr int kSlots = static_cast<int>(Slot::kCount);

struct Rule {
  bool active = false;
  // failAt is an absolute call number. FailCall adds nth to the calls already made, so an nth of 1
  // fails the next call.
  int failAt = 0; // absolute call number
  bool andAfter = false;
  int error = 0;
  bool isWriteFault = false;
  WriteFault how = WriteFault::NoSpace;
};

struct State {
  const PlatformOps *real = nullptr; // the wrapped table
  int calls[kSlots] = {};
  // The per-descriptor counts are raised before Count, so they include calls that a rule fails.
  std::map<int, int> readsFrom, writesTo; // ReadAt and WriteAt calls by descriptor
  Rule rules[kSlots];
  int refuseLocksUntil = 0; // lock attempts numbered <= this are refused
  bool refuseAlways = false;
  bool fakeSleep = false;
  uint64_t sleptMs = 0;
  bool diskLimited = false;
  uint64_t room = 0; // bytes the file system can still take, when diskLimited
};

// g_state is null while no FaultPlatform exists, and every wrapper dereferences it.
State *g_state = nullptr;

const PlatformOps &Real() { return *g_state->real; }

// Counts the call; returns the rule that fails it, or nullptr.
const Rule *Count(Slot slot) {
  int i = static_cast<int>(slot);
  // Every call is counted whether or not it fails. With failAt 3 and andAfter, calls 3, 4, 5 and
  // so on all fail.
  int n = ++g_state->calls[i];
  const Rule &rule = g_state->rules[i];
  if (!rule.active) return nullptr;
  if (n == rule.failAt || (rule.andAfter && n > rule.failAt)) return &rule;
  return nullptr;
}

template <typename R>
R Fail(const Rule *rule, R value) {
  // Fail sets errno to the rule's error and returns the given failure value.
  errno = rule->error;
  return value;
}

int FOpen(const char *path, int flags) {
  if (const Rule *r = Count(Slot::Open)) return Fail(r, -1);
  return Real().Open(path, flags);
}
int FClose(int fd) {
  const Rule *r = Count(Slot::Close);
  // The real close runs first, and the armed failure is reported afterwards.
  int rc = Real().Close(fd); // the descriptor is gone either way, as on Linux
  return r != nullptr ? Fail(r, -1) : rc;
}
int64_t FReadAt(int fd, void *buf, size_t count, uint64_t offset) {
  ++g_state->readsFrom[fd];
  if (const Rule *r = Count(Slot::ReadAt)) return Fail(r, int64_t{-1});
  return Real().ReadAt(fd, buf, count, offset);
}
// WriteAt on a file system with g_state->room bytes left.
int64_t WriteWithinRoom(int fd, const void *buf, size_t count, uint64_t offset) {
  const int64_t size = Real().FileSize(fd);
  if (size < 0) return -1;
  // Take a size of 100 and room of 50. A 30-byte write at offset 110 ends at 140, which is within
  // the allowed 150. Room drops by 40 to 10, because the gap counts as growth. Overwrites inside
  // the file use no room.
  const uint64_t end = offset + count, allowed = static_cast<uint64_t>(size) + g_state->room;
  if (end <= allowed) {
    int64_t written = Real().WriteAt(fd, buf, count, offset);
    if (written >= 0 && end > static_cast<uint64_t>(size)) g_state->room -= end - static_cast<uint64_t>(size);
    return written;
  }
  // When the write does not fit, the part up to the allowed end is written. For example, 20 bytes
  // at offset 140 with allowed 150 writes 10 bytes. Room then becomes 0 and the call fails with
  // ENOSPC. A write that starts past the allowed end writes nothing.
  if (allowed > offset) Real().WriteAt(fd, buf, static_cast<size_t>(allowed - offset), offset);
  g_state->room = 0;
  errno = ENOSPC;
  return -1;
}
int64_t FWriteAt(int fd, const void *buf, size_t count, uint64_t offset) {
  ++g_state->writesTo[fd];
  const Rule *r = Count(Slot::WriteAt);
  // The disk limit applies only to writes that no rule fails.
  if (r == nullptr) return g_state->diskLimited ? WriteWithinRoom(fd, buf, count, offset)
                                                : Real().WriteAt(fd, buf, count, offset);
  // A Short fault writes the first half before failing (a 1-byte write writes nothing). NoSpace,
  // and rules set through FailCall, write nothing.
  if (r->isWriteFault && r->how == WriteFault::Short && count / 2 > 0)
    Real().WriteAt(fd, buf, count / 2, offset);
  return Fail(r, int64_t{-1});
}
int64_t FFileSize(int fd) {
  if (const Rule *r = Count(Slot::FileSize)) return Fail(r, int64_t{-1});
  return Real().FileSize(fd);
}
int FSync(int fd) {
  if (const Rule *r = Count(Slot::Sync)) return Fail(r, -1);
  return Real().Sync(fd);
}
int FSyncDirectoryOf(const char *path) {
  if (const Rule *r = Count(Slot::SyncDirectory)) return Fail(r, -1);
  return Real().SyncDirectoryOf(path);
}
int FTruncate(int fd, uint64_t length) {
  if (const Rule *r = Count(Slot::Truncate)) return Fail(r, -1);
  return Real().Truncate(fd, length);
}
int FRemove(const char *path) {
  if (const Rule *r = Count(Slot::Remove)) return Fail(r, -1);
  return Real().Remove(path);
}
int FMakeDirectory(const char *path) {
  if (const Rule *r = Count(Slot::MakeDirectory)) return Fail(r, -1);
  return Real().MakeDirectory(path);
}
int FStat(const char *path, PlatformStat *out) {
  if (const Rule *r = Count(Slot::Stat)) return Fail(r, -1);
  return Real().Stat(path, out);
}
void *FOpenDir(const char *directory) {
  if (const Rule *r = Count(Slot::OpenDir)) return Fail(r, static_cast<void *>(nullptr));
  return Real().OpenDir(directory);
}
const char *FReadDir(void *cursor) {
  if (const Rule *r = Count(Slot::ReadDir)) return Fail(r, static_cast<const char *>(nullptr));
  return Real().ReadDir(cursor);
}
int FLockByte0(int fd) {
  const Rule *r = Count(Slot::LockByte0);
  // n is this attempt's number. Refusal is checked before the rule, so a refused attempt never
  // reaches the rule, yet it still uses up a call number.
  int n = g_state->calls[static_cast<int>(Slot::LockByte0)];
  if (g_state->refuseAlways || n <= g_state->refuseLocksUntil) return dovaru::PlatLockRefused;
  if (r != nullptr) return Fail(r, static_cast<int>(dovaru::PlatLockError));
  return Real().LockByte0(fd);
}
int FUnlockByte0(int fd) {
  if (const Rule *r = Count(Slot::UnlockByte0)) return Fail(r, -1);
  return Real().UnlockByte0(fd);
}
int FMatchOwner(int fd, int referenceFd) {
  if (const Rule *r = Count(Slot::MatchOwner)) return Fail(r, -1);
  return Real().MatchOwner(fd, referenceFd);
}
int FLeaseTake(int fd) {
  if (const Rule *r = Count(Slot::LeaseTake)) return Fail(r, static_cast<int>(dovaru::PlatLockError));
  return Real().LeaseTake(fd);
}
int FLeaseHeld(int fd) {
  if (const Rule *r = Count(Slot::LeaseHeld)) return Fail(r, -1);
  return Real().LeaseHeld(fd);
}
int FLeaseRelease(int fd) {
  if (const Rule *r = Count(Slot::LeaseRelease)) return Fail(r, -1);
  return Real().LeaseRelease(fd);
}
void FSleepMs(uint32_t ms) {
  // SleepMs is counted, but a rule on it changes nothing. With fakeSleep, the time is added up
  // instead of slept.
  Count(Slot::SleepMs);
  if (g_state->fakeSleep) {
    g_state->sleptMs += ms;
    return;
  }
  Real().SleepMs(ms);
}

} // namespace

FaultPlatform::FaultPlatform() {
  if (g_state != nullptr) {
    std::fprintf(stderr, "FaultPlatform: only one may exist at a time\n");
    std::abort();
  }
  g_state = new State;
  // The platform in force at construction is wrapped, and the destructor puts it back. Now, like
  // CloseDir, has no slot and is passed through uncounted.
  wrapped_ = &dovaru::Platform();
  g_state->real = wrapped_;
  ops_ = PlatformOps{
      .Open = FOpen,
      .Close = FClose,
      .ReadAt = FReadAt,
      .WriteAt = FWriteAt,
      .FileSize = FFileSize,
      .Truncate = FTruncate,
      .Sync = FSync,
      .SyncDirectoryOf = FSyncDirectoryOf,
      .Remove = FRemove,
      .MakeDirectory = FMakeDirectory,
      .Stat = FStat,
      .OpenDir = FOpenDir,
      .ReadDir = FReadDir,
      .CloseDir = wrapped_->CloseDir, // cannot fail: passed through uncounted
      .LockByte0 = FLockByte0,
      .UnlockByte0 = FUnlockByte0,
      .MatchOwner = FMatchOwner,
      .LeaseTake = FLeaseTake,
      .LeaseHeld = FLeaseHeld,
      .LeaseRelease = FLeaseRelease,
      .SleepMs = FSleepMs,
      .Now = wrapped_->Now,
  };
  dovaru::SetPlatform(&ops_);
}

FaultPlatform::~FaultPlatform() {
  // Whatever table is current is replaced by the wrapped one, even if another table was set after
  // construction.
  dovaru::SetPlatform(wrapped_);
  delete g_state;
  g_state = nullptr;
}

void FaultPlatform::FailCall(Slot slot, int nth, int error, bool andAfter) {
  int i = static_cast<int>(slot);
  Rule &rule = g_state->rules[i];
  // The old rule for the slot is discarded, write-fault settings included.
  rule = Rule{};
  rule.active = true;
  // After 4 opens, FailCall(Open, 2) fails the sixth open.
  rule.failAt = g_state->calls[i] + nth;
  rule.andAfter = andAfter;
  rule.error = error;
}

void FaultPlatform::FailWriteAt(int nth, WriteFault how, bool andAfter) {
  FailCall(Slot::WriteAt, nth, ENOSPC, andAfter);
  g_state->rules[static_cast<int>(Slot::WriteAt)].isWriteFault = true;
  g_state->rules[static_cast<int>(Slot::WriteAt)].how = how;
}

void FaultPlatform::FailReadAt(int nth, int error, bool andAfter) {
  FailCall(Slot::ReadAt, nth, error, andAfter);
}

void FaultPlatform::RefuseLocks(int count) {
  if (count == kAlways) {
    g_state->refuseAlways = true;
    return;
  }
  g_state->refuseAlways = false;
  // The count is relative: after 3 lock attempts, RefuseLocks(2) refuses attempts 4 and 5. Any
  // count other than kAlways ends an earlier always-refuse.
  g_state->refuseLocksUntil = g_state->calls[static_cast<int>(Slot::LockByte0)] + count;
}

void FaultPlatform::FakeSleep() { g_state->fakeSleep = true; }

// The room is shared by all descriptors, and each write measures growth from that file's current
// size.
void FaultPlatform::FillDisk(uint64_t room) {
  g_state->diskLimited = true;
  g_state->room = room;
}

uint64_t FaultPlatform::SleptMs() const { return g_state->sleptMs; }

int FaultPlatform::Calls(Slot slot) const { return g_state->calls[static_cast<int>(slot)]; }

int FaultPlatform::ReadsFrom(int fd) const {
  auto it = g_state->readsFrom.find(fd);
  return it == g_state->readsFrom.end() ? 0 : it->second;
}

int FaultPlatform::WritesTo(int fd) const {
  auto it = g_state->writesTo.find(fd);
  return it == g_state->writesTo.end() ? 0 : it->second;
}

void FaultPlatform::ResetCounts() {
  // Everything is cleared except the wrapped table and fakeSleep. That includes rules, lock
  // refusals, the disk limit and the slept time. Counts restart at 0, so rules armed before would
  // no longer mean the same absolute calls.
  bool fakeSleep = g_state->fakeSleep;
  *g_state = State{};
  g_state->real = wrapped_;
  g_state->fakeSleep = fakeSleep;
}

} // namespace testsupport
