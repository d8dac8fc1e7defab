// Area locking of Squish bases: the byte-range lock on byte 0 of the data
// file against a real second process, the retry policy (on a fake clock but
// once in real time), nesting, closing a locked area, failed lock attempts,
// every release path under counting memory hooks, and write failures inside
// a kill.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"
#include "tests/support/child_program.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_probe.h"
#include "tests/support/squish_session.h"
#include "tests/support/squish_setup.h"

namespace testsupport {
namespace {

const dovaru::Sqd &SqdOf(const SquishArea &area) { return *dovaru::SqdOf(area.get()); }

// ---- refusal and retry ----------------------------------------------------------

TEST(SquishLock, AnotherProgramsLockRefusesAreaLockAndKillAfterFiveAttempts) {
  SquishScratch scratch;
  ApiSession api;
  ASSERT_TRUE(api.shareLoaded());
  WrittenBase wb = ShuffledBase(4).Write(scratch.dir(), "area");
  FaultPlatform faults; // the area locks and waits through the table it is opened under
  SquishArea area(wb.path);
  ASSERT_TRUE(area);
  std::vector<uint8_t> data = ReadAll(wb.sqd), index = ReadAll(wb.sqi);

  ByteZeroHolder other(wb.sqd);
  ASSERT_TRUE(other.Held());
  faults.ResetCounts();
  faults.FakeSleep();

  LastApiError = 0;
  EXPECT_EQ(area.Lock(), -1);
  EXPECT_EQ(LastApiError, ErrInUse);
  EXPECT_EQ(faults.LockAttempts(), 5);
  EXPECT_EQ(faults.SleptMs(), 5000u);
  // No level was obtained, so none is counted.
  EXPECT_EQ(SqdOf(area).wAreaLockDepth, 0u);
  EXPECT_EQ(SqdOf(area).wLockDepth, 0u);
  EXPECT_EQ(SqdOf(area).hix->wLoadDepth, 0u);

  LastApiError = 0;
  EXPECT_EQ(area.Kill(2), -1);
  EXPECT_EQ(LastApiError, ErrInUse);
  EXPECT_EQ(faults.LockAttempts(), 10);
  EXPECT_EQ(area->messageCount, 4u);
  EXPECT_EQ(SqdOf(area).fHaveExclusive, 0u);
  EXPECT_EQ(ReadAll(wb.sqd), data);
  EXPECT_EQ(ReadAll(wb.sqi), index);

  // A later lock really tries again: once the byte is free it is taken,
  // and the other program is then the one kept out.
  other.Release();
  faults.ResetCounts();
  faults.FakeSleep();
  ASSERT_EQ(area.Lock(), 0);
  EXPECT_EQ(faults.LockAttempts(), 1);
  EXPECT_FALSE(OtherProcessCanLock(wb.sqd));
  ASSERT_EQ(area.Kill(2), 0);
  ASSERT_EQ(area.Unlock(), 0);
  EXPECT_TRUE(OtherProcessCanLock(wb.sqd));
  EXPECT_EQ(BaseProblems(wb.path), "");
}

// SleepMs that lets the other program go during the second wait.
ByteZeroHolder *gReleaseDuringWait = nullptr;
int gWaits = 0;
void SleepAndReleaseOnSecondWait(uint32_t) {
  if (++gWaits == 2 && gReleaseDuringWait) gReleaseDuringWait->Release();
}

TEST(SquishLock, ByteFreedDuringTheWaitsIsTakenOnTheNextAttempt) {
  // The area waits through the table in force when it is opened.
  dovaru::PlatformOps ops = dovaru::PosixPlatform();
  ops.SleepMs = SleepAndReleaseOnSecondWait;
  dovaru::SetPlatform(&ops);
  SquishSetup setup(ShuffledBase(4));
  dovaru::SetPlatform(nullptr);
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  ByteZeroHolder other(wb.sqd);
  ASSERT_TRUE(other.Held());

  gReleaseDuringWait = &other;
  gWaits = 0;
  int16_t killed = area.Kill(3);
  gReleaseDuringWait = nullptr;

  EXPECT_EQ(killed, 0) << LastApiError;
  EXPECT_EQ(gWaits, 2);
  EXPECT_EQ(SqdOf(area).wLockDepth, 0u);
  EXPECT_TRUE(OtherProcessCanLock(wb.sqd));
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), (std::vector<std::string>{"Message 1", "Message 2", "Message 4"}));
}

// The one test that waits on the real clock: the other program lets go
// after about a second and a half, within the five attempts.
TEST(SquishLock, RealTimeRetryOutlastsAShortHold) {
  SquishSetup setup(ShuffledBase(2));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  ByteZeroHolder other(wb.sqd, 1500);
  ASSERT_TRUE(other.Held());
  ASSERT_EQ(area.Lock(), 0) << LastApiError;
  EXPECT_FALSE(OtherProcessCanLock(wb.sqd));
  ASSERT_EQ(area.Unlock(), 0);
}

// ---- nesting and state ----------------------------------------------------------

TEST(SquishLock, NestedAreaLocksHoldTheByteUntilTheOutermostUnlock) {
  SquishSetup setup(ShuffledBase(6));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  LastApiError = 0;
  EXPECT_EQ(area.Unlock(), -1);
  EXPECT_EQ(LastApiError, ErrNotLocked);

  ASSERT_EQ(area.Lock(), 0);
  ASSERT_EQ(area.Lock(), 0);
  EXPECT_EQ(SqdOf(area).wAreaLockDepth, 2u);
  EXPECT_EQ(SqdOf(area).wLockDepth, 1u);
  EXPECT_FALSE(OtherProcessCanLock(wb.sqd));
  ASSERT_EQ(area.Kill(1), 0);
  // The kill's exclusive section nested inside the lock: the byte is still
  // held, and the kill's changes are still only in memory (the index, and
  // the frame and base headers held back): the files show the base as it
  // was.
  EXPECT_EQ(SqdOf(area).wLockDepth, 1u);
  EXPECT_EQ(SqdOf(area).hix->wLoadDepth, 1u);
  EXPECT_EQ(ReadBase(wb.path).header.dwMessageCount, 6u);
  EXPECT_EQ(BaseProblems(wb.path), "");

  ASSERT_EQ(area.Unlock(), 0);
  EXPECT_FALSE(OtherProcessCanLock(wb.sqd));
  EXPECT_EQ(SqdOf(area).hix->wLoadDepth, 1u);
  ASSERT_EQ(area.Unlock(), 0);
  EXPECT_TRUE(OtherProcessCanLock(wb.sqd));
  EXPECT_EQ(SqdOf(area).wLockDepth, 0u);
  EXPECT_EQ(SqdOf(area).hix->wLoadDepth, 0u);
  EXPECT_EQ(BaseProblems(wb.path), "");
  // The write-back left one blank entry past the count.
  SquishDump d = ReadBase(wb.path);
  ASSERT_EQ(d.index.size(), 6u);
  EXPECT_EQ(d.index[5].dwUid, 0xFFFFFFFFu);

  LastApiError = 0;
  EXPECT_EQ(area.Unlock(), -1);
  EXPECT_EQ(LastApiError, ErrNotLocked);
  EXPECT_EQ(area.ops().AreaLock(nullptr), -1);
  EXPECT_EQ(LastApiError, ErrBadHandle);
}

TEST(SquishLock, ExclusiveSectionsDoNotNestAndReloadTheHeader) {
  SquishSetup setup(ShuffledBase(3));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  MsgArea *a = area.get();

  LastApiError = 0;
  EXPECT_EQ(dovaru::LeaveExclusive(a, true), 0);
  EXPECT_EQ(LastApiError, ErrNotLocked);

  // Another program handed out UIDs since the area was opened.
  SetU32(wb.sqd, sqoff::dwNextUid, 500);
  ASSERT_EQ(dovaru::EnterExclusive(a), 1);
  EXPECT_EQ(area.ops().NextUid(a), 500u);
  LastApiError = 0;
  EXPECT_EQ(dovaru::EnterExclusive(a), 0);
  EXPECT_EQ(LastApiError, ErrInUse);
  EXPECT_EQ(SqdOf(area).wLockDepth, 1u);
  ASSERT_EQ(dovaru::LeaveExclusive(a, true), 1);
  EXPECT_EQ(SqdOf(area).wLockDepth, 0u);
  EXPECT_TRUE(OtherProcessCanLock(wb.sqd));
  // The header was rebuilt from memory: the name field is now all zero.
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(d.header.dwNextUid, 500u);
  EXPECT_EQ(d.header.szBaseName, "");
}

TEST(SquishLock, FailedHeaderWriteStillEndsTheSection) {
  FaultPlatform faults; // the area writes through the table it is opened under
  SquishSetup setup(ShuffledBase(3));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  ASSERT_EQ(dovaru::EnterExclusive(area.get()), 1);
  faults.FailWriteAt(1);
  LastApiError = 0;
  EXPECT_EQ(dovaru::LeaveExclusive(area.get(), true), 0);
  EXPECT_EQ(LastApiError, ErrWriteFailed);
  EXPECT_EQ(SqdOf(area).fHaveExclusive, 0u);
  EXPECT_EQ(SqdOf(area).wLockDepth, 0u);
  EXPECT_TRUE(OtherProcessCanLock(wb.sqd));
}

// ---- closing and memory ------------------------------------------------------------

TEST(SquishLock, ClosingALockedAreaInsideAnExclusiveSectionWritesEverythingBack) {
  SquishScratch scratch;
  CountingHooks hooks;
  ApiSession api;
  WrittenBase wb = ShuffledBase(7).Write(scratch.dir(), "area");
  {
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0);
    ASSERT_EQ(area.Lock(), 0);
    ASSERT_EQ(area.Kill(2), 0);
    ASSERT_EQ(area.Kill(5), 0);
    ASSERT_EQ(dovaru::EnterExclusive(area.get()), 1);
    EXPECT_EQ(SqdOf(area).wLockDepth, 2u);
    EXPECT_FALSE(OtherProcessCanLock(wb.sqd));
    ASSERT_EQ(area.Close(), 0);
  }
  EXPECT_TRUE(OtherProcessCanLock(wb.sqd));
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), (std::vector<std::string>{"Message 1", "Message 3", "Message 4",
                                                   "Message 5", "Message 7"}));
  EXPECT_EQ(hooks.Outstanding(), 0u);
  EXPECT_EQ(hooks.LargeOutstanding(), 0u);
  EXPECT_EQ(hooks.ForeignFrees(), 0u);
}

TEST(SquishLock, EveryReleasePathReturnsItsMemory) {
  SquishScratch scratch;
  CountingHooks hooks;
  ApiSession api;
  WrittenBase wb = ShuffledBase(3000).Write(scratch.dir(), "area"); // two cache segments
  SquishArea area(wb.path);
  ASSERT_TRUE(area);
  const size_t openBlocks = hooks.Outstanding();

  // Lock, kill, unlock: the cache is dropped at the outermost unlock.
  ASSERT_EQ(area.Lock(), 0);
  EXPECT_GT(hooks.LargeOutstanding(), 1u);
  ASSERT_EQ(area.Kill(1), 0);
  ASSERT_EQ(area.Kill(2729), 0);
  ASSERT_EQ(area.Unlock(), 0);
  EXPECT_EQ(hooks.LargeOutstanding(), 0u);
  EXPECT_EQ(hooks.Outstanding(), openBlocks);

  // A lock whose index load runs out of memory at each allocation in turn:
  // nothing is held afterwards, no depth is counted, the byte is free.
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    hooks.FailAllocation(nth);
    int16_t r = area.Lock();
    hooks.StopFailing();
    if (r == 0) {
      ASSERT_EQ(area.Unlock(), 0);
      break;
    }
    ASSERT_LT(nth, 10u);
    EXPECT_EQ(LastApiError, ErrNoMemory);
    EXPECT_EQ(SqdOf(area).wAreaLockDepth, 0u);
    EXPECT_EQ(SqdOf(area).wLockDepth, 0u);
    EXPECT_EQ(hooks.LargeOutstanding(), 0u);
    EXPECT_EQ(hooks.Outstanding(), openBlocks);
    EXPECT_TRUE(OtherProcessCanLock(wb.sqd));
  }
  ASSERT_EQ(area.Close(), 0);
  EXPECT_EQ(hooks.Outstanding(), 0u);
  EXPECT_EQ(hooks.LargeOutstanding(), 0u);
  EXPECT_EQ(hooks.ForeignFrees(), 0u);
  EXPECT_EQ(BaseProblems(wb.path), "");
}

// ---- write failures -------------------------------------------------------------

// Fail the 1st, 2nd, ... write of a kill: every time the exclusive section
// ends and the lock is released, the engine can open the base again, and a
// kill that reports success left a consistent base.
TEST(SquishLock, FailingEachWriteOfAKillLeavesAnOpenableBase) {
  for (bool locked : {false, true}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(locked ? "locked" : "unlocked") + ", write " + std::to_string(nth));
      SquishScratch scratch;
      CountingHooks hooks;
      ApiSession api;
      WrittenBase wb = ShuffledBase(6).Write(scratch.dir(), "area");
      int16_t killed;
      {
        SquishArea area(wb.path);
        ASSERT_TRUE(area);
        if (locked) { ASSERT_EQ(area.Lock(), 0); }
        {
          FaultPlatform faults;
          faults.FailWriteAt(nth);
          killed = area.Kill(3);
          if (killed != 0) { EXPECT_NE(LastApiError, ErrNone); }
        }
        EXPECT_EQ(SqdOf(area).fHaveExclusive, 0u);
        EXPECT_EQ(SqdOf(area).wLockDepth, locked ? 1u : 0u);
        if (locked) { area.Unlock(); }
        EXPECT_TRUE(OtherProcessCanLock(wb.sqd));
      }
      EXPECT_EQ(hooks.Outstanding(), 0u);
      EXPECT_EQ(hooks.LargeOutstanding(), 0u);
      SquishArea again(wb.path);
      EXPECT_TRUE(again) << "engine cannot open the base, error " << LastApiError;
      if (killed == 0) {
        EXPECT_EQ(BaseProblems(wb.path), "");
        EXPECT_EQ(again->messageCount, 5u);
        break;
      }
      ASSERT_LT(nth, 20);
    }
  }
}

// A lock that changed nothing writes nothing back: not the index, not its
// length (blank entries an earlier pass left behind the count stay), so a
// dry run leaves both files and their modification times as they were.
// Cases: every message expired earlier (count 0, 100 blank entries), and a
// base whose walk under the lock only read.
TEST(SquishLock, UnlockAfterOnlyReadingTouchesNeitherFile) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture emptied;
  emptied.extraIndex.assign(100, kSqBlankEntry);
  SquishFixture read = ShuffledBase(4);
  read.extraIndex.assign(2, kSqBlankEntry);
  for (const SquishFixture *fx : {&emptied, &read}) {
    WrittenBase wb = fx->Write(scratch.dir(), "area");
    const std::vector<uint8_t> data = ReadAll(wb.sqd), index = ReadAll(wb.sqi);
    SquishArea area(wb.path);
    ASSERT_TRUE(area) << LastApiError;
    FaultPlatform faults;
    ASSERT_EQ(area.Lock(), 0);
    for (uint32_t n = 1; n <= area->messageCount; ++n) EXPECT_NE(area.Subject(n), "") << n;
    (void)area->ops->UidToNumber(area.get(), 1, UidExact); // a lookup in the cached index
    ASSERT_EQ(area.Unlock(), 0);
    ASSERT_EQ(area.Close(), 0);
    EXPECT_EQ(faults.Calls(Slot::WriteAt), 0) << wb.path;
    EXPECT_EQ(faults.Calls(Slot::Truncate), 0) << wb.path;
    EXPECT_EQ(ReadAll(wb.sqd), data);
    EXPECT_EQ(ReadAll(wb.sqi), index);
  }
}

// The index write-back at the outermost unlock is the only copy of a locked
// area's index changes: when it fails, the unlock says so.
TEST(SquishLock, FailedIndexWriteBackIsReportedAndTheLockStillReleased) {
  FaultPlatform faults; // the area writes through the table it is opened under
  SquishSetup setup(ShuffledBase(6));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  ASSERT_EQ(area.Lock(), 0);
  ASSERT_EQ(area.Kill(1), 0);
  faults.FailWriteAt(1, WriteFault::NoSpace, true);
  LastApiError = 0;
  EXPECT_EQ(area.Unlock(), -1);
  EXPECT_EQ(LastApiError, ErrWriteFailed);
  faults.ResetCounts();
  EXPECT_EQ(SqdOf(area).wAreaLockDepth, 0u);
  EXPECT_EQ(SqdOf(area).wLockDepth, 0u);
  EXPECT_EQ(SqdOf(area).hix->wLoadDepth, 0u);
  EXPECT_TRUE(OtherProcessCanLock(wb.sqd));
}

} // namespace
} // namespace testsupport
