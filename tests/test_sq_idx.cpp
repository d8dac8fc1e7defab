// The index cache: loading in segments, nested loads, storing and appending,
// removal on the cache and on the file, write-back, and what an unlocked
// unload may not do. The byte-range lock is simulated through wLockDepth.
#include <gtest/gtest.h>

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

class IndexTest : public ::testing::Test {
 protected:
  // The area goes through a fault table from its open on; Faults() arms it.
  void Open(const SquishFixture &fx) {
    base_ = fx.Write(dir_.dir(), "idx");
    faults_.emplace();
    area_ = AreaOpen(base_.path.c_str(), AreaOpenExisting, KindSquish);
    ASSERT_NE(area_, nullptr) << LastApiError;
    sqd_ = SqdOf(area_);
    hix_ = sqd_->hix;
  }
  // An index of `count` entries written directly (no frames needed for the
  // cache itself): entry k holds foFrame 1000+k, UID k, hash 7*k.
  void OpenWithEntries(uint32_t count, uint32_t extraBlank = 0) {
    SquishFixture fx;
    fx.header.dwMessageCount = count;
    fx.header.dwNextUid = count + 1;
    std::vector<FixtureIndexEntry> entries;
    for (uint32_t k = 1; k <= count; ++k) entries.push_back({1000 + k, k, 7 * k});
    fx.index = entries;
    fx.extraIndex.assign(extraBlank, kSqBlankEntry);
    Open(fx);
  }
  // The fault table with nothing counted or pending.
  FaultPlatform &Faults() {
    faults_->ResetCounts();
    return *faults_;
  }
  void TearDown() override {
    if (faults_) faults_->ResetCounts();
    if (area_ != nullptr) {
      UnlockBaseFile(area_);
      CloseSquishBase(area_);
    }
  }
  IndexEntry Get(uint32_t n) {
    IndexEntry e{};
    EXPECT_EQ(GetEntry(hix_, n, &e), 1) << n;
    return e;
  }
  std::vector<uint32_t> SegmentShape() const {
    std::vector<uint32_t> shape;
    for (uint16_t i = 0; i < hix_->wSegments; ++i) {
      shape.push_back(hix_->pSegments[i].dwUsed);
      shape.push_back(hix_->pSegments[i].dwMax);
    }
    return shape;
  }
  // Stores entry count+1 and counts it, as a new message does.
  void AppendMessage(uint32_t uid) {
    ASSERT_EQ(PutEntry(hix_, area_->messageCount + 1, IndexEntry{2000 + uid, uid, 0}), 1);
    area_->messageCount += 1;
  }

  SquishScratch dir_;
  WrittenBase base_;
  std::optional<FaultPlatform> faults_;
  MsgArea *area_ = nullptr;
  Sqd *sqd_ = nullptr;
  IndexHandle *hix_ = nullptr;
};

TEST_F(IndexTest, SegmentShapesAtLoad) {
  struct Case {
    uint32_t count;
    std::vector<uint32_t> shape; // used, max per segment
  } cases[] = {
      {0, {0, 16}},
      {5, {5, 21}},
      {2714, {2714, 2730}},
      {2730, {2730, 2730, 0, 16}},
      {2731, {2730, 2730, 1, 17}},
      {5461, {2730, 2730, 2730, 2730, 1, 17}},
  };
  for (const Case &c : cases) {
    OpenWithEntries(c.count);
    ASSERT_EQ(LoadIndex(hix_), 1) << c.count;
    EXPECT_EQ(SegmentShape(), c.shape) << c.count;
    EXPECT_EQ(IndexBytes(hix_), c.count * 12);
    if (c.count > 0) {
      EXPECT_EQ(Get(1).foFrame, 1001u);
      EXPECT_EQ(Get(c.count).dwUid, c.count);
      EXPECT_EQ(Get(c.count).dwNameHash, 7 * c.count);
    }
    IndexEntry e;
    EXPECT_EQ(GetEntry(hix_, c.count + 1, &e), 0);
    EXPECT_EQ(UnloadIndex(hix_), 1);
    EXPECT_EQ(hix_->wSegments, 0);
    CloseSquishBase(area_);
    area_ = nullptr;
  }
}

TEST_F(IndexTest, BlankEntriesPastTheCountAreNeverLoaded) {
  OpenWithEntries(3, 5);
  ASSERT_EQ(LoadIndex(hix_), 1);
  EXPECT_EQ(IndexBytes(hix_), 36u);
  EXPECT_EQ(hix_->dwFileEntries, 8u);
  UnloadIndex(hix_);
}

TEST_F(IndexTest, IndexShorterThanTheCountFailsTheLoad) {
  CountingHooks hooks;
  OpenWithEntries(10);
  Truncate(base_.sqi, 9 * 12 + 5);
  EXPECT_EQ(LoadIndex(hix_), 0);
  EXPECT_EQ(LastApiError, ErrBadFile);
  EXPECT_EQ(hix_->wLoadDepth, 0);
  EXPECT_EQ(hooks.LargeOutstanding(), 0u);
  // Unloaded, the entries that are there still read from the file.
  EXPECT_EQ(Get(9).dwUid, 9u);
  IndexEntry e;
  EXPECT_EQ(GetEntry(hix_, 10, &e), 0);
  EXPECT_EQ(LastApiError, ErrBadFile);
}

TEST_F(IndexTest, NestedLoadsReadOnceAndWriteBackOnlyAtTheOutermostUnload) {
  OpenWithEntries(10);
  ASSERT_EQ(LockBaseFile(area_), 1);
  FaultPlatform &faults = Faults();
  ASSERT_EQ(LoadIndex(hix_), 1);
  int reads = faults.Calls(Slot::ReadAt);
  ASSERT_EQ(LoadIndex(hix_), 1);
  EXPECT_EQ(faults.Calls(Slot::ReadAt), reads);
  ASSERT_EQ(PutEntry(hix_, 4, IndexEntry{4444, 4, 44}), 1);
  EXPECT_EQ(UnloadIndex(hix_), 1);
  EXPECT_EQ(faults.Calls(Slot::WriteAt), 0);
  EXPECT_EQ(GetU32(base_.sqi, 3 * 12), 1004u);
  EXPECT_EQ(UnloadIndex(hix_), 1);
  EXPECT_EQ(GetU32(base_.sqi, 3 * 12), 4444u);
  EXPECT_EQ(GetU32(base_.sqi, 3 * 12 + 8), 44u);
  EXPECT_EQ(FileLength(base_.sqi), 120u);
  EXPECT_EQ(UnloadIndex(hix_), 0); // not loaded: fails and changes nothing
}

TEST_F(IndexTest, StoringPastTheCache) {
  OpenWithEntries(10);
  ASSERT_EQ(LoadIndex(hix_), 1);
  SetError(77);
  EXPECT_EQ(PutEntry(hix_, 12, IndexEntry{1, 2, 3}), 0);
  EXPECT_EQ(LastApiError, 77); // no code of its own
  EXPECT_EQ(PutEntry(hix_, 11, IndexEntry{1, 11, 3}), 1);
  EXPECT_EQ(IndexBytes(hix_), 132u);
  EXPECT_EQ(hix_->dwDirtyLow, 11u);
  EXPECT_EQ(hix_->dwDirtyHigh, 11u);
  UnloadIndex(hix_);
}

TEST_F(IndexTest, RemovingFromTheCacheAndWritingBack) {
  OpenWithEntries(10);
  ASSERT_EQ(LockBaseFile(area_), 1);
  ASSERT_EQ(LoadIndex(hix_), 1);
  ASSERT_EQ(RemoveEntry(hix_, 3), 1);
  EXPECT_EQ(IndexBytes(hix_), 120u); // still 10 entries, the last blank
  for (uint32_t n = 3; n <= 9; ++n) EXPECT_EQ(Get(n).dwUid, n + 1) << n;
  EXPECT_EQ(Get(10).dwUid, 0xFFFFFFFFu);
  EXPECT_EQ(Get(10).foFrame, 0u);
  EXPECT_EQ(hix_->dwDirtyLow, 3u);
  EXPECT_EQ(hix_->dwDirtyHigh, 10u);
  // A blank entry behind the count can be stored into.
  area_->messageCount = 9;
  ASSERT_EQ(PutEntry(hix_, 10, IndexEntry{5555, 55, 5}), 1);
  area_->messageCount = 9;

  FaultPlatform &faults = Faults();
  ASSERT_EQ(UnloadIndex(hix_), 1);
  // Length set to 9 entries, then entries 3..10 written in one piece: 10
  // entries again.
  EXPECT_EQ(faults.Calls(Slot::Truncate), 1);
  EXPECT_EQ(faults.WritesTo(sqd_->fdIndex), 1);
  std::vector<uint8_t> file = ReadAll(base_.sqi);
  ASSERT_EQ(file.size(), 120u);
  SquishDump d = ReadBase(base_.path);
  for (uint32_t n = 1; n <= 9; ++n) EXPECT_EQ(d.index[n - 1].dwUid, n < 3 ? n : n + 1) << n;
  EXPECT_EQ(d.index[9].foFrame, 5555u);
}

TEST_F(IndexTest, RemovalWriteBackAfterTheLastMessageKeepsABlankEntry) {
  OpenWithEntries(10);
  ASSERT_EQ(LockBaseFile(area_), 1);
  ASSERT_EQ(LoadIndex(hix_), 1);
  ASSERT_EQ(RemoveEntry(hix_, 3), 1);
  area_->messageCount = 9;
  ASSERT_EQ(UnloadIndex(hix_), 1);
  SquishDump d = ReadBase(base_.path);
  ASSERT_EQ(d.index.size(), 10u);
  EXPECT_EQ(d.index[9].foFrame, 0u);
  EXPECT_EQ(d.index[9].dwUid, 0xFFFFFFFFu);
  EXPECT_EQ(d.index[9].dwNameHash, 0xFFFFFFFFu);
  EXPECT_EQ(d.index[2].dwUid, 4u);
}

TEST_F(IndexTest, RemovingFromTheFileMovesTheRestInSteps) {
  // 1500 entries = 18000 bytes: the move crosses 8192-byte steps.
  OpenWithEntries(1500, 2);
  CountingHooks hooks;
  ASSERT_EQ(RemoveEntry(hix_, 3), 1);
  EXPECT_EQ(hooks.Outstanding(), 0u);
  SquishDump d = ReadBase(base_.path);
  ASSERT_EQ(d.index.size(), 1502u);
  EXPECT_EQ(d.index[1].dwUid, 2u);
  for (uint32_t n = 3; n <= 1499; ++n) ASSERT_EQ(d.index[n - 1].dwUid, n + 1) << n;
  EXPECT_EQ(d.index[1498].foFrame, 1500u + 1000u);
  EXPECT_EQ(d.index[1499].dwUid, 0xFFFFFFFFu); // the old blank moved down
  EXPECT_EQ(d.index[1501].dwUid, 0xFFFFFFFFu); // the last entry is blank
}

TEST_F(IndexTest, RemovingFromTheFileWithoutMemory) {
  OpenWithEntries(10);
  CountingHooks hooks;
  hooks.FailAllocation(1);
  EXPECT_EQ(RemoveEntry(hix_, 3), 0);
  EXPECT_EQ(LastApiError, ErrNoMemory);
  EXPECT_EQ(Get(3).dwUid, 3u);
}

TEST_F(IndexTest, SegmentsGrowBySixteenAndSplitPastTheLimit) {
  OpenWithEntries(2704);
  ASSERT_EQ(LockBaseFile(area_), 1);
  ASSERT_EQ(LoadIndex(hix_), 1);
  EXPECT_EQ(SegmentShape(), (std::vector<uint32_t>{2704, 2720}));
  for (uint32_t k = 0; k < 16; ++k) AppendMessage(3000 + k);
  EXPECT_EQ(SegmentShape(), (std::vector<uint32_t>{2720, 2720}));
  AppendMessage(4000);
  EXPECT_EQ(SegmentShape(), (std::vector<uint32_t>{2721, 2736}));
  for (uint32_t k = 1; k < 16; ++k) AppendMessage(4000 + k);
  EXPECT_EQ(SegmentShape(), (std::vector<uint32_t>{2736, 2736}));
  AppendMessage(5000);
  EXPECT_EQ(SegmentShape(), (std::vector<uint32_t>{2736, 2736, 1, 16}));
  EXPECT_EQ(Get(2737).dwUid, 5000u);
  EXPECT_EQ(Get(2721).dwUid, 4000u);
  ASSERT_EQ(UnloadIndex(hix_), 1);
  SquishDump d = ReadBase(base_.path);
  ASSERT_EQ(d.index.size(), 2737u);
  EXPECT_EQ(d.index[2736].dwUid, 5000u);
  EXPECT_EQ(d.index[2703].dwUid, 2704u);
}

TEST_F(IndexTest, AppendingExtendsTheFileAheadOfNeed) {
  OpenWithEntries(10);
  ASSERT_EQ(LockBaseFile(area_), 1);
  ASSERT_EQ(LoadIndex(hix_), 1);
  AppendMessage(11); // count 10 is not above the 10 entries of the file
  EXPECT_EQ(FileLength(base_.sqi), 120u);
  AppendMessage(12); // count 11 is: extend to 11 + 64 entries at once
  EXPECT_EQ(hix_->dwFileEntries, 75u);
  EXPECT_EQ(FileLength(base_.sqi), 75u * 12);
  for (uint32_t k = 13; k <= 70; ++k) AppendMessage(k);
  EXPECT_EQ(FileLength(base_.sqi), 75u * 12);
  ASSERT_EQ(UnloadIndex(hix_), 1);
  EXPECT_EQ(FileLength(base_.sqi), 70u * 12); // cut to the count at write-back
}

// Without the byte-range lock another program may be changing the index:
// dropping the cache must leave the file exactly as it is.
TEST_F(IndexTest, UnlockedUnloadNeverTouchesTheFile) {
  OpenWithEntries(10, 3);
  ASSERT_EQ(sqd_->wLockDepth, 0);
  std::vector<uint8_t> before = ReadAll(base_.sqi);
  ASSERT_EQ(LoadIndex(hix_), 1);
  ASSERT_EQ(PutEntry(hix_, 2, IndexEntry{1, 2, 3}), 1);
  ASSERT_EQ(RemoveEntry(hix_, 5), 1);
  FaultPlatform &faults = Faults();
  EXPECT_EQ(UnloadIndex(hix_), 1);
  EXPECT_EQ(faults.Calls(Slot::WriteAt) + faults.Calls(Slot::Truncate), 0);
  EXPECT_EQ(ReadAll(base_.sqi), before);
  EXPECT_EQ(hix_->wSegments, 0);
}

TEST_F(IndexTest, FailedWriteBackStillDropsTheCache) {
  OpenWithEntries(10);
  ASSERT_EQ(LockBaseFile(area_), 1);
  CountingHooks hooks;
  ASSERT_EQ(LoadIndex(hix_), 1);
  ASSERT_EQ(PutEntry(hix_, 4, IndexEntry{1, 2, 3}), 1);
  FaultPlatform &faults = Faults();
  faults.FailWriteAt(1, WriteFault::NoSpace, true);
  EXPECT_EQ(UnloadIndex(hix_), 0);
  EXPECT_EQ(LastApiError, ErrWriteFailed);
  EXPECT_EQ(hix_->wLoadDepth, 0);
  EXPECT_EQ(hooks.LargeOutstanding(), 0u);
  EXPECT_EQ(hooks.Outstanding(), 0u);
}

// Every allocation of a load, failed in turn, leaves the handle unloaded
// with nothing held, until the load succeeds.
TEST_F(IndexTest, LoadSurvivesEveryAllocationFailure) {
  OpenWithEntries(6000);
  CountingHooks hooks;
  for (uint64_t nth = 1;; ++nth) {
    hooks.FailAllocation(nth);
    int loaded = LoadIndex(hix_);
    hooks.StopFailing();
    if (!loaded) {
      EXPECT_EQ(LastApiError, ErrNoMemory) << nth;
      EXPECT_EQ(hix_->wLoadDepth, 0) << nth;
      EXPECT_EQ(hooks.Outstanding() + hooks.LargeOutstanding(), 0u) << nth;
      continue;
    }
    EXPECT_EQ(SegmentShape().size(), 6u);
    EXPECT_GT(hooks.LargeOutstanding(), 0u); // entry blocks come from the large set
    UnloadIndex(hix_);
    EXPECT_EQ(hooks.Outstanding() + hooks.LargeOutstanding(), 0u);
    EXPECT_EQ(hooks.ForeignFrees(), 0u);
    break;
  }
}

TEST_F(IndexTest, UnloadedAccessGoesToTheFile) {
  OpenWithEntries(4);
  ASSERT_EQ(PutEntry(hix_, 2, IndexEntry{9, 8, 7}), 1);
  EXPECT_EQ(GetU32(base_.sqi, 12), 9u);
  EXPECT_EQ(Get(2).dwNameHash, 7u);
  EXPECT_EQ(IndexBytes(hix_), 48u);
  FaultPlatform &faults = Faults();
  faults.FailWriteAt(1, WriteFault::Short);
  EXPECT_EQ(PutEntry(hix_, 2, IndexEntry{1, 1, 1}), 0);
  EXPECT_EQ(LastApiError, ErrWriteFailed);
}

TEST(IndexAssertions, HandleAndSegmentChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SquishScratch dir;
  WrittenBase base = SimpleBase(3).Write(dir.dir(), "a");
  MsgArea *area = AreaOpen(base.path.c_str(), AreaOpenExisting, KindSquish);
  ASSERT_NE(area, nullptr);
  IndexHandle *hix = SqdOf(area)->hix;
  IndexEntry e{};
  EXPECT_DEATH(
      {
        hix->id = 0;
        GetEntry(hix, 1, &e);
      },
      "hix->id==ID_HIDX");
  EXPECT_DEATH(
      {
        LoadIndex(hix);
        IndexSegment &last = hix->pSegments[hix->wSegments - 1];
        last.dwUsed = last.dwMax + 1;
        AppendEntry(hix, kBlankEntry);
      },
      "pss->dwMax >= pss->dwUsed");
  CloseSquishBase(area);
}

// Seeded random removals (clustered in runs, as an expiry pass makes them,
// and scattered), appends, overwrites and reads on a loaded cache of three
// segments, against a plain vector of entries plus the count of blanks the
// removals left behind it. The write-back must leave exactly the model in
// the file: entries, then the blanks.
TEST_F(IndexTest, RemovalsAppendsAndStoresMatchAModel) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    OpenWithEntries(6000);
    ASSERT_EQ(LockBaseFile(area_), 1);
    ASSERT_EQ(LoadIndex(hix_), 1);
    std::vector<IndexEntry> model;
    for (uint32_t k = 1; k <= 6000; ++k) model.push_back(IndexEntry{1000 + k, k, 7 * k});
    uint32_t blanks = 0, nextUid = 6001;
    uint32_t runAt = 1;
    uint64_t state = seed;
    auto pick = [&state](uint32_t n) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return n == 0 ? 0u : static_cast<uint32_t>((state >> 33) % n);
    };
    for (int step = 0; step < 4000; ++step) {
      const uint32_t count = static_cast<uint32_t>(model.size());
      const uint32_t choice = pick(100);
      if (choice < 45 && count > 0) {
        // Mostly the next message of a run moving up through the area.
        uint32_t n = pick(4) == 0 ? 1 + pick(count) : (runAt > count ? 1 : runAt);
        runAt = n + pick(3);
        ASSERT_EQ(RemoveEntry(hix_, n), 1) << step;
        model.erase(model.begin() + (n - 1));
        area_->messageCount -= 1;
        blanks += 1;
      } else if (choice < 65) {
        IndexEntry e{5000000 + nextUid, nextUid, nextUid};
        ++nextUid;
        ASSERT_EQ(PutEntry(hix_, count + 1, e), 1) << step;
        model.push_back(e);
        area_->messageCount += 1;
        if (blanks > 0) blanks -= 1;
      } else if (choice < 75 && count > 0) {
        uint32_t n = 1 + pick(count);
        IndexEntry e{model[n - 1].foFrame + 1, model[n - 1].dwUid, 99};
        ASSERT_EQ(PutEntry(hix_, n, e), 1) << step;
        model[n - 1] = e;
      } else {
        uint32_t n = 1 + pick(count + blanks + 1);
        IndexEntry got{};
        int found = GetEntry(hix_, n, &got);
        if (n <= count) {
          ASSERT_EQ(found, 1) << step;
          ASSERT_EQ(got.foFrame, model[n - 1].foFrame) << step << " #" << n;
          ASSERT_EQ(got.dwUid, model[n - 1].dwUid) << step << " #" << n;
          ASSERT_EQ(got.dwNameHash, model[n - 1].dwNameHash) << step << " #" << n;
        } else if (n <= count + blanks) {
          ASSERT_EQ(found, 1) << step;
          ASSERT_EQ(got.dwUid, 0xFFFFFFFFu) << step << " blank #" << n;
          ASSERT_EQ(got.foFrame, 0u) << step;
        } else {
          ASSERT_EQ(found, 0) << step;
        }
      }
      ASSERT_EQ(IndexBytes(hix_), (model.size() + blanks) * 12) << step;
    }
    ASSERT_EQ(UnloadIndex(hix_), 1);
    UnlockBaseFile(area_);
    SquishDump d = ReadBase(base_.path);
    ASSERT_GE(d.index.size(), model.size() + blanks);
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(d.index[i].foFrame, model[i].foFrame) << i;
      ASSERT_EQ(d.index[i].dwUid, model[i].dwUid) << i;
      ASSERT_EQ(d.index[i].dwNameHash, model[i].dwNameHash) << i;
    }
    for (size_t i = model.size(); i < model.size() + blanks; ++i) {
      ASSERT_EQ(d.index[i].foFrame, 0u) << i;
      ASSERT_EQ(d.index[i].dwUid, 0xFFFFFFFFu) << i;
    }
    CloseSquishBase(area_);
    area_ = nullptr;
  }
}

} // namespace
