// Bases that interrupted changes left with their journals (the folders of
// tests/fixtures/recovery, see its README): each is healed by the library
// when a program takes its lock, dvcheck's check of the healed base finds
// nothing, and dvcheck --repair on the base as it was left makes the same
// base: one set of recovery rules. A message opened for replacement whose
// writer may still be at work is no damage to dvcheck, and a repair leaves
// it as it is.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"
#include "tests/support/fault_platform.h"
#include "tests/support/program_run.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_session.h"

namespace testsupport {
namespace {

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

ProgramResult Dvcheck(const std::vector<std::string> &args) { return RunProgram(DVCHECK_BIN, args); }

std::vector<std::string> g_notices;
void Notice(void *, const char *, const char *text) { g_notices.push_back(text); }

// A folder's base copied into a scratch directory, writable.
std::string CopyFixture(const SquishScratch &dir, const std::string &folder, bool withJournal = true) {
  namespace fs = std::filesystem;
  const fs::path from = fs::path(RECOVERY_FIXTURES) / folder;
  for (const char *ext : {".sqd", ".sqi", ".dvj"}) {
    if (!withJournal && std::string(ext) == ".dvj") continue;
    const fs::path to = fs::path(dir.dir()) / (std::string("b") + ext);
    fs::copy_file(from / (std::string("b") + ext), to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  }
  return dir.Path("b");
}

// Takes the base's lock through the library as every program does; the
// status, with the library's notices in g_notices.
int16_t LockThroughLibrary(const std::string &base) {
  ApiStartup startup{};
  startup.requiredVersion = 2;
  startup.noticeHook = Notice;
  MsgOpenApi(&startup);
  g_notices.clear();
  int16_t locked = -1;
  {
    SquishArea area(base);
    if (area) {
      locked = area.Lock();
      if (locked == 0) area.Unlock();
    }
  }
  MsgOpenApi(nullptr);
  return locked;
}

struct FixtureCase {
  const char *folder;
  const char *notice; // a part of the library's notice; "" when it gives none
  std::vector<uint32_t> uids;   // of the messages after the heal, in order
  std::vector<uint32_t> frames; // their frames
  uint32_t nextUid;
};

const FixtureCase kCases[] = {
    {"journal-counts-missing-records", "1 journal record(s) it counted were never written", {1, 2, 3, 4, 5},
     {256, 562, 868, 1174, 1480}, 6},
    {"journal-cut-inside-slot-b", "", {1, 2, 3, 4, 5}, {256, 562, 868, 1174, 1480}, 6},
    {"journal-next-uid-at-limit", "5 message(s) kept", {1, 2, 3, 4, 5}, {256, 562, 868, 1174, 1480}, 0xFFFFFFFEu},
    {"torn-free-frame-header", "2 message(s) kept, 1 free frame(s)", {2, 3}, {563, 256}, 7},
    {"torn-placement-header", "2 message(s) kept, 2 free frame(s)", {1, 6}, {256, 1299}, 9},
    {"replacement-in-progress", "6 message(s) kept", {1, 2, 3, 4, 5, 6}, {256, 530, 812, 1102, 1400, 1674}, 7},
    {"carried-uid-disagrees", "8 message(s) kept", {1, 2, 3, 4, 5, 6, 7, 8},
     {256, 544, 836, 1126, 1413, 1711, 2007, 2289}, 9},
};

void ExpectBase(const std::string &base, const FixtureCase &c) {
  const SquishDump d = ReadBase(base);
  EXPECT_EQ(BaseProblems(base), "");
  EXPECT_EQ(d.Uids(), c.uids);
  EXPECT_EQ(d.MessageChain(), c.frames);
  EXPECT_EQ(d.header.dwNextUid, c.nextUid);
  for (const DumpFrame &f : d.frames)
    if (f.wFrameKind == kSqKindFree) {
      EXPECT_EQ(f.dwMessageLen + f.dwControlLen, 0u) << "free frame " << f.offset;
    }
}

TEST(RecoveryFixtures, TheLibraryHealsEachAndDvcheckFindsItClean) {
  for (const FixtureCase &c : kCases) {
    SCOPED_TRACE(c.folder);
    SquishScratch dir;
    const std::string base = CopyFixture(dir, c.folder);
    ASSERT_EQ(LockThroughLibrary(base), 0) << LastApiError;
    if (*c.notice == '\0') {
      EXPECT_TRUE(g_notices.empty());
    } else {
      ASSERT_EQ(g_notices.size(), 1u);
      EXPECT_TRUE(Contains(g_notices[0], c.notice)) << g_notices[0];
      EXPECT_TRUE(Contains(g_notices[0], "0 new UID(s)")) << g_notices[0];
    }
    EXPECT_FALSE(std::filesystem::exists(base + ".dvj"));
    ExpectBase(base, c);
    const ProgramResult check = Dvcheck({base});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, base + ": no damage found\n");
  }
}

// The check of a base with its journal says what the next lock does; the
// repair lets the library do it, and makes the base the heal makes.
TEST(RecoveryFixtures, DvcheckRepairMakesTheBaseTheHealMakes) {
  for (const FixtureCase &c : kCases) {
    SCOPED_TRACE(c.folder);
    SquishScratch dir;
    const std::string base = CopyFixture(dir, c.folder);
    const ProgramResult check = Dvcheck({base});
    EXPECT_NE(check.status, 2) << check.output;
    EXPECT_TRUE(Contains(check.output, base + ": an interrupted change is pending (" + base + ".dvj)")) << check.output;
    if (*c.notice != '\0') {
      const std::string planned = "completes it: " + std::to_string(c.uids.size()) + " message(s) kept";
      EXPECT_TRUE(Contains(check.output, planned)) << check.output;
    }
    const ProgramResult repair = Dvcheck({"--repair", base});
    EXPECT_EQ(repair.status, 0) << repair.output;
    EXPECT_FALSE(Contains(repair.output, "error")) << repair.output;
    EXPECT_FALSE(std::filesystem::exists(base + ".dvj"));
    ExpectBase(base, c);
  }
}

// Damage no interrupted change leaves (a frame id lost in the middle): the
// check says the library will refuse and why, the lock names the journal
// and the way out, and the repair recovers the base without the journal.
TEST(RecoveryFixtures, DamageTheJournalDoesNotExplainIsNamedAndRepaired) {
  SquishScratch dir;
  const std::string base = CopyFixture(dir, "journal-counts-missing-records");
  SetU32(base + ".sqd", 868, 0);
  const ProgramResult check = Dvcheck({base});
  EXPECT_TRUE(Contains(check.output, base + ".dvj), but the library cannot complete it: the frames stop "
                                            "tiling the data file"))
      << check.output;
  EXPECT_EQ(LockThroughLibrary(base), -1);
  ASSERT_EQ(g_notices.size(), 1u);
  EXPECT_TRUE(Contains(g_notices[0], base + ".dvj")) << g_notices[0];
  EXPECT_TRUE(Contains(g_notices[0], "run dvcheck --repair")) << g_notices[0];
  EXPECT_TRUE(std::filesystem::exists(base + ".dvj"));
  const ProgramResult repair = Dvcheck({"--repair", base});
  EXPECT_EQ(repair.status, 0) << repair.output;
  EXPECT_FALSE(std::filesystem::exists(base + ".dvj"));
  EXPECT_EQ(BaseProblems(base), "");
  EXPECT_EQ(ReadBase(base).Uids(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

// A journal that describes no change goes when the library opens the base;
// the repair of the base's own damage then ends with one clear report.
TEST(RecoveryFixtures, ARepairAfterTheJournalWentExitsClean) {
  SquishScratch dir;
  const std::string base = CopyFixture(dir, "repair-after-journal-gone");
  const ProgramResult repair = Dvcheck({"--repair", base});
  EXPECT_EQ(repair.status, 0) << repair.output;
  EXPECT_TRUE(Contains(repair.output, base + ": repaired: 5 message(s); it now checks clean\n")) << repair.output;
  EXPECT_FALSE(Contains(repair.output, "cannot remove")) << repair.output;
  EXPECT_FALSE(Contains(repair.output, "damaged in a way")) << repair.output;
  EXPECT_FALSE(std::filesystem::exists(base + ".dvj"));
  EXPECT_EQ(BaseProblems(base), "");
}

// Without a journal nothing says its writer is gone: a message opened for
// replacement (kind 3, its entry naming no frame) is only a warning, and a
// repair changes nothing of it.
TEST(RecoveryFixtures, AnOpenReplacementIsNoDamageAndARepairLeavesIt) {
  SquishScratch dir;
  const std::string base = CopyFixture(dir, "replacement-in-progress", false);
  const std::vector<uint8_t> sqd = ReadAll(base + ".sqd"), sqi = ReadAll(base + ".sqi");
  const ProgramResult check = Dvcheck({base});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_TRUE(Contains(check.output, "is marked as being replaced")) << check.output;
  EXPECT_FALSE(Contains(check.output, "index entry 3")) << check.output;
  const ProgramResult repair = Dvcheck({"--repair", base});
  EXPECT_EQ(repair.status, 0) << repair.output;
  EXPECT_TRUE(Contains(repair.output, "nothing to repair")) << repair.output;
  EXPECT_TRUE(ReadAll(base + ".sqd") == sqd);
  EXPECT_TRUE(ReadAll(base + ".sqi") == sqi);
  EXPECT_FALSE(std::filesystem::exists(base + ".sqd.bak"));
}

// A power cut loses the rebuild's index entries while the header that
// counts them reaches the disk: the index file is left with the entries it
// held before, at the length the rebuild left it. None is cut off, so the
// repair that the next run asks for gives every message the UID the
// rebuild gave it: none is renumbered.
TEST(RecoveryFixtures, ARebuildWhoseIndexWriteIsLostLeavesEveryUidRecoverable) {
  SquishScratch dir;
  WrittenBase wb = SimpleBase(8).Write(dir.dir(), "area");
  ApiStartup startup{};
  startup.requiredVersion = 2;
  MsgOpenApi(&startup);
  {
    FaultPlatform cut; // the area writes through the table it is opened under
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0);
    ASSERT_EQ(area.Kill(2), 0);
    cut.FailWriteAt(1, WriteFault::NoSpace, true); // the process dies before its next write
    cut.FailCall(Slot::Truncate, 1, ENOSPC, true);
    cut.FailCall(Slot::Remove, 1, EIO, true);
    area.Kill(5);
    area.Close();
  }
  ASSERT_TRUE(std::filesystem::exists(wb.path + ".dvj"));
  const std::vector<uint8_t> before = ReadAll(wb.sqi);
  {
    SquishArea area(wb.path);
    ASSERT_EQ(area.Lock(), 0) << LastApiError;
    area.Unlock();
  }
  MsgOpenApi(nullptr);
  const SquishDump healed = ReadBase(wb.path);
  ASSERT_EQ(BaseProblems(wb.path), "");
  // The pass holds its frame headers back until it unlocks, so neither
  // kill reached the data file: both messages are back.
  ASSERT_EQ(healed.Uids(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  std::vector<uint8_t> lost = before;
  lost.resize(ReadAll(wb.sqi).size(), 0);
  WriteAll(wb.sqi, lost);

  const ProgramResult repair = Dvcheck({"--repair", wb.path});
  EXPECT_EQ(repair.status, 0) << repair.output;
  EXPECT_FALSE(Contains(repair.output, "new UID")) << repair.output;
  EXPECT_EQ(ReadBase(wb.path).Uids(), healed.Uids());
  EXPECT_EQ(ReadBase(wb.path).MessageChain(), healed.MessageChain());
}

} // namespace
} // namespace testsupport
