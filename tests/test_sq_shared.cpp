// A Squish base shared with a second holder: two area handles on one base
// are two lock holders (per-descriptor locks), so "theirs" acts exactly as
// another program would between any two calls of "mine". Also: bases left
// half-changed by an interrupted writer, which the area lock, a kill and a
// trim must refuse to build on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "squish/sq_internal.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_probe.h"
#include "tests/support/squish_session.h"

namespace testsupport {
namespace {

// A new message through `area` (create mode, one write), as a tosser adds one.
void Append(MsgArea *area, const std::string &subject) {
  MsgHeader header = MakeHeader("User", "Tosser", subject, 0, MakeStamp(2026, 11, 1));
  const std::string text = "Text of " + subject;
  MsgHandle *h = area->ops->MessageOpen(area, OpenCreate, 0);
  ASSERT_NE(h, nullptr) << LastApiError;
  ASSERT_EQ(area->ops->MessageWrite(h, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
                                    static_cast<uint32_t>(text.size()), 0, nullptr),
            0)
      << LastApiError;
  ASSERT_EQ(area->ops->MessageClose(h), 0) << LastApiError;
}


// Messages added by another holder between our open and our lock are part
// of what the lock loads: every one of them stays reachable by number and
// by UID after our unlock writes the index back, with or without kills.
TEST(SquishSharedBase, LockSeesMessagesAddedSinceOpen) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "with a kill past the count seen at open" : "lock and unlock only");
    SquishScratch scratch;
    ApiSession api;
    WrittenBase wb = ShuffledBase(10).Write(scratch.dir(), "area");
    SquishArea mine(wb.path), theirs(wb.path);
    ASSERT_EQ(mine->messageCount, 10u);
    for (int k = 1; k <= 3; ++k) Append(theirs.get(), "New " + std::to_string(k));

    ASSERT_EQ(mine.Lock(), 0) << LastApiError;
    EXPECT_EQ(mine->messageCount, 13u);
    EXPECT_EQ(mine->highestNumber, 13u);
    EXPECT_EQ(mine.Subject(13), "New 3");
    if (kill) {
      EXPECT_EQ(mine.Kill(12), 0) << LastApiError;
    }
    ASSERT_EQ(mine.Unlock(), 0) << LastApiError;

    SquishDump d = ReadBase(wb.path);
    EXPECT_EQ(Problems(d), "");
    std::vector<std::string> want = SubjectRange(1, 10);
    want.push_back("New 1");
    if (!kill) want.push_back("New 2");
    want.push_back("New 3");
    EXPECT_EQ(Subjects(d), want);
    // Every message opens by number and its UID leads back to that number,
    // through a handle that never saw the base before.
    SquishArea fresh(wb.path);
    std::vector<uint32_t> uids = d.Uids();
    for (uint32_t n = 1; n <= uids.size(); ++n) {
      EXPECT_EQ(fresh.Subject(n), want[n - 1]) << n;
      EXPECT_EQ(fresh->ops->UidToNumber(fresh.get(), uids[n - 1], UidExact), n) << n;
    }
  }
}

// Another program cuts the data file short while we walk it without the
// lock: the messages still whole in the file read as before; one past the
// cut is either what the walk's read-ahead held a moment before the cut
// (never another message's bytes) or fails with ErrBadFile, and a handle
// that reads the file after the cut gets ErrBadFile for every one of them.
TEST(SquishSharedBase, ADataFileCutShortDuringAWalkGivesErrorsNotACrash) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx;
  for (uint32_t k = 1; k <= 40; ++k)
    fx.AddMessage(MakeHeader("User", "Sender", "Message " + std::to_string(k)),
                  std::string(3000, 't'));
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  const uint32_t kCut = 64 * 1024;
  SquishArea mine(wb.path);
  ASSERT_EQ(mine.Subject(1), "Message 1"); // the walk's window is in place
  ASSERT_EQ(truncate(wb.sqd.c_str(), kCut), 0);
  SquishArea after(wb.path);
  for (uint32_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const std::string want = "Message " + std::to_string(n);
    const uint32_t frameEnd = n < 40 ? wb.frameOffsets[n] : UINT32_MAX;
    if (frameEnd <= kCut) {
      EXPECT_EQ(mine.Subject(n), want);
      EXPECT_EQ(after.Subject(n), want);
    } else if (wb.frameOffsets[n - 1] >= kCut) {
      const std::string seen = mine.Subject(n);
      if (seen.empty())
        EXPECT_EQ(LastApiError, ErrBadFile);
      else
        EXPECT_EQ(seen, want);
      EXPECT_EQ(after.Subject(n), "");
      EXPECT_EQ(LastApiError, ErrBadFile);
    }
  }
}

// Our handle remembers the frames around message 5 (it just read it). After
// another holder kills message 2, message 6 is what was message 7: a kill of
// 6 must take that message, found through the index as it is now, and not
// the frame our cursor remembers for number 6 (now message 5's).
TEST(SquishSharedBase, KillAfterAnotherHolderKilledTakesTheMessageNowAtThatNumber) {
  for (bool theyCreate : {false, true}) {
    SCOPED_TRACE(theyCreate ? "they kill and add one" : "they kill");
    SquishScratch scratch;
    ApiSession api;
    WrittenBase wb = ShuffledBase(9).Write(scratch.dir(), "area");
    SquishArea mine(wb.path), theirs(wb.path);
    ASSERT_EQ(mine.Subject(5), "Message 5");
    ASSERT_EQ(theirs.Kill(2), 0) << LastApiError;
    if (theyCreate) Append(theirs.get(), "New");
    ASSERT_EQ(mine.Kill(6), 0) << LastApiError;

    SquishDump d = ReadBase(wb.path);
    EXPECT_EQ(Problems(d), "");
    std::vector<std::string> want = Named({1, 3, 4, 5, 6, 8, 9});
    if (theyCreate) want.push_back("New");
    EXPECT_EQ(Subjects(d), want);
    // Our position stays usable: the next message by number is read right.
    EXPECT_EQ(mine.Subject(5), "Message 6");
    EXPECT_EQ(mine.Subject(6), "Message 8");
  }
}

// States an interrupted writer can leave: the area lock must refuse them
// with ErrBadFile, write nothing, and leave byte 0 free for the next holder.
TEST(SquishSharedBase, LockRefusesABaseWhoseIndexOrHeaderIsDamaged) {
  struct Case {
    const char *what;
    void (*damage)(const WrittenBase &);
  } cases[] = {
      {"index never written back after message 1 was killed",
       [](const WrittenBase &wb) {
         // Header as after the kill (count 4, chain starts at message 2),
         // index as before it.
         SetU32(wb.sqd, sqoff::dwMessageCount, 4);
         SetU32(wb.sqd, sqoff::dwHighestNumber, 4);
         SetU32(wb.sqd, sqoff::foFirst, wb.frameOffsets[1]);
         SetU32(wb.sqd, wb.frameOffsets[1] + sqoff::foPrevFrame, 0);
       }},
      {"index never written back after message 3 was killed",
       [](const WrittenBase &wb) {
         SetU32(wb.sqd, sqoff::dwMessageCount, 4);
         SetU32(wb.sqd, sqoff::dwHighestNumber, 4);
         SetU32(wb.sqd, wb.frameOffsets[1] + sqoff::foNextFrame, wb.frameOffsets[3]);
         SetU32(wb.sqd, wb.frameOffsets[3] + sqoff::foPrevFrame, wb.frameOffsets[1]);
       }},
      {"index shorter than the count", [](const WrittenBase &wb) { Truncate(wb.sqi, 4 * 12); }},
      {"header broken after the open",
       [](const WrittenBase &wb) { SetU32(wb.sqd, sqoff::dwHighestNumber, 7); }},
      {"header says empty, chain says not",
       [](const WrittenBase &wb) {
         SetU32(wb.sqd, sqoff::dwMessageCount, 0);
         SetU32(wb.sqd, sqoff::dwHighestNumber, 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SquishScratch scratch;
    ApiSession api;
    WrittenBase wb = SimpleBase(5).Write(scratch.dir(), "area");
    SquishArea mine(wb.path);
    ASSERT_TRUE(mine);
    c.damage(wb);
    const std::vector<uint8_t> sqd = ReadAll(wb.sqd), sqi = ReadAll(wb.sqi);
    LastApiError = 0;
    EXPECT_EQ(mine.Lock(), -1);
    EXPECT_EQ(LastApiError, ErrBadFile);
    EXPECT_EQ(dovaru::SqdOf(mine.get())->wLockDepth, 0);
    EXPECT_EQ(dovaru::SqdOf(mine.get())->hix->wLoadDepth, 0);
    // Byte 0 is free while our handle is still open: a second holder takes
    // it at once (a held byte would cost it five refused tries).
    SquishArea theirs(wb.path);
    if (theirs) {
      EXPECT_EQ(dovaru::LockBaseFile(theirs.get()), 1);
      dovaru::UnlockBaseFile(theirs.get());
    }
    EXPECT_EQ(mine.Close(), 0);
    EXPECT_EQ(ReadAll(wb.sqd), sqd);
    EXPECT_EQ(ReadAll(wb.sqi), sqi);
  }
}

// A kill whose frame's neighbourhood disagrees with the chain or the index
// (what a crash between a kill's writes leaves) fails with ErrBadFile and
// writes nothing, locked or not.
TEST(SquishKillChainCheck, RefusesLinksAndEntriesThatDoNotNameTheKilledFrame) {
  struct Case {
    const char *what;
    uint32_t victim;
    void (*damage)(const WrittenBase &);
  } cases[] = {
      {"predecessor already skips it (half-done kill of 3)", 3,
       [](const WrittenBase &wb) {
         SetU32(wb.sqd, wb.frameOffsets[1] + sqoff::foNextFrame, wb.frameOffsets[3]);
       }},
      {"successor already points past it", 3,
       [](const WrittenBase &wb) {
         SetU32(wb.sqd, wb.frameOffsets[3] + sqoff::foPrevFrame, wb.frameOffsets[1]);
       }},
      {"message 1 that the header does not start with", 1,
       [](const WrittenBase &wb) { SetU32(wb.sqd, sqoff::foFirst, wb.frameOffsets[1]); }},
      {"last message that the header does not end with", 5,
       [](const WrittenBase &wb) { SetU32(wb.sqd, sqoff::foLast, wb.frameOffsets[3]); }},
      {"index shifted by one around the victim", 3,
       [](const WrittenBase &wb) {
         SetU32(wb.sqi, 1 * 12, wb.frameOffsets[2]);
         SetU32(wb.sqi, 2 * 12, wb.frameOffsets[3]);
       }},
      {"a middle frame with no predecessor", 3,
       [](const WrittenBase &wb) { SetU32(wb.sqd, wb.frameOffsets[2] + sqoff::foPrevFrame, 0); }},
      {"predecessor is a free frame", 3,
       [](const WrittenBase &wb) { SetU32(wb.sqd, wb.frameOffsets[1] + sqoff::wFrameKind, 1); }},
  };
  for (bool locked : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (locked ? ", area locked" : ""));
      SquishScratch scratch;
      ApiSession api;
      WrittenBase wb = SimpleBase(5).Write(scratch.dir(), "area");
      c.damage(wb);
      const std::vector<uint8_t> sqd = ReadAll(wb.sqd), sqi = ReadAll(wb.sqi);
      SquishArea mine(wb.path);
      ASSERT_TRUE(mine);
      // The lock itself may already see the damage (an index that disagrees
      // with the chain ends); either way nothing may be written.
      bool haveLock = locked && mine.Lock() == 0;
      LastApiError = 0;
      EXPECT_EQ(mine.Kill(c.victim), -1);
      EXPECT_EQ(LastApiError, ErrBadFile);
      if (haveLock) {
        EXPECT_EQ(mine.Unlock(), 0);
      }
      EXPECT_EQ(mine.Close(), 0);
      EXPECT_EQ(ReadAll(wb.sqd), sqd);
      EXPECT_EQ(ReadAll(wb.sqi), sqi);
    }
  }
}

// A message just replaced by another program (entry without a frame, old
// frame marked updating) is a legal neighbour: killing the message next to
// it still works, and the replacement finishes afterwards.
TEST(SquishKillChainCheck, NeighbourBeingReplacedIsNoDamage) {
  SquishScratch scratch;
  ApiSession api;
  WrittenBase wb = SimpleBase(5).Write(scratch.dir(), "area");
  SquishArea mine(wb.path), theirs(wb.path);
  MsgHandle *replacing = theirs->ops->MessageOpen(theirs.get(), OpenCreate, 2);
  ASSERT_NE(replacing, nullptr) << LastApiError;
  ASSERT_EQ(mine.Lock(), 0) << LastApiError;
  EXPECT_EQ(mine.Kill(3), 0) << LastApiError;
  ASSERT_EQ(mine.Unlock(), 0) << LastApiError;
  MsgHeader header = MakeHeader("User 2", "Sender", "Message 2 again");
  EXPECT_EQ(theirs->ops->MessageWrite(replacing, 0, &header, "new", 3, 3, 0, nullptr), 0)
      << LastApiError;
  EXPECT_EQ(theirs->ops->MessageClose(replacing), 0);
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), (std::vector<std::string>{"Message 1", "Message 2 again", "Message 4",
                                                   "Message 5"}));
}

// The trim before a new message frees only live message frames that follow
// one another on the chain: a damaged index entry naming a free frame, or a
// frame off the chain, stops it with ErrBadFile before that frame is freed.
TEST(SquishTrimCheck, StopsAtAFrameThatIsNotTheNextLiveMessage) {
  struct Case {
    const char *what;
    uint32_t keepFirst;
    int entry;   // index entry (0-based) to point elsewhere
    int target;  // frame position it is pointed at
  } cases[] = {
      {"oldest entry names the free frame", 0, 0, 5},
      {"first unprotected entry names the free frame", 1, 1, 5},
      {"first unprotected entry names a frame further on", 1, 1, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SquishScratch scratch;
    ApiSession api;
    SquishFixture fx = SimpleBase(5);
    fx.AddFree(600);
    fx.header.dwMessageLimit = 5;
    fx.header.dwKeepFirst = c.keepFirst;
    WrittenBase wb = fx.Write(scratch.dir(), "area");
    SetU32(wb.sqi, c.entry * 12u, wb.frameOffsets[c.target]);
    SquishDump before = ReadBase(wb.path);
    SquishArea mine(wb.path);
    ASSERT_TRUE(mine);
    LastApiError = 0;
    EXPECT_EQ(mine->ops->MessageOpen(mine.get(), OpenCreate, 0), nullptr);
    EXPECT_EQ(LastApiError, ErrBadFile);
    SquishDump after = ReadBase(wb.path);
    EXPECT_EQ(after.FreeChain(), before.FreeChain());
    EXPECT_EQ(after.MessageChain(), before.MessageChain());
    EXPECT_EQ(after.header.dwMessageCount, 5u);
  }
}

} // namespace
} // namespace testsupport
