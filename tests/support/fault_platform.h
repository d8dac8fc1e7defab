// fault_platform.h - puts a fault-injecting wrapper around the platform
// table in force (the POSIX default, or e.g. a MemPlatform's) for the
// lifetime of one object.
//
//   FaultPlatform faults;                         // installed: nothing fails yet
//   faults.FailWriteAt(3, WriteFault::Short);     // the 3rd WriteAt from now
//                                                 // writes half, then fails
//   faults.FailWriteAt(1, WriteFault::NoSpace, true);// every WriteAt fails ENOSPC
//   faults.FailReadAt(2);                         // the 2nd ReadAt gives -1 EIO
//   faults.RefuseLocks(2);                        // first 2 LockByte0 refused
//   faults.FakeSleep();                           // SleepMs only records
//   faults.FillDisk(4096);                        // 4096 bytes of room left
//   ... run the code under test ...
//   faults.SleptMs(), faults.Calls(Slot::WriteAt), faults.LockAttempts()
//
// Counting starts when the object is made (or at ResetCounts) and covers
// every call of the slot, through any descriptor. Calls that are not failed
// reach the wrapped table, which keeps its own contract; failed ones keep
// the table's contract too (-1 with errno, nothing moved or half a write).
// Only one FaultPlatform may exist at a time; the destructor puts back the
// table it wrapped. Not thread-safe (neither is the library).
#pragma once

#include <cerrno>
#include <cstdint>

#include "dovaru/sys/platform.h"

namespace testsupport {

enum class WriteFault {
  Short,   // writes the first half of the bytes (count / 2), then returns -1
           // with errno ENOSPC: the disk ran full part way
  NoSpace, // writes nothing, returns -1 with errno ENOSPC
};

// Slots whose calls are counted and can be failed with a chosen errno.
enum class Slot { Open, Close, ReadAt, WriteAt, FileSize, Truncate, Sync, SyncDirectory, Remove, MakeDirectory,
                  Stat, LockByte0, UnlockByte0, SleepMs, OpenDir, ReadDir, MatchOwner, LeaseTake, LeaseHeld,
                  LeaseRelease, kCount };

class FaultPlatform {
 public:
  static constexpr int kAlways = -1;

  FaultPlatform();
  ~FaultPlatform();
  FaultPlatform(const FaultPlatform &) = delete;
  FaultPlatform &operator=(const FaultPlatform &) = delete;

  // The nth call (1-based, counted from now on) of WriteAt fails as chosen;
  // with andAfter every later call fails the same way (a full disk).
  void FailWriteAt(int nth, WriteFault how = WriteFault::NoSpace, bool andAfter = false);
  // The nth ReadAt returns -1 with errno (EIO by default).
  void FailReadAt(int nth, int error = EIO, bool andAfter = false);
  // Any counted slot: the nth call returns -1 with errno error (LockByte0:
  // PlatLockError; OpenDir, ReadDir: nullptr; Close still releases the
  // descriptor; SleepMs cannot fail).
  void FailCall(Slot slot, int nth, int error, bool andAfter = false);
  // LockByte0 answers PlatLockRefused for the first count attempts from now
  // (kAlways: every attempt), without touching the file.
  void RefuseLocks(int count = kAlways);
  // SleepMs returns at once and adds the request to SleptMs().
  void FakeSleep();
  // The file system has `room` bytes left from now on, as a full disk: a
  // WriteAt within a file's length goes through, one that makes a file
  // longer uses up the room, and one that needs more writes the bytes that
  // fit and fails with ENOSPC. Removing a file gives no room back; a
  // Truncate that lengthens a file (a hole) needs none.
  void FillDisk(uint64_t room = 0);

  uint64_t SleptMs() const;
  int Calls(Slot slot) const;        // calls since construction / ResetCounts
  int ReadsFrom(int fd) const;       // ReadAt calls on that descriptor, likewise
  int WritesTo(int fd) const;        // WriteAt calls on that descriptor, likewise
  int LockAttempts() const { return Calls(Slot::LockByte0); }
  void ResetCounts();                // counters, SleptMs and pending faults cleared

  const dovaru::PlatformOps &ops() const { return ops_; }

 private:
  dovaru::PlatformOps ops_;
  const dovaru::PlatformOps *wrapped_;
};

} // namespace testsupport
