// Create-mode opens (new messages and replacements) and what closing such a
// handle gives back: the reserved number of an unwritten new message, and
// the old copy of a replacement that was never written.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "squish/sq_internal.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"

using namespace dovaru;
using namespace testsupport;

namespace {

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiStartup startup{};
    startup.requiredVersion = 1;
    MsgOpenApi(&startup);
  }
  // The area goes through a fault table from its open on; Faults() arms it.
  void Open(const SquishFixture &fx) {
    base_ = fx.Write(dir_.dir(), "msg");
    faults_.emplace();
    area_ = AreaOpen(base_.path.c_str(), AreaOpenExisting, KindSquish);
    ASSERT_NE(area_, nullptr) << LastApiError;
    sqd_ = SqdOf(area_);
  }
  // The fault table with nothing counted or pending.
  FaultPlatform &Faults() {
    faults_->ResetCounts();
    return *faults_;
  }
  void TearDown() override {
    if (faults_) faults_->ResetCounts();
    if (area_ != nullptr) {
      EXPECT_EQ(area_->ops->AreaClose(area_), 0);
    }
  }
  MsgHandle *OpenMsg(uint16_t mode, uint32_t number) {
    return area_->ops->MessageOpen(area_, mode, number);
  }
  void ExpectUnlocked() {
    EXPECT_EQ(sqd_->fHaveExclusive, 0);
    EXPECT_EQ(sqd_->wLockDepth, 0);
  }
  SquishDump Dump() { return ReadBase(base_.path); }

  SquishScratch dir_;
  WrittenBase base_;
  std::optional<FaultPlatform> faults_;
  MsgArea *area_ = nullptr;
  Sqd *sqd_ = nullptr;
};

TEST_F(CreateTest, NewMessageReservesTheNextNumberAndUid) {
  Open(SimpleBase(3));
  MsgHandle *cur = OpenMsg(OpenRead, 2); // a position the create must keep
  ASSERT_NE(cur, nullptr);
  area_->ops->MessageClose(cur);

  MsgHandle *m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr) << LastApiError;
  SquishHandle *h = AsSquish(m);
  EXPECT_EQ(h->MsgNumber, 4u);
  EXPECT_EQ(h->MsgUid, 4u);
  EXPECT_EQ(h->foRead, NULL_FRAME);
  EXPECT_EQ(area_->messageCount, 4u);
  EXPECT_EQ(area_->currentNumber, 2u);
  ExpectUnlocked();

  // On disk as soon as the open returns.
  SquishDump d = Dump();
  EXPECT_EQ(d.header.dwMessageCount, 4u);
  EXPECT_EQ(d.header.dwHighestNumber, 4u);
  EXPECT_EQ(d.header.dwNextUid, 5u);
  ASSERT_EQ(d.index.size(), 4u);
  EXPECT_EQ(d.index[3].foFrame, 0u);
  EXPECT_EQ(d.index[3].dwUid, 4u);
  EXPECT_EQ(d.index[3].dwNameHash, 0xFFFFFFFFu);

  // Never written: the number comes back, the UID stays used.
  EXPECT_EQ(area_->ops->MessageClose(m), 0);
  d = Dump();
  EXPECT_EQ(d.header.dwMessageCount, 3u);
  EXPECT_EQ(d.header.dwNextUid, 5u);
  EXPECT_EQ(area_->messageCount, 3u);
  ExpectUnlocked();
  EXPECT_EQ(BaseProblems(base_.path), "");
}

TEST_F(CreateTest, NumbersThatNameNoMessageCreateANewOne) {
  Open(SimpleBase(2));
  struct Case {
    const char *what;
    uint32_t number;
  } cases[] = {{"past the count", 10},
               {"previous before the first", static_cast<uint32_t>(PreviousMessage)},
               {"next after the last", static_cast<uint32_t>(NextMessage)}};
  for (const Case &c : cases) {
    if (c.number == NextMessage) {
      MsgHandle *last = OpenMsg(OpenRead, 2);
      ASSERT_NE(last, nullptr);
      area_->ops->MessageClose(last);
    }
    MsgHandle *m = OpenMsg(OpenCreate, c.number);
    ASSERT_NE(m, nullptr) << c.what << " " << LastApiError;
    EXPECT_EQ(AsSquish(m)->MsgNumber, 3u) << c.what;
    EXPECT_EQ(AsSquish(m)->foRead, NULL_FRAME) << c.what;
    EXPECT_EQ(area_->ops->MessageClose(m), 0);
    EXPECT_EQ(area_->messageCount, 2u) << c.what;
  }
}

TEST_F(CreateTest, OnlyTheLastReservationGivesItsNumberBack) {
  Open(SimpleBase(1));
  MsgHandle *first = OpenMsg(OpenCreate, 0);
  MsgHandle *second = OpenMsg(OpenCreate, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(AsSquish(first)->MsgNumber, 2u);
  EXPECT_EQ(AsSquish(second)->MsgNumber, 3u);
  EXPECT_EQ(area_->ops->MessageClose(first), 0); // 2 is not the last: kept
  EXPECT_EQ(area_->messageCount, 3u);
  EXPECT_EQ(area_->ops->MessageClose(second), 0);
  EXPECT_EQ(area_->messageCount, 2u);
  EXPECT_EQ(Dump().header.dwNextUid, 4u);
}

TEST_F(CreateTest, ReleaseThatCannotLockKeepsTheHandleOpen) {
  Open(SimpleBase(1));
  MsgHandle *m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  {
    FaultPlatform &faults = Faults();
    faults.FakeSleep();
    faults.RefuseLocks();
    EXPECT_EQ(area_->ops->MessageClose(m), -1);
    EXPECT_EQ(LastApiError, ErrInUse);
    faults.ResetCounts();
  }
  EXPECT_EQ(m->magic, MESSAGE_MAGIC);
  EXPECT_EQ(Dump().header.dwMessageCount, 2u);
  EXPECT_EQ(area_->ops->MessageClose(m), 0);
  EXPECT_EQ(Dump().header.dwMessageCount, 1u);
}

TEST_F(CreateTest, OpenThatCannotLockFailsAndChangesNothing) {
  Open(SimpleBase(2));
  std::vector<uint8_t> data = ReadAll(base_.sqd), index = ReadAll(base_.sqi);
  FaultPlatform &faults = Faults();
  faults.FakeSleep();
  faults.RefuseLocks();
  for (uint32_t n : {0u, 1u}) {
    EXPECT_EQ(OpenMsg(OpenCreate, n), nullptr);
    EXPECT_EQ(LastApiError, ErrInUse);
  }
  EXPECT_EQ(ReadAll(base_.sqd), data);
  EXPECT_EQ(ReadAll(base_.sqi), index);
  ExpectUnlocked();
}

TEST_F(CreateTest, ReplacementMarksTheMessageAsBeingUpdated) {
  Open(SimpleBase(3));
  const uint32_t frame2 = base_.frameOffsets[1];
  MsgHandle *m = OpenMsg(OpenCreate, 2);
  ASSERT_NE(m, nullptr) << LastApiError;
  SquishHandle *h = AsSquish(m);
  EXPECT_EQ(h->MsgNumber, 2u);
  EXPECT_EQ(h->MsgUid, 2u);
  EXPECT_EQ(h->foRead, frame2);
  EXPECT_EQ(area_->messageCount, 3u);
  ExpectUnlocked();

  SquishDump d = Dump();
  EXPECT_EQ(d.FrameAt(frame2)->wFrameKind, FRAME_KIND_UPDATING);
  EXPECT_EQ(d.index[1].foFrame, 0u);
  EXPECT_EQ(d.index[1].dwUid, 2u);
  EXPECT_EQ(d.index[1].dwNameHash, 0xFFFFFFFFu);
  EXPECT_EQ(d.header.dwMessageCount, 3u);

  // Others cannot open it meanwhile: through the index it has no frame...
  EXPECT_EQ(OpenMsg(OpenRead, 2), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  // ...and through the cursor its frame is marked.
  MsgHandle *first = OpenMsg(OpenRead, 1);
  ASSERT_NE(first, nullptr);
  area_->ops->MessageClose(first);
  EXPECT_EQ(OpenMsg(OpenRead, 2), nullptr);
  EXPECT_EQ(LastApiError, ErrInUse);
  // A second replacement of the same message is refused.
  EXPECT_EQ(OpenMsg(OpenCreate, 2), nullptr);
  EXPECT_EQ(LastApiError, ErrBadFile); // its index entry names no frame
  area_->ops->MessageClose(m);
}

// A replacement closed without any write gives the message back exactly as
// it was: index entry, frame kind, readable content.
TEST_F(CreateTest, AbandonedReplacementGivesTheMessageBack) {
  SquishFixture fx = SimpleBase(3);
  fx.frames[1].header.attributes = AttrRead;
  Open(fx);
  std::vector<uint8_t> data = ReadAll(base_.sqd), index = ReadAll(base_.sqi);
  MsgHandle *m = OpenMsg(OpenCreate, 2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area_->ops->MessageClose(m), 0);
  ExpectUnlocked();
  EXPECT_EQ(ReadAll(base_.sqi), index);
  EXPECT_EQ(ReadAll(base_.sqd), data);
  EXPECT_EQ(BaseProblems(base_.path), "");
  MsgHandle *r = OpenMsg(OpenRead, 2);
  ASSERT_NE(r, nullptr) << LastApiError;
  MsgHeader h;
  char text[32];
  uint32_t got = area_->ops->MessageRead(r, &h, 0, sizeof text, text, 0, nullptr);
  EXPECT_EQ(std::string(text, got), "Text 2");
  area_->ops->MessageClose(r);
}

TEST_F(CreateTest, AbandonedReplacementUnderTheAreaLock) {
  Open(SimpleBase(3));
  std::vector<uint8_t> index = ReadAll(base_.sqi);
  ASSERT_EQ(area_->ops->AreaLock(area_), 0);
  MsgHandle *m = OpenMsg(OpenCreate, 3);
  ASSERT_NE(m, nullptr) << LastApiError;
  EXPECT_EQ(area_->ops->MessageClose(m), 0);
  ASSERT_EQ(area_->ops->AreaUnlock(area_), 0);
  EXPECT_EQ(ReadAll(base_.sqi), index);
  EXPECT_EQ(BaseProblems(base_.path), "");
}

// If the message changed hands meanwhile (here: its index entry now holds
// another UID), closing the abandoned handle restores nothing.
TEST_F(CreateTest, AbandonedReplacementOfAMessageThatChangedIsLeftAlone) {
  Open(SimpleBase(3));
  MsgHandle *m = OpenMsg(OpenCreate, 2);
  ASSERT_NE(m, nullptr);
  SetU32(base_.sqi, 12 + 4, 99);
  EXPECT_EQ(area_->ops->MessageClose(m), 0);
  SquishDump d = Dump();
  EXPECT_EQ(d.index[1].foFrame, 0u);
  EXPECT_EQ(d.index[1].dwUid, 99u);
  EXPECT_EQ(d.FrameAt(base_.frameOffsets[1])->wFrameKind, FRAME_KIND_UPDATING);
}

TEST_F(CreateTest, ReplacementThatCannotMarkTheFrameKeepsTheMessage) {
  Open(SimpleBase(3));
  std::vector<uint8_t> index = ReadAll(base_.sqi);
  FaultPlatform &faults = Faults();
  faults.FailWriteAt(2); // the index entry is cleared, the frame store fails
  EXPECT_EQ(OpenMsg(OpenCreate, 2), nullptr);
  EXPECT_EQ(LastApiError, ErrWriteFailed);
  EXPECT_EQ(ReadAll(base_.sqi), index);
  ExpectUnlocked();
}

TEST_F(CreateTest, OnlyAMessageFrameCanBeReplaced) {
  struct Case {
    const char *what;
    uint16_t kind;
    uint16_t expected;
  } cases[] = {{"being updated", FRAME_KIND_UPDATING, ErrInUse},
               {"on the free chain", FRAME_KIND_FREE, ErrDeleted},
               {"unknown kind", 7, ErrBadFile}};
  for (const Case &c : cases) {
    Open(SimpleBase(2));
    SetU16(base_.sqd, base_.frameOffsets[0] + sqoff::wFrameKind, c.kind);
    std::vector<uint8_t> index = ReadAll(base_.sqi);
    EXPECT_EQ(OpenMsg(OpenCreate, 1), nullptr) << c.what;
    EXPECT_EQ(LastApiError, c.expected) << c.what;
    EXPECT_EQ(ReadAll(base_.sqi), index) << c.what;
    EXPECT_EQ(Dump().FrameAt(base_.frameOffsets[0])->wFrameKind, c.kind) << c.what;
    area_->ops->AreaClose(area_);
    area_ = nullptr;
  }
}

TEST_F(CreateTest, ReplacingAnEntryWithoutAFrameIsDamage) {
  Open(SimpleBase(2));
  SetU32(base_.sqi, 0, 0);
  EXPECT_EQ(OpenMsg(OpenCreate, 1), nullptr);
  EXPECT_EQ(LastApiError, ErrBadFile);
}

// A replacement that was written is not "given back" at close: the new copy
// stands and the old frame is on the free chain.
TEST_F(CreateTest, WrittenReplacementStays) {
  Open(SimpleBase(3));
  MsgHandle *m = OpenMsg(OpenCreate, 2);
  ASSERT_NE(m, nullptr);
  MsgHeader h = MakeHeader("New Reader");
  const char text[] = "replacement text";
  ASSERT_EQ(area_->ops->MessageWrite(m, 0, &h, text, sizeof text - 1, sizeof text - 1, 0, nullptr), 0)
      << LastApiError;
  EXPECT_EQ(area_->ops->MessageClose(m), 0);
  EXPECT_EQ(BaseProblems(base_.path), "");
  SquishDump d = Dump();
  EXPECT_EQ(d.FrameAt(base_.frameOffsets[1])->wFrameKind, FRAME_KIND_FREE);
  MsgHandle *r = OpenMsg(OpenRead, 2);
  ASSERT_NE(r, nullptr) << LastApiError;
  MsgHeader got;
  char buf[64];
  uint32_t n = area_->ops->MessageRead(r, &got, 0, sizeof buf, buf, 0, nullptr);
  EXPECT_EQ(std::string(buf, n), "replacement text");
  EXPECT_STREQ(got.toName, "New Reader");
  area_->ops->MessageClose(r);
}

// The stored header fetched at open must not hide a header this handle has
// written since.
TEST_F(CreateTest, ReadAfterAWriteThroughTheSameHandleSeesTheNewHeader) {
  Open(SimpleBase(2));
  MsgHandle *m = OpenMsg(OpenReadChange, 2);
  ASSERT_NE(m, nullptr);
  MsgHeader fresh = MakeHeader("Rewritten");
  ASSERT_EQ(area_->ops->MessageWrite(m, 0, &fresh, nullptr, 0, 0, 0, nullptr), 0) << LastApiError;
  MsgHeader got;
  ASSERT_EQ(area_->ops->MessageRead(m, &got, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_STREQ(got.toName, "Rewritten");
  area_->ops->MessageClose(m);
}

TEST_F(CreateTest, OpenClosePairsReleaseEverything) {
  CountingHooks hooks;
  Open(SimpleBase(4));
  for (uint32_t n : {0u, 2u}) {
    MsgHandle *m = OpenMsg(OpenCreate, n);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area_->ops->MessageClose(m), 0);
  }
  ASSERT_EQ(area_->ops->AreaLock(area_), 0);
  MsgHandle *m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area_->ops->AreaClose(area_), 0); // closes the handle and the lock
  area_ = nullptr;
  EXPECT_EQ(hooks.Outstanding(), 0u);
  EXPECT_EQ(hooks.LargeOutstanding(), 0u);
  EXPECT_EQ(BaseProblems(base_.path), "");
}

} // namespace
