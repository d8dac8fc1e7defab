// Killing messages and trimming a Squish area to its limit, checked against
// bases written by the independent fixture builder and read back with the
// independent reader (chains, free chain, index, base header, position).
#include <gtest/gtest.h>

#include <algorithm>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_probe.h"
#include "tests/support/squish_session.h"
#include "tests/support/squish_setup.h"

namespace testsupport {
namespace {

struct KillCase {
  const char *name;
  uint32_t count;   // messages in the base
  uint32_t current; // message made current before the kill (0: none)
  uint32_t kill;
  uint32_t currentAfter;
  std::string currentSubjectAfter; // "" when the position is before the first
};

const KillCase kKillCases[] = {
    {"only message", 1, 0, 1, 0, ""},
    {"first, nothing current", 5, 0, 1, 0, ""},
    {"last", 5, 0, 5, 0, ""},
    {"current one", 5, 3, 3, 2, "Message 2"},
    {"current first", 5, 1, 1, 0, ""},
    {"current last", 5, 5, 5, 4, "Message 4"},
    {"one below current", 5, 4, 3, 3, "Message 4"},
    {"one above current", 5, 2, 3, 2, "Message 2"},
    {"well above current", 6, 2, 5, 2, "Message 2"},
    {"first while last current", 5, 5, 1, 4, "Message 5"},
};

class KillTest : public ::testing::TestWithParam<bool> {}; // locked area?

TEST_P(KillTest, KillsLeaveAConsistentBaseAndKeepThePosition) {
  const bool locked = GetParam();
  for (const KillCase &c : kKillCases) {
    SCOPED_TRACE(c.name);
    SquishScratch scratch;
    ApiSession api;
    WrittenBase wb = ShuffledBase(c.count).Write(scratch.dir(), "area");
    SquishDump before = ReadBase(wb.path);
    std::vector<uint32_t> chainBefore = before.MessageChain();
    const uint32_t killedFrame = chainBefore[c.kill - 1];

    SquishArea area(wb.path);
    ASSERT_TRUE(area);
    if (locked) { ASSERT_EQ(area.Lock(), 0); }
    if (c.current) { ASSERT_EQ(area.Subject(c.current), "Message " + std::to_string(c.current)); }
    ASSERT_EQ(area.Kill(c.kill), 0) << LastApiError;

    EXPECT_EQ(area->messageCount, c.count - 1);
    EXPECT_EQ(area->highestNumber, c.count - 1);
    SquishDump after = locked ? ReadLockedBase(wb.path, area.get()) : ReadBase(wb.path);
    EXPECT_EQ(Problems(after), "");
    ExpectPosition(area.get(), after, c.currentAfter);

    std::vector<std::string> expected = SubjectRange(1, c.count);
    expected.erase(expected.begin() + (c.kill - 1));
    EXPECT_EQ(Subjects(after), expected);
    std::vector<uint32_t> uids = before.Uids();
    uids.erase(uids.begin() + (c.kill - 1));
    EXPECT_EQ(after.Uids(), uids);
    // The killed frame went whole to the tail of the free chain.
    EXPECT_EQ(after.header.foFreeTail, killedFrame);
    EXPECT_EQ(after.FrameAt(killedFrame)->dwFrameLen, before.FrameAt(killedFrame)->dwFrameLen);
    EXPECT_EQ(after.FreeChain().size(), before.FreeChain().size() + 1);
    EXPECT_EQ(after.dataLength, before.dataLength);

    // The position follows its message: opening the current one again.
    if (c.currentAfter) { EXPECT_EQ(area.Subject(CurrentMessage), c.currentSubjectAfter); }
    else if (c.count > 1) { EXPECT_EQ(area.Subject(NextMessage), expected[0]); }

    if (locked) { ASSERT_EQ(area.Unlock(), 0); }
    ASSERT_EQ(area.Close(), 0);
    EXPECT_EQ(BaseProblems(wb.path), "");
  }
}

TEST_P(KillTest, KilledNumberNowHoldsTheNextMessageWithItsUid) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx = ShuffledBase(4);
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  if (GetParam()) { ASSERT_EQ(area.Lock(), 0); }
  uint32_t uid3 = area.ops().NumberToUid(area.get(), 3);
  ASSERT_EQ(area.Kill(2), 0);
  EXPECT_EQ(area.Subject(2), "Message 3");
  EXPECT_EQ(area.ops().NumberToUid(area.get(), 2), uid3);
  EXPECT_EQ(area.ops().UidToNumber(area.get(), uid3, UidExact), 2u);
}

TEST_P(KillTest, NumberZeroOrPastTheCountChangesNothing) {
  SquishScratch scratch;
  ApiSession api;
  WrittenBase wb = ShuffledBase(5).Write(scratch.dir(), "area");
  std::vector<uint8_t> data = ReadAll(wb.sqd), index = ReadAll(wb.sqi);
  SquishArea area(wb.path);
  if (GetParam()) { ASSERT_EQ(area.Lock(), 0); }
  for (uint32_t n : {0u, 6u, 0xFFFFFFFFu}) {
    LastApiError = 0;
    EXPECT_EQ(area.Kill(n), -1) << n;
    EXPECT_EQ(LastApiError, ErrNotFound) << n;
  }
  EXPECT_EQ(area->messageCount, 5u);
  if (GetParam()) { ASSERT_EQ(area.Unlock(), 0); }
  ASSERT_EQ(area.Close(), 0);
  EXPECT_EQ(ReadAll(wb.sqd), data);
  EXPECT_EQ(ReadAll(wb.sqi), index);
}

// The expiry tool's pattern: kill message 1 again and again.
TEST_P(KillTest, KillingEveryMessageFromTheFirstKeepsTheBaseConsistent) {
  const bool locked = GetParam();
  SquishSetup setup(ShuffledBase(20));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  if (locked) { ASSERT_EQ(area.Lock(), 0); }
  for (uint32_t left = 20; left > 0; --left) {
    SCOPED_TRACE(left);
    ASSERT_EQ(area.Subject(1), "Message " + std::to_string(21 - left));
    ASSERT_EQ(area.Kill(1), 0) << LastApiError;
    SquishDump d = locked ? ReadLockedBase(wb.path, area.get()) : ReadBase(wb.path);
    ASSERT_EQ(Problems(d), "");
    EXPECT_EQ(Subjects(d), SubjectRange(22 - left, 20));
    ExpectPosition(area.get(), d, 0);
  }
  if (locked) { ASSERT_EQ(area.Unlock(), 0); }
  SquishDump end = ReadBase(wb.path);
  EXPECT_EQ(Problems(end), "");
  EXPECT_EQ(end.header.dwMessageCount, 0u);
  EXPECT_EQ(end.header.foFirst, 0u);
  EXPECT_EQ(end.header.foLast, 0u);
  EXPECT_EQ(end.FreeChain().size(), end.frames.size());
  ASSERT_EQ(area.Close(), 0);
  EXPECT_EQ(BaseProblems(wb.path), "");
}

INSTANTIATE_TEST_SUITE_P(Squish, KillTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? std::string("Locked") : std::string("Unlocked");
                         });

// ---- high-water mark ------------------------------------------------------------
// The mark is stored as a UID. A kill or trim must leave the stored UID
// alone: the mark then keeps naming the same message as numbers move down.
TEST(SquishHighWater, MarkFollowsItsMessageThroughKillsAndTrims) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx = ShuffledBase(8);
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  ASSERT_EQ(area.ops().HighWaterSet(area.get(), 5), 0);
  const uint32_t uid5 = area.ops().NumberToUid(area.get(), 5);
  EXPECT_EQ(ReadBase(wb.path).header.dwHighWaterMark, uid5);
  EXPECT_EQ(area.ops().HighWaterGet(area.get()), 5u);

  ASSERT_EQ(area.Kill(1), 0); // message 5 is now number 4
  EXPECT_EQ(area.ops().HighWaterGet(area.get()), 4u);
  EXPECT_EQ(ReadBase(wb.path).header.dwHighWaterMark, uid5);

  ASSERT_EQ(area.Kill(6), 0); // above the mark: nothing moves
  EXPECT_EQ(area.ops().HighWaterGet(area.get()), 4u);

  ASSERT_EQ(area.Kill(4), 0); // the marked message itself: nearest below
  EXPECT_EQ(area.ops().HighWaterGet(area.get()), 3u);
  EXPECT_EQ(area.Subject(3), "Message 4");
  EXPECT_EQ(ReadBase(wb.path).header.dwHighWaterMark, uid5);

  // Trim (limit 4, none protected) removes the two oldest: 2 and 3.
  dovaru::SetAreaLimits(area.get(), 4, 0, 0xFFFFFFFFu);
  ASSERT_TRUE(dovaru::EnterExclusive(area.get()));
  ASSERT_TRUE(dovaru::TrimToLimit(area.get()));
  ASSERT_TRUE(dovaru::LeaveExclusive(area.get(), true));
  EXPECT_EQ(area->messageCount, 3u);
  EXPECT_EQ(ReadBase(wb.path).header.dwHighWaterMark, uid5);
  EXPECT_EQ(area.ops().HighWaterGet(area.get()), 1u); // "Message 4"
  EXPECT_EQ(area.Subject(1), "Message 4");
}

TEST(SquishHighWater, SetClearAndRefuse) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx = SimpleBase(3);
  fx.frames[0].uid = 10;
  fx.frames[1].uid = 20;
  fx.frames[2].uid = 30;
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  EXPECT_EQ(area.ops().HighWaterGet(area.get()), 0u); // no mark
  ASSERT_EQ(area.ops().HighWaterSet(area.get(), 2), 0);
  EXPECT_EQ(area->highWater, 20u);
  EXPECT_EQ(area.ops().HighWaterGet(area.get()), 2u);

  LastApiError = 0;
  EXPECT_EQ(area.ops().HighWaterSet(area.get(), 4), -1);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_EQ(ReadBase(wb.path).header.dwHighWaterMark, 20u);

  ASSERT_EQ(area.ops().HighWaterSet(area.get(), 0), 0);
  EXPECT_EQ(ReadBase(wb.path).header.dwHighWaterMark, 0u);
  EXPECT_EQ(area.ops().HighWaterGet(area.get()), 0u);
  EXPECT_EQ(area.ops().HighWaterGet(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(BaseProblems(wb.path), "");
}

// ---- trim ---------------------------------------------------------------------
struct TrimCase {
  const char *name;
  uint32_t count, limit, keep;
  std::vector<uint32_t> left; // message numbers (of the original base) kept
};


TEST(SquishTrim, RemovesTheOldestUnprotectedMessages) {
  const TrimCase cases[] = {
      {"limit 5, keep 2, 5 messages", 5, 5, 2, {1, 2, 4, 5}},
      {"limit 5, keep 2, 6 messages", 6, 5, 2, {1, 2, 5, 6}},
      {"no limit", 6, 0, 2, {1, 2, 3, 4, 5, 6}},
      {"below the limit", 4, 5, 2, {1, 2, 3, 4}},
      {"count not above keep", 3, 2, 3, {1, 2, 3}},
      {"keep 0 removes all", 3, 1, 0, {}},
      {"keep 0, limit 3", 5, 3, 0, {4, 5}},
      {"keep above limit", 6, 3, 4, {1, 2, 3, 4}},
      {"empty area", 0, 1, 0, {}},
  };
  for (const TrimCase &c : cases) {
    SCOPED_TRACE(c.name);
    SquishScratch scratch;
    ApiSession api;
    SquishFixture fx = ShuffledBase(c.count);
    fx.header.dwMessageLimit = c.limit;
    fx.header.dwKeepFirst = c.keep;
    fx.header.dwHighWaterMark = c.count; // UID of the last message
    WrittenBase wb = fx.Write(scratch.dir(), "area");
    SquishDump before = ReadBase(wb.path);
    SquishArea area(wb.path);
    ASSERT_TRUE(area);
    ASSERT_TRUE(dovaru::EnterExclusive(area.get()));
    EXPECT_TRUE(dovaru::TrimToLimit(area.get()));
    ASSERT_TRUE(dovaru::LeaveExclusive(area.get(), true));
    EXPECT_EQ(dovaru::SqdOf(area.get())->hix->wLoadDepth, 0u); // the trim's own level is gone

    SquishDump after = ReadBase(wb.path);
    EXPECT_EQ(Problems(after), "");
    EXPECT_EQ(Subjects(after), Named(c.left));
    EXPECT_EQ(after.header.dwHighWaterMark, c.count);
    EXPECT_EQ(after.FreeChain().size(), before.FreeChain().size() + (c.count - c.left.size()));
    if (c.left.empty()) {
      EXPECT_EQ(after.header.foFirst, 0u);
      EXPECT_EQ(after.header.foLast, 0u);
    }
  }
}

struct TrimPositionCase {
  uint32_t current;
  uint32_t currentAfter;
  const char *subjectAfter;
};

// limit 5, keep 2, 6 messages: messages 3 and 4 go (K = 2).
TEST(SquishTrim, PositionFollowsItsMessageOrFallsBackToTheLastProtected) {
  const TrimPositionCase cases[] = {
      {0, 0, ""},          {1, 1, "Message 1"}, {2, 2, "Message 2"}, {3, 2, "Message 2"},
      {4, 2, "Message 2"}, {5, 3, "Message 5"}, {6, 4, "Message 6"},
  };
  for (const TrimPositionCase &c : cases) {
    SCOPED_TRACE(c.current);
    SquishScratch scratch;
    ApiSession api;
    SquishFixture fx = ShuffledBase(6);
    fx.header.dwMessageLimit = 5;
    fx.header.dwKeepFirst = 2;
    WrittenBase wb = fx.Write(scratch.dir(), "area");
    SquishArea area(wb.path);
    if (c.current) { ASSERT_EQ(area.Subject(c.current), "Message " + std::to_string(c.current)); }
    ASSERT_TRUE(dovaru::EnterExclusive(area.get()));
    ASSERT_TRUE(dovaru::TrimToLimit(area.get()));
    ASSERT_TRUE(dovaru::LeaveExclusive(area.get(), true));
    ExpectPosition(area.get(), ReadBase(wb.path), c.currentAfter);
    if (c.currentAfter) { EXPECT_EQ(area.Subject(CurrentMessage), c.subjectAfter); }
  }
}

// With keep 0 and the current message removed, the position goes before
// the first message, and the next message is the new first.
TEST(SquishTrim, RemovedCurrentWithNothingProtectedGoesBeforeTheFirst) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx = ShuffledBase(5);
  fx.header.dwMessageLimit = 4;
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  ASSERT_EQ(area.Subject(2), "Message 2");
  ASSERT_TRUE(dovaru::EnterExclusive(area.get()));
  ASSERT_TRUE(dovaru::TrimToLimit(area.get()));
  ASSERT_TRUE(dovaru::LeaveExclusive(area.get(), true));
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Subjects(d), Named({3, 4, 5}));
  ExpectPosition(area.get(), d, 0);
  EXPECT_EQ(area.Subject(NextMessage), "Message 3");
}

} // namespace
} // namespace testsupport

namespace testsupport {
namespace {

// Every write the library makes, with its size, place and file.
struct WriteRecord {
  int fd;
  size_t count;
  uint64_t offset;
  std::vector<uint8_t> bytes;
  // The 32-bit field at file offset `at` as this write left it.
  uint32_t U32At(uint64_t at) const {
    const uint8_t *p = bytes.data() + (at - offset);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
};
std::vector<WriteRecord> gWrites;
int64_t RecordWriteAt(int fd, const void *buf, size_t count, uint64_t offset) {
  const auto *p = static_cast<const uint8_t *>(buf);
  gWrites.push_back({fd, count, offset, std::vector<uint8_t>(p, p + count)});
  return dovaru::PosixPlatform().WriteAt(fd, buf, count, offset);
}

// A kill in a locked area moves no message data, and under the area lock
// its frame headers (predecessor, successor, old free tail, the killed
// frame) and the base header are held back: the kill itself writes only
// the journal (its first slot, and the index entries the lower count
// leaves behind it, saved in one piece). The unlock writes them back in
// the order the journal's rebuild and a reader without the lock rely on:
// the headers of the frames that left the message chain (the killed frame
// and the old free tail), then those of its neighbours, each set coalesced
// into one write in file order, then the base header, then the index.
TEST(SquishKillCost, LockedKillHoldsItsHeadersBackUntilTheUnlock) {
  SquishScratch scratch;
  ApiSession api;
  WrittenBase wb = ShuffledBase(6).Write(scratch.dir(), "area"); // has a free frame
  const std::vector<uint8_t> before = ReadAll(wb.sqd);
  // The area writes through the table in force when it is opened.
  dovaru::PlatformOps ops = dovaru::PosixPlatform();
  ops.WriteAt = RecordWriteAt;
  dovaru::SetPlatform(&ops);
  SquishArea area(wb.path);
  dovaru::SetPlatform(nullptr);
  ASSERT_EQ(area.Lock(), 0);
  const dovaru::Sqd *sqd = dovaru::SqdOf(area.get());

  gWrites.clear();
  int16_t killed = area.Kill(3);
  ASSERT_EQ(killed, 0);
  ASSERT_EQ(gWrites.size(), 3u);
  for (const WriteRecord &w : gWrites) EXPECT_EQ(w.fd, sqd->journal.fd);
  EXPECT_EQ(ReadAll(wb.sqd), before);

  gWrites.clear();
  int16_t unlocked = area.Unlock();
  ASSERT_EQ(unlocked, 0);
  ASSERT_EQ(gWrites.size(), 4u);
  auto covers = [](const WriteRecord &w, uint32_t frame) {
    return w.offset <= frame && frame + 28 <= w.offset + w.count;
  };
  const SquishDump after = ReadBase(wb.path);
  const uint32_t freed = after.header.foFreeTail;
  const uint32_t oldTail = after.FrameAt(freed)->foPrevFrame;
  const std::vector<uint32_t> chain = after.MessageChain();
  EXPECT_EQ(gWrites[0].fd, sqd->fdData); // off the chain: the killed frame, the old tail
  EXPECT_TRUE(covers(gWrites[0], freed) && covers(gWrites[0], oldTail));
  // Any neighbour's header the first write covers is written as it was:
  // its links still name the killed frame.
  if (covers(gWrites[0], chain[1])) {
    EXPECT_EQ(gWrites[0].U32At(chain[1] + sqoff::foNextFrame), freed);
  }
  if (covers(gWrites[0], chain[2])) {
    EXPECT_EQ(gWrites[0].U32At(chain[2] + sqoff::foPrevFrame), freed);
  }
  EXPECT_TRUE(covers(gWrites[0], chain[1]) || covers(gWrites[0], chain[2]));
  EXPECT_EQ(gWrites[1].fd, sqd->fdData); // its neighbours, messages 2 and 4 (now 3)
  EXPECT_TRUE(covers(gWrites[1], chain[1]) && covers(gWrites[1], chain[2]));
  EXPECT_EQ(gWrites[2].fd, sqd->fdData); // the base header
  EXPECT_EQ(gWrites[2].offset, 0u);
  EXPECT_EQ(gWrites[2].count, 256u);
  EXPECT_EQ(gWrites[3].fd, sqd->fdIndex); // entries 3..6 in one piece
  EXPECT_EQ(gWrites[3].count, 4u * 12);
  EXPECT_EQ(BaseProblems(wb.path), "");
}

} // namespace
} // namespace testsupport

namespace testsupport {
namespace {

// A kill in a locked area whose index removal takes the entry out of the
// cache but cannot add the blank entry behind it (here the index file cannot
// be extended ahead of need) still brings the counts down with the entries:
// the base written back at unlock lists every remaining message once, under
// the count the base header gives.
TEST(SquishKillGuard, CountsFollowTheRemovedEntryWhenTheBlankCannotBeAdded) {
  FaultPlatform faults; // the area writes through the table it is opened under
  SquishSetup setup(SimpleBase(3));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  const AreaOps &ops = area.ops();
  ASSERT_EQ(area.Lock(), 0);
  // A fourth message: the cache now holds more entries than the file.
  MsgHandle *m = ops.MessageOpen(area.get(), OpenCreate, 0);
  ASSERT_NE(m, nullptr) << LastApiError;
  MsgHeader h = MakeHeader("B", "A", "Message 4");
  ASSERT_EQ(ops.MessageWrite(m, 0, &h, "T", 1, 1, 0, nullptr), 0) << LastApiError;
  ASSERT_EQ(ops.MessageClose(m), 0);
  {
    // Without memory for the read-ahead window nothing is held back: the
    // kill writes its headers at once, and the third of them fails.
    ASSERT_EQ(dovaru::FlushFrameWrites(area.get()), 1);
    dovaru::ReleaseDataCache(area.get());
    CountingHooks hooks(1);
    hooks.FailAllocation(1, true);
    faults.FailWriteAt(3); // predecessor, successor, then the killed frame
    EXPECT_EQ(area.Kill(2), -1);
    EXPECT_EQ(LastApiError, ErrWriteFailed);
  }
  ASSERT_EQ(area.Unlock(), 0);

  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(d.header.dwMessageCount, 3u);
  EXPECT_EQ(Subjects(d), (std::vector<std::string>{"Message 1", "Message 3", "Message 4"}));
  std::vector<uint32_t> indexed;
  for (uint32_t i = 0; i < d.header.dwMessageCount && i < d.index.size(); ++i)
    indexed.push_back(d.index[i].foFrame);
  EXPECT_EQ(indexed, d.MessageChain());
  EXPECT_EQ(area.Subject(3), "Message 4");
}

// The frame to kill is looked up inside the exclusive section and must hold
// a message: a frame on the free chain or one another program is replacing
// is never unlinked (that would put it on two chains).
TEST(SquishKillGuard, OnlyAMessageFrameIsUnlinked) {
  struct Case {
    const char *name;
    uint16_t kind;
    uint16_t error;
  };
  const Case cases[] = {{"being replaced", kSqKindUpdating, ErrInUse}, {"unknown kind", 2, ErrBadFile}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SquishScratch scratch;
    ApiSession api;
    SquishFixture fx = ShuffledBase(4);
    fx.frames[(*fx.messageChain)[1]].kind = c.kind;
    WrittenBase wb = fx.Write(scratch.dir(), "area");
    std::vector<uint8_t> data = ReadAll(wb.sqd), index = ReadAll(wb.sqi);
    SquishArea area(wb.path);
    LastApiError = 0;
    EXPECT_EQ(area.Kill(2), -1);
    EXPECT_EQ(LastApiError, c.error);
    EXPECT_EQ(area->messageCount, 4u);
    ASSERT_EQ(area.Close(), 0);
    EXPECT_EQ(ReadAll(wb.sqi), index);
    std::vector<uint8_t> after = ReadAll(wb.sqd);
    // Only the base header may have been rewritten (from the same values).
    EXPECT_TRUE(std::equal(after.begin() + 256, after.end(), data.begin() + 256));
  }
}

// Two areas open on one base are two independent holders, as two programs
// would be. After one kills the other's current message, a kill through the
// other finds that message's old frame on the free chain and refuses,
// instead of unlinking a free frame from the message chain.
// Numbers are positions: once a second holder has killed message 2, number
// 2 names the message that was 3, and a kill of 2 through the first handle
// (whose cursor still remembers the old frame) removes that one, found
// through the index as it is now, never the already freed frame.
TEST(SquishKillGuard, StaleCurrentMessageOfASecondHolderIsNotKilledTwice) {
  SquishScratch scratch;
  ApiSession api;
  WrittenBase wb = ShuffledBase(5).Write(scratch.dir(), "area");
  SquishArea mine(wb.path), theirs(wb.path);
  ASSERT_EQ(mine.Subject(2), "Message 2");
  ASSERT_EQ(theirs.Kill(2), 0);
  EXPECT_EQ(mine.Kill(2), 0) << LastApiError;
  EXPECT_EQ(mine->messageCount, 3u); // reloaded from the header on disk
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), Named({1, 4, 5}));
}

// Kills every odd-numbered message (counted before the pass) of a base
// whose messages are "Message 1".."Message N", in one forward walk; the
// subjects kept.
std::vector<std::string> KillEveryOdd(SquishArea &area, uint32_t *kills) {
  std::vector<std::string> kept;
  for (uint32_t n = 1, original = 1; n <= area->highestNumber; ++original) {
    EXPECT_EQ(area.Subject(n), "Message " + std::to_string(original));
    if (original % 2 == 1) {
      EXPECT_EQ(area.Kill(n), 0) << LastApiError;
      ++*kills;
    } else {
      kept.push_back("Message " + std::to_string(original));
      ++n;
    }
  }
  return kept;
}

// An expiry pass under the area lock over a chain in file order: every
// header it needs for a kill (the killed frame, its neighbours, the free
// tail, the base header) is one this handle read or wrote under the same
// lock, so the kills read nothing beyond the walk's read-ahead: one read
// per kWindowBytes of data file. Their frame headers are written behind:
// those of one window together, each once, with the base header after
// them, instead of five writes per kill; and the data file ends exactly as
// the same kills leave it when each writes its headers at once (without
// the area lock).
TEST(SquishKillCost, APassOfKillsReadsNothingBeyondItsWindowsAndWritesBehind) {
  SquishScratch scratch, elsewhere; // one base name in both: the same header
  ApiSession api;
  SquishFixture fx;
  const uint32_t kCount = 400;
  for (uint32_t k = 1; k <= kCount; ++k)
    fx.AddMessage(MakeHeader("User", "Sender", "Message " + std::to_string(k)),
                  std::string(3000, 't'));
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  WrittenBase direct = fx.Write(elsewhere.dir(), "area");
  const uint64_t windows = FileLength(wb.sqd) / dovaru::kWindowBytes + 1;
  uint32_t kills = 0, directKills = 0;
  {
    SquishArea plain(direct.path);
    KillEveryOdd(plain, &directKills);
  }
  FaultPlatform faults; // the area reads and writes through the table it is opened under
  SquishArea area(wb.path);
  ASSERT_EQ(area.Lock(), 0);
  faults.ResetCounts(); // the pass alone is counted
  std::vector<std::string> kept = KillEveryOdd(area, &kills);
  const int data = dovaru::SqdOf(area.get())->fdData;
  EXPECT_LE(static_cast<uint64_t>(faults.ReadsFrom(data)), windows);
  // Per window: its frame headers and the base header when the walk moves
  // on, and at its edge the few headers of the kill that crosses it.
  EXPECT_LE(static_cast<uint64_t>(faults.WritesTo(data)), 8 * windows);
  // The journal: its first slot, then the 400 index entries the first
  // lower count leaves behind it, saved in one piece with a second slot.
  EXPECT_EQ(faults.Calls(Slot::WriteAt) - faults.WritesTo(data), 3);
  ASSERT_EQ(area.Unlock(), 0);
  EXPECT_EQ(kills, directKills);
  EXPECT_EQ(ReadAll(wb.sqd), ReadAll(direct.sqd));
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), kept);
}

} // namespace
} // namespace testsupport

namespace testsupport {
namespace {

// The journal goes through a table of its own when it is given one: a full
// disk for the journal's file alone fails the kill before any byte of the
// base is written, and the base's own files never see that table.
TEST(SquishKillJournal, FaultInTheJournalsFileAloneLeavesTheBaseAsItWas) {
  SquishScratch scratch;
  ApiSession api;
  WrittenBase wb = ShuffledBase(6).Write(scratch.dir(), "area");
  const std::vector<uint8_t> data = ReadAll(wb.sqd), index = ReadAll(wb.sqi);
  SquishArea area(wb.path);
  dovaru::Sqd *sqd = dovaru::SqdOf(area.get());
  FaultPlatform faults; // the process default from now on; the area keeps its own
  faults.FailWriteAt(1, WriteFault::NoSpace, true);
  sqd->journal.ops = &faults.ops();
  ASSERT_EQ(area.Lock(), 0);
  EXPECT_NE(area.Kill(3), 0);
  EXPECT_GT(faults.Calls(Slot::WriteAt), 0);
  EXPECT_EQ(faults.WritesTo(sqd->fdData), 0);
  EXPECT_EQ(faults.WritesTo(sqd->fdIndex), 0);
  area.Unlock();
  sqd->journal.ops = sqd->ops; // the fault table ends before the area
  EXPECT_EQ(ReadAll(wb.sqd), data);
  EXPECT_EQ(ReadAll(wb.sqi), index);
  EXPECT_EQ(BaseProblems(wb.path), "");
}

} // namespace
} // namespace testsupport
