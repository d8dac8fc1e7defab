// The journal beside a Squish base and the rebuild from it: the journal's
// codecs, and changes of every kind cut off in the middle (every write from
// a chosen one on fails, as after a crash), then rebuilt by the next holder
// of byte 0. Bases come from the independent fixture builder and are
// judged by the independent reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"
#include "dovaru/sys/sq_recover.h"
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

// The journal's phases are checked where it moves: records appended to a
// journal that is not open, or a recovery begun while one is, are
// programming errors that stop the program before anything is written.
TEST(JournalPhases, AMoveFromTheWrongPhaseStopsTheProgram) {
  dovaru::JournalState idle{};
  idle.fd = -1;
  const uint8_t record[dovaru::kJournalRecordSize] = {};
  EXPECT_DEATH(dovaru::AppendJournalRecords(idle, record, 1), "Assertion failed: .*phase");
  dovaru::JournalState open{};
  open.fd = 7;
  open.phase = dovaru::kJournalProtecting;
  EXPECT_DEATH(dovaru::EnterRecovery(open), "Assertion failed: .*kJournalIdle");
}

// ---- a change cut off, and the rebuild ---------------------------------------------------

// Every write from the nth on fails (and so does every cut and removal), as
// when the process died just before it: the files keep what the first n-1
// writes made of them.
// An area goes through the table in force when it is opened: one that is
// to be cut is opened with a CutOff in force, and cut at At.
class CutOff {
 public:
  CutOff() = default;
  explicit CutOff(int nth) { At(nth); }
  // The nth write from now on fails, and so does everything after it.
  void At(int nth) {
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

  // The base's files put back as they were (sqd, sqi), the work cut off at
  // its nth write, then the base completed by the next holder of byte 0:
  // the messages' texts by subject.
  std::map<std::string, std::string> CutAndComplete(const WrittenBase &wb, const std::vector<uint8_t> &sqd,
                                                    const std::vector<uint8_t> &sqi, int n,
                                                    const std::function<void()> &work) {
    WriteAll(wb.sqd, sqd);
    WriteAll(wb.sqi, sqi);
    std::filesystem::remove(Journal(wb));
    {
      CutOff cut(n);
      work();
    }
    std::map<std::string, std::string> texts;
    {
      SquishArea next(wb.path);
      if (next.Lock() != 0) {
        ADD_FAILURE() << "cut " << n << ": the lock failed (" << LastApiError << ") " << g_lastNotice;
        return texts;
      }
      EXPECT_EQ(next.Unlock(), 0) << "cut " << n;
    }
    const SquishDump d = ReadBase(wb.path);
    EXPECT_EQ(Problems(d), "") << "cut " << n;
    for (const DumpFrame *f : d.Messages()) texts[f->header.subject] = f->text;
    return texts;
  }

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
  const std::vector<uint8_t> stale = ReadAll(Journal(wb));

  g_notices = 0;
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

  // A newer message takes the frame the journal names as placed; then the
  // journal comes back (its removal was lost). The frame carries a UID at
  // or above the journal's first new UID: it is never freed.
  {
    SquishArea area(wb.path);
    MsgHandle *m = area->ops->MessageOpen(area.get(), OpenCreate, 0);
    ASSERT_NE(m, nullptr) << LastApiError;
    const MsgHeader newer = MakeHeader("All", "Writer", "Newer");
    ASSERT_EQ(area->ops->MessageWrite(m, 0, &newer, text.data(), 3, 3, 0, nullptr), 0) << LastApiError;
    ASSERT_EQ(area->ops->MessageClose(m), 0);
  }
  d = ReadBase(wb.path);
  ASSERT_EQ(d.MessageChain().back(), reused) << "the newer message took another frame";
  const std::vector<uint32_t> uids = d.Uids();
  WriteAll(Journal(wb), stale);
  SquishArea again(wb.path);
  ASSERT_EQ(again.Lock(), 0) << LastApiError;
  ASSERT_EQ(again.Unlock(), 0);
  ASSERT_EQ(again.Close(), 0);
  d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), (std::vector<std::string>{"Message 1", "Message 2", "Message 4", "Message 5",
                                                    "Message 6", "Newer"}));
  EXPECT_EQ(d.Uids(), uids);
}

// A new message written in two calls into a free frame, a replacement in
// one call that reuses its own frame, one written in two calls into a new
// frame, and one that takes the frame the one before freed, cut off at
// every write: after the rebuild the new message holds the whole of its
// text or is not there, a message replaced in another frame holds its old
// text or the whole of its new one, one replaced in its own frame is there,
// and every message keeps its UID.
TEST_F(JournalTest, AMessageCutOffWhileWrittenIsWholeOrNotThere) {
  SquishFixture fx = SimpleBase(4);
  fx.freeChain = std::vector<size_t>{fx.AddFree(400)};
  WrittenBase wb = fx.Write(scratch_.dir(), "area");
  const std::vector<uint8_t> sqd = ReadAll(wb.sqd), sqi = ReadAll(wb.sqi);
  const std::vector<uint32_t> uids = ReadBase(wb.path).Uids();
  const std::string newText = "First half, then the second half.";
  const std::string replacedText = "Message 2 once more, now much longer than before.";
  auto write = [](MsgArea *area, MsgHandle *m, const MsgHeader &h, const std::string &text, uint32_t first) {
    const uint32_t total = static_cast<uint32_t>(text.size());
    area->ops->MessageWrite(m, 0, &h, text.data(), first, total, 0, nullptr);
    if (first < total) area->ops->MessageWrite(m, 1, nullptr, text.data() + first, total - first, total, 0, nullptr);
    area->ops->MessageClose(m);
  };
  auto work = [&] {
    SquishArea area(wb.path);
    area.Lock();
    if (MsgHandle *m = area->ops->MessageOpen(area.get(), OpenCreate, 0))
      write(area.get(), m, MakeHeader("All", "Writer", "Brand new"), newText, 16);
    if (MsgHandle *m = area->ops->MessageOpen(area.get(), OpenCreate, 3))
      write(area.get(), m, MakeHeader("User 3", "Sender 3", "Message 3"), "Three", 5);
    if (MsgHandle *m = area->ops->MessageOpen(area.get(), OpenCreate, 2))
      write(area.get(), m, MakeHeader("User 2", "Sender 2", "Message 2"), replacedText, 20);
    if (MsgHandle *m = area->ops->MessageOpen(area.get(), OpenCreate, 4))
      write(area.get(), m, MakeHeader("User 4", "Sender 4", "Message 4"), "Four!", 5);
    area.Unlock();
  };
  const int whole = WritesOf(work);
  {
    const SquishDump done = ReadBase(wb.path);
    ASSERT_EQ(done.Messages().size(), 5u);
    EXPECT_EQ(done.Messages()[2]->offset, wb.frameOffsets[2]) << "message 3 took another frame";
    EXPECT_EQ(done.Messages()[3]->offset, wb.frameOffsets[1]) << "message 4 took another frame";
  }
  for (int n = 1; n <= whole; ++n) {
    std::map<std::string, std::string> texts = CutAndComplete(wb, sqd, sqi, n, work);
    EXPECT_EQ(texts["Message 1"], "Text 1") << "cut " << n;
    EXPECT_TRUE(texts.count("Message 2") && (texts["Message 2"] == "Text 2" || texts["Message 2"] == replacedText))
        << "cut " << n << ": " << (texts.count("Message 2") ? texts["Message 2"] : "missing");
    EXPECT_TRUE(texts.count("Message 3")) << "cut " << n;
    EXPECT_TRUE(texts.count("Message 4") && (texts["Message 4"] == "Text 4" || texts["Message 4"] == "Four!"))
        << "cut " << n << ": " << (texts.count("Message 4") ? texts["Message 4"] : "missing");
    EXPECT_TRUE(!texts.count("Brand new") || texts["Brand new"] == newText)
        << "cut " << n << ": " << texts["Brand new"];
    const std::vector<uint32_t> now = ReadBase(wb.path).Uids();
    ASSERT_GE(now.size(), 4u) << "cut " << n;
    EXPECT_EQ(std::vector<uint32_t>(now.begin(), now.begin() + 4), uids) << "cut " << n;
  }
}

// A message replaced and then killed in one change, cut off at every
// write: once the kill has begun the message is gone for good (its old
// copy, whose lengths the journal keeps, is not given back), and before
// that it holds its old text or the whole of its new one.
TEST_F(JournalTest, AMessageReplacedThenKilledDoesNotComeBack) {
  WrittenBase wb = SimpleBase(3).Write(scratch_.dir(), "area");
  const std::vector<uint8_t> sqd = ReadAll(wb.sqd), sqi = ReadAll(wb.sqi);
  const std::string replacedText = "Message 2 once more, now much longer than before.";
  auto replace = [&](SquishArea &area) {
    if (MsgHandle *m = area->ops->MessageOpen(area.get(), OpenCreate, 2)) {
      const MsgHeader h = MakeHeader("User 2", "Sender 2", "Message 2");
      area->ops->MessageWrite(m, 0, &h, replacedText.data(), static_cast<uint32_t>(replacedText.size()),
                              static_cast<uint32_t>(replacedText.size()), 0, nullptr);
      area->ops->MessageClose(m);
    }
  };
  int beforeKill = 0, whole = 0;
  auto work = [&] {
    SquishArea area(wb.path);
    area.Lock();
    replace(area);
    area.Kill(2);
    area.Unlock();
  };
  {
    FaultPlatform counting; // no fault: counts the writes
    SquishArea area(wb.path);
    area.Lock();
    replace(area);
    beforeKill = counting.Calls(Slot::WriteAt);
    ASSERT_EQ(area.Kill(2), 0);
    ASSERT_EQ(area.Unlock(), 0);
    whole = counting.Calls(Slot::WriteAt);
  }
  ASSERT_GT(whole, beforeKill);
  for (int n = 1; n <= whole + 1; ++n) { // past the last write: nothing is cut
    std::map<std::string, std::string> texts = CutAndComplete(wb, sqd, sqi, n, work);
    EXPECT_EQ(texts["Message 1"], "Text 1") << "cut " << n;
    EXPECT_EQ(texts["Message 3"], "Text 3") << "cut " << n;
    if (texts.count("Message 2"))
      EXPECT_TRUE(n <= whole && (texts["Message 2"] == "Text 2" || texts["Message 2"] == replacedText))
          << "cut " << n << ": " << texts["Message 2"];
    else
      EXPECT_GT(n, beforeKill) << "cut " << n << ": lost before the kill began";
  }
}

// A replacement opened under the area lock marks the message as being
// replaced; cut off before the new copy was placed, every program would
// refuse it for ever (ErrInUse). The rebuild gives the old copy back, with
// its number and UID.
TEST_F(JournalTest, AMessageLeftBeingReplacedIsReadableAgain) {
  WrittenBase wb = SimpleBase(5).Write(scratch_.dir(), "area");
  const std::vector<uint32_t> uids = ReadBase(wb.path).Uids();
  {
    CutOff cut;
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0);
    MsgHandle *m = area->ops->MessageOpen(area.get(), OpenCreate, 2);
    ASSERT_NE(m, nullptr) << LastApiError;
    // The frame kind is held back until the pass flushes its frame headers
    // (its read-ahead window moves on): here at once, and then nothing.
    ASSERT_EQ(dovaru::FlushFrameWrites(area.get()), 1);
    cut.At(1);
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
    CutOff cut;
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0);
    ASSERT_EQ(area.Kill(2), 0);
    cut.At(4); // the unlock writes back the freed frame's headers, its neighbours', the base header; not the index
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
    CutOff cut;
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0);
    ASSERT_EQ(area.Kill(1), 0);
    cut.At(1);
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
  // Each refusal says which journal stays and what recovers the base.
  EXPECT_GE(g_notices, 1);
  EXPECT_NE(g_lastNotice.find(Journal(wb)), std::string::npos) << g_lastNotice;
  EXPECT_NE(g_lastNotice.find("dvcheck --repair"), std::string::npos) << g_lastNotice;
  EXPECT_TRUE(ReadAll(wb.sqd) == sqd);
  EXPECT_TRUE(ReadAll(wb.sqi) == sqi);
  EXPECT_TRUE(std::filesystem::exists(Journal(wb)));
}

// ---- the journal's name and file --------------------------------------------------

// A change of two kills cut off after its first: the journal stays.
void LeaveAJournal(const WrittenBase &wb) {
  CutOff cut;
  SquishArea area(wb.path);
  ASSERT_EQ(area.Lock(), 0);
  ASSERT_EQ(area.Kill(2), 0);
  cut.At(1);
  area.Kill(3);
  area.Close();
}

// Only a missing journal means that nothing is pending. One that cannot be
// opened (another user's, too many files open, a link in its place) or read
// fails the lock with ErrChangePending and a line naming it: the base is
// not touched and the journal stays for whoever can read it.
TEST_F(JournalTest, AJournalThatCannotBeOpenedOrReadFailsTheLockAndStays) {
  struct Case {
    const char *name;
    Slot slot;
    int error;
    bool link;
    const char *said;
  };
  const Case cases[] = {
      {"no permission", Slot::Open, EACCES, false, "Permission denied"},
      {"no descriptor left", Slot::Open, EMFILE, false, "Too many open files"},
      {"read error", Slot::ReadAt, EIO, false, "Input/output error"},
      {"a link in its place", Slot::kCount, 0, true, "a symbolic link lies under its name"},
  };
  for (const Case &c : cases) {
    WrittenBase wb = SimpleBase(5).Write(scratch_.dir(), "area");
    std::filesystem::remove(Journal(wb));
    LeaveAJournal(wb);
    const std::vector<uint8_t> journal = ReadAll(Journal(wb));
    const std::string victim = scratch_.dir() + "/victim";
    if (c.link) {
      WriteAll(victim, journal);
      std::filesystem::remove(Journal(wb));
      std::filesystem::create_symlink(victim, Journal(wb));
    }
    const std::vector<uint8_t> sqd = ReadAll(wb.sqd), sqi = ReadAll(wb.sqi);
    FaultPlatform faults; // the area's table: it must outlive the area
    SquishArea area(wb.path);
    ASSERT_TRUE(area) << c.name;
    g_notices = 0;
    if (!c.link) faults.FailCall(c.slot, 1, c.error);
    EXPECT_EQ(area.Lock(), -1) << c.name;
    EXPECT_EQ(LastApiError, ErrChangePending) << c.name;
    EXPECT_EQ(g_notices, 1) << c.name;
    EXPECT_NE(g_lastNotice.find("can't read the journal " + Journal(wb)), std::string::npos) << g_lastNotice;
    EXPECT_NE(g_lastNotice.find(c.said), std::string::npos) << g_lastNotice;
    EXPECT_NE(g_lastNotice.find("dvcheck --repair"), std::string::npos) << g_lastNotice;
    EXPECT_EQ(area.Kill(1), c.link ? -1 : 0) << c.name << ": the next lock reads the journal";
    area.Close();
    if (c.link) {
      EXPECT_TRUE(ReadAll(wb.sqd) == sqd) << c.name;
      EXPECT_TRUE(ReadAll(wb.sqi) == sqi) << c.name;
      EXPECT_TRUE(std::filesystem::is_symlink(Journal(wb))) << c.name;
      EXPECT_TRUE(ReadAll(victim) == journal) << c.name;
      std::filesystem::remove(victim);
    }
    std::filesystem::remove(Journal(wb));
  }
}

// The journal is made new: a link planted under its name after the lock
// was taken (a file that leads elsewhere, or nowhere) is never followed.
// The change fails before its first write to the base and says why; the
// file behind the link is not touched, nor made.
TEST_F(JournalTest, AJournalIsNeverMadeThroughALink) {
  for (bool dangling : {false, true}) {
    WrittenBase wb = SimpleBase(5).Write(scratch_.dir(), dangling ? "dangling" : "linked");
    const std::string victim = scratch_.dir() + "/victim";
    std::filesystem::remove(victim);
    if (!dangling) WriteAll(victim, std::vector<uint8_t>(300, 'v'));
    const std::vector<uint8_t> sqd = ReadAll(wb.sqd), sqi = ReadAll(wb.sqi);
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0);
    std::filesystem::create_symlink(victim, Journal(wb));
    g_notices = 0;
    EXPECT_EQ(area.Kill(1), -1);
    EXPECT_EQ(LastApiError, ErrWriteFailed);
    EXPECT_EQ(g_notices, 1);
    EXPECT_NE(g_lastNotice.find("can't create the journal " + Journal(wb)), std::string::npos) << g_lastNotice;
    area.Close();
    EXPECT_TRUE(ReadAll(wb.sqd) == sqd);
    EXPECT_TRUE(ReadAll(wb.sqi) == sqi);
    EXPECT_EQ(std::filesystem::exists(victim), !dangling);
    if (!dangling) {
      EXPECT_TRUE(ReadAll(victim) == std::vector<uint8_t>(300, 'v'));
    }
    std::filesystem::remove(Journal(wb));
  }
}

// A journal whose base was deleted describes nothing that exists: creating
// a base of that name removes it (AreaOpenOrCreate where nothing else is
// left, AreaCreate over a base), and the new base is locked and written.
TEST_F(JournalTest, AnOrphanedJournalGoesWhenABaseOfItsNameIsCreated) {
  for (uint16_t mode : {uint16_t{AreaOpenOrCreate}, uint16_t{AreaCreate}}) {
    WrittenBase wb = SimpleBase(5).Write(scratch_.dir(), "area");
    LeaveAJournal(wb);
    ASSERT_TRUE(std::filesystem::exists(Journal(wb)));
    if (mode == AreaOpenOrCreate) {
      std::filesystem::remove(wb.sqd);
      std::filesystem::remove(wb.sqi);
    }
    SquishArea area(wb.path, mode);
    ASSERT_TRUE(area) << mode << ": " << LastApiError;
    EXPECT_FALSE(std::filesystem::exists(Journal(wb))) << mode;
    EXPECT_EQ(area.Lock(), 0) << mode << ": " << LastApiError;
    EXPECT_EQ(area->messageCount, 0u) << mode;
    area.Close();
  }
}

// An open that finds the journal succeeds (the lock completes the change)
// but says that a change is pending: a reader without the lock would see
// the base half changed. Completed, the next open says nothing. A
// read-only open of a base whose header was torn fails with it.
TEST_F(JournalTest, AnOpenSaysThatAChangeIsPending) {
  WrittenBase wb = SimpleBase(5).Write(scratch_.dir(), "area");
  LeaveAJournal(wb);
  for (uint16_t mode : {uint16_t{AreaOpenReadOnly}, uint16_t{AreaOpenExisting}}) {
    SquishArea area(wb.path, mode);
    ASSERT_TRUE(area) << mode;
    EXPECT_EQ(LastApiError, ErrChangePending) << mode;
  }
  SetU32(wb.sqd, sqoff::dwHighestNumber, 9); // a header written in part
  {
    SquishArea torn(wb.path, AreaOpenReadOnly);
    EXPECT_FALSE(torn);
    EXPECT_EQ(LastApiError, ErrChangePending);
  }
  SquishArea healed(wb.path); // the open completes the change
  ASSERT_TRUE(healed) << LastApiError;
  EXPECT_EQ(g_notices, 1);
  healed.Close();
  SquishArea again(wb.path, AreaOpenReadOnly);
  ASSERT_TRUE(again);
  EXPECT_EQ(LastApiError, ErrNone);
}

// ---- the chain's order -------------------------------------------------------------

// UID order; messages without a UID behind the message their agreeing back
// link names (or first, with no back link), with UIDs from the gap there
// when it has room, else last with new ones. No UID is ever changed.
TEST(RecoveryRules, TheChainRunsInUidOrderAndNoUidIsChanged) {
  constexpr uint32_t kNo = dovaru::kNoPlace, kStart = dovaru::kChainStart;
  struct Case {
    const char *name;
    std::vector<dovaru::ChainCandidate> in;
    std::vector<uint32_t> order, uids;
    uint64_t next;
  } cases[] = {
      {"in UID order, whatever the array's", {{9, kNo}, {5, kNo}, {7, kNo}}, {1, 2, 0}, {5, 7, 9}, 50},
      {"unnamed behind its link, gap has room", {{5, kNo}, {0, 0}, {9, kNo}}, {0, 1, 2}, {5, 6, 9}, 50},
      {"unnamed, no room in the gap: last", {{5, kNo}, {0, 0}, {6, kNo}, {7, kNo}}, {0, 2, 3, 1}, {5, 6, 7, 50}, 51},
      {"a run of unnamed at the chain's start", {{0, kStart}, {0, 0}, {10, kNo}}, {0, 1, 2}, {1, 2, 10}, 50},
      {"unnamed and unplaced: last, in array order", {{0, kNo}, {3, kNo}, {0, kNo}}, {1, 0, 2}, {3, 50, 51}, 52},
      {"a loop of unnamed links", {{4, kNo}, {0, 2}, {0, 1}}, {0, 1, 2}, {4, 50, 51}, 52},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = static_cast<uint32_t>(c.in.size());
    std::vector<uint32_t> order(n), uids(n), work(4 * n);
    const uint64_t next = dovaru::OrderChain(c.in.data(), n, 50, order.data(), uids.data(), work.data());
    EXPECT_EQ(order, c.order);
    std::vector<uint32_t> inOrder;
    for (uint32_t k : order) inOrder.push_back(uids[k]);
    EXPECT_EQ(inOrder, c.uids);
    EXPECT_EQ(next, c.next);
  }
  // The UIDs run out: no order is made.
  const dovaru::ChainCandidate full[] = {{dovaru::kLastUid, kNo}, {0, kNo}};
  uint32_t order[2], uids[2], work[8];
  EXPECT_EQ(dovaru::OrderChain(full, 2, 50, order, uids, work), 0u);
}

} // namespace
} // namespace testsupport
