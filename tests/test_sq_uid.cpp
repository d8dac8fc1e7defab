// Message number <-> UID conversion, the next UID, text position and lengths
// and the area limits of a Squish area.
#include <gtest/gtest.h>

#include "squish/sq_internal.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_probe.h"
#include "tests/support/squish_session.h"
#include "tests/support/squish_setup.h"

namespace testsupport {
namespace {

// Message numbers follow the message chain, not the frame vector, so the UIDs are set through the
// chain: with {10, 20, 30}, message 1 gets UID 10 wherever its frame lies in the shuffled file.
SquishFixture TensBase(std::vector<uint32_t> uids) {
  SquishFixture fx = ShuffledBase(static_cast<uint32_t>(uids.size()));
  std::vector<size_t> chain = *fx.messageChain;
  for (size_t i = 0; i < uids.size(); ++i) fx.frames[chain[i]].uid = uids[i];
  return fx;
}

// One lookup and its expected message number, where 0 means no message; for a 0 the helper also
// requires ErrNotFound.
struct UidCase {
  uint32_t uid;
  uint16_t match;
  uint32_t number;
};

void ExpectUidCases(SquishArea &area, const std::vector<UidCase> &cases) {
  for (const UidCase &c : cases) {
    SCOPED_TRACE("uid " + std::to_string(c.uid) + " match " + std::to_string(c.match));
    // Cleared first so that an ErrNotFound left by an earlier case cannot satisfy the check for
    // this one.
    LastApiError = 0;
    EXPECT_EQ(area.ops().UidToNumber(area.get(), c.uid, c.match), c.number);
    if (c.number == 0) { EXPECT_EQ(LastApiError, ErrNotFound); }
  }
}

// Traced on UIDs 10, 20 and 30: UID 25 is not found exactly, gives message 3 at or above and
// message 2 at or below. UID 5 gives 1 at or above and 0 at or below. UID 35 gives 3 both ways, so
// an at-or-above lookup past the highest UID still yields the last message. UID 0 is never found
// under any kind.
const std::vector<UidCase> kTensCases = {
    {20, UidExact, 2},     {20, UidAtOrAbove, 2}, {20, UidAtOrBelow, 2},
    {25, UidExact, 0},     {25, UidAtOrAbove, 3}, {25, UidAtOrBelow, 2},
    {5, UidAtOrAbove, 1},  {5, UidAtOrBelow, 0},  {35, UidAtOrAbove, 3},
    {35, UidAtOrBelow, 3}, {10, UidExact, 1},     {30, UidExact, 3},
    {25, 7, 0}, // an unknown kind behaves as an exact match
    {0, UidExact, 0},      {0, UidAtOrAbove, 0},  {0, UidAtOrBelow, 0},
};

TEST(SquishUid, TableOfConversionsOnTenTwentyThirty) {
  // The same table must hold with and without the lock, which adds one cache level the lookups
  // must leave in place.
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    SquishSetup setup(TensBase({10, 20, 30}));
    SquishArea &area = setup.area;
    if (locked) { ASSERT_EQ(area.Lock(), 0); }
    ExpectUidCases(area, kTensCases);
    // Message n carries UID 10n. Number 0 and any number past the count of three give UID 0 with
    // ErrNotFound.
    for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(area.ops().NumberToUid(area.get(), n), 10 * n);
    for (uint32_t n : {0u, 4u}) {
      LastApiError = 0;
      EXPECT_EQ(area.ops().NumberToUid(area.get(), n), 0u);
      EXPECT_EQ(LastApiError, ErrNotFound);
    }
    // The lookups add and drop their own cache level only.
    EXPECT_EQ(dovaru::SqdOf(area.get())->hix->wLoadDepth, locked ? 1u : 0u);
  }
}

TEST(SquishUid, EmptyAreaHasNoNumbers) {
  // A default fixture has no messages, so every kind of lookup gives 0.
  SquishSetup setup{SquishFixture()};
  SquishArea &area = setup.area;
  ExpectUidCases(area, {{1, UidExact, 0}, {1, UidAtOrAbove, 0}, {1, UidAtOrBelow, 0}});
}

// Entries past the message count (blank entries left by kills in a locked
// area, stale entries in the file) are never messages.
TEST(SquishUid, EntriesPastTheCountAreNeverReturned) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx = TensBase({10, 20, 30, 40});
  // Two index entries past the count of four: one naming UID 50 and one blank. Neither may ever be
  // returned.
  fx.extraIndex = {{256, 50, 0}, kSqBlankEntry};
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  ASSERT_EQ(area.Lock(), 0);
  // Killing message 4 drops UID 40 and leaves the count at 3, so UID 40 is now stale as well.
  ASSERT_EQ(area.Kill(4), 0); // the cache now ends with a blank entry
  // With only UIDs up to 30 counted, 35 and 45 at or above give the last message, 3. UIDs 50 and
  // 0xFFFFFFFF are not found exactly, and 0xFFFFFFFF at or below lands on 3, not on an entry past
  // the count.
  ExpectUidCases(area, {{35, UidAtOrAbove, 3},
                        {45, UidAtOrAbove, 3},
                        {50, UidExact, 0},
                        {0xFFFFFFFFu, UidExact, 0},
                        {0xFFFFFFFFu, UidAtOrBelow, 3},
                        {40, UidAtOrBelow, 3}});
  // After the unlock the lookups use the index as stored in the file, where the extra entries must
  // still be ignored.
  ASSERT_EQ(area.Unlock(), 0);
  ExpectUidCases(area, {{50, UidExact, 0}, {45, UidAtOrAbove, 3}});
}

TEST(SquishUid, LargeAreaBisectsAcrossSegments) {
  SquishScratch scratch;
  ApiSession api;
  std::vector<uint32_t> uids;
  // UIDs 3, 6, 9 and so on, three apart, so every in-between value has one nearest message in each
  // direction.
  for (uint32_t n = 1; n <= 6000; ++n) uids.push_back(3 * n);
  SquishFixture fx = SimpleBase(6000);
  for (size_t i = 0; i < uids.size(); ++i) fx.frames[i].uid = uids[i];
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  ASSERT_EQ(area.Lock(), 0);
  for (uint32_t n : {1u, 2730u, 2731u, 5461u, 6000u}) {
    // 3n is found exactly. 3n+1 lies just above message n, and 3n-1 just below it, so both
    // rounding kinds land back on n.
    EXPECT_EQ(area.ops().UidToNumber(area.get(), 3 * n, UidExact), n);
    EXPECT_EQ(area.ops().UidToNumber(area.get(), 3 * n + 1, UidAtOrBelow), n);
    EXPECT_EQ(area.ops().UidToNumber(area.get(), 3 * n - 1, UidAtOrAbove), n);
  }
}

TEST(SquishUid, NextUidFollowsCreation) {
  SquishSetup setup(TensBase({10, 20, 30}));
  SquishArea &area = setup.area;
  // One past the highest UID, 30.
  EXPECT_EQ(area.ops().NextUid(area.get()), 31u);
  // Opening for creation already reserves UID 31, so the next UID moves to 32 before anything is
  // written.
  MsgHandle *h = area.ops().MessageOpen(area.get(), OpenCreate, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(area.ops().NextUid(area.get()), 32u);
  EXPECT_EQ(area.ops().MessageClose(h), 0);
  // A null area yields 0 and sets ErrBadHandle.
  EXPECT_EQ(area.ops().NextUid(nullptr), 0u);
  EXPECT_EQ(LastApiError, ErrBadHandle);
}

TEST(SquishMessageInfo, PositionAndLengthsNeedAReadableHandle) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx;
  fx.AddMessage(MakeHeader("To"), std::string(42, 't'), std::string(20, 'c'), 5);
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  const AreaOps &ops = area.ops();

  MsgHandle *h = ops.MessageOpen(area.get(), OpenRead, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ops.TextLength(h), 42u);
  EXPECT_EQ(ops.ControlLength(h), 20u);
  EXPECT_EQ(ops.PositionGet(h), 0u);
  // The position is not clamped to the 42-byte text.
  EXPECT_EQ(ops.PositionSet(h, 1000), 0); // stored unbounded
  EXPECT_EQ(ops.PositionGet(h), 1000u);
  char text[8];
  // Reading from offset 40 into an 8-byte buffer returns only the 2 bytes left of the text, and
  // leaves the position at 40 + 2 = 42.
  EXPECT_EQ(ops.MessageRead(h, nullptr, 40, sizeof text, text, 0, nullptr), 2u);
  EXPECT_EQ(ops.PositionGet(h), 42u);
  ASSERT_EQ(ops.MessageClose(h), 0);

  // Create and change handles cannot be read. Setting the position fails with -1, while the
  // getters return 0xFFFFFFFF, all with ErrWrongMode.
  for (uint16_t mode : {OpenCreate, OpenChange}) {
    SCOPED_TRACE(mode);
    MsgHandle *w = ops.MessageOpen(area.get(), mode, 1);
    ASSERT_NE(w, nullptr);
    LastApiError = 0;
    EXPECT_EQ(ops.PositionSet(w, 1), -1);
    EXPECT_EQ(LastApiError, ErrWrongMode);
    EXPECT_EQ(ops.PositionGet(w), 0xFFFFFFFFu);
    EXPECT_EQ(ops.TextLength(w), 0xFFFFFFFFu);
    EXPECT_EQ(ops.ControlLength(w), 0xFFFFFFFFu);
    EXPECT_EQ(LastApiError, ErrWrongMode);
    ASSERT_EQ(ops.MessageClose(w), 0);
  }
}

// Two messages under the limits of the base header (of dwKeepFirst only
// the low half is held).
SquishFixture LimitedBase(uint32_t messageLimit, uint32_t keepFirst, uint16_t days) {
  SquishFixture fx = SimpleBase(2);
  fx.header.dwMessageLimit = messageLimit;
  // Only the low half of 0x00030002 counts, so the stored keep-first value reads as 2.
  fx.header.dwKeepFirst = keepFirst;
  fx.header.wAuxLimit = days;
  return fx;
}

TEST(SquishLimits, SetAreaLimitsWritesOnlyWhatChanges) {
  SquishScratch scratch;
  ApiSession api;
  WrittenBase wb = LimitedBase(100, 0x00030002, 7).Write(scratch.dir(), "area");
  std::vector<uint8_t> original = ReadAll(wb.sqd);
  SquishArea area(wb.path);

  // Nothing to change: no exclusive section, the file is untouched.
  dovaru::SetAreaLimits(area.get(), 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
  // 0xFFFFFFFF leaves a limit as it is, and these values equal the stored ones, so neither call
  // may change a byte of the file.
  dovaru::SetAreaLimits(area.get(), 100, 2, 7);
  EXPECT_EQ(ReadAll(wb.sqd), original);

  // Only the low half of 0x10005 is stored, giving 5, while the other two limits keep 100 and 7.
  dovaru::SetAreaLimits(area.get(), 0xFFFFFFFFu, 0x10005, 0xFFFFFFFFu);
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(d.header.dwMessageLimit, 100u);
  EXPECT_EQ(d.header.dwKeepFirst, 5u);
  EXPECT_EQ(d.header.wAuxLimit, 7u);
  // A limit of 0 is written as a value, not taken as "leave as is".
  dovaru::SetAreaLimits(area.get(), 0, 0xFFFFFFFFu, 9);
  d = ReadBase(wb.path);
  EXPECT_EQ(d.header.dwMessageLimit, 0u);
  EXPECT_EQ(d.header.dwKeepFirst, 5u);
  EXPECT_EQ(d.header.wAuxLimit, 9u);
  EXPECT_EQ(Problems(d), "");
  dovaru::SetAreaLimits(nullptr, 1, 1, 1); // a bad area: nothing happens
}

// A program reads the limits as the handle holds them: from the open, and
// afresh once it takes the lock after another program stored new ones.
TEST(SquishLimits, AreaLimitsGetGivesTheHeaderAsLastLoaded) {
  // The keep-first value 0x00040002 reads back as its low half, 2.
  SquishSetup setup(LimitedBase(500, 0x00040002, 30));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  ASSERT_TRUE(area);
  uint32_t limit = 0;
  uint16_t keep = 0, days = 0;
  ASSERT_EQ(AreaLimitsGet(area.get(), &limit, &keep, &days), 0);
  EXPECT_EQ(limit, 500u);
  EXPECT_EQ(keep, 2u);
  EXPECT_EQ(days, 30u);

  // The tosser, following the locking convention, stores other limits.
  SetU32(wb.sqd, sqoff::dwMessageLimit, 200);
  SetU32(wb.sqd, sqoff::dwKeepFirst, 0);
  SetU16(wb.sqd, sqoff::wAuxLimit, 14);
  // Without the lock the header is not reloaded, so the cached limit of 500 is returned. Null
  // out-pointers are accepted.
  ASSERT_EQ(AreaLimitsGet(area.get(), &limit, nullptr, nullptr), 0);
  EXPECT_EQ(limit, 500u) << "read again without the lock";
  // Taking the lock reloads the header from the file, which brings in the values stored behind the
  // handle's back.
  ASSERT_EQ(area.Lock(), 0);
  ASSERT_EQ(AreaLimitsGet(area.get(), &limit, &keep, &days), 0);
  EXPECT_EQ(limit, 200u);
  EXPECT_EQ(keep, 0u);
  EXPECT_EQ(days, 14u);
  ASSERT_EQ(area.Unlock(), 0);
}

} // namespace
} // namespace testsupport
