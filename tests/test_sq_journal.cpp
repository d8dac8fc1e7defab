// The journal beside a Squish base and the rebuild from it: the journal's
// codecs, and changes of every kind cut off in the middle (every write from
// a chosen one on fails, as after a crash), then rebuilt by the next holder
// of byte 0. Bases come from the independent fixture builder and are
// judged by the independent reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dovaru/platform.h"
#include "dovaru/sq_internal.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_probe.h"
#include "tests/support/squish_session.h"

namespace testsupport {
namespace {

using dovaru::JournalSlot;

// ---- codecs ---------------------------------------------------------------------

TEST(JournalSlot, RoundTripsAndRefusesATornOrForeignSlot) {
  const JournalSlot slot{7, 1200, 1305, 990, 211, dovaru::kJournalRebuilding, 0x1'2345'6789ull};
  uint8_t raw[dovaru::kJournalSlotSize];
  dovaru::EncodeJournalSlot(slot, raw);
  JournalSlot back{};
  ASSERT_TRUE(dovaru::DecodeJournalSlot(raw, &back));
  EXPECT_EQ(back.seq, 7u);
  EXPECT_EQ(back.lockCount, 1200u);
  EXPECT_EQ(back.lockNextUid, 1305u);
  EXPECT_EQ(back.savedFrom, 990u);
  EXPECT_EQ(back.records, 211u);
  EXPECT_EQ(back.flags, dovaru::kJournalRebuilding);
  EXPECT_EQ(back.lockDataLength, 0x1'2345'6789ull);
  for (size_t at : {size_t{0}, size_t{9}, size_t{33}, size_t{59}, size_t{62}}) {
    uint8_t torn[dovaru::kJournalSlotSize];
    std::copy(raw, raw + sizeof raw, torn);
    torn[at] ^= 0x40;
    EXPECT_FALSE(dovaru::DecodeJournalSlot(torn, &back)) << at;
  }
  const uint8_t zeros[dovaru::kJournalSlotSize] = {};
  EXPECT_FALSE(dovaru::DecodeJournalSlot(zeros, &back));
  // The CRC is the common CRC-32 (of "123456789": 0xCBF43926).
  EXPECT_EQ(dovaru::Crc32(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xCBF43926u);
}

// ---- a change cut off, and the rebuild ---------------------------------------------------

// Every write from the nth on fails (and so does every cut and removal), as
// when the process died just before it: the files keep what the first n-1
// writes made of them.
class CutOff {
 public:
  explicit CutOff(int nth) {
    faults_.FailWriteAt(nth, WriteFault::NoSpace, true);
    faults_.FailCall(Slot::Truncate, 1, ENOSPC, true);
    faults_.FailCall(Slot::Remove, 1, EIO, true);
  }

 private:
  FaultPlatform faults_;
};

// The writes a piece of work makes, counted.
template <typename Work>
int WritesOf(Work work) {
  FaultPlatform faults;
  work();
  return faults.Calls(Slot::WriteAt);
}

int g_notices = 0;
std::string g_lastNotice;
void Notice(void *, const char *, const char *text) {
  ++g_notices;
  g_lastNotice = text;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiStartup startup{};
    startup.requiredVersion = 2;
    startup.noticeHook = Notice;
    MsgOpenApi(&startup);
    g_notices = 0;
  }
  void TearDown() override {
    ApiClose();
    MsgOpenApi(nullptr);
  }
  std::string Journal(const WrittenBase &wb) const { return wb.path + ".dvj"; }

  SquishScratch scratch_;
};

// A new message written under the area lock into a frame a kill freed just
// before: cut off after its frame was placed but before its header was
// written, the frame still holds the killed message's bytes. The rebuild
// frees it: neither the killed message nor a half-written one is back.
TEST_F(JournalTest, AFramePlacedButNotFilledIsFreedAndNoKilledMessageComesBack) {
  WrittenBase wb = SimpleBase(6).Write(scratch_.dir(), "area");
  const std::vector<uint8_t> sqd = ReadAll(wb.sqd), sqi = ReadAll(wb.sqi);
  const MsgHeader header = MakeHeader("All", "Writer", "Brand new");
  const std::string text = "new"; // fits in message 3's frame ("Text 3")
  // Under a cut any step may fail: the work goes on as far as it can.
  auto killAndWrite = [&] {
    SquishArea area(wb.path);
    area.Lock();
    area.Kill(3);
    if (MsgHandle *m = area->ops->MessageOpen(area.get(), OpenCreate, 0)) {
      area->ops->MessageWrite(m, 0, &header, text.data(), 3, 3, 0, nullptr);
      area->ops->MessageClose(m);
    }
    area.Unlock();
  };
  // The first cut after which the reused frame is on the chain as a message
  // again, its header not yet written: it still holds "Message 3".
  const uint32_t reused = wb.frameOffsets[2];
  const int whole = WritesOf(killAndWrite);
  int headerPiece = 0;
  for (int n = 1; n <= whole && headerPiece == 0; ++n) {
    WriteAll(wb.sqd, sqd);
    WriteAll(wb.sqi, sqi);
    std::filesystem::remove(Journal(wb));
    {
      CutOff cut(n);
      killAndWrite();
    }
    SquishDump d = ReadBase(wb.path);
    const std::vector<uint32_t> chain = d.MessageChain();
    const DumpFrame *last = chain.empty() ? nullptr : d.FrameAt(chain.back());
    if (last != nullptr && last->offset == reused && last->wFrameKind == kSqKindMessage &&
        std::string(last->header.subject) == "Message 3")
      headerPiece = n;
  }
  ASSERT_GT(headerPiece, 0) << "no cut leaves the placed frame unfilled";
  WriteAll(wb.sqd, sqd); // the files as that cut left them
  WriteAll(wb.sqi, sqi);
  std::filesystem::remove(Journal(wb));
  {
    CutOff cut(headerPiece);
    killAndWrite();
  }
  ASSERT_TRUE(std::filesystem::exists(Journal(wb)));

  SquishArea next(wb.path);
  ASSERT_TRUE(next);
  ASSERT_EQ(next.Lock(), 0) << LastApiError;
  EXPECT_EQ(g_notices, 1);
  ASSERT_EQ(next.Unlock(), 0);
  ASSERT_EQ(next.Close(), 0);
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), Named({1, 2, 4, 5, 6}));
  EXPECT_FALSE(std::filesystem::exists(Journal(wb)));
}

// A replacement opened under the area lock marks the message as being
// replaced; cut off before the new copy was placed, every program would
// refuse it for ever (ErrInUse). The rebuild gives the old copy back, with
// its number and UID.
TEST_F(JournalTest, AMessageLeftBeingReplacedIsReadableAgain) {
  WrittenBase wb = SimpleBase(5).Write(scratch_.dir(), "area");
  const std::vector<uint32_t> uids = ReadBase(wb.path).Uids();
  {
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0);
    MsgHandle *m = area->ops->MessageOpen(area.get(), OpenCreate, 2);
    ASSERT_NE(m, nullptr) << LastApiError;
    // The frame kind is held back until the pass flushes its frame headers
    // (its read-ahead window moves on): here at once, and then nothing.
    ASSERT_EQ(dovaru::FlushFrameWrites(area.get()), 1);
    CutOff cut(1);
    area.Close();
  }
  ASSERT_EQ(ReadBase(wb.path).FrameAt(ReadBase(wb.path).MessageChain()[1])->wFrameKind, kSqKindUpdating);
  SquishArea stuck(wb.path);
  EXPECT_EQ(stuck.Subject(2), "") << "read without the lock: the frame is still marked";
  EXPECT_EQ(LastApiError, ErrInUse);
  ASSERT_EQ(stuck.Lock(), 0) << LastApiError;
  EXPECT_EQ(g_notices, 1);
  EXPECT_EQ(stuck.Subject(2), "Message 2");
  ASSERT_EQ(stuck.Unlock(), 0);
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(d.Uids(), uids);
}

// A base header written only in part fails its checks, so the base would
// not even open: with the journal there, the open rebuilds it.
TEST_F(JournalTest, AHeaderWrittenInPartIsRebuiltAtOpen) {
  WrittenBase wb = SimpleBase(8).Write(scratch_.dir(), "area");
  {
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0);
    ASSERT_EQ(area.Kill(2), 0);
    CutOff cut(4); // the unlock writes back the freed frame's headers, its neighbours', the base header; not the index
    area.Close();
  }
  ASSERT_TRUE(std::filesystem::exists(Journal(wb)));
  SetU32(wb.sqd, sqoff::dwHighestNumber, 8); // of the header, the count reached the file, the rest not
  SquishArea opened(wb.path);
  ASSERT_TRUE(opened) << LastApiError;
  EXPECT_EQ(g_notices, 1);
  EXPECT_EQ(opened->messageCount, 7u);
  opened.Close();
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), Named({1, 3, 4, 5, 6, 7, 8}));
}

// A journal whose first slot never reached the file (the change died in
// its first write) stands for no change of the base: it goes, and nothing
// is rebuilt. One beside a base whose frames stop tiling the file before
// the length the change began with is refused: the base stays as it is, and
// so does the journal.
TEST_F(JournalTest, AnEmptyJournalGoesAndUnexplainedDamageIsRefused) {
  WrittenBase wb = SimpleBase(4).Write(scratch_.dir(), "area");
  WriteAll(Journal(wb), std::vector<uint8_t>(128, 0));
  {
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0);
    ASSERT_EQ(area.Unlock(), 0);
  }
  EXPECT_EQ(g_notices, 0);
  EXPECT_FALSE(std::filesystem::exists(Journal(wb)));

  {
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0);
    ASSERT_EQ(area.Kill(1), 0);
    CutOff cut(1);
    area.Close();
  }
  SetU32(wb.sqd, wb.frameOffsets[2] + sqoff::dwFrameId, 0); // a frame in the middle
  const std::vector<uint8_t> sqd = ReadAll(wb.sqd), sqi = ReadAll(wb.sqi);
  SquishArea area(wb.path);
  ASSERT_TRUE(area);
  EXPECT_EQ(area.Lock(), -1);
  EXPECT_EQ(LastApiError, ErrBadFile);
  EXPECT_EQ(area.Kill(1), -1) << "no change on a refused base";
  EXPECT_EQ(LastApiError, ErrBadFile);
  area.Close();
  EXPECT_EQ(g_notices, 0);
  EXPECT_TRUE(ReadAll(wb.sqd) == sqd);
  EXPECT_TRUE(ReadAll(wb.sqi) == sqi);
  EXPECT_TRUE(std::filesystem::exists(Journal(wb)));
}

} // namespace
} // namespace testsupport
