// Opening, creating and closing Squish bases through AreaOpen, against bases
// written by the independent fixture writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"
#include "tests/support/temp_dir.h"

using namespace dovaru;
using namespace testsupport;

namespace {

bool Exists(const std::string &file) { return ::access(file.c_str(), F_OK) == 0; }

// A base that uses every legal freedom of the layout: chain order differs
// from file order, free frames of several sizes, slack behind messages,
// stale and blank index entries past the count.
SquishFixture LegalLayout() {
  SquishFixture fx;
  size_t a = fx.AddMessage(MakeHeader("Alice"), "first text", "\001PID: x", 40);
  size_t f1 = fx.AddFree(64);
  size_t b = fx.AddMessage(MakeHeader("Bob"), "second", "", 0);
  size_t f2 = fx.AddFree(300);
  size_t c = fx.AddMessage(MakeHeader("Carol"), "third message", "", 3);
  size_t f3 = fx.AddFree(28);
  fx.messageChain = std::vector<size_t>{c, a, b};
  fx.freeChain = std::vector<size_t>{f2, f3, f1};
  fx.extraIndex = {{999, 77, 5}, kSqBlankEntry, kSqBlankEntry};
  fx.header.dwHighWaterMark = 2;
  return fx;
}

TEST(SquishArea, OpensEveryKindSpelling) {
  SquishScratch dir;
  WrittenBase base = LegalLayout().Write(dir.dir(), "legal");
  struct KindCase {
    uint16_t kind, expectKind;
    uint8_t echo;
  } cases[] = {{KindSquish, KindSquish, 0}, {KindSquish | KindMsgDirectory, 3, 0},
               {KindSquish | KindEcho, KindSquish, 1}};
  for (const KindCase &c : cases) {
    MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, c.kind);
    ASSERT_NE(area, nullptr) << c.kind << " error " << LastApiError;
    EXPECT_EQ(area->magic, AREA_MAGIC);
    EXPECT_EQ(area->commonSize, sizeof(MsgArea));
    EXPECT_EQ(area->kind, c.expectKind);
    EXPECT_EQ(area->isEcho, c.echo);
    EXPECT_EQ(area->messageCount, 3u);
    EXPECT_EQ(area->highestNumber, 3u);
    EXPECT_EQ(area->highWater, 2u);
    EXPECT_EQ(area->currentNumber, 0u);
    EXPECT_EQ(area->headerSize, 238);
    EXPECT_EQ(0, std::memcmp(area->ops, &SquishAreaOps, sizeof(AreaOps)));
    EXPECT_NE(area->ops, &SquishAreaOps); // the area's own copy
    Sqd *sqd = SqdOf(area);
    EXPECT_EQ(sqd->foFirst, base.frameOffsets[4]);
    EXPECT_EQ(sqd->foLast, base.frameOffsets[2]);
    EXPECT_EQ(sqd->foFreeHead, base.frameOffsets[3]);
    EXPECT_EQ(sqd->foFreeTail, base.frameOffsets[1]);
    EXPECT_EQ(sqd->foEndOfData, base.endOfData);
    EXPECT_EQ(sqd->foCursorNext, sqd->foFirst);
    EXPECT_EQ(area->ops->AreaClose(area), 0);
  }
}

TEST(SquishArea, TableFillsAllSeventeenSlots) {
  const void *const *slot = reinterpret_cast<const void *const *>(&SquishAreaOps);
  for (size_t i = 0; i < sizeof(AreaOps) / sizeof(void *); ++i) EXPECT_NE(slot[i], nullptr) << i;
  EXPECT_EQ(sizeof(AreaOps) / sizeof(void *), 17u);
  EXPECT_EQ(SquishAreaOps.AreaClose, &CloseSquishBase);
  EXPECT_EQ(SquishAreaOps.MessageRead, &ReadSquishMessage);
  EXPECT_EQ(SquishAreaOps.NextUid, &GetSquishNextUid);
}

TEST(SquishArea, OpenOrCreateMakesANewBase) {
  SquishScratch dir;
  std::string path = dir.Path("newbase");
  MsgArea *area = AreaOpen(path.c_str(), AreaOpenOrCreate, KindSquish);
  ASSERT_NE(area, nullptr) << LastApiError;
  EXPECT_EQ(area->messageCount, 0u);
  EXPECT_EQ(CloseSquishBase(area), 0);

  SquishDump d = ReadBase(path);
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.dataLength, 256u);
  EXPECT_EQ(d.indexLength, 0u);
  EXPECT_EQ(d.header.cbBaseHeader, 256);
  EXPECT_EQ(d.header.dwMessageCount, 0u);
  EXPECT_EQ(d.header.dwNextUid, 1u);
  EXPECT_EQ(d.header.szBaseName, path);
  EXPECT_EQ(d.header.foEndOfData, 256u);
  EXPECT_EQ(d.header.cbFrameHeader, 28);
  EXPECT_EQ(d.header.foFirst | d.header.foLast | d.header.foFreeHead | d.header.foFreeTail, 0u);
  EXPECT_TRUE(d.header.reserved2Zero);
  EXPECT_EQ(BaseProblems(path), "");
}

TEST(SquishArea, CreateReplacesAnExistingBase) {
  SquishScratch dir;
  WrittenBase base = SimpleBase(5).Write(dir.dir(), "full");
  MsgArea *area = AreaOpen(base.path.c_str(), AreaCreate, KindSquish);
  ASSERT_NE(area, nullptr) << LastApiError;
  EXPECT_EQ(area->messageCount, 0u);
  EXPECT_EQ(CloseSquishBase(area), 0);
  EXPECT_EQ(FileLength(base.sqd), 256u);
  EXPECT_EQ(FileLength(base.sqi), 0u);
}

TEST(SquishArea, OpenExistingOnAMissingBaseCreatesNothing) {
  SquishScratch dir;
  std::string path = dir.Path("missing");
  EXPECT_EQ(AreaOpen(path.c_str(), AreaOpenExisting, KindSquish), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_FALSE(Exists(path + ".sqd"));
  EXPECT_FALSE(Exists(path + ".sqi"));
  EXPECT_EQ(SquishBaseExists(path.c_str()), 0);
}

TEST(SquishArea, BadModeAndMissingPath) {
  SquishScratch dir;
  WrittenBase base = SimpleBase(1).Write(dir.dir(), "b");
  EXPECT_EQ(AreaOpen(base.path.c_str(), 4, KindSquish), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_EQ(AreaOpen(nullptr, AreaOpenOrCreate, KindSquish), nullptr);
  EXPECT_EQ(LastApiError, ErrBadArgument);
  EXPECT_EQ(SquishBaseExists(base.path.c_str()), 1);
}

// Neither a damaged header nor a half-missing base may be replaced by
// AreaOpenOrCreate: both fail and leave every file exactly as it was.
TEST(SquishArea, OpenOrCreateNeverOverwritesAnExistingBase) {
  SquishScratch dir;
  WrittenBase damaged = SimpleBase(3).Write(dir.dir(), "damaged");
  SetU32(damaged.sqd, sqoff::dwHighestNumber, 2);
  WrittenBase halfGone = SimpleBase(3).Write(dir.dir(), "halfgone");
  std::remove(halfGone.sqi.c_str());

  struct Case {
    const WrittenBase *base;
    uint16_t expected;
  } cases[] = {{&damaged, ErrBadFile}, {&halfGone, ErrNotFound}};
  for (const Case &c : cases) {
    std::vector<uint8_t> before = ReadAll(c.base->sqd);
    EXPECT_EQ(AreaOpen(c.base->path.c_str(), AreaOpenOrCreate, KindSquish), nullptr);
    EXPECT_EQ(LastApiError, c.expected) << c.base->path;
    EXPECT_EQ(ReadAll(c.base->sqd), before) << c.base->path;
  }
  EXPECT_FALSE(Exists(halfGone.sqi));
}

// One broken invariant of the base header at a time: (offset, width, value,
// opens). The base has 3 messages, dwNextUid 4.
struct HeaderDamage {
  const char *what;
  uint32_t offset;
  int width;
  uint32_t value;
  bool opens;
};

TEST(SquishArea, HeaderInvariants) {
  const HeaderDamage cases[] = {
      {"count differs from highest (count smaller)", sqoff::dwMessageCount, 32, 2, false},
      {"highest differs from count", sqoff::dwHighestNumber, 32, 4, false},
      {"count above next UID + 1", sqoff::dwNextUid, 32, 1, false},
      {"count equal to next UID + 1", sqoff::dwNextUid, 32, 2, true},
      {"next UID + 1 wraps to 0", sqoff::dwNextUid, 32, 0xFFFFFFFFu, false},
      {"header length 255", sqoff::cbBaseHeader, 16, 255, false},
      {"header length 1023", sqoff::cbBaseHeader, 16, 1023, true},
      {"header length 1024", sqoff::cbBaseHeader, 16, 1024, false},
      {"first past end", sqoff::foFirst, 32, 0x7FFFFFF0u, false},
      {"last past end", sqoff::foLast, 32, 0x7FFFFFF0u, false},
      {"free head past end", sqoff::foFreeHead, 32, 0x7FFFFFF0u, false},
      {"free tail past end", sqoff::foFreeTail, 32, 0x7FFFFFF0u, false},
      {"end of data 0", sqoff::foEndOfData, 32, 0, false},
      {"frame header 27 bytes (messages would overlap it)", sqoff::cbFrameHeader, 16, 27, false},
      {"frame header 0 bytes", sqoff::cbFrameHeader, 16, 0, false},
      {"negative offset counts as small", sqoff::foFreeHead, 32, 0x80000000u, true},
  };
  for (const HeaderDamage &c : cases) {
    SquishScratch dir;
    WrittenBase base = SimpleBase(3).Write(dir.dir(), "h");
    if (c.width == 16) SetU16(base.sqd, c.offset, static_cast<uint16_t>(c.value));
    else SetU32(base.sqd, c.offset, c.value);
    MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
    if (c.opens) {
      EXPECT_NE(area, nullptr) << c.what << " error " << LastApiError;
      if (area) CloseSquishBase(area);
    } else {
      EXPECT_EQ(area, nullptr) << c.what;
      EXPECT_EQ(LastApiError, ErrBadFile) << c.what;
    }
  }
}

TEST(SquishArea, MessageCountLimit) {
  for (uint32_t count : {1000000u, 1000001u}) {
    SquishScratch dir;
    SquishFixture fx;
    fx.header.dwMessageCount = count;
    fx.header.dwHighestNumber = count;
    fx.header.dwNextUid = count;
    WrittenBase base = fx.Write(dir.dir(), "big");
    MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
    if (count == 1000000u) {
      ASSERT_NE(area, nullptr) << LastApiError;
      EXPECT_EQ(area->messageCount, count);
      CloseSquishBase(area);
    } else {
      EXPECT_EQ(area, nullptr);
      EXPECT_EQ(LastApiError, ErrBadFile);
    }
  }
}

TEST(SquishArea, ShortDataFileIsDamaged) {
  SquishScratch dir;
  WrittenBase base = SimpleBase(1).Write(dir.dir(), "short");
  Truncate(base.sqd, 200);
  EXPECT_EQ(AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish), nullptr);
  EXPECT_EQ(LastApiError, ErrBadFile);
}

TEST(SquishArea, LongPathsAreCutInTheHeaderAndRefusedPastTheLimit) {
  SquishScratch dir;
  std::string longName(120, 'n');
  std::string path = dir.Path(longName);
  MsgArea *area = AreaOpen(path.c_str(), AreaCreate, KindSquish);
  ASSERT_NE(area, nullptr) << LastApiError;
  CloseSquishBase(area);
  std::vector<uint8_t> bytes = ReadAll(path + ".sqd");
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&bytes[24]), 79), path.substr(0, 79));
  EXPECT_EQ(bytes[24 + 79], 0);

  std::string tooLong = dir.dir() + "/" + std::string(PATH_MAX, 'x');
  EXPECT_EQ(AreaOpen(tooLong.c_str(), AreaCreate, KindSquish), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_EQ(SquishBaseExists(tooLong.c_str()), 0);
}

TEST(SquishArea, HeaderToMemoryAndBack) {
  SquishScratch dir;
  SquishFixture fx = LegalLayout();
  fx.header.dwKeepFirst = 0x00030002;
  fx.header.dwMessageLimit = 50;
  fx.header.wAuxLimit = 9;
  fx.header.szBaseName = "somewhere";
  WrittenBase base = fx.Write(dir.dir(), "mem");
  MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(SqdOf(area)->wKeepFirst, 2);

  SquishBaseHeader rebuilt;
  std::memset(&rebuilt, 0x5A, sizeof rebuilt);
  MemoryToHeader(area, &rebuilt);
  uint8_t raw[kBaseHeaderSize];
  EncodeBaseHeader(rebuilt, raw);
  std::vector<uint8_t> onDisk = ReadAll(base.sqd);
  // Equal to the file except the high half of dwKeepFirst and szBaseName,
  // which are not held in memory.
  for (uint32_t i = 0; i < kBaseHeaderSize; ++i) {
    if (i == 14 || i == 15 || (i >= 24 && i < 104)) EXPECT_EQ(raw[i], 0) << i;
    else EXPECT_EQ(raw[i], onDisk[i]) << i;
  }
  CloseSquishBase(area);
}

// Every open/close pair gives back what it took, and every allocation
// failure during an open leaves nothing behind and reports 3.
TEST(SquishArea, OpenCloseReleasesEverythingEvenWhenMemoryRunsOut) {
  SquishScratch dir;
  WrittenBase base = LegalLayout().Write(dir.dir(), "mem");
  CountingHooks hooks;
  for (uint64_t nth = 1;; ++nth) {
    hooks.FailAllocation(nth);
    MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
    hooks.StopFailing();
    if (area == nullptr) {
      EXPECT_EQ(LastApiError, ErrNoMemory) << nth;
      EXPECT_EQ(hooks.Outstanding(), 0u) << nth;
      continue;
    }
    MsgHandle *m = area->ops->MessageOpen(area, OpenRead, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->ops->AreaClose(area), 0);
    EXPECT_EQ(hooks.Outstanding(), 0u);
    EXPECT_EQ(hooks.LargeOutstanding(), 0u);
    EXPECT_EQ(hooks.ForeignFrees(), 0u);
    EXPECT_GT(nth, 1u);
    break;
  }
}

TEST(SquishArea, TwoOpensOfOneBaseAreIndependentAndApiCloseClosesBoth) {
  SquishScratch dir;
  WrittenBase base = SimpleBase(4).Write(dir.dir(), "twice");
  CountingHooks hooks;
  MsgArea *first = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
  MsgArea *second = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->engineData, second->engineData);
  EXPECT_EQ(SqdOf(second)->pNextOpenArea, first); // newest first
  ASSERT_NE(first->ops->MessageOpen(first, OpenRead, 3), nullptr);
  EXPECT_EQ(first->currentNumber, 3u);
  EXPECT_EQ(second->currentNumber, 0u);
  ASSERT_NE(second->ops->MessageOpen(second, OpenRead, 1), nullptr);
  EXPECT_EQ(ApiClose(), 0);
  EXPECT_EQ(hooks.Outstanding(), 0u);
  EXPECT_EQ(hooks.LargeOutstanding(), 0u);
}

TEST(SquishArea, ClosingAnAreaNotOnTheListStillCloses) {
  SquishScratch dir;
  WrittenBase base = SimpleBase(1).Write(dir.dir(), "off");
  CountingHooks hooks;
  MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
  ASSERT_NE(area, nullptr);
  MsgArea *other = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
  ASSERT_NE(other, nullptr);
  SqdOf(other)->pNextOpenArea = nullptr; // cut `area` off the list
  EXPECT_EQ(CloseSquishBase(area), 0);
  EXPECT_EQ(LastApiError, ErrBadArgument);
  EXPECT_EQ(CloseSquishBase(other), 0);
  EXPECT_EQ(hooks.Outstanding(), 0u);
}

// Why an open failed, beyond LastApiError: the open's errno, and what of
// the base exists. A base the tosser never made is missing; one file
// without the other is damage.
TEST(SquishArea, FailedOpenTellsTheSystemsReasonAndWhatExists) {
  SquishScratch dir;
  WrittenBase whole = SimpleBase(2).Write(dir.dir(), "whole");
  WrittenBase noIndex = SimpleBase(2).Write(dir.dir(), "noindex");
  WrittenBase noData = SimpleBase(2).Write(dir.dir(), "nodata");
  WrittenBase damaged = SimpleBase(2).Write(dir.dir(), "damaged");
  ASSERT_EQ(::unlink(noIndex.sqi.c_str()), 0);
  ASSERT_EQ(::unlink(noData.sqd.c_str()), 0);
  SetU16(damaged.sqd, sqoff::cbFrameHeader, 10);
  struct Case {
    std::string path;
    uint16_t error;
    int systemError;
    int16_t presence;
  } cases[] = {
      {dir.Path("never"), ErrNotFound, ENOENT, AreaMissing},
      {noIndex.path, ErrNotFound, ENOENT, AreaIncomplete},
      {noData.path, ErrNotFound, ENOENT, AreaIncomplete},
      {damaged.path, ErrBadFile, 0, AreaComplete},
      {dir.Path("never/below"), ErrNotFound, ENOENT, AreaMissing},
  };
  for (const Case &c : cases) {
    LastSystemError = -1;
    EXPECT_EQ(AreaOpen(c.path.c_str(), AreaOpenExisting, KindSquish), nullptr) << c.path;
    EXPECT_EQ(LastApiError, c.error) << c.path;
    EXPECT_EQ(LastSystemError, c.systemError) << c.path;
    EXPECT_EQ(AreaPresence(KindSquish, c.path.c_str()), c.presence) << c.path;
  }
  // A refused open (a file this user may not write) is told apart from a
  // missing one; a later successful open clears the reason.
  {
    FaultPlatform faults;
    faults.FailCall(Slot::Open, 1, EACCES);
    EXPECT_EQ(AreaOpen(whole.path.c_str(), AreaOpenExisting, KindSquish), nullptr);
    EXPECT_EQ(LastApiError, ErrNotFound);
    EXPECT_EQ(LastSystemError, EACCES);
  }
  MsgArea *area = AreaOpen(whole.path.c_str(), AreaOpenExisting, KindSquish);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(LastSystemError, 0);
  EXPECT_EQ(CloseSquishBase(area), 0);
  // Names are found in any letter case.
  WrittenBase upper = SimpleBase(1).Write(dir.dir(), "UPPER");
  EXPECT_EQ(AreaPresence(KindSquish, dir.Path("upper").c_str()), AreaComplete);
  EXPECT_EQ(AreaPresence(KindSquish, nullptr), AreaMissing);
  EXPECT_EQ(LastApiError, ErrBadArgument);
}

// A reader that may not write the files opens them read-only: it reads
// every message, and every change is refused at once with ErrWrongMode,
// the lock included (no five-second wait for a lock it can never hold).
TEST(SquishArea, ReadOnlyOpenReadsAndRefusesEveryChange) {
  ApiStartup startup{};
  startup.requiredVersion = 1;
  MsgOpenApi(&startup);
  SquishScratch dir;
  WrittenBase base = LegalLayout().Write(dir.dir(), "ro");
  const std::vector<uint8_t> data = ReadAll(base.sqd), index = ReadAll(base.sqi);
  FaultPlatform faults;
  faults.FakeSleep();
  MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenReadOnly, KindSquish | KindEcho);
  ASSERT_NE(area, nullptr) << LastApiError;
  EXPECT_EQ(area->messageCount, 3u);
  EXPECT_EQ(area->isEcho, 1);
  std::vector<std::string> addressees;
  for (uint32_t n = 1; n <= area->messageCount; ++n) {
    MsgHandle *msg = area->ops->MessageOpen(area, OpenRead, n);
    ASSERT_NE(msg, nullptr) << n;
    MsgHeader header{};
    EXPECT_NE(area->ops->MessageRead(msg, &header, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
    addressees.emplace_back(header.toName);
    EXPECT_EQ(area->ops->MessageClose(msg), 0);
  }
  EXPECT_EQ(addressees, (std::vector<std::string>{"Carol", "Alice", "Bob"}));
  EXPECT_EQ(area->ops->UidToNumber(area, area->ops->NumberToUid(area, 2), UidExact), 2u);

  for (uint16_t mode : {OpenCreate, OpenChange, OpenReadChange}) {
    LastApiError = 0;
    EXPECT_EQ(area->ops->MessageOpen(area, mode, mode == OpenCreate ? 0 : 1), nullptr) << mode;
    EXPECT_EQ(LastApiError, ErrWrongMode) << mode;
  }
  LastApiError = 0;
  EXPECT_EQ(area->ops->MessageKill(area, 1), -1);
  EXPECT_EQ(LastApiError, ErrWrongMode);
  LastApiError = 0;
  EXPECT_EQ(area->ops->HighWaterSet(area, 1), -1);
  EXPECT_EQ(LastApiError, ErrWrongMode);
  LastApiError = 0;
  EXPECT_EQ(area->ops->AreaLock(area), -1);
  EXPECT_EQ(LastApiError, ErrWrongMode);
  EXPECT_EQ(area->ops->AreaUnlock(area), -1);
  EXPECT_EQ(LastApiError, ErrNotLocked);
  EXPECT_EQ(faults.LockAttempts(), 0);
  EXPECT_EQ(faults.SleptMs(), 0u);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
  EXPECT_EQ(faults.Calls(Slot::WriteAt), 0);
  EXPECT_EQ(faults.Calls(Slot::Truncate), 0);
  EXPECT_EQ(ReadAll(base.sqd), data);
  EXPECT_EQ(ReadAll(base.sqi), index);

  // Read-only never creates: a missing base stays missing.
  EXPECT_EQ(AreaOpen(dir.Path("none").c_str(), AreaOpenReadOnly, KindSquish), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_FALSE(Exists(dir.Path("none.sqd")));
}

TEST(SquishArea, BadAreaHandle) {
  EXPECT_EQ(CloseSquishBase(nullptr), -1);
  EXPECT_EQ(LastApiError, ErrBadHandle);
  MsgArea fake{};
  EXPECT_EQ(CloseSquishBase(&fake), -1);
  EXPECT_EQ(LastApiError, ErrBadHandle);
}

// However deeply the area was locked, and even inside an exclusive section,
// closing it writes the base header and the cached index back and frees
// byte 0 for the next holder.
TEST(SquishAreaClose, ClosingALockedAreaWritesBackAndReleasesTheByte) {
  ApiStartup startup{};
  startup.requiredVersion = 1;
  MsgOpenApi(&startup);
  ASSERT_NE(startup.shareLoaded, 0);
  SquishScratch dir;
  WrittenBase base = SimpleBase(5).Write(dir.dir(), "locked");
  CountingHooks hooks;
  MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops->AreaLock(area), 0);
  ASSERT_EQ(area->ops->AreaLock(area), 0);
  ASSERT_EQ(EnterExclusive(area), 1);
  area->highWater = 3;
  ASSERT_EQ(PutEntry(SqdOf(area)->hix, 2, IndexEntry{base.frameOffsets[1], 2, 0x1234}), 1);
  EXPECT_EQ(GetU32(base.sqi, 12 + 8), SqNameHash("User 2")); // still cached only
  EXPECT_EQ(CloseSquishBase(area), 0);
  EXPECT_EQ(hooks.Outstanding(), 0u);
  EXPECT_EQ(hooks.LargeOutstanding(), 0u);

  EXPECT_EQ(GetU32(base.sqd, sqoff::dwHighWaterMark), 3u);
  EXPECT_EQ(GetU32(base.sqi, 12 + 8), 0x1234u);

  FaultPlatform faults;
  faults.FakeSleep();
  MsgArea *next = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ops->AreaLock(next), 0);
  EXPECT_EQ(faults.LockAttempts(), 1);
  EXPECT_EQ(faults.SleptMs(), 0u);
  EXPECT_EQ(CloseSquishBase(next), 0);
}

// A new message is reserved, then every write fails (a full disk): giving
// the number back at close needs a write and fails. Closing the area, by
// AreaClose or by ApiClose, still releases the lock, both descriptors and
// every block, and reports the failure instead of success.
TEST(SquishAreaClose, AFailedGiveBackStillReleasesEverythingAndIsReported) {
  for (bool byApiClose : {false, true}) {
    SCOPED_TRACE(byApiClose ? "ApiClose" : "AreaClose");
    ApiStartup startup{};
    MsgOpenApi(&startup);
    SquishScratch dir;
    WrittenBase base = SimpleBase(3).Write(dir.dir(), "reserved");
    const size_t descriptors = OpenDescriptorCount();
    CountingHooks hooks;
    FaultPlatform faults; // the area writes through the table it is opened under
    MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
    ASSERT_NE(area, nullptr);
    ASSERT_NE(area->ops->MessageOpen(area, OpenCreate, 0), nullptr);
    faults.FailWriteAt(1, WriteFault::NoSpace, true);
    LastApiError = ErrNone;
    EXPECT_EQ(byApiClose ? ApiClose() : area->ops->AreaClose(area), -1);
    EXPECT_EQ(LastApiError, ErrWriteFailed);
    faults.ResetCounts();
    EXPECT_EQ(hooks.Outstanding(), 0u);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    // Byte 0 is free for another holder, in this process too.
    int fd = Platform().Open(base.sqd.c_str(), PlatReadWrite);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Platform().LockByte0(fd), PlatLockTaken);
    Platform().Close(fd);
    EXPECT_EQ(ApiClose(), 0) << "nothing left open";
  }
}

} // namespace

namespace {

// Opens the base at path, kills message 1 under the area lock and tells
// whether the journal of that change is there, beside the data file, by
// the name given.
bool JournalOfKillIs(const std::string &path, const std::string &journal) {
  MsgArea *area = AreaOpen(path.c_str(), AreaOpenExisting, KindSquish);
  if (area == nullptr || area->ops->AreaLock(area) != 0) return false;
  const bool killed = area->ops->MessageKill(area, 1) == 0;
  const bool there = Exists(journal);
  area->ops->AreaUnlock(area);
  area->ops->AreaClose(area);
  return killed && there;
}

} // namespace

// Mail systems keep all their bases in one directory: a base opened under
// the name it is stored by costs no listing of that directory, however many
// files lie beside it. Only a name given in another letter case is looked
// up in the listing, and the journal is still named after the stored name.
TEST(SquishArea, ExactNameListsNoDirectory) {
  ApiStartup startup{};
  startup.requiredVersion = 1;
  MsgOpenApi(&startup);
  SquishScratch dir;
  for (int i = 0; i < 20; ++i) SimpleBase(1).Write(dir.dir(), "other" + std::to_string(i));
  WrittenBase exact = SimpleBase(3).Write(dir.dir(), "exact");
  {
    FaultPlatform faults;
    MsgArea *area = AreaOpen(exact.path.c_str(), AreaOpenExisting, KindSquish);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops->AreaLock(area), 0);
    EXPECT_EQ(area->ops->MessageKill(area, 2), 0);
    EXPECT_EQ(area->ops->AreaUnlock(area), 0);
    EXPECT_EQ(area->ops->AreaClose(area), 0);
    EXPECT_EQ(faults.Calls(Slot::OpenDir), 0);
  }
  SimpleBase(3).Write(dir.dir(), "UPPER");
  EXPECT_TRUE(JournalOfKillIs(dir.Path("upper"), dir.Path("UPPER.dvj")));
  EXPECT_FALSE(JournalOfKillIs(dir.Path("upper"), dir.Path("upper.dvj")));
  EXPECT_TRUE(JournalOfKillIs(exact.path, exact.path + ".dvj"));
  ApiClose();
}
