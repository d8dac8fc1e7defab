// Frames and the free chain: frame header access and its bounds, freeing,
// first-fit reuse, growth, damaged free chains, and the area's position after
// a removal. The changing operations run inside real exclusive sections.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "squish/sq_internal.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"

using namespace dovaru;
using namespace testsupport;

namespace {

// Writes a base, opens it through the fault table and exposes the area's Squish state; Open must
// run before any other helper.
class FrameTest : public ::testing::Test {
 protected:
  // The area goes through a fault table from its open on; Faults() arms it.
  void Open(const SquishFixture &fx) {
    base_ = fx.Write(dir_.dir(), "base");
    // Emplaced before AreaOpen, so the area's own file calls go through the fault table from the
    // start.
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
    // Counts and pending faults are cleared first, so an armed fault cannot hit the cleanup.
    if (faults_) faults_->ResetCounts();
    if (area_ != nullptr) {
      // A test may end while holding the exclusive section; it is left, with true, before the base
      // closes.
      if (sqd_->fHaveExclusive) LeaveExclusive(area_, true);
      CloseSquishBase(area_);
    }
  }
  FrameHeader Frame(uint32_t offset) {
    FrameHeader f{};
    // Loads through the area, so it sees what the code under test wrote; EXPECT rather than ASSERT
    // because the helper returns a value.
    EXPECT_EQ(LoadFrameHeader(area_, offset, &f), 1) << offset;
    return f;
  }
  // Position 0 is the first frame written; in WithFreeFrames that is the message, and 1.. are the
  // free frames in order.
  uint32_t At(size_t framePosition) const { return base_.frameOffsets[framePosition]; }

  SquishScratch dir_;
  WrittenBase base_;
  std::optional<FaultPlatform> faults_;
  MsgArea *area_ = nullptr;
  Sqd *sqd_ = nullptr;
};

// A base with frames of the given body lengths on the free chain, in that
// order, behind one message.
SquishFixture WithFreeFrames(const std::vector<uint32_t> &lengths) {
  SquishFixture fx;
  fx.AddMessage(MakeHeader("Someone"));
  for (uint32_t len : lengths) fx.AddFree(len);
  return fx;
}

TEST_F(FrameTest, LoadFrameHeaderChecksOffsetAndId) {
  Open(SimpleBase(2));
  struct Case {
    const char *what;
    uint32_t offset;
    int result;
    uint16_t error;
  } cases[] = {
      {"message 1", At(0), 1, 0},
      {"offset 255", 255, 0, ErrBadArgument},
      {"offset 0", 0, 0, ErrBadArgument},
      {"negative offset", 0x80000000u, 0, ErrBadArgument},
      {"end of data", base_.endOfData, 0, ErrBadFile},
      {"inside a frame (no frame id)", At(0) + 4, 0, ErrBadFile},
  };
  for (const Case &c : cases) {
    FrameHeader f;
    // Cleared before each call, so a stale error from an earlier case cannot satisfy the check.
    SetError(0);
    EXPECT_EQ(LoadFrameHeader(area_, c.offset, &f), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(LastApiError, c.error) << c.what;
    }
  }
}

TEST_F(FrameTest, TruncatedDataFileGivesShortFrameRead) {
  Open(SimpleBase(2));
  // Cuts the file 10 bytes into frame 1, so the read of its header comes up short.
  Truncate(base_.sqd, At(1) + 10);
  FrameHeader f;
  EXPECT_EQ(LoadFrameHeader(area_, At(1), &f), 0);
  EXPECT_EQ(LastApiError, ErrBadFile);
}

TEST_F(FrameTest, HeaderBlockReadReportsSharingConflictsApart) {
  Open(SimpleBase(1));
  uint8_t raw[kBaseHeaderSize];
  struct Case {
    int error;
    uint16_t expected;
  } cases[] = {{EACCES, ErrInUse}, {EAGAIN, ErrInUse}, {EIO, ErrBadFile}};
  for (const Case &c : cases) {
    FaultPlatform &faults = Faults();
    // The first read after the reset fails with this errno: EACCES and EAGAIN become ErrInUse,
    // anything else ErrBadFile.
    faults.FailReadAt(1, c.error);
    EXPECT_EQ(ReadHeaderBlock(area_, raw), 0);
    EXPECT_EQ(LastApiError, c.expected) << c.error;
  }
  FaultPlatform &faults = Faults();
  // A short write counts as a failed write, not as a partial success.
  faults.FailWriteAt(1, WriteFault::Short);
  EXPECT_EQ(WriteHeaderBlock(area_, raw), 0);
  EXPECT_EQ(LastApiError, ErrWriteFailed);
}

TEST_F(FrameTest, StoreFrameHeaderBoundsAndFailures) {
  Open(SimpleBase(1));
  FrameHeader f = Frame(At(0));
  // 255 is below the lowest offset a frame may have.
  EXPECT_EQ(StoreFrameHeader(area_, 255, f), 0);
  EXPECT_EQ(LastApiError, ErrBadArgument);
  FaultPlatform &faults = Faults();
  faults.FailWriteAt(1, WriteFault::Short);
  EXPECT_EQ(StoreFrameHeader(area_, At(0), f), 0);
  EXPECT_EQ(LastApiError, ErrWriteFailed);
}

TEST_F(FrameTest, FreeingBuildsTheChainInOrder) {
  SquishFixture fx = SimpleBase(3);
  // A marked reserved field checks that FreeFrame keeps it while rewriting the rest of the header.
  fx.frames[1].reserved = 0x4242;
  Open(fx);
  ASSERT_EQ(EnterExclusive(area_), 1);
  for (size_t i = 0; i < 3; ++i) {
    // Frames are freed in the order 0, 1, 2, each one appended at the free tail.
    ASSERT_EQ(FreeFrame(area_, At(i), Frame(At(i))), 1) << i;
    if (i == 0) {
      EXPECT_EQ(sqd_->foFreeHead, At(0));
      EXPECT_EQ(sqd_->foFreeTail, At(0));
      FrameHeader only = Frame(At(0));
      EXPECT_EQ(only.foNextFrame, NULL_FRAME);
      EXPECT_EQ(only.foPrevFrame, NULL_FRAME);
    }
  }
  EXPECT_EQ(sqd_->foFreeHead, At(0));
  EXPECT_EQ(sqd_->foFreeTail, At(2));
  // ReadBase reads the files from disk again, so the chain checked here is what was written, not
  // what is cached.
  SquishDump d = ReadBase(base_.path);
  std::vector<uint32_t> chain = d.Chain(At(0));
  EXPECT_EQ(chain, (std::vector<uint32_t>{At(0), At(1), At(2)}));
  const DumpFrame *middle = d.FrameAt(At(1));
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(middle->wFrameKind, FRAME_KIND_FREE);
  // Freeing zeroes the message and control lengths but keeps the frame length, so the whole space
  // stays available for reuse.
  EXPECT_EQ(middle->dwMessageLen, 0u);
  EXPECT_EQ(middle->dwControlLen, 0u);
  EXPECT_EQ(middle->wReserved, 0x4242); // kept as it was
  EXPECT_EQ(middle->foPrevFrame, At(0));
  EXPECT_EQ(middle->dwFrameLen, Frame(At(1)).dwFrameLen);
}

TEST_F(FrameTest, FailedFreeLeavesTheChainAsItWas) {
  Open(WithFreeFrames({40}));
  ASSERT_EQ(EnterExclusive(area_), 1);
  FaultPlatform &faults = Faults();
  faults.FailWriteAt(3); // the journal's first slot and LinkNext of the old tail succeed, the store fails
  EXPECT_EQ(FreeFrame(area_, At(0), Frame(At(0))), 0);
  EXPECT_EQ(LastApiError, ErrWriteFailed);
  // Even though the old tail's link was already written, the tail must still be At(1) and its next
  // link must read back as NULL_FRAME: the chain is as before the call.
  EXPECT_EQ(sqd_->foFreeTail, At(1));
  EXPECT_EQ(Frame(At(1)).foNextFrame, NULL_FRAME);
}

TEST_F(FrameTest, FirstFitTakesTheFirstFrameLargeEnough) {
  // Free frames of 50, 300 and 120 bytes sit at positions 1, 2 and 3.
  Open(WithFreeFrames({50, 300, 120}));
  ASSERT_EQ(EnterExclusive(area_), 1);
  uint32_t offset = 0, len = 0;
  // A request of 100 skips the 50-byte frame and takes the 300-byte one, the first that fits; the
  // 120-byte frame is never tried.
  ASSERT_EQ(ObtainFrame(area_, 100, &offset, &len), 1);
  EXPECT_EQ(offset, At(2));
  EXPECT_EQ(len, 300u); // 200 bytes of slack stay inside
  EXPECT_EQ(sqd_->foFreeHead, At(1));
  EXPECT_EQ(sqd_->foFreeTail, At(3));
  // Taking the middle frame links its two neighbours to each other.
  EXPECT_EQ(Frame(At(1)).foNextFrame, At(3));
  EXPECT_EQ(Frame(At(3)).foPrevFrame, At(1));
  EXPECT_EQ(sqd_->foEndOfData, base_.endOfData);

  // Taking the head and then the tail empties the chain.
  ASSERT_EQ(ObtainFrame(area_, 50, &offset, &len), 1);
  EXPECT_EQ(offset, At(1));
  ASSERT_EQ(ObtainFrame(area_, 1, &offset, &len), 1);
  EXPECT_EQ(offset, At(3));
  EXPECT_EQ(sqd_->foFreeHead, NULL_FRAME);
  EXPECT_EQ(sqd_->foFreeTail, NULL_FRAME);
}

TEST_F(FrameTest, NothingFitsSoTheFileGrows) {
  Open(WithFreeFrames({50, 300}));
  ASSERT_EQ(EnterExclusive(area_), 1);
  // len starts at 7 to check that growth sets it to 0.
  uint32_t offset = 0, len = 7;
  ASSERT_EQ(ObtainFrame(area_, 301, &offset, &len), 1);
  EXPECT_EQ(offset, base_.endOfData);
  EXPECT_EQ(len, 0u);
  // Growth adds a 28-byte header plus the 301 requested bytes at the old end of data, both in
  // memory and in the file length.
  EXPECT_EQ(sqd_->foEndOfData, base_.endOfData + 28 + 301);
  EXPECT_EQ(FileLength(base_.sqd), base_.endOfData + 28 + 301);
  EXPECT_EQ(sqd_->foFreeHead, At(1)); // untouched
}

TEST_F(FrameTest, GrowthPastTwoGigabytesIsRefused) {
  Open(SimpleBase(1));
  ASSERT_EQ(EnterExclusive(area_), 1);
  uint32_t offset = 0;
  // A request near 4 GiB would push the end past two gigabytes; it must fail before the end of
  // data or the file length changes.
  EXPECT_EQ(GrowData(area_, 0xFFFFFF00u, &offset), 0);
  EXPECT_EQ(LastApiError, ErrWriteFailed);
  EXPECT_EQ(sqd_->foEndOfData, base_.endOfData);
  EXPECT_EQ(FileLength(base_.sqd), base_.endOfData);
}

// Damaged free chains: every walk ends with its code and changes nothing.
struct ChainDamage {
  const char *what;
  size_t frame;      // position in the fixture (0 = the message)
  uint32_t field;    // frame header offset
  int valueKind;     // 0: literal, 1: offset of frame `value`
  uint32_t value;
  uint16_t expected;
};

TEST(FreeChainDamage, EveryDamageIsReportedWithoutHangingOrChanging) {
  const ChainDamage cases[] = {
      {"second frame's prev skips the first", 2, sqoff::foPrevFrame, 0, 0, ErrBadFile},
      {"last frame links back to the first", 3, sqoff::foNextFrame, 1, 1, ErrBadFile},
      {"frame links to itself", 2, sqoff::foNextFrame, 1, 2, ErrBadFile},
      {"message frame on the free chain", 2, sqoff::wFrameKind, 0, 0, ErrBadFile},
      {"next link past the end", 1, sqoff::foNextFrame, 0, 0x7FFFFF00u, ErrBadFile},
      {"next link below 256", 1, sqoff::foNextFrame, 0, 100, ErrBadArgument},
      {"wrong frame id", 2, sqoff::dwFrameId, 0, 0x12345678u, ErrBadFile},
      {"circle back into the message chain", 3, sqoff::foNextFrame, 1, 0, ErrBadFile},
  };
  for (const ChainDamage &c : cases) {
    SquishScratch dir;
    // A fresh base for each case, so damage never accumulates: frame 0 is the message, frames 1..3
    // are free frames of 10, 20 and 30 bytes.
    WrittenBase base = WithFreeFrames({10, 20, 30}).Write(dir.dir(), "chain");
    // valueKind 1 turns a fixture position into that frame's offset; value 1, for instance, gives
    // the free head, which makes a link back to the start.
    uint32_t value = c.valueKind == 1 ? base.frameOffsets[c.value] : c.value;
    uint32_t at = base.frameOffsets[c.frame] + c.field;
    // wFrameKind is the only 16-bit field edited here; the others are 32-bit.
    if (c.field == sqoff::wFrameKind) SetU16(base.sqd, at, static_cast<uint16_t>(value));
    else SetU32(base.sqd, at, value);
    std::vector<uint8_t> before = ReadAll(base.sqd);

    MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
    ASSERT_NE(area, nullptr) << c.what;
    Sqd *sqd = SqdOf(area);
    ASSERT_EQ(EnterExclusive(area), 1) << c.what;
    uint32_t offset = 1, len = 1;
    // 1000 exceeds every free frame, so the walk has to visit each link before it could fall back
    // to growth.
    EXPECT_EQ(ObtainFrame(area, 1000, &offset, &len), 0) << c.what;
    EXPECT_EQ(LastApiError, c.expected) << c.what;
    // An unchanged head and end of data show that the failed walk neither relinked nor grew.
    EXPECT_EQ(sqd->foFreeHead, base.frameOffsets[1]) << c.what;
    EXPECT_EQ(sqd->foEndOfData, base.endOfData) << c.what;
    LeaveExclusive(area, false);
    CloseSquishBase(area);
    // The files must be byte for byte as they were before the open.
    EXPECT_EQ(ReadAll(base.sqd), before) << c.what;
  }
}

TEST_F(FrameTest, TakingAFrameWhoseEndsDisagreeWithTheHeader) {
  Open(WithFreeFrames({10, 20}));
  ASSERT_EQ(EnterExclusive(area_), 1);
  FrameHeader head = Frame(At(1));
  FrameHeader tail = Frame(At(2));
  sqd_->foFreeHead = At(2); // head frame has no predecessor but is not the head
  EXPECT_EQ(TakeFreeFrame(area_, At(1), head), 0);
  EXPECT_EQ(LastApiError, ErrBadFile);
  sqd_->foFreeHead = At(1);
  sqd_->foFreeTail = At(1); // tail frame has no successor but is not the tail
  EXPECT_EQ(TakeFreeFrame(area_, At(2), tail), 0);
  EXPECT_EQ(LastApiError, ErrBadFile);
}

TEST(Exclusive, ChangingOperationsRequireTheExclusiveSection) {
  // The threadsafe style re-executes the test binary for each death test instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SquishScratch dir;
  WrittenBase base = WithFreeFrames({10}).Write(dir.dir(), "excl");
  MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
  ASSERT_NE(area, nullptr);
  FrameHeader f{};
  uint32_t o = 0, l = 0;
  const std::function<void()> calls[] = {
      [&] { FreeFrame(area, base.frameOffsets[0], f); },
      [&] { FindFitFrame(area, 1, &o, &f, &l); },
      [&] { TakeFreeFrame(area, base.frameOffsets[1], f); },
      [&] { GrowData(area, 1, &o); },
      [&] { ObtainFrame(area, 1, &o, &l); },
      [&] { FixPositionsAfterRemoval(area, 1, f); },
      [&] { TrimToLimit(area); },
  };
  // Each call runs outside any exclusive section and must stop on the assertion that names
  // fHaveExclusive.
  for (const auto &call : calls) EXPECT_DEATH(call(), "Sqd->fHaveExclusive");
  CloseSquishBase(area);
}

TEST_F(FrameTest, ModeChecks) {
  struct Case {
    uint16_t mode;
    int read, write;
  } cases[] = {{OpenCreate, 0, 1}, {OpenRead, 1, 0}, {OpenChange, 0, 1}, {OpenReadChange, 1, 1}, {4, 0, 0}};
  for (const Case &c : cases) {
    SquishHandle h{};
    h.OpenMode = c.mode;
    SetError(0);
    EXPECT_EQ(AllowsRead(&h), c.read) << c.mode;
    // A refusal sets ErrWrongMode; a permitted mode leaves the error at 0.
    EXPECT_EQ(LastApiError, c.read ? 0 : ErrWrongMode);
    SetError(0);
    EXPECT_EQ(AllowsWrite(&h), c.write) << c.mode;
    EXPECT_EQ(LastApiError, c.write ? 0 : ErrWrongMode);
  }
}

// Position bookkeeping after message n leaves a chain of 10 (frames in
// message order). The chain on disk is relinked first, as the kill path does
// before it fixes positions, inside an exclusive section.
TEST_F(FrameTest, RemovalKeepsTheChainEndsAndThePositionOnTheirMessages) {
  constexpr int kNone = -1; // NULL_FRAME
  // current and removed are 1-based message numbers; the other fields are 0-based frame positions
  // or kNone. Example: removing current 5 gives current 4, cursor on frame 3 (message 4), previous
  // frame 2 and next frame 5, the old message 6.
  struct Case {
    const char *what;
    uint32_t current, removed;
    uint32_t currentAfter;
    int cursor, cursorPrev, cursorNext, first, last; // frame positions
  } cases[] = {
      {"the current first goes before the first", 1, 1, 0, kNone, kNone, 1, 1, 9},
      {"the current one makes the previous current", 5, 5, 4, 3, 2, 5, 0, 9},
      {"an earlier one shifts the number only", 7, 3, 6, 6, 5, 7, 0, 9},
      {"the next one", 7, 8, 7, 6, 5, 8, 0, 9},
      {"the previous one", 7, 6, 6, 6, 4, 7, 0, 9},
      {"the last one moves the tail", 3, 10, 3, 2, 1, 3, 0, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Open(SimpleBase(10));
    // Opening message current and closing it again leaves the area's position on that message.
    MsgHandle *m = OpenSquishMessage(area_, OpenRead, c.current);
    ASSERT_NE(m, nullptr);
    CloseSquishMessage(m);
    ASSERT_EQ(EnterExclusive(area_), 1);
    // Message n lives in frame position n - 1.
    const FrameHeader h = Frame(At(c.removed - 1));
    if (h.foPrevFrame != NULL_FRAME) {
      ASSERT_EQ(LinkNext(area_, h.foPrevFrame, h.foNextFrame), 1);
    }
    if (h.foNextFrame != NULL_FRAME) {
      ASSERT_EQ(LinkPrev(area_, h.foNextFrame, h.foPrevFrame), 1);
    }
    EXPECT_EQ(FixPositionsAfterRemoval(area_, c.removed, h), 1);
    auto frame = [this](int position) { return position == kNone ? NULL_FRAME : At(position); };
    // Every case removes one message of 10, so count and highest number both become 9.
    EXPECT_EQ(area_->messageCount, 9u);
    EXPECT_EQ(area_->highestNumber, 9u);
    EXPECT_EQ(area_->currentNumber, c.currentAfter);
    EXPECT_EQ(sqd_->foCursor, frame(c.cursor));
    EXPECT_EQ(sqd_->foCursorPrev, frame(c.cursorPrev));
    EXPECT_EQ(sqd_->foCursorNext, frame(c.cursorNext));
    EXPECT_EQ(sqd_->foFirst, frame(c.first));
    EXPECT_EQ(sqd_->foLast, frame(c.last));
    ASSERT_EQ(LeaveExclusive(area_, true), 1);
    ASSERT_EQ(CloseSquishBase(area_), 0);
    // Cleared so that TearDown does not close the base a second time.
    area_ = nullptr;
  }
}

TEST_F(FrameTest, MessageFrameUsesTheCursorBeforeTheIndex) {
  Open(SimpleBase(5));
  // Opening message 3 places the cursor on it, with messages 2 and 4 as its neighbours.
  MsgHandle *m = OpenSquishMessage(area_, OpenRead, 3);
  ASSERT_NE(m, nullptr);
  CloseSquishMessage(m);
  Truncate(base_.sqi, 0); // only the cursor can answer now
  // Messages 2, 3 and 4 come from the cursor's previous, current and next frames.
  EXPECT_EQ(MessageFrame(area_, 2), At(1));
  EXPECT_EQ(MessageFrame(area_, 3), At(2));
  EXPECT_EQ(MessageFrame(area_, 4), At(3));
  // Message 5 lies beyond the cursor's neighbours, so only the emptied index could answer, and it
  // cannot.
  EXPECT_EQ(MessageFrame(area_, 5), 0u);
  EXPECT_EQ(LastApiError, ErrBadFile);
}

} // namespace
