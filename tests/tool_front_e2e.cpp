// The run from the command line to the area loop: both programs run end to
// end with a scratch SQUISH.CFG, and the area selection and library start
// in-process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tool/run_driver.h"

namespace {

using testsupport::TempDir;

// Writes content under dir and returns the file's path.
std::string WriteTo(const TempDir &dir, const std::string &name, const std::string &content) {
  dir.WriteFile(name, content);
  return dir.Path(name);
}

struct RunResult {
  std::string output;
  int status;
};

// Runs program in directory with args; SQUISH_CFG is set to squishCfg, or
// removed from the environment when it has no value.
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args, const std::string &directory,
                     const std::optional<std::string> &squishCfg) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {"pipe failed", -1};
  pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    if (chdir(directory.c_str()) != 0) _exit(126);
    if (squishCfg) setenv("SQUISH_CFG", squishCfg->c_str(), 1);
    else unsetenv("SQUISH_CFG");
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  RunResult result{"", -1};
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(got));
  close(pipeEnds[0]);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

struct Program {
  const char *path;
  const char *banner;
};
const Program kPrograms[] = {
    {KELVO_BIN, "Kelvorn BETA-3\n\n"},
    {KELVO2_BIN, "Kelvorn/2 BETA-3\n\n"},
};

const char *const kUsage =
    "usage: kelvo [-u[<days>]][-d][-l][-e<days>] [-S<squish.cfg>] <area-tag>\n"
    "\n"
    "-e<d>\tkill all messages older than <d> days (default=7)\n"
    "-t-\tDo no kill messages which are part of a thread! By default,\n"
    "\tKelvorn uses a expiry time of 14 days for threads.\n"
    "-t<d>\tkill messages of a thread if they are older than <d> days!\n"
    "-u\tcheck unread messages too.\n"
    "-u<d>\tkill all unread messages older than <d> days (default=10)\n"
    "-r<t>\tdefine how to detect a read message. Set <t> to 'r' for the READ or\n"
    "\t'x' for the XX2 attribute. Use 'f' for the FLEETSTREET V1.10 method.\n"
    "-l\tstart work at user's last read pointer (offset 0)\n"
    "-v\tverbose-mode: do not display header of killed message\n"
    "-d\tdump-mode: show all messages wich are expected to be expired\n"
    "-A\tanalyze message base. No messages are deleted.\n"
    "-S<cfg>\tpath to SQUISH.CFG. If this parm is missing, the environment\n"
    "\tvariable SQUISH_CFG must point to the SQUISH.CFG!\n"
    "\n"
    "Message bases are read and changed through DovARU, the Kelvorn message-base library.\n";

// Four echo areas and a net area, none of whose bases exist.
std::string AreaConfig(const TempDir &dir) {
  return "; test setup\n"
         "NetArea FIDO.NET " + dir.Path("netmail") + "\n"
         "EchoArea FIDO.GER " + dir.Path("fidoger") + " -$\n"
         "EchoArea DOS.PROG " + dir.Path("dosprog") + "\n"
         "EchoArea fido.ger.sysop " + dir.Path("sysop") + " -p -$\n"
         "EchoArea LOCAL " + dir.Path("local") + " -$\n";
}

class FrontEndToEnd : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    config_ = WriteTo(dir_, "squish.cfg", AreaConfig(dir_));
    WriteTo(dir_, "Squish.Cfg", "EchoArea ONLY.HERE " + dir_.Path("here") + "\n");
    missing_ = dir_.Path("missing.cfg");
  }
  TempDir dir_;
  std::string config_, missing_;
};

struct RunCase {
  const char *name;
  std::vector<std::string> args;
  std::optional<std::string> squishCfg; // "@config", "@missing", "@dir" stand for the fixture's paths
  std::string output;                  // after the banner
  int status;
};

TEST_F(FrontEndToEnd, OutputAndStatusOfEveryEarlyPath) {
  const RunCase cases[] = {
      {"no arguments", {}, "@missing", kUsage, ExitOk},
      {"options but no pattern", {"-v", "-d"}, "@missing", "kelvorn: no area specified!\n", ExitNoPattern},
      {"-e0", {"-e0", "NONE"}, "@config", "kelvorn: invalid number of days!\n", ExitBadValue},
      {"-e without a value", {"-e", "10"}, "@config", "kelvorn: invalid number of days!\n", ExitBadValue},
      {"-ex", {"-ex", "NONE"}, "@config", "kelvorn: invalid number of days!\n", ExitBadValue},
      {"too many days", {"-e24856", "NONE"}, "@config", "kelvorn: invalid number of days!\n", ExitBadValue},
      {"16-bit wrap", {"-e65543", "NONE"}, "@config", "kelvorn: invalid number of days!\n", ExitBadValue},
      {"negative unread days", {"-u-5", "NONE"}, "@config", "kelvorn: invalid number of days!\n", ExitBadValue},
      {"negative thread days", {"-t-", "-t-5x", "-t -5", "NONE"}, "@config", "kelvorn: invalid number of days!\n",
       ExitBadValue},
      {"largest day count", {"-e24855", "-u", "NONE"}, "@config", "", ExitOk},
      {"unknown option, run goes on", {"-Q", "NONE"}, "@config", "kelvorn: unknown options!\n", ExitOk},
      {"-S with a value", {"-S" + config_, "NONE"}, "@missing", "", ExitOk},
      {"-S empty falls back to SQUISH_CFG", {"-S", "NONE"}, "@missing", "kelvorn: no CFG file found\n", ExitNoConfig},
      {"SQUISH_CFG unset reads Squish.Cfg", {"-S", "NONE"}, std::nullopt, "", ExitOk},
      {"SQUISH_CFG empty", {"NONE"}, "", "kelvorn: no CFG file found\n", ExitNoConfig},
      {"SQUISH_CFG too long", {"NONE"}, std::string(256, 'c'), "kelvorn: SQUISH.CFG path too long!\n", ExitBadValue},
      {"-S too long", {"-S" + std::string(256, 'c'), "NONE"}, "@config", "kelvorn: SQUISH.CFG path too long!\n",
       ExitBadValue},
      {"configuration unreadable", {"NONE"}, "@dir", "kelvorn: can't read\n", ExitNoConfig},
      {"configuration read before the pattern check", {"[A"}, "@missing", "kelvorn: no CFG file found\n",
       ExitNoConfig},
      {"invalid pattern", {"[A"}, "@config", "kelvorn: invalid REG*EX pattern!\n", ExitBadPattern},
      {"empty class", {"X[]"}, "@config", "kelvorn: invalid REG*EX pattern!\n", ExitBadPattern},
      {"nothing selected", {"FIDO.NET"}, "@config", "", ExitOk},
  };
  for (const Program &program : kPrograms) {
    for (const RunCase &c : cases) {
      std::optional<std::string> env = c.squishCfg;
      if (env == "@config") env = config_;
      else if (env == "@missing") env = missing_;
      else if (env == "@dir") env = dir_.path();
      RunResult r = RunProgram(program.path, c.args, dir_.path(), env);
      EXPECT_EQ(r.output, program.banner + c.output) << program.path << ": " << c.name;
      EXPECT_EQ(r.status, c.status) << program.path << ": " << c.name;
    }
  }
}

TEST_F(FrontEndToEnd, PatternLimitDiffersBetweenThePrograms) {
  const std::string pattern255(255, 'Z');
  RunResult dos = RunProgram(KELVO_BIN, {"-S" + config_, pattern255}, dir_.path(), std::nullopt);
  EXPECT_EQ(dos.output, "Kelvorn BETA-3\n\nkelvorn: area pattern too long!\n");
  EXPECT_EQ(dos.status, ExitBadValue);
  RunResult os2 = RunProgram(KELVO2_BIN, {"-S" + config_, pattern255}, dir_.path(), std::nullopt);
  EXPECT_EQ(os2.output, "Kelvorn/2 BETA-3\n\n");
  EXPECT_EQ(os2.status, ExitOk);
  RunResult longer = RunProgram(KELVO2_BIN, {"-S" + config_, pattern255 + "Z"}, dir_.path(), std::nullopt);
  EXPECT_EQ(longer.output, "Kelvorn/2 BETA-3\n\nkelvorn: area pattern too long!\n");
  EXPECT_EQ(longer.status, ExitBadValue);
}

TEST_F(FrontEndToEnd, AFailedAreaEndsTheLoopAndTheRunFails) {
  // Neither selected base exists: the first area's pass fails, which ends
  // the loop before the second is touched, and the run does not end with 0.
  for (const Program &program : kPrograms) {
    RunResult r = RunProgram(program.path, {"FIDO.GER*"}, dir_.path(), config_);
    EXPECT_EQ(r.output, std::string(program.banner) + "kelvorn: can't open " + dir_.Path("fidoger") + "\n");
    EXPECT_EQ(r.status, ExitAreaFailed) << program.path;
  }
}

TEST_F(FrontEndToEnd, Kelvo2LoadsItsLibraryOnlyForTheAreaLoop) {
  // A copy of kelvo2 without libdovaru32.so beside it (and none on the
  // library path) stops only once the area loop is about to start.
  const std::string lonely = dir_.Path("kelvo2");
  std::filesystem::copy_file(KELVO2_BIN, lonely);
  std::filesystem::permissions(lonely, std::filesystem::perms::owner_all);
  unsetenv("LD_LIBRARY_PATH");

  RunResult noPattern = RunProgram(lonely, {"-v"}, dir_.path(), config_);
  EXPECT_EQ(noPattern.output, "Kelvorn/2 BETA-3\n\nkelvorn: no area specified!\n");
  EXPECT_EQ(noPattern.status, ExitNoPattern);
  RunResult badPattern = RunProgram(lonely, {"[A"}, dir_.path(), config_);
  EXPECT_EQ(badPattern.output, "Kelvorn/2 BETA-3\n\nkelvorn: invalid REG*EX pattern!\n");
  EXPECT_EQ(badPattern.status, ExitBadPattern);
  RunResult loop = RunProgram(lonely, {"NONE"}, dir_.path(), config_);
  EXPECT_EQ(loop.output.rfind("Kelvorn/2 BETA-3\n\nkelvorn: can't load libdovaru32.so", 0), 0u) << loop.output;
  EXPECT_EQ(loop.status, ExitNoLibrary);
}

// ---- in-process: the selection and the library start -------------------------

class AreaSelection : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(ReadAreaList(WriteTo(dir_, "squish.cfg", AreaConfig(dir_)).c_str(), list_), CfgOk);
  }
  void TearDown() override { FreeAreaList(list_); }
  TempDir dir_;
  AreaList list_;
};

std::vector<std::pair<std::string, uint16_t>> Flatten(const std::vector<SelectedArea> &areas) {
  std::vector<std::pair<std::string, uint16_t>> flat;
  for (const SelectedArea &a : areas) flat.emplace_back(a.path, a.kind);
  return flat;
}

TEST_F(AreaSelection, WholeTagMatchesInFileOrderWithTheirKinds) {
  using Expected = std::vector<std::pair<std::string, uint16_t>>;
  // Two of the four echo areas; the matching NetArea is never chosen.
  EXPECT_EQ(Flatten(SelectAreas("FIDO.*", list_)),
            (Expected{{dir_.Path("fidoger"), KindSquish}, {dir_.Path("sysop"), KindSquish}}));
  EXPECT_EQ(Flatten(SelectAreas("*", list_)),
            (Expected{{dir_.Path("fidoger"), KindSquish},
                      {dir_.Path("dosprog"), KindMsgDirectory},
                      {dir_.Path("sysop"), KindSquish},
                      {dir_.Path("local"), KindSquish}}));
  EXPECT_EQ(Flatten(SelectAreas("[DL]*", list_)),
            (Expected{{dir_.Path("dosprog"), KindMsgDirectory}, {dir_.Path("local"), KindSquish}}));
  EXPECT_TRUE(SelectAreas("FIDO", list_).empty()) << "a prefix is not a whole-tag match";
  EXPECT_TRUE(SelectAreas("FIDO.NET", list_).empty());
  EXPECT_TRUE(SelectAreas("fido.*", list_).empty());
  EXPECT_TRUE(SelectAreas("[!]", list_).empty());
}

struct FakeLibrary {
  static inline ApiStartup seen{};
  static inline int opens = 0, closes = 0;
  static inline int16_t openResult = 0;
  static int16_t Open(ApiStartup *startup) {
    seen = *startup;
    ++opens;
    return openResult;
  }
  static int16_t Close() {
    ++closes;
    return 0;
  }
};

class LibraryStart : public AreaSelection {
protected:
  void SetUp() override {
    AreaSelection::SetUp();
    saved_ = Lib;
    Lib.MsgOpenApi = &FakeLibrary::Open;
    Lib.ApiClose = &FakeLibrary::Close;
    FakeLibrary::opens = FakeLibrary::closes = 0;
    FakeLibrary::seen = ApiStartup{};
    ResetRunFailure();
  }
  void TearDown() override {
    Lib = saved_;
    ResetRunFailure();
    AreaSelection::TearDown();
  }
  LibraryApi saved_{};
};

TEST_F(LibraryStart, StartsWithVersionOneZoneTwoAndNoHooks) {
  FakeLibrary::openResult = 0;
  RunOptions options;
  std::strcpy(options.areaPattern, "NO.SUCH.*");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ProcessAreas(options, list_), ExitOk);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(FakeLibrary::opens, 1);
  EXPECT_EQ(FakeLibrary::closes, 1);
  EXPECT_EQ(FakeLibrary::seen.requiredVersion, 1);
  EXPECT_EQ(FakeLibrary::seen.defaultZone, 2);
  EXPECT_EQ(FakeLibrary::seen.allocHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.freeHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.reallocHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.largeAllocHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.largeFreeHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.largeReallocHook, nullptr);
}

TEST_F(LibraryStart, FailedStartIsReportedWithoutClose) {
  FakeLibrary::openResult = -1;
  RunOptions options;
  std::strcpy(options.areaPattern, "*");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ProcessAreas(options, list_), ExitNoLibrary);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvorn: MsgOpenApi() failed\n");
  EXPECT_EQ(FakeLibrary::closes, 0);
}

TEST_F(LibraryStart, EarlierNotedFailureDecidesTheStatus) {
  FakeLibrary::openResult = 0;
  RunOptions options;
  std::strcpy(options.areaPattern, "NO.SUCH.*");
  NoteRunFailure(ExitAreaInUse);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ProcessAreas(options, list_), ExitAreaInUse);
  testing::internal::GetCapturedStdout();
}

} // namespace
