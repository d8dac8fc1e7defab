// Opening messages for reading (modes 1 to 3) and reading them: every legal
// layout, the position rules, the read arithmetic, the UID carried in the
// stored header, every kind of damage, and the cost of the expiry walk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "squish/sq_internal.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"

using namespace dovaru;
using namespace testsupport;

namespace {

struct Expected {
  std::string to, control, text;
};

// Chain order differs from file order; free frames of several sizes lie
// between the messages; slack follows some messages; the index has a stale
// and a blank entry past the count.
SquishFixture LegalLayout(std::vector<Expected> *expected) {
  SquishFixture fx;
  size_t a = fx.AddMessage(MakeHeader("Alice"), "alpha text", "\001PID: a\001MSGID: 1", 40);
  fx.AddFree(64);
  size_t b = fx.AddMessage(MakeHeader("Bob"), "", "", 0);
  fx.AddFree(300);
  size_t c = fx.AddMessage(MakeHeader("Carol"), std::string(1000, 'c'), "", 3);
  fx.AddFree(28);
  size_t d = fx.AddMessage(MakeHeader("Dave"), "dave", "\001X", 0);
  fx.messageChain = std::vector<size_t>{c, a, d, b};
  fx.freeChain = std::vector<size_t>{3, 5, 1};
  fx.extraIndex = {{700, 90, 5}, kSqBlankEntry};
  *expected = {{"Carol", "", std::string(1000, 'c')},
               {"Alice", "\001PID: a\001MSGID: 1", "alpha text"},
               {"Dave", "\001X", "dave"},
               {"Bob", "", ""}};
  return fx;
}

class ReadTest : public ::testing::Test {
 protected:
  void Open(const SquishFixture &fx) {
    base_ = fx.Write(dir_.dir(), "read");
    area_ = AreaOpen(base_.path.c_str(), AreaOpenExisting, KindSquish);
    ASSERT_NE(area_, nullptr) << LastApiError;
  }
  void TearDown() override {
    if (area_ != nullptr) {
      EXPECT_EQ(area_->ops->AreaClose(area_), 0);
    }
  }
  MsgHandle *OpenMsg(uint32_t number, uint16_t mode = OpenRead) {
    return area_->ops->MessageOpen(area_, mode, number);
  }
  void WalkTheArea(const FaultPlatform &faults, uint32_t count, uint64_t windows);
  void ExpectMessage(MsgHandle *m, const Expected &e) {
    ASSERT_NE(m, nullptr) << LastApiError;
    MsgHeader h;
    char control[256], text[2048];
    std::memset(control, 0x7E, sizeof control);
    uint32_t got = area_->ops->MessageRead(m, &h, 0, sizeof text, text, sizeof control, control);
    EXPECT_EQ(got, e.text.size());
    EXPECT_STREQ(h.toName, e.to.c_str());
    EXPECT_EQ(std::string(text, got), e.text);
    EXPECT_EQ(std::string(control, e.control.size()), e.control);
    EXPECT_EQ(control[e.control.size()], 0x7E); // nothing added behind it
  }

  SquishScratch dir_;
  WrittenBase base_;
  MsgArea *area_ = nullptr;
};

TEST_F(ReadTest, EveryMessageOfALegalLayoutReadsBackInChainOrder) {
  std::vector<Expected> expected;
  Open(LegalLayout(&expected));
  ASSERT_EQ(area_->messageCount, 4u);
  // Walking forward through the cursor...
  for (uint32_t n = 1; n <= 4; ++n) {
    MsgHandle *m = OpenMsg(NextMessage);
    ExpectMessage(m, expected[n - 1]);
    EXPECT_EQ(area_->currentNumber, n);
    EXPECT_EQ(area_->ops->MessageClose(m), 0);
  }
  EXPECT_EQ(OpenMsg(NextMessage), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_EQ(area_->currentNumber, 4u);
  // ...backward...
  for (uint32_t n = 3; n >= 1; --n) {
    MsgHandle *m = OpenMsg(PreviousMessage);
    ExpectMessage(m, expected[n - 1]);
    area_->ops->MessageClose(m);
  }
  // ...and by number, through the index, in any order.
  for (uint32_t n : {3u, 1u, 4u, 2u, 2u}) {
    MsgHandle *m = OpenMsg(n);
    ExpectMessage(m, expected[n - 1]);
    area_->ops->MessageClose(m);
  }
}

TEST_F(ReadTest, AnEmptyBaseHasNothingToOpen) {
  Open(SquishFixture{});
  EXPECT_EQ(area_->messageCount, 0u);
  for (uint32_t n : {1u, static_cast<uint32_t>(NextMessage), static_cast<uint32_t>(CurrentMessage)}) {
    EXPECT_EQ(OpenMsg(n), nullptr) << n;
    EXPECT_EQ(LastApiError, ErrNotFound);
  }
}

TEST_F(ReadTest, SpecialNumbersAndThePositionBeforeTheFirst) {
  Open(SimpleBase(3));
  MsgHandle *m = OpenMsg(2);
  ASSERT_NE(m, nullptr);
  area_->ops->MessageClose(m);
  EXPECT_EQ(OpenMsg(0), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_EQ(area_->currentNumber, 0u);
  // PreviousMessage from 0 is 0xFFFFFFFF: not a message.
  EXPECT_EQ(OpenMsg(PreviousMessage), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  m = OpenMsg(NextMessage);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(AsSquish(m)->MsgNumber, 1u);
  area_->ops->MessageClose(m);
  m = OpenMsg(CurrentMessage);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(AsSquish(m)->MsgNumber, 1u);
  area_->ops->MessageClose(m);
  // A failed open past the end keeps the position.
  EXPECT_EQ(OpenMsg(4), nullptr);
  EXPECT_EQ(area_->currentNumber, 1u);
}

TEST_F(ReadTest, TextOffsetsAndCounts) {
  SquishFixture fx;
  fx.AddMessage(MakeHeader("X"), "0123456789", "\001CTRL", 25);
  Open(fx);
  MsgHandle *m = OpenMsg(1);
  ASSERT_NE(m, nullptr);
  struct Case {
    uint32_t offset, wanted;
    std::string text;
    uint32_t positionAfter;
  } cases[] = {
      {0, 4, "0123", 4},     {4, 100, "456789", 10}, {9, 1, "9", 10},
      {10, 5, "", 10},       {500, 5, "", 10},       {0, 0, "", 10},
  };
  for (const Case &c : cases) {
    char text[64];
    uint32_t got = area_->ops->MessageRead(m, nullptr, c.offset, c.wanted, text, 0, nullptr);
    EXPECT_EQ(std::string(text, got), c.text) << c.offset << "+" << c.wanted;
    EXPECT_EQ(m->position, c.positionAfter) << c.offset << "+" << c.wanted;
  }
  // Control information: at most what is stored, never a terminator.
  char control[3];
  EXPECT_EQ(area_->ops->MessageRead(m, nullptr, 0, 0, nullptr, sizeof control, control), 0u);
  EXPECT_EQ(std::string(control, 3), "\001CT");
  area_->ops->MessageClose(m);
}

TEST_F(ReadTest, CarriedUidIsTakenOutOfTheHeader) {
  SquishFixture fx;
  MsgHeader h = MakeHeader("Uid", "From", "Subj", AttrPrivate | AttrUidCarried);
  h.replies[0] = 17;
  h.replies[9] = 4242;
  fx.AddMessage(h);
  Open(fx);
  MsgHandle *m = OpenMsg(1);
  ASSERT_NE(m, nullptr);
  for (int pass = 0; pass < 2; ++pass) { // the first read is served from the open
    MsgHeader got;
    AsSquish(m)->MsgUid = 0;
    ASSERT_EQ(area_->ops->MessageRead(m, &got, 0, 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(+got.attributes, AttrPrivate) << pass;
    EXPECT_EQ(+got.replies[9], 0u) << pass;
    EXPECT_EQ(+got.replies[0], 17u) << pass;
    EXPECT_EQ(AsSquish(m)->MsgUid, 4242u) << pass;
  }
  area_->ops->MessageClose(m);
}

TEST_F(ReadTest, ReadingNeedsAReadMode) {
  Open(SimpleBase(2));
  struct Case {
    uint16_t mode;
    bool reads;
  } cases[] = {{OpenRead, true}, {OpenChange, false}, {OpenReadChange, true}};
  for (const Case &c : cases) {
    MsgHandle *m = OpenMsg(2, c.mode);
    ASSERT_NE(m, nullptr) << c.mode;
    MsgHeader h;
    uint32_t got = area_->ops->MessageRead(m, &h, 0, 0, nullptr, 0, nullptr);
    if (c.reads) {
      EXPECT_EQ(got, 0u);
      EXPECT_STREQ(h.toName, "User 2");
    } else {
      EXPECT_EQ(got, 0xFFFFFFFFu);
      EXPECT_EQ(LastApiError, ErrWrongMode);
    }
    area_->ops->MessageClose(m);
  }
}

TEST_F(ReadTest, StaleHandlesFailTheirChecks) {
  Open(SimpleBase(2));
  MsgHandle *m = OpenMsg(1);
  ASSERT_NE(m, nullptr);
  MsgHandle copy = *m; // what a caller holding a stale handle would present
  EXPECT_EQ(area_->ops->MessageClose(m), 0);
  copy.magic = 0;
  EXPECT_EQ(ReadSquishMessage(&copy, nullptr, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(LastApiError, ErrBadHandle);
  EXPECT_EQ(CloseSquishMessage(nullptr), -1);
  EXPECT_EQ(LastApiError, ErrBadHandle);
  EXPECT_EQ(OpenSquishMessage(nullptr, OpenRead, 1), nullptr);
  EXPECT_EQ(LastApiError, ErrBadHandle);
}

TEST_F(ReadTest, ShortReadOfAPartFails) {
  Open(SimpleBase(2));
  MsgHandle *m = OpenMsg(2);
  ASSERT_NE(m, nullptr);
  char text[16];
  MsgHeader h;
  Truncate(base_.sqd, base_.frameOffsets[1] + 28 + 238 + 2);
  EXPECT_EQ(area_->ops->MessageRead(m, nullptr, 0, sizeof text, text, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(LastApiError, ErrBadFile);
  // The header fetched at open still reads; a second header read goes to
  // the file and sees the file as it is.
  ASSERT_EQ(area_->ops->MessageRead(m, &h, 0, 0, nullptr, 0, nullptr), 0u);
  Truncate(base_.sqd, base_.frameOffsets[1] + 100);
  EXPECT_EQ(area_->ops->MessageRead(m, &h, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(LastApiError, ErrBadFile);
  area_->ops->MessageClose(m);
}

// Damage to message 2 of 3 (or to the files), LevelDB log_test style: each
// case names the bytes it changes and the code the open of message 2 gives.
// Messages 1 and 3 keep opening, and nothing crashes, hangs or reads past
// the file.
enum class Where { Frame2, Index2, DataFile, IndexFile };

struct Damage {
  const char *what;
  Where where;
  uint32_t offset; // inside the frame / entry, or the new file length
  int width;       // 16, 32, or 0 for a truncation
  uint32_t value;
  uint16_t expected;
};

const Damage kDamage[] = {
    {"wrong frame id", Where::Frame2, sqoff::dwFrameId, 32, 0x53440000u, ErrBadFile},
    {"frame on the free chain", Where::Frame2, sqoff::wFrameKind, 16, FRAME_KIND_FREE, ErrDeleted},
    {"frame being updated", Where::Frame2, sqoff::wFrameKind, 16, FRAME_KIND_UPDATING, ErrInUse},
    {"unknown frame kind", Where::Frame2, sqoff::wFrameKind, 16, 2, ErrBadFile},
    {"next link past the end", Where::Frame2, sqoff::foNextFrame, 32, 0x7FFF0000u, ErrBadFile},
    {"prev link past the end", Where::Frame2, sqoff::foPrevFrame, 32, 0x7FFF0000u, ErrBadFile},
    {"message shorter than its header", Where::Frame2, sqoff::dwMessageLen, 32, 237, ErrBadFile},
    {"control longer than the message", Where::Frame2, sqoff::dwControlLen, 32, 0xFFFFFFF0u, ErrBadFile},
    {"message longer than its frame", Where::Frame2, sqoff::dwMessageLen, 32, 0x7FFFFFFFu, ErrBadFile},
    {"index entry points below 256", Where::Index2, 0, 32, 100, ErrBadArgument},
    {"index entry points past the end", Where::Index2, 0, 32, 0x00FFFFFFu, ErrBadFile},
    {"index entry points into a frame", Where::Index2, 0, 32, 300, ErrBadFile},
    {"index entry without a frame", Where::Index2, 0, 32, 0, ErrNotFound},
    {"data file truncated inside frame 2", Where::DataFile, 10, 0, 0, ErrBadFile},
    {"index shorter than the count", Where::IndexFile, 12 + 5, 0, 0, ErrBadFile},
};

TEST(ReadDamage, EveryDamagedMessageGivesItsCode) {
  for (const Damage &c : kDamage) {
    SquishScratch dir;
    WrittenBase base = SimpleBase(3).Write(dir.dir(), "dmg");
    const uint32_t frame2 = base.frameOffsets[1];
    switch (c.where) {
    case Where::Frame2:
      if (c.width == 16) SetU16(base.sqd, frame2 + c.offset, static_cast<uint16_t>(c.value));
      else SetU32(base.sqd, frame2 + c.offset, c.value);
      break;
    case Where::Index2: SetU32(base.sqi, 12 + c.offset, c.value); break;
    case Where::DataFile: Truncate(base.sqd, frame2 + c.offset); break;
    case Where::IndexFile: Truncate(base.sqi, c.offset); break;
    }
    MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
    ASSERT_NE(area, nullptr) << c.what;
    EXPECT_EQ(area->ops->MessageOpen(area, OpenRead, 2), nullptr) << c.what;
    EXPECT_EQ(LastApiError, c.expected) << c.what;
    EXPECT_EQ(area->currentNumber, 0u) << c.what;
    MsgHandle *first = area->ops->MessageOpen(area, OpenRead, 1);
    EXPECT_NE(first, nullptr) << c.what;
    area->ops->MessageClose(first);
    // Message 3 lies behind the cut of either file; elsewhere it still opens.
    if (c.where == Where::Frame2 || c.where == Where::Index2) {
      MsgHandle *third = area->ops->MessageOpen(area, OpenReadChange, 3);
      EXPECT_NE(third, nullptr) << c.what;
      area->ops->MessageClose(third);
    }
    area->ops->AreaClose(area);
  }
}

// n messages "User k" with `textBytes` of text each, in file order.
SquishFixture BaseOfSize(uint32_t n, uint32_t textBytes) {
  SquishFixture fx;
  for (uint32_t k = 1; k <= n; ++k)
    fx.AddMessage(MakeHeader("User " + std::to_string(k), "Sender", "Message " + std::to_string(k)),
                  std::string(textBytes, 'x'));
  return fx;
}

// The expiry walk (open, read the header, close, for every message) over a
// chain that runs forward through the file is served from the read-ahead
// window, with the area locked or not, and the index is not read at all.
// The walk reads one buffer per kWindowBytes of data file. Jumping around under the lock reads at most one frame per
// message. A chain that runs backward through the file never reads ahead
// (each frame its own small read). Nothing that outlives the pass is
// allocated beyond the buffer, and the window goes back when the lock is
// released.
TEST_F(ReadTest, ExpiryWalkReadsTheDataFileInWindows) {
  const uint32_t kCount = 400; // about 1.2 MB of data file: three buffers
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    CountingHooks hooks; // before the open: every block of the area is counted
    FaultPlatform faults; // likewise: the area reads through the table it is opened under
    Open(BaseOfSize(kCount, 3000));
    const size_t areaBlocks = hooks.Outstanding();
    if (locked) {
      ASSERT_EQ(area_->ops->AreaLock(area_), 0);
    }
    faults.ResetCounts();
    const uint64_t length = FileLength(base_.sqd);
    WalkTheArea(faults, kCount, length / kWindowBytes + 1);
    // The buffer, kept for the pass, and under the lock the index cache's
    // segment array.
    EXPECT_LE(hooks.Outstanding(), areaBlocks + (locked ? 2 : 1));
    if (locked) {
      faults.ResetCounts();
      for (uint32_t n = kCount; n >= 1; n -= 3) {
        MsgHandle *m = area_->ops->MessageOpen(area_, OpenRead, n);
        ASSERT_NE(m, nullptr);
        area_->ops->MessageClose(m);
        if (n < 3) break;
      }
      EXPECT_LE(faults.Calls(Slot::ReadAt), static_cast<int>((kCount + 2) / 3));
      EXPECT_EQ(area_->ops->AreaUnlock(area_), 0);
      EXPECT_EQ(hooks.Outstanding(), areaBlocks) << "the buffer is given back at unlock";
    }
    EXPECT_EQ(area_->ops->AreaClose(area_), 0);
    area_ = nullptr;
    EXPECT_EQ(hooks.Outstanding(), 0u);
    EXPECT_EQ(hooks.ForeignFrees(), 0u);
  }
  // Chain order is the reverse of file order: every step goes backward.
  SquishFixture reversed = BaseOfSize(50, 3000);
  std::vector<size_t> chain;
  for (size_t k = 50; k >= 1; --k) chain.push_back(k - 1);
  reversed.messageChain = chain;
  FaultPlatform faults;
  Open(reversed);
  faults.ResetCounts();
  for (uint32_t n = 1; n <= 50; ++n) {
    MsgHandle *m = area_->ops->MessageOpen(area_, OpenRead, n);
    ASSERT_NE(m, nullptr) << n;
    area_->ops->MessageClose(m);
  }
  EXPECT_EQ(faults.Calls(Slot::ReadAt), 50);
  EXPECT_EQ(area_->ops->AreaClose(area_), 0);
  area_ = nullptr;
}

void ReadTest::WalkTheArea(const FaultPlatform &faults, uint32_t kCount, uint64_t windows) {
  for (uint32_t n = 1; n <= kCount; ++n) {
    MsgHandle *m = area_->ops->MessageOpen(area_, OpenRead, n);
    ASSERT_NE(m, nullptr) << n;
    MsgHeader h;
    ASSERT_EQ(area_->ops->MessageRead(m, &h, 0, 0, nullptr, 0, nullptr), 0u);
    ASSERT_EQ(std::string(h.toName), "User " + std::to_string(n));
    ASSERT_EQ(area_->ops->MessageClose(m), 0);
  }
  const int fills = faults.Calls(Slot::ReadAt);
  EXPECT_LE(static_cast<uint64_t>(fills), windows);
  EXPECT_GE(fills, 1);
}

// Around the end of a full cache segment, a message found through the cached
// index is the right one.
TEST_F(ReadTest, MessagesAcrossTheSegmentBoundary) {
  for (uint32_t count : {2730u, 2731u}) {
    Open(SimpleBase(count));
    Sqd *sqd = SqdOf(area_);
    ASSERT_EQ(LockBaseFile(area_), 1);
    ASSERT_EQ(LoadIndex(sqd->hix), 1);
    for (uint32_t n : {count, 1u, 2729u, 2730u, count}) {
      MsgHandle *m = OpenMsg(n);
      ASSERT_NE(m, nullptr) << count << "/" << n;
      MsgHeader h;
      ASSERT_EQ(area_->ops->MessageRead(m, &h, 0, 0, nullptr, 0, nullptr), 0u);
      EXPECT_EQ(std::string(h.toName), "User " + std::to_string(n)) << count;
      area_->ops->MessageClose(m);
    }
    EXPECT_EQ(OpenMsg(count + 1), nullptr);
    EXPECT_EQ(LastApiError, ErrNotFound);
    UnloadIndex(sqd->hix);
    UnlockBaseFile(area_);
    EXPECT_EQ(area_->ops->AreaClose(area_), 0);
    area_ = nullptr;
  }
}

TEST_F(ReadTest, EveryAllocationFailureOfAnOpenLeavesNothing) {
  CountingHooks hooks; // before the open: the area's blocks are counted too
  Open(SimpleBase(2));
  hooks.FailAllocation(1);
  EXPECT_EQ(OpenMsg(1), nullptr);
  EXPECT_EQ(LastApiError, ErrNoMemory);
  EXPECT_EQ(area_->currentNumber, 0u);
  hooks.StopFailing();
  MsgHandle *m = OpenMsg(1);
  ASSERT_NE(m, nullptr);
  area_->ops->MessageClose(m);
  // The area keeps its read-ahead window until it is closed.
  EXPECT_EQ(area_->ops->AreaClose(area_), 0);
  area_ = nullptr;
  EXPECT_EQ(hooks.Outstanding(), 0u);
}

TEST_F(ReadTest, ClosingTheAreaClosesItsMessages) {
  CountingHooks hooks;
  Open(SimpleBase(3));
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_NE(OpenMsg(n), nullptr);
  EXPECT_EQ(area_->ops->AreaClose(area_), 0);
  area_ = nullptr;
  EXPECT_EQ(hooks.Outstanding(), 0u);
}

} // namespace
