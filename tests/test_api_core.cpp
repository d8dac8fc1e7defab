// Tests of the library core: start-up and its memory hooks, handle checks,
// BlankControlChars and the shared library's ordinal table.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/core.h"
#include "dovaru/dovaru.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/temp_dir.h"

using namespace dovaru;
using testsupport::CountingHooks;
using testsupport::TempDir;

namespace {

// Counts the calls that reach ForeignAlloc. It is global, so the test sets it back to zero before
// each use.
int g_foreignAllocs = 0;
// An allocation hook that is offered only in a version-0 record. The test expects it never to be
// called, because version 0 does not install hooks.
void *ForeignAlloc(size_t size) {
  ++g_foreignAllocs;
  return std::malloc(size);
}

// A version-0 record is expected to set the default zone and write a nonzero shareLoaded back. Its
// allocHook is expected to be ignored, so MemAlloc is counted by the CountingHooks object and not
// by ForeignAlloc.
TEST(MsgOpenApi, VersionZeroKeepsTheHooksButTakesZoneAndSharing) {
  CountingHooks counting;
  g_foreignAllocs = 0;
  ApiStartup startup{};
  startup.requiredVersion = 0;
  startup.defaultZone = 21;
  // Starting from zero means that a nonzero value afterwards can only have been written by
  // MsgOpenApi.
  startup.shareLoaded = 0;
  startup.allocHook = ForeignAlloc;
  EXPECT_EQ(MsgOpenApi(&startup), 0);
  EXPECT_NE(startup.shareLoaded, 0);
  EXPECT_EQ(DefaultZone(), 21);
  EXPECT_TRUE(ShareLoaded());

  // One allocate/free pair: exactly one counted alloc and nothing left outstanding show that the
  // counting hooks served both calls.
  MemFree(MemAlloc(16));
  EXPECT_EQ(g_foreignAllocs, 0);
  EXPECT_EQ(counting.Calls().alloc, 1u);
  EXPECT_EQ(counting.Outstanding(), 0u);
}

// With only the free hook given, MemAlloc and the large calls are expected to bypass the counters
// entirely. Only MemFree is counted.
TEST(MsgOpenApi, VersionOneTakesOnlyTheHooksGiven) {
  CountingHooks freeOnly(2); // only freeHook given, the others NULL
  void *block = MemAlloc(32);
  void *large = LargeAlloc(32);
  MemFree(block);
  LargeFree(large);
  const auto &calls = freeOnly.Calls();
  EXPECT_EQ(calls.alloc, 0u);
  EXPECT_EQ(calls.free, 1u);
  // The four remaining counters are summed so that one check covers them all.
  EXPECT_EQ(calls.largeAlloc + calls.largeFree + calls.realloc + calls.largeRealloc, 0u);
}

TEST(MsgOpenApi, EachHookServesItsOwnSetAndNullFieldsKeepCurrentHooks) {
  CountingHooks counting;
  ApiStartup keep{};
  keep.requiredVersion = 1;
  keep.defaultZone = 2;
  EXPECT_EQ(MsgOpenApi(&keep), 0); // every hook NULL: the counting ones stay

  // MemAllocZero is counted under alloc, which is why calls.alloc is expected to be 1 even though
  // MemAlloc is never called here.
  void *block = MemAllocZero(10);
  ASSERT_NE(block, nullptr);
  // Comparing against ten NUL bytes checks that every byte of the zeroed block is cleared, not
  // just the first.
  EXPECT_EQ(std::memcmp(block, "\0\0\0\0\0\0\0\0\0\0", 10), 0);
  block = MemRealloc(block, 100);
  void *large = LargeAlloc(64);
  large = LargeRealloc(large, 128);
  MemFree(block);
  LargeFree(large);
  MemFree(nullptr);   // never reaches the hook
  LargeFree(nullptr);

  const auto &calls = counting.Calls();
  EXPECT_EQ(calls.alloc, 1u);
  EXPECT_EQ(calls.realloc, 1u);
  EXPECT_EQ(calls.free, 1u);
  EXPECT_EQ(calls.largeAlloc, 1u);
  EXPECT_EQ(calls.largeRealloc, 1u);
  EXPECT_EQ(calls.largeFree, 1u);
  EXPECT_EQ(counting.Outstanding(), 0u);
  EXPECT_EQ(counting.LargeOutstanding(), 0u);
  EXPECT_EQ(counting.ForeignFrees(), 0u);
  EXPECT_EQ(DefaultZone(), 2);
}

// FailAllocation(2) makes the second request fail. The first MemAlloc succeeds and the
// MemAllocZero after it gets null; FailAllocation(1) then fails the very next request.
TEST(MsgOpenApi, AFailedAllocationIsReportedAsNone) {
  CountingHooks counting;
  counting.FailAllocation(2);
  void *first = MemAlloc(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(MemAllocZero(8), nullptr);
  void *grown = MemRealloc(first, 64); // only the second request failed
  ASSERT_NE(grown, nullptr);
  // The block is filled so that, after the failed realloc, its last byte can show whether the old
  // contents survived.
  std::memset(grown, 'g', 64);
  counting.FailAllocation(1);
  EXPECT_EQ(MemRealloc(grown, 128), nullptr);
  EXPECT_EQ(static_cast<char *>(grown)[63], 'g'); // the old block is still whole
  MemFree(grown);
  // Two requests were made to fail, one by each FailAllocation call.
  EXPECT_EQ(counting.FailedAllocations(), 2u);
  EXPECT_EQ(counting.Outstanding(), 0u);
}

// A null record is accepted and returns 0. A second ApiClose after the first is expected to return
// 0 as well.
TEST(MsgOpenApi, WithoutARecordTheLibraryStillLocks) {
  EXPECT_EQ(MsgOpenApi(nullptr), 0);
  EXPECT_TRUE(ShareLoaded());
  ApiStartup startup{};
  startup.requiredVersion = 1;
  startup.defaultZone = 2;
  MsgOpenApi(&startup);
  EXPECT_EQ(ApiClose(), 0);
  EXPECT_EQ(ApiClose(), 0); // twice is fine
}

// The durability is read only from a record of version 3: a version-2
// record ends with checkChainAtLock, and what lies behind it in the
// caller's memory (here: DurableOff) is padding, never a choice.
TEST(MsgOpenApi, DurabilityIsTheSafeDefaultUnlessVersionThreeTurnsItOff) {
  // Each row gives a record version, the durability value it carries, and whether syncing is
  // expected afterwards.
  struct Case {
    uint16_t version, durability;
    bool syncs;
  };
  // Versions 0 and 2 keep syncing whatever durability holds. Under version 3, only DurableOff
  // turns syncing off; the unknown value 7 keeps it on.
  for (const Case &c : {Case{0, DurableOff, true}, Case{2, DurableOff, true}, Case{3, DurableFull, true},
                        Case{3, DurableOff, false}, Case{3, 7, true}}) {
    ApiStartup startup{};
    startup.requiredVersion = c.version;
    startup.durability = c.durability;
    MsgOpenApi(&startup);
    EXPECT_EQ(SyncsWanted(), c.syncs) << "version " << c.version << ", durability " << c.durability;
  }
  // A null record restores syncing, so the tests that follow start with SyncsWanted true.
  MsgOpenApi(nullptr);
  EXPECT_TRUE(SyncsWanted());
}

// ---- handle checks -------------------------------------------------------------

TEST(HandleChecks, AreaAndMessage) {
  // The area and handle are plain zeroed structs with their magic set by hand. Nothing is opened,
  // so only the magic and pointer checks are exercised.
  MsgArea area{};
  area.magic = AREA_MAGIC;
  MsgHandle handle{};
  handle.area = &area;
  handle.magic = MESSAGE_MAGIC;

  // Clearing the error first lets the test see that successful checks leave it untouched.
  LastApiError = ErrNone;
  EXPECT_EQ(AreaHandleCheck(&area), 0);
  EXPECT_EQ(MessageHandleCheck(&handle), 0);
  EXPECT_EQ(LastApiError, ErrNone);

  struct Case {
    const char *what;
    MsgArea *area;
    uint32_t areaMagic;
    MsgHandle *handle;
    uint32_t handleMagic;
  };
  // Each row breaks exactly one thing. handle.area is set to the row's area, so the first three
  // rows damage the handle only through its area.
  const Case cases[] = {
      {"no area", nullptr, AREA_MAGIC, &handle, MESSAGE_MAGIC},
      {"closed area", &area, 0, &handle, MESSAGE_MAGIC},
      {"message magic on an area", &area, MESSAGE_MAGIC, &handle, MESSAGE_MAGIC},
      {"no handle", &area, AREA_MAGIC, nullptr, MESSAGE_MAGIC},
      {"closed handle", &area, AREA_MAGIC, &handle, 0},
      {"area magic on a handle", &area, AREA_MAGIC, &handle, AREA_MAGIC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    area.magic = c.areaMagic;
    handle.magic = c.handleMagic;
    handle.area = c.area;
    // The area is good only in the last three rows, which break the handle alone.
    bool areaGood = c.area != nullptr && c.areaMagic == AREA_MAGIC;
    LastApiError = ErrNone;
    EXPECT_EQ(AreaHandleCheck(c.area), areaGood ? 0 : 1);
    EXPECT_EQ(LastApiError, areaGood ? ErrNone : ErrBadHandle);
    LastApiError = ErrNone;
    // MessageHandleCheck is expected to fail in every row, including those that break only the
    // area. It therefore rejects a handle whose area is null or carries the wrong magic.
    EXPECT_EQ(MessageHandleCheck(c.handle), 1);
    EXPECT_EQ(LastApiError, ErrBadHandle);
  }
}

TEST(BlankControlChars, EveryByteBelowSpaceBecomesASpace) {
  // The literal is split after \x01 because a hex escape would otherwise swallow the following b.
  // Control bytes become spaces; \x7f and bytes of 0x80 and above stay.
  char text[] = "A\x01" "b\tc\r\n\x1f d\x7f\x80\xff";
  EXPECT_EQ(BlankControlChars(text), text);
  // \r, \n and \x1f become three spaces, which join the literal space to make the run of four
  // before d.
  EXPECT_STREQ(text, "A b c    d\x7f\x80\xff");
  char empty[] = "";
  EXPECT_STREQ(BlankControlChars(empty), "");
  // Null in gives null back, with nothing touched.
  EXPECT_EQ(BlankControlChars(nullptr), nullptr);
}

// The bit of value 2 alone chooses the engine: a directory of *.MSG files
// opens as such for every kind without it and is no Squish base for every
// kind with it. KindEcho is moved from kind to isEcho.
TEST(Dispatch, KindBitTwoChoosesTheEngine) {
  // An empty directory is enough: for directory kinds the open needs no *.MSG files in it.
  TempDir dir;
  dir.MakeDir("mail");
  const std::string path = dir.Path("mail");
  struct Case {
    uint16_t kind;
    bool msgDirectory;
    uint16_t areaKind;
    uint8_t isEcho;
  };
  // Rows whose kind clears the engine bit open the directory. Row 0x41 shows that other bits pass
  // into area->kind unchanged; rows with KindEcho expect the echo bit moved from kind to isEcho.
  const Case cases[] = {
      {0, true, 0, 0},     {KindMsgDirectory, true, 1, 0}, {KindMsgDirectory | KindEcho, true, 1, 1},
      {0x41, true, 0x41, 0}, {KindSquish, false, 0, 0},    {3, false, 0, 0},
      {KindSquish | KindEcho, false, 0, 0},
  };
  CountingHooks hooks;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    // Opened with AreaOpenExisting, so for Squish kinds, where no base exists, the open must fail
    // and set an error.
    MsgArea *area = AreaOpen(path.c_str(), AreaOpenExisting, c.kind);
    EXPECT_EQ(AreaExists(c.kind, path.c_str()), c.msgDirectory ? 1 : 0);
    if (!c.msgDirectory) {
      EXPECT_EQ(area, nullptr);
      EXPECT_NE(LastApiError, ErrNone);
      continue;
    }
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->kind, c.areaKind);
    EXPECT_EQ(area->isEcho, c.isEcho);
    EXPECT_EQ(area->headerSize, MSG_HEADER_SIZE);
    EXPECT_EQ(LastApiError, ErrNone);
    // ApiClose leaves *.MSG areas open.
    EXPECT_EQ(ApiClose(), 0);
    // The handle check still passes after ApiClose, which shows the area was not closed by it.
    EXPECT_EQ(AreaHandleCheck(area), 0);
    // The area is closed through its own ops table. Without this, Outstanding at the end would not
    // reach zero.
    EXPECT_EQ(area->ops->AreaClose(area), 0);
  }
  EXPECT_EQ(hooks.Outstanding(), 0u);
  // A regular file of that name is not a directory area.
  dir.WriteFile("plain", "");
  EXPECT_EQ(AreaExists(KindMsgDirectory, dir.Path("plain").c_str()), 0);
}

// Squish kinds open with AreaOpenOrCreate. The first row creates the base files and the later rows
// reopen the same base; KindEcho is moved from kind to isEcho here too.
TEST(Dispatch, SquishKindsOpenSquishBasesAndApiCloseClosesThem) {
  TempDir dir;
  const std::string base = dir.Path("echo");
  CountingHooks hooks;
  struct Case {
    uint16_t kind, areaKind;
    uint8_t isEcho;
  };
  const Case cases[] = {{KindSquish | KindEcho, KindSquish, 1}, {3, 3, 0}, {KindSquish, KindSquish, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    MsgArea *area = AreaOpen(base.c_str(), AreaOpenOrCreate, c.kind);
    ASSERT_NE(area, nullptr) << LastApiError;
    EXPECT_EQ(area->kind, c.areaKind);
    EXPECT_EQ(area->isEcho, c.isEcho);
    EXPECT_EQ(area->headerSize, MSG_HEADER_SIZE);
    EXPECT_EQ(AreaExists(c.kind, base.c_str()), 1);
    EXPECT_EQ(AreaExists(KindMsgDirectory, base.c_str()), 0); // no directory of that name
    EXPECT_EQ(ApiClose(), 0); // closes the base: nothing of it stays allocated
    EXPECT_EQ(hooks.Outstanding(), 0u);
    EXPECT_EQ(hooks.LargeOutstanding(), 0u);
  }
  // The base files are named after the path with lower-case .sqd and .sqi.
  EXPECT_TRUE(dir.Exists("echo.sqd"));
  EXPECT_TRUE(dir.Exists("echo.sqi"));
}

TEST(Dispatch, MissingPathIsABadArgument) {
  LastApiError = ErrNone;
  EXPECT_EQ(AreaOpen(nullptr, AreaOpenExisting, KindSquish), nullptr);
  EXPECT_EQ(LastApiError, ErrBadArgument);
  // A null path in AreaExists yields 0, the same as an area that is absent.
  EXPECT_EQ(AreaExists(KindMsgDirectory, nullptr), 0);
}

// A *.MSG area stores no limits; a bad area gets nothing written.
TEST(Dispatch, AreaLimitsOfADirectoryAndOfABadArea) {
  TempDir dir;
  dir.MakeDir("mail");
  // A zero-filled record is a version-0 start.
  ApiStartup startup{};
  MsgOpenApi(&startup);
  MsgArea *area = AreaOpen(dir.Path("mail").c_str(), AreaOpenExisting, KindMsgDirectory);
  ASSERT_NE(area, nullptr);
  // The outputs are preset to 7 so the test can tell whether each one is written.
  uint32_t limit = 7;
  uint16_t keep = 7, days = 7;
  EXPECT_EQ(AreaLimitsGet(area, &limit, &keep, &days), 0);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(keep, 0u);
  EXPECT_EQ(days, 0u);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
  limit = keep = days = 7;
  LastApiError = ErrNone;
  EXPECT_EQ(AreaLimitsGet(nullptr, &limit, &keep, &days), -1);
  EXPECT_EQ(LastApiError, ErrBadHandle);
  // 7+7+7: none of the three outputs was written for the null area.
  EXPECT_EQ(limit + keep + days, 21u);
  ApiClose();
}

// The ordinal table is searched linearly and ends at an entry whose ordinal is 0.
TEST(Ordinals, TheBoundEntriesKeepTheirNumbers) {
  struct Want {
    uint16_t ordinal;
    void *address;
  };
  // LastApiError and LastSystemError are data, not functions, yet their addresses are listed under
  // fixed ordinals too.
  const Want wants[] = {{1, reinterpret_cast<void *>(&AreaOpen)},
                        {2, reinterpret_cast<void *>(&MsgOpenApi)},
                        {4, reinterpret_cast<void *>(&ApiClose)},
                        {13, reinterpret_cast<void *>(&LastApiError)},
                        {14, reinterpret_cast<void *>(&LastSystemError)},
                        {15, reinterpret_cast<void *>(&AreaPresence)},
                        {16, reinterpret_cast<void *>(&AreaLimitsGet)},
                        {17, reinterpret_cast<void *>(&AreaPack)}};
  for (const Want &want : wants) {
    const DovaruOrdinal *entry = DovaruOrdinals;
    while (entry->ordinal != 0 && entry->ordinal != want.ordinal) ++entry;
    // If the ordinal is missing, the search stops on the 0 terminator and this check fails first.
    EXPECT_EQ(entry->ordinal, want.ordinal);
    EXPECT_EQ(entry->address, want.address) << want.ordinal;
  }
}

} // namespace
