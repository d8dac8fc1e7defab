// kelvo -p end to end: the line each pack prints after the summary, the dry
// run's line, and the areas left alone (a base another program holds open,
// a user who may not take a lease, a *.MSG area) with the run's status
// unchanged; a run killed at any write of its pack, then run again plainly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dovaru/sys/platform.h"
#include "tests/support/dying_child.h"
#include "tests/support/dvcheck_run.h"
#include "tests/support/squish_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_fixture.h"
#include "tests/support/tool_programs.h"
#include "tool/tool.h"

namespace {

using namespace testsupport;

// Three messages nobody reads and nothing expires (-e24855), two free frames
// and some slack: a pack gives back exactly these bytes.
constexpr uint32_t kGiven = (28 + 100) + (28 + 300) + 40;

// Each test gets a fresh temp directory with a three-message Squish base tagged ECHO (flag -$) and
// a LOCAL area without that flag, which names a directory. The suite runs once per entry of
// kPrograms.
class PackRun : public testing::TestWithParam<Program> {
 protected:
  PackRun() {
    SquishFixture fx;
    fx.AddMessage(MakeHeader("A"), "one\r");
    fx.AddFree(100);
    fx.AddMessage(MakeHeader("B"), "two\r", "", 40);
    fx.AddFree(300);
    fx.AddMessage(MakeHeader("C"), "three\r");
    wb_ = fx.Write(dir_.path(), "echo");
    std::ofstream(dir_.Path("SQUISH.CFG")) << "EchoArea ECHO " << wb_.path << " -$\n"
                                            << "EchoArea LOCAL " << dir_.Path("local") << "\n";
    mkdir(dir_.Path("local").c_str(), 0777);
  }
  ProgramResult Run(std::vector<std::string> args) {
    return RunWithConfig(GetParam(), dir_.Path("SQUISH.CFG"), args);
  }
  // -e24855 makes no message old enough to expire, so the expiry pass always reports 0 of the
  // three before any pack line.
  std::string Summary() const { return wb_.path + ": 0 of 3 message(s) were expired.\n"; }

  TempDir dir_;
  WrittenBase wb_;
};

// The dry run (-d) prints what a pack would give back but must leave the data file at its written
// length. The real run then shrinks it by exactly kGiven and must still check consistent. A third
// run on the packed base gives back 0 bytes, so packing twice is harmless.
TEST_P(PackRun, PacksAfterThePassAndSaysWhatItGaveBack) {
  ProgramResult dry = Run({"-v", "-e24855", "-d", "-p", "ECHO"});
  EXPECT_EQ(dry.output, std::string(GetParam().banner) + Summary() + wb_.path + ": a pack would give back " +
                            std::to_string(kGiven) + " bytes (2 free frame(s)).\n");
  EXPECT_EQ(FileLength(wb_.sqd), wb_.endOfData);

  ProgramResult r = Run({"-v", "-e24855", "-p", "ECHO"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string(GetParam().banner) + Summary() + wb_.path + ": packed, " +
                          std::to_string(kGiven) + " bytes given back.\n");
  EXPECT_EQ(FileLength(wb_.sqd), wb_.endOfData - kGiven);
  EXPECT_EQ(CheckConsistency(ReadBase(wb_.path)), std::vector<std::string>{});

  ProgramResult again = Run({"-v", "-e24855", "-p", "ECHO"});
  EXPECT_NE(again.output.find(": packed, 0 bytes given back.\n"), std::string::npos) << again.output;
}

TEST_P(PackRun, LeavesABaseAnotherProgramHoldsOpenAndSaysWhy) {
  const std::vector<uint8_t> sqd = ReadAll(wb_.sqd), sqi = ReadAll(wb_.sqi);
  // The descriptor stays open through the whole Run, so the program must notice a holder that
  // never locks. Both files are compared byte for byte afterwards.
  int reader = open(wb_.sqd.c_str(), O_RDONLY); // a reader that takes no lock
  ASSERT_GE(reader, 0);
  ProgramResult r = Run({"-v", "-e24855", "-p", "ECHO"});
  close(reader);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string(GetParam().banner) + Summary() + wb_.path +
                          ": not packed: another program has the base open.\n");
  EXPECT_EQ(ReadAll(wb_.sqd), sqd);
  EXPECT_EQ(ReadAll(wb_.sqi), sqi);
}

TEST_P(PackRun, LeavesABaseWhoseFilesTheUserDoesNotOwn) {
  // The files become writable by anyone but stay owned by the test's user. Uid 65534 can reach
  // them yet may not lease them.
  chmod(dir_.path().c_str(), 0777);
  chmod(wb_.sqd.c_str(), 0666);
  chmod(wb_.sqi.c_str(), 0666);
  ProgramResult r = RunProgramAs(65534, 65534, GetParam().path,
                                 {"-S" + dir_.Path("SQUISH.CFG"), "-v", "-e24855", "-p", "ECHO"}, kRunEnv);
  // If the child cannot switch to uid 65534 here, the test is skipped rather than failed.
  if (r.status == kCannotSwitchUser) GTEST_SKIP() << "cannot run as another user here";
  // Status 0: a base skipped for want of a lease does not fail the run.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(wb_.path + ": not packed: this user may not take a lease on its files.\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(FileLength(wb_.sqd), wb_.endOfData);
}

TEST_P(PackRun, NeverRenumbersAMsgDirectory) {
  // LOCAL is passed without -e, so only the pack step's refusal is under test.
  ProgramResult r = Run({"-v", "-p", "LOCAL"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find(dir_.Path("local") + ": a *.MSG area is not packed (its numbers are its file names).\n"),
            std::string::npos)
      << r.output;
}

// ---- kelvo2's code in a child that dies at its nth change ---------------------------

// Returns the child's wait status; with n 0 (never) the changes it made.
int RunDying(std::vector<std::string> args, uint64_t n, uint64_t *changes) {
  // With n of 0 the child never dies and *changes receives the count of changes the full run made.
  return testsupport::RunDying(n, false, [&] { return RunKelvo2(args); }, changes);
}

// The subjects and texts of a base's messages in order, with their UIDs.
std::vector<std::string> Contents(const std::string &path) {
  SquishDump d = ReadBase(path);
  std::vector<std::string> out;
  std::vector<const DumpFrame *> frames = d.Messages();
  for (size_t i = 0; i < frames.size(); ++i)
    out.push_back(std::string(frames[i]->header.subject) + "|" + frames[i]->control + "|" + frames[i]->text + "|" +
                  std::to_string(d.index[i].dwUid));
  return out;
}

TEST(PackKilled, AtEveryWriteThenAPlainRunLeavesEveryMessageAndAPackedBase) {
  TempDir dir;
  SquishFixture fx;
  // There are 200 messages, and a free frame of 50+k bytes comes before each even-numbered one.
  // Text lengths cycle through 30..99, and every fifth message carries a "\001PID: x" control,
  // giving the pack many frames of differing sizes to move.
  for (int k = 1; k <= 200; ++k) {
    if (k % 2 == 0) fx.AddFree(50 + k);
    fx.AddMessage(MakeHeader("To " + std::to_string(k), "Sender", "S " + std::to_string(k)),
                  std::string(30 + k % 70, 'a' + k % 26) + "\r", k % 5 ? "" : "\001PID: x");
  }
  const WrittenBase wb = fx.Write(dir.path(), "KILL");
  const std::string config = dir.Path("SQUISH.CFG");
  std::ofstream(config) << "EchoArea KILL " << wb.path << " -$\n";
  const std::vector<uint8_t> sqd = ReadAll(wb.sqd), sqi = ReadAll(wb.sqi);
  const std::vector<std::string> want = Contents(wb.path);
  const std::vector<std::string> args = {"-v", "-e24855", "-p", "-S" + config, "KILL"};
  uint64_t total = 0;
  // An uninterrupted run first gives the number of changes to kill at and the packed length every
  // healed rerun must reach.
  ASSERT_EQ(RunDying(args, 0, &total), 0);
  const uint64_t packed = FileLength(wb.sqd);
  ASSERT_LT(packed, sqd.size());
  bool sawPackJournal = false;
  // For each kill point the base is restored to its original bytes and the child dies at its nth
  // change. dvcheck records whether a pack journal was left, then a plain rerun must finish
  // cleanly. The result must be the same messages, UIDs and packed length as the uninterrupted
  // run.
  for (uint64_t n = 1; n <= total; ++n) {
    WriteAll(wb.sqd, sqd);
    WriteAll(wb.sqi, sqi);
    const int died = RunDying(args, n, nullptr);
    ASSERT_TRUE(testsupport::DiedOfIt(died)) << n;
    ProgramResult check = RunDvcheck({wb.path});
    sawPackJournal |= check.output.find("an interrupted pack is pending (") != std::string::npos;
    ProgramResult rerun = RunWithConfig(kKelvo2, config, {"-v", "-e24855", "-p", "KILL"});
    EXPECT_EQ(rerun.status, 0) << n << rerun.output;
    EXPECT_EQ(RunDvcheck({wb.path}).status, 0) << n;
    EXPECT_EQ(Contents(wb.path), want) << n;
    EXPECT_EQ(FileLength(wb.sqd), packed) << n;
  }
  // At least one kill point must have landed inside the pack itself, with its journal pending.
  EXPECT_TRUE(sawPackJournal);
}

// Test names come from each program's name field.
INSTANTIATE_TEST_SUITE_P(Programs, PackRun, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program> &i) { return std::string(i.param.name); });

} // namespace
