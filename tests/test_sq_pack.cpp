// AreaPack: bases laid out byte by byte with free frames and slack in every
// place come out with every message as it was (bytes, number, UID, index
// hash), the data file as short as its messages, and a clean check; a base
// another descriptor holds open is left alone; a program that opens the
// base during the pack waits and then finds a sound base; a pack killed at
// any of its writes is finished or thrown away by the next lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dovaru/sys/platform.h"
#include "tests/support/dying_child.h"
#include "tests/support/power_cut.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_setup.h"

namespace {

using namespace testsupport;

// One message as a reader sees it, with its place in the index.
struct Kept {
  std::string header, control, text;
  uint32_t uid, hash;
  bool operator==(const Kept &) const = default;
};

std::vector<Kept> MessagesOf(const std::string &path) {
  SquishDump d = ReadBase(path);
  std::vector<Kept> out;
  std::vector<const DumpFrame *> frames = d.Messages();
  for (size_t i = 0; i < frames.size(); ++i) {
    const DumpFrame &f = *frames[i];
    out.push_back({std::string(reinterpret_cast<const char *>(&f.header), sizeof f.header), f.control, f.text,
                   d.index[i].dwUid, d.index[i].dwNameHash});
  }
  return out;
}

MsgHeader Header(int k) { return MakeHeader("User " + std::to_string(k), "Sender", "Subject " + std::to_string(k)); }

// Layouts: where the free frames lie, and what else the base holds.
struct Layout {
  const char *name;
  std::string plan; // per frame in file order: m message, s message with slack, f free
  bool outOfOrder;  // the message chain runs backwards through the file
  uint32_t blankTail;
};

SquishFixture Build(const Layout &l) {
  SquishFixture fx;
  int k = 0;
  for (char c : l.plan) {
    if (c == 'f') {
      fx.AddFree(100 + 37 * (k % 5));
      continue;
    }
    ++k;
    fx.AddMessage(Header(k), std::string(50 + 13 * k, 'a' + k % 26) + "\r",
                  k % 2 ? "\001MSGID: 2:5020/1 " + std::to_string(k) : "", c == 's' ? 77 : 0);
  }
  if (l.outOfOrder) {
    std::vector<size_t> chain;
    for (size_t i = fx.frames.size(); i-- > 0;)
      if (fx.frames[i].kind != kSqKindFree) chain.push_back(i);
    fx.messageChain = chain;
  }
  for (uint32_t i = 0; i < l.blankTail; ++i) fx.extraIndex.push_back(kSqBlankEntry);
  fx.header.dwHighWaterMark = 2;
  fx.header.dwMessageLimit = 500;
  fx.header.dwKeepFirst = 1;
  fx.header.wAuxLimit = 9;
  return fx;
}

const Layout kLayouts[] = {
    {"FreeAtStart", "ffmmmm", false, 0},    {"FreeInMiddle", "mmfmfmm", false, 0},
    {"FreeAtEnd", "mmmmff", false, 0},      {"FreeEverywhere", "fmfsfmfmsf", false, 3},
    {"ChainOutOfFileOrder", "mfmsfmm", true, 0}, {"OnlyFree", "fff", false, 2},
    {"SlackOnly", "msms", false, 0},
};

class PackLayouts : public testing::TestWithParam<Layout> {};

TEST_P(PackLayouts, KeepsEveryMessageAndEndsAfterTheLast) {
  SquishSetup s(Build(GetParam()));
  const std::vector<Kept> before = MessagesOf(s.wb.path);
  const std::string first = before.empty() ? "" : ReadSubject(s.area.get(), 1);
  const DumpBaseHeader h0 = ReadBase(s.wb.path).header;
  AreaSpace space{};
  ASSERT_EQ(AreaPack(s.area.get(), 0, &space), PackDone) << LastApiError;

  SquishDump d = ReadBase(s.wb.path);
  EXPECT_EQ(CheckConsistency(d), std::vector<std::string>{});
  EXPECT_EQ(MessagesOf(s.wb.path), before);
  uint64_t used = 256;
  for (const DumpFrame *f : d.Messages()) {
    used += 28 + f->dwMessageLen;
    EXPECT_EQ(f->dwFrameLen, f->dwMessageLen);
  }
  EXPECT_EQ(d.dataLength, used);
  EXPECT_EQ(d.header.foEndOfData, used);
  EXPECT_EQ(d.header.foFreeHead, 0u);
  EXPECT_EQ(d.header.foFreeTail, 0u);
  EXPECT_EQ(d.indexLength, 12u * before.size());
  EXPECT_EQ(d.MessageChain().size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(d.index[i].foFrame, d.MessageChain()[i]);
  EXPECT_EQ(d.header.dwMessageCount, h0.dwMessageCount);
  EXPECT_EQ(d.header.dwNextUid, h0.dwNextUid);
  EXPECT_EQ(d.header.dwHighWaterMark, h0.dwHighWaterMark);
  EXPECT_EQ(d.header.dwMessageLimit, h0.dwMessageLimit);
  EXPECT_EQ(d.header.dwKeepFirst, h0.dwKeepFirst);
  EXPECT_EQ(d.header.wAuxLimit, h0.wAuxLimit);
  EXPECT_EQ(space.dataLength, h0.foEndOfData);
  EXPECT_EQ(space.packedLength, used);
  EXPECT_FALSE(dovaru::NameTaken((s.wb.path + ".dvj").c_str())) << "the journal is gone";

  // The handle goes on reading the packed base; a second pack changes nothing.
  if (!before.empty()) {
    EXPECT_EQ(ReadSubject(s.area.get(), 1), first);
  }
  const std::vector<uint8_t> sqd = ReadAll(s.wb.sqd), sqi = ReadAll(s.wb.sqi);
  ASSERT_EQ(AreaPack(s.area.get(), 0, &space), PackDone);
  EXPECT_EQ(space.packedLength, space.dataLength);
  EXPECT_EQ(ReadAll(s.wb.sqd), sqd);
  EXPECT_EQ(ReadAll(s.wb.sqi), sqi);
}

INSTANTIATE_TEST_SUITE_P(Bases, PackLayouts, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout> &i) { return std::string(i.param.name); });

TEST(PackMeasure, CountsTheFreeChainAndTheSlackWithoutChangingAnything) {
  SquishSetup s(Build({"", "mfmsff", false, 0}));
  const std::vector<uint8_t> sqd = ReadAll(s.wb.sqd);
  AreaSpace space{};
  ASSERT_EQ(AreaPack(s.area.get(), PackMeasure, &space), PackDone);
  EXPECT_EQ(space.freeFrames, 3u);
  EXPECT_EQ(space.freeBytes, (28u + 100) + (28 + 100 + 37 * 3) + (28 + 100 + 37 * 4));
  EXPECT_EQ(space.dataLength, sqd.size());
  EXPECT_EQ(space.dataLength - space.packedLength, space.freeBytes + 77);
  EXPECT_EQ(ReadAll(s.wb.sqd), sqd);
}

// What the base looks like while one of its files is held, or when the
// pack cannot go on: nothing of it changes, and the answer says why.
class PackRefused : public testing::Test {
 protected:
  PackRefused() : s(Build({"", "mfmfm", false, 0})), sqd(ReadAll(s.wb.sqd)), sqi(ReadAll(s.wb.sqi)) {}
  void ExpectUnchanged() {
    EXPECT_EQ(ReadAll(s.wb.sqd), sqd);
    EXPECT_EQ(ReadAll(s.wb.sqi), sqi);
    EXPECT_FALSE(dovaru::NameTaken((s.wb.path + ".dvj").c_str())) << "no journal is left";
  }
  // The fault table the area was opened under, with nothing counted or pending.
  FaultPlatform &Faults() {
    faults_.ResetCounts();
    return faults_;
  }
  FaultPlatform faults_; // before the area: it goes through this table
  SquishSetup s;
  std::vector<uint8_t> sqd, sqi;
};

TEST_F(PackRefused, WhileAnotherDescriptorHasEitherFileOpen) {
  for (const std::string &file : {s.wb.sqd, s.wb.sqi}) {
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(AreaPack(s.area.get(), 0, nullptr), PackBaseOpen) << file;
    close(fd);
    ExpectUnchanged();
  }
}

TEST_F(PackRefused, WhereLeasesCannotBeHadOrTheDiskIsFull) {
  struct Case {
    Slot slot;
    int error;
    int outcome;
  } cases[] = {{Slot::LeaseTake, EINVAL, PackNoLeases}, {Slot::LeaseTake, EPERM, PackNoRight},
               {Slot::LeaseTake, EACCES, PackNoRight}};
  for (const Case &c : cases) {
    FaultPlatform &faults = Faults();
    faults.FailCall(c.slot, 1, c.error);
    EXPECT_EQ(AreaPack(s.area.get(), 0, nullptr), c.outcome) << c.error;
    ExpectUnchanged();
  }
  FaultPlatform &faults = Faults();
  faults.FillDisk(600);
  EXPECT_EQ(AreaPack(s.area.get(), 0, nullptr), PackNoRoom);
  ExpectUnchanged();
}

TEST_F(PackRefused, ForOpenMessagesALockedHandleOrAReadOnlyOne) {
  MsgHandle *m = s.area->ops->MessageOpen(s.area.get(), OpenRead, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(AreaPack(s.area.get(), 0, nullptr), -1);
  EXPECT_EQ(LastApiError, ErrMessagesOpen);
  s.area->ops->MessageClose(m);
  ASSERT_EQ(s.area.Lock(), 0);
  EXPECT_EQ(AreaPack(s.area.get(), 0, nullptr), -1);
  EXPECT_EQ(LastApiError, ErrBadArgument);
  s.area->ops->AreaUnlock(s.area.get());
  s.area.Close();
  SquishArea readOnly(s.wb.path, AreaOpenReadOnly);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(AreaPack(readOnly.get(), 0, nullptr), -1);
  EXPECT_EQ(LastApiError, ErrWrongMode);
  ExpectUnchanged();
}

TEST(PackOther, AMsgDirectoryIsNeverRenumbered) {
  SquishScratch scratch;
  ApiSession api;
  MsgArea *area = AreaOpen(scratch.dir().c_str(), AreaOpenExisting, KindMsgDirectory);
  ASSERT_NE(area, nullptr);
  AreaSpace space{1, 2, 3, 4};
  EXPECT_EQ(AreaPack(area, 0, &space), PackNotSquish);
  EXPECT_EQ(space.dataLength + space.freeFrames + space.freeBytes + space.packedLength, 0u);
  area->ops->AreaClose(area);
  EXPECT_EQ(AreaPack(nullptr, 0, nullptr), -1);
  EXPECT_EQ(LastApiError, ErrBadHandle);
}

// ---- another program opens the base during the pack ---------------------------------

// The reader: opens the file (waiting while our lease holds it), then
// reports through its exit status whether the base it finds is sound and
// holds `want` messages as they were.
pid_t gReader = -1;
std::string gPath;
std::vector<Kept> gWant;

pid_t StartReader() {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open((gPath + ".sqd").c_str(), O_RDONLY);
    const bool sound = fd >= 0 && CheckConsistency(ReadBase(gPath)).empty() && MessagesOf(gPath) == gWant;
    _exit(sound ? 0 : 1);
  }
  return pid;
}

// Waits (a bounded while) until the kernel tells the lease holder that the
// reader is waiting.
void AwaitBreak(int fd) {
  for (int i = 0; i < 500 && dovaru::PosixPlatform().LeaseHeld(fd) == 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// LeaseHeld starts the reader the first time the pack looks at its leases
// (the build stops, and the base stays as it was)...
int ReaderAtFirstLook(int fd) {
  if (gReader < 0) {
    gReader = StartReader();
    AwaitBreak(fd);
  }
  return dovaru::PosixPlatform().LeaseHeld(fd);
}
// ... or Truncate starts it when the copy over the base has begun (the pack
// finishes it first).
int ReaderDuringCopy(int fd, uint64_t length) {
  if (gReader < 0) {
    gReader = StartReader();
    AwaitBreak(fd);
  }
  return dovaru::PosixPlatform().Truncate(fd, length);
}

int ReaderStatus() {
  int status = -1;
  waitpid(gReader, &status, 0);
  gReader = -1;
  return status;
}

TEST(PackWithAReader, StopsBeforeTheCopyAndLetsTheReaderGoOn) {
  // The area looks at its leases through the table it is opened under.
  dovaru::PlatformOps ops = dovaru::PosixPlatform();
  ops.LeaseHeld = ReaderAtFirstLook;
  dovaru::SetPlatform(&ops);
  SquishSetup s(Build({"", "mfmfmfm", false, 0}));
  dovaru::SetPlatform(nullptr);
  gPath = s.wb.path;
  gWant = MessagesOf(s.wb.path);
  const std::vector<uint8_t> sqd = ReadAll(s.wb.sqd);
  const int16_t result = AreaPack(s.area.get(), 0, nullptr);
  EXPECT_EQ(result, PackInterrupted);
  const int status = ReaderStatus();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadAll(s.wb.sqd), sqd);
}

TEST(PackWithAReader, FinishesTheCopyFirstAndTheReaderFindsThePackedBase) {
  dovaru::PlatformOps ops = dovaru::PosixPlatform();
  ops.Truncate = ReaderDuringCopy;
  dovaru::SetPlatform(&ops);
  SquishSetup s(Build({"", "mfmfmfm", false, 0}));
  dovaru::SetPlatform(nullptr);
  gPath = s.wb.path;
  gWant = MessagesOf(s.wb.path);
  const uint64_t before = FileLength(s.wb.sqd);
  const int16_t result = AreaPack(s.area.get(), 0, nullptr);
  EXPECT_EQ(result, PackDone);
  const int status = ReaderStatus();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(FileLength(s.wb.sqd), before);
}

// ---- a pack killed at any write ------------------------------------------------------

// Packs in a child that ends itself right after its nth change (0: never);
// returns how many changes it made when it lived.
uint64_t PackDying(const std::string &path, uint64_t n, bool *died) {
  uint64_t changes = 0;
  const int status = RunDying(n, false, [&] {
    ApiSession api;
    MsgArea *area = AreaOpen(path.c_str(), AreaOpenExisting, KindSquish);
    return area != nullptr && AreaPack(area, 0, nullptr) == PackDone ? 0 : 1;
  }, &changes);
  *died = DiedOfIt(status);
  return changes;
}

TEST(PackCrash, EveryWriteOfAPackOfTwoHundredMessagesHealsAtTheNextLock) {
  SquishScratch scratch;
  SquishFixture fx;
  for (int k = 1; k <= 200; ++k) {
    if (k % 3 == 0) fx.AddFree(60 + k);
    fx.AddMessage(Header(k), std::string(40 + k % 90, 'a' + k % 26) + "\r", k % 4 ? "" : "\001PID: x", k % 7 ? 0 : 9);
  }
  const WrittenBase wb = fx.Write(scratch.dir(), "CRASH");
  const std::vector<uint8_t> sqd = ReadAll(wb.sqd), sqi = ReadAll(wb.sqi);
  const std::vector<Kept> want = MessagesOf(wb.path);
  bool died = false;
  const uint64_t total = PackDying(wb.path, 0, &died);
  ASSERT_GT(total, 3u);
  const uint64_t packedLength = FileLength(wb.sqd);
  for (uint64_t n = 1; n <= total; ++n) {
    WriteAll(wb.sqd, sqd);
    WriteAll(wb.sqi, sqi);
    PackDying(wb.path, n, &died);
    ASSERT_TRUE(died) << n;
    {
      ApiSession api;
      SquishArea area(wb.path);
      ASSERT_TRUE(area) << n;
      ASSERT_EQ(area.Lock(), 0) << n << " " << LastApiError;
      area->ops->AreaUnlock(area.get());
    }
    EXPECT_FALSE(dovaru::NameTaken((wb.path + ".dvj").c_str())) << n;
    EXPECT_EQ(CheckConsistency(ReadBase(wb.path)), std::vector<std::string>{}) << n;
    EXPECT_EQ(MessagesOf(wb.path), want) << n;
    const uint64_t length = FileLength(wb.sqd);
    EXPECT_TRUE(length == sqd.size() || length == packedLength) << n << ": " << length;
    // A plain pack afterwards packs it whole.
    ApiSession api;
    SquishArea area(wb.path);
    ASSERT_EQ(AreaPack(area.get(), 0, nullptr), PackDone) << n;
    EXPECT_EQ(FileLength(wb.sqd), packedLength) << n;
    EXPECT_EQ(MessagesOf(wb.path), want) << n;
  }
}

// ---- a power loss at any point of a pack ---------------------------------------------
// One pack is recorded, call by call; the states a power loss can leave
// after any call are built from it (tests/support/power_cut.h) and the next
// lock of each must find every message.

TEST(PackPowerLoss, AtAnyCallTheNextLockFindsEveryMessage) {
  SquishScratch scratch;
  SquishFixture fx;
  for (int k = 1; k <= 60; ++k) {
    if (k % 3 == 0) fx.AddFree(80 + k);
    fx.AddMessage(Header(k), std::string(40 + k, 'a' + k % 26) + "\r", k % 4 ? "" : "\001PID: x");
  }
  const WrittenBase wb = fx.Write(scratch.dir(), "CUT");
  const FileSet start = {{wb.sqd, ReadAll(wb.sqd)}, {wb.sqi, ReadAll(wb.sqi)}};
  const std::vector<Kept> want = MessagesOf(wb.path);
  std::vector<RecordedOp> ops;
  {
    PowerCutLog log;
    {
      ApiSession api;
      SquishArea area(wb.path);
      ASSERT_EQ(AreaPack(area.get(), 0, nullptr), PackDone);
    }
    ops = log.Ops();
  }
  const std::string journal = wb.path + ".dvj";
  const size_t built = PowerCutStates(start, ops).ForEach(3, 60, [&](const CutState &s) {
    for (const auto &[path, bytes] : s.files) WriteAll(path, bytes);
    if (!s.files.count(journal)) std::remove(journal.c_str());
    {
      ApiSession api;
      SquishArea area(wb.path);
      ASSERT_TRUE(area) << s.cut;
      ASSERT_EQ(area.Lock(), 0) << "after call " << s.cut << ": " << LastApiError;
      area->ops->AreaUnlock(area.get());
    }
    EXPECT_FALSE(dovaru::NameTaken(journal.c_str())) << s.cut;
    EXPECT_EQ(CheckConsistency(ReadBase(wb.path)), std::vector<std::string>{}) << s.cut;
    EXPECT_EQ(MessagesOf(wb.path), want) << s.cut;
  });
  EXPECT_GT(built, 1u) << "no state of the pack was built";
}

} // namespace
