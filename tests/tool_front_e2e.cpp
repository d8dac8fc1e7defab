// The run from the command line to the area loop: both programs run end to
// end with a scratch SQUISH.CFG, and the area selection and library start
// in-process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_programs.h"
#include "tool/config_scan.h"
#include "tool/run_driver.h"
#include "tool/stop_signal.h"

namespace {

using testsupport::kPrograms;
using testsupport::Program;
using testsupport::TempDir;

// Writes content under dir and returns the file's path.
std::string WriteTo(const TempDir &dir, const std::string &name, const std::string &content) {
  // Writing first and then returning the path lets a caller create a file and use its name in one
  // expression, as SetUp does for squish.cfg.
  dir.WriteFile(name, content);
  return dir.Path(name);
}

// Only the child's standard output is collected; what it writes to standard error is not part of
// output. status holds the exit code, 128 plus the signal number when a signal ended the child, or
// -1 with output "pipe failed" when no pipe could be made.
struct RunResult {
  std::string output;
  int status;
};

// How a child is started besides its arguments.
struct ChildSetup {
  const char *stdoutFile = nullptr; // standard output goes there instead of the pipe
  bool withoutFileAccessOverride = false; // a root child loses its right to read any file
};

// The child's exit status when it could not be set up as asked.
constexpr int kSetupFailed = 125;

// Runs program in directory with args; SQUISH_CFG is set to squishCfg, or
// removed from the environment when it has no value.
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args, const std::string &directory,
                     const std::optional<std::string> &squishCfg, const ChildSetup &setup = {}) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {"pipe failed", -1};
  pid_t child = fork();
  if (child == 0) {
    // Standard output goes to the pipe first. Both original ends are then closed, so the child's
    // only write end is its stdout and the parent's read sees end of file once the child exits.
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    // The replacement file is opened after the pipe is in place and duplicated over stdout;
    // O_CLOEXEC closes the extra descriptor at execv while STDOUT_FILENO stays open. With
    // "/dev/full" every write fails with ENOSPC. A failure here ends the child with kSetupFailed,
    // which some tests take as a reason to skip.
    if (setup.stdoutFile != nullptr) {
      int fd = open(setup.stdoutFile, O_WRONLY | O_CLOEXEC);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(kSetupFailed);
    }
    // Root reads every file whatever its mode; without these two rights in
    // the bounding set, the program it runs cannot.
    if (setup.withoutFileAccessOverride && geteuid() == 0 &&
        (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
         prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
      _exit(kSetupFailed);
    // The working directory is where the programs look for their default configuration and what
    // relative area paths resolve against; 126 and 127 differ from kSetupFailed, so a failed chdir
    // or execv never turns into a skip.
    if (chdir(directory.c_str()) != 0) _exit(126);
    // The third argument 1 overwrites any inherited value, even with an empty string, which the
    // "SQUISH_CFG empty" case needs; nullopt removes the variable so the program falls back to its
    // default file name.
    if (squishCfg) setenv("SQUISH_CFG", squishCfg->c_str(), 1);
    else unsetenv("SQUISH_CFG");
    // argv[0] is the program path itself; const_cast only fits execv's char *const[] parameter,
    // and the strings stay owned by program and args until execv replaces the image.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so program must be a path to the binary; reaching the next line
    // means execv failed.
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must close its copy of the write end, or read would never return 0 and the loop
  // would wait forever after the child exits.
  close(pipeEnds[1]);
  RunResult result{"", -1};
  // The loop reads 4096-byte chunks until read returns 0 or -1 and appends exactly got bytes, so
  // NUL bytes in the output are kept.
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(got));
  close(pipeEnds[0]);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  // A normal exit gives its code; a child ended by a signal gives 128 plus its number, e.g.
  // SIGKILL (9) becomes 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// The text each program prints after its banner when run without arguments; it is compared byte
// for byte, so wording, tabs and spelling must match the programs exactly.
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

// -h and --help add the retention options after the usage text, which
// stays as it is.
const std::string kHelp = std::string(kUsage) +
                          "\n"
                          "Retention (with -c or -m, -d+ shows which rule made each message due):\n"
                          "-c\tuse each area's own limits: -$m<n> keep at most n messages, -$d<n>\n"
                          "\tkeep messages n days, -$s<n> never remove the first n; from its\n"
                          "\tEchoArea line, else those stored in its Squish base. An area without\n"
                          "\tany keeps the rules above.\n"
                          "-m<n>\tkeep only the newest n messages of every area, besides the age rules.\n"
                          "-x<pat>\tleave out the areas whose tag matches <pat>; may be given again.\n"
                          "-p\tpack each Squish area after its pass, giving back the space of the\n"
                          "\texpired messages (with -d: only tell how much).\n";

// Four echo areas and a net area, none of whose bases exist.
std::string AreaConfig(const TempDir &dir) {
  // FIDO.NET is the only NetArea, so a pattern matching its tag still selects nothing there. Areas
  // with -$ are Squish bases and DOS.PROG, without it, is a *.MSG directory, as
  // WholeTagMatchesInFileOrderWithTheirKinds checks. fido.ger.sysop is matched by FIDO.* but not
  // by fido.*, so tags are compared in upper case.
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
    // An empty path means the temporary directory could not be made, and every later path would be
    // relative.
    ASSERT_FALSE(dir_.path().empty());
    config_ = WriteTo(dir_, "squish.cfg", AreaConfig(dir_));
    // Its name differs from squish.cfg only in letter case; with SQUISH_CFG unset the expected
    // output names ONLY.HERE's path, so this is the file the programs open in the working
    // directory.
    WriteTo(dir_, "Squish.Cfg", "EchoArea ONLY.HERE " + dir_.Path("here") + "\n");
    // Never created; used wherever a configuration path must not exist.
    missing_ = dir_.Path("missing.cfg");
  }
  TempDir dir_;
  std::string config_, missing_;
};

struct RunCase {
  const char *name;
  std::vector<std::string> args;
  std::optional<std::string> squishCfg; // "@config", "@missing", "@dir", "@fifo", "@long" stand for the fixture's paths
  std::string output;                  // after the banner; "@dir", "@fifo", "@long" as above
  int status;
};

TEST_F(FrontEndToEnd, OutputAndStatusOfEveryEarlyPath) {
  // The named pipe gives a configuration path that exists but is not a regular file.
  ASSERT_EQ(mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
  // The LONG line carries kMaxLineLength extra characters after its path, so it exceeds the limit;
  // it is the third line of long.cfg, the line number the expected message gives.
  const std::string longLine = "EchoArea LONG " + dir_.Path("long") + " " + std::string(kMaxLineLength, 'x') + "\n";
  WriteTo(dir_, "long.cfg", "; long\nEchoArea FIDO.GER x -$\n" + longLine + "EchoArea LOCAL y -$\n");
  const std::string onlyOne = "kelvorn: only one area pattern may be given; ";
  const std::string unknown = "kelvorn: unknown options! ", days = "kelvorn: invalid number of days! ";
  const std::string usage = "; @cmd -h shows the usage\n";
  // -e accepts 1 to 24855 while -u and -t also accept 0; each message ends with the -h hint, where
  // @cmd becomes the program's name.
  const std::string readDays = ": days are a whole number from 1 to 24855" + usage;
  const std::string otherDays = ": days are a whole number from 0 to 24855" + usage;
  // Several cases fix an order of checks: --help wins even after an unknown option and two
  // patterns; an unknown option is reported before a bad value; the configuration is read before
  // the pattern is compiled, so "[A" with a missing file reports the file. "-e" does not take "10"
  // from the next argument, and "-t -5" is one argument. 65543 is 65536 + 7, so a 16-bit count
  // would wrap to a valid 7; it must still be rejected.
  const RunCase cases[] = {
      {"no arguments", {}, "@missing", kUsage, ExitOk},
      {"-h", {"-h"}, "@missing", kHelp, ExitOk},
      {"--help wins over everything", {"-Q", "-e0", "A", "B", "--help"}, "@missing", kHelp, ExitOk},
      {"--version", {"--version"}, "@missing", "", ExitOk},
      {"options but no pattern", {"-v", "-d"}, "@missing", "kelvorn: no area specified!\n", ExitUsage},
      {"unknown option", {"-Q", "NONE"}, "@config", unknown + "-Q: no such option" + usage, ExitUsage},
      {"unknown option before a bad value", {"--dry-run", "-e0", "NONE"}, "@config",
       unknown + "--dry-run: no such option" + usage, ExitUsage},
      {"unknown option without a pattern", {"-D"}, "@missing", unknown + "-D: no such option" + usage, ExitUsage},
      {"bundled letters", {"-vd", "*"}, "@config", unknown + "-vd: -v takes nothing after it" + usage, ExitUsage},
      {"a value after -d", {"-d5", "*"}, "@config", unknown + "-d5: -d takes nothing but a +" + usage, ExitUsage},
      {"two patterns", {"FIDO.GER", "LOCAL"}, "@config", onlyOne + "@cmd -h shows the usage\n", ExitUsage},
      {"-e0", {"-e0", "NONE"}, "@config", days + "-e0" + readDays, ExitBadValue},
      {"-e without a value", {"-e", "10"}, "@config", days + "-e" + readDays, ExitBadValue},
      {"-ex", {"-ex", "NONE"}, "@config", days + "-ex" + readDays, ExitBadValue},
      {"-e1w", {"-e1w", "NONE"}, "@config", days + "-e1w" + readDays, ExitBadValue},
      {"too many days", {"-e24856", "NONE"}, "@config", days + "-e24856" + readDays, ExitBadValue},
      {"16-bit wrap", {"-e65543", "NONE"}, "@config", days + "-e65543" + readDays, ExitBadValue},
      {"negative unread days", {"-u-5", "NONE"}, "@config", days + "-u-5" + otherDays, ExitBadValue},
      {"negative thread days", {"-t-", "-t -5", "NONE"}, "@config", days + "-t -5" + otherDays, ExitBadValue},
      {"bad read method", {"-rX", "NONE"}, "@config",
       "kelvorn: invalid read method! -rX: the method is r, x or f" + usage, ExitBadValue},
      {"largest day count", {"-e24855", "-u", "NONE"}, "@config", "kelvorn: no EchoArea matches 'NONE'\n",
       ExitNoMatch},
      {"-S with a value", {"-S" + config_, "NONE"}, "@missing", "kelvorn: no EchoArea matches 'NONE'\n",
       ExitNoMatch},
      {"-S empty falls back to SQUISH_CFG", {"-S", "NONE"}, "@missing", "kelvorn: no CFG file found: @missing: no such file\n",
       ExitNoConfig},
      {"SQUISH_CFG unset reads Squish.Cfg", {"-S", "ONLY.*"}, std::nullopt, dir_.Path("here") + ": no messages yet\n",
       ExitOk},
      {"SQUISH_CFG empty", {"NONE"}, "", "kelvorn: no CFG file found: SQUISH_CFG is set but empty\n", ExitNoConfig},
      {"SQUISH_CFG too long", {"NONE"}, std::string(256, 'c'), "kelvorn: SQUISH.CFG path too long!\n", ExitBadValue},
      {"-S too long", {"-S" + std::string(256, 'c'), "NONE"}, "@config", "kelvorn: SQUISH.CFG path too long!\n",
       ExitBadValue},
      {"configuration is a directory", {"NONE"}, "@dir", "kelvorn: @dir is not a regular file\n", ExitNoConfig},
      {"-S names a directory", {"-S" + dir_.path(), "NONE"}, "@missing", "kelvorn: @dir is not a regular file\n",
       ExitNoConfig},
      {"configuration is a FIFO", {"NONE"}, "@fifo", "kelvorn: @fifo is not a regular file\n", ExitNoConfig},
      {"configuration is a device", {"-S/dev/null", "NONE"}, "@config", "kelvorn: /dev/null is not a regular file\n",
       ExitNoConfig},
      {"configuration line too long", {"NONE"}, "@long", "kelvorn: @long line 3 is longer than 65536 characters\n",
       ExitConfigError},
      {"configuration read before the pattern check", {"[A"}, "@missing",
       "kelvorn: no CFG file found: @missing: no such file\n", ExitNoConfig},
      {"invalid pattern", {"[A"}, "@config", "kelvorn: invalid REG*EX pattern!\n", ExitBadPattern},
      {"empty class", {"X[]"}, "@config", "kelvorn: invalid REG*EX pattern!\n", ExitBadPattern},
      {"only a NetArea matches", {"FIDO.NET"}, "@config", "kelvorn: no EchoArea matches 'FIDO.NET'\n", ExitNoMatch},
      {"tags are upper case", {"fido.ger"}, "@config", "kelvorn: no EchoArea matches 'fido.ger'\n", ExitNoMatch},
  };
  // No mark is a prefix of another, so replacing them one after the other never cuts a longer mark
  // in two.
  const std::map<std::string, std::string> paths = {
      {"@config", config_}, {"@missing", missing_}, {"@dir", dir_.path()}, {"@fifo", dir_.Path("fifo")},
      {"@long", dir_.Path("long.cfg")}};
  // Every occurrence of each mark is replaced, then "@cmd" with the program's name, so one
  // expected text serves both programs.
  auto expand = [&](std::string text, const Program &program) {
    for (const auto &[mark, path] : paths)
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
    for (size_t at; (at = text.find("@cmd")) != std::string::npos;) text.replace(at, 4, program.name);
    return text;
  };
  for (const Program &program : kPrograms) {
    for (const RunCase &c : cases) {
      // Only a value that is one of the marks becomes a path; "" and the 256-character value reach
      // the environment unchanged, and nullopt unsets the variable.
      std::optional<std::string> env = c.squishCfg;
      if (env && paths.count(*env)) env = paths.at(*env);
      RunResult r = RunProgram(program.path, c.args, dir_.path(), env);
      // Every output starts with the program's banner, even for --version, whose expected text
      // after it is empty.
      EXPECT_EQ(r.output, program.banner + expand(c.output, program)) << program.path << ": " << c.name;
      EXPECT_EQ(r.status, c.status) << program.path << ": " << c.name;
    }
  }
}

// The default name is found whatever its letter case, as the tosser's other
// programs find it.
TEST_F(FrontEndToEnd, DefaultConfigurationFoundWithoutRegardToCase) {
  // The subdirectory holds only a lower-case squish.cfg, so the Squish.Cfg written in SetUp is out
  // of reach there.
  dir_.MakeDir("lower");
  WriteTo(dir_, "lower/squish.cfg", "EchoArea LOWER " + dir_.Path("lowerbase") + " -$\n");
  for (const Program &program : kPrograms) {
    // With SQUISH_CFG unset, the default name is the only way to the configuration.
    RunResult r = RunProgram(program.path, {"LOWER"}, dir_.Path("lower"), std::nullopt);
    EXPECT_EQ(r.output, std::string(program.banner) + dir_.Path("lowerbase") + ": no messages yet\n");
    EXPECT_EQ(r.status, ExitOk) << program.path;
  }
}

// A file that exists but cannot be read is not reported as missing: the
// user learns which file and why.
TEST_F(FrontEndToEnd, UnreadableConfigurationNamesFileAndReason) {
  const std::string locked = WriteTo(dir_, "locked.cfg", AreaConfig(dir_));
  // Mode 0 removes every permission bit; a root run also needs the child to drop its file access
  // override, or it would read the file anyway.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  for (const Program &program : kPrograms) {
    ChildSetup setup;
    setup.withoutFileAccessOverride = true;
    RunResult r = RunProgram(program.path, {"-S" + locked, "*"}, dir_.path(), std::nullopt, setup);
    // GTEST_SKIP returns from the test, so once one child cannot be set up the remaining programs
    // are not run either.
    if (r.status == kSetupFailed) GTEST_SKIP() << "cannot take the file access override from a root child";
    EXPECT_EQ(r.output, std::string(program.banner) + "kelvorn: can't read " + locked + ": Permission denied\n");
    EXPECT_EQ(r.status, ExitNoConfig) << program.path;
  }
}

// Output that cannot be written is a failure, not a silent success.
TEST_F(FrontEndToEnd, LostOutputFailsTheRun) {
  ChildSetup setup;
  setup.stdoutFile = "/dev/full";
  for (const Program &program : kPrograms) {
    // -h and --version succeed when their output can be written, as the -h call at the end of the
    // loop checks, so the lost output alone makes them end with ExitAreaFailed.
    EXPECT_EQ(RunProgram(program.path, {"-h"}, dir_.path(), config_, setup).status, ExitAreaFailed) << program.path;
    EXPECT_EQ(RunProgram(program.path, {"--version"}, dir_.path(), config_, setup).status, ExitAreaFailed);
    // A run that fails for its own reason keeps that reason.
    EXPECT_EQ(RunProgram(program.path, {"NONE"}, dir_.path(), config_, setup).status, ExitNoMatch);
    EXPECT_EQ(RunProgram(program.path, {"-h"}, dir_.path(), config_).status, ExitOk);
  }
}

TEST_F(FrontEndToEnd, PatternLimitDiffersBetweenThePrograms) {
  // 255 characters is the boundary: kelvo already refuses it, kelvo2 accepts it and reaches the
  // area match, and one more character makes kelvo2 refuse too.
  const std::string pattern255(255, 'Z');
  RunResult dos = RunProgram(KELVO_BIN, {"-S" + config_, pattern255}, dir_.path(), std::nullopt);
  EXPECT_EQ(dos.output, "Kelvorn BETA-3\n\nkelvorn: area pattern too long!\n");
  EXPECT_EQ(dos.status, ExitBadValue);
  RunResult os2 = RunProgram(KELVO2_BIN, {"-S" + config_, pattern255}, dir_.path(), std::nullopt);
  EXPECT_EQ(os2.output, "Kelvorn/2 BETA-3\n\nkelvorn: no EchoArea matches '" + pattern255 + "'\n");
  EXPECT_EQ(os2.status, ExitNoMatch);
  RunResult longer = RunProgram(KELVO2_BIN, {"-S" + config_, pattern255 + "Z"}, dir_.path(), std::nullopt);
  EXPECT_EQ(longer.output, "Kelvorn/2 BETA-3\n\nkelvorn: area pattern too long!\n");
  EXPECT_EQ(longer.status, ExitBadValue);
}

TEST_F(FrontEndToEnd, AFailedAreaDoesNotEndTheLoopButTheRunFails) {
  // Each selected base has lost one of its two files: each pass names it
  // (and the repair, where one can rebuild it), and the run does not end
  // with 0.
  dir_.WriteFile("fidoger.sqd", std::string(256, '\0'));
  // fidoger keeps a 256-byte .sqd but has no .sqi; sysop has an empty .sqi but no .sqd. Only the
  // missing .sqi comes with a dvcheck --repair hint. FIDO.* selects these two in file order and
  // never the NetArea.
  dir_.WriteFile("sysop.sqi", "");
  const std::string fidoger = dir_.Path("fidoger"), sysop = dir_.Path("sysop");
  for (const Program &program : kPrograms) {
    RunResult r = RunProgram(program.path, {"FIDO.*"}, dir_.path(), config_);
    EXPECT_EQ(r.output, std::string(program.banner) + "kelvorn: can't open " + fidoger + ": " + fidoger +
                            ".sqi is missing; dvcheck --repair " + fidoger + " rebuilds it\n" +
                            "kelvorn: can't open " + sysop + ": " + sysop + ".sqd is missing\n");
    EXPECT_EQ(r.status, ExitAreaFailed) << program.path;
  }
}

// "No messages yet" is only for an area whose directory is there: one
// whose directory does not exist (a relative path taken in the wrong
// working directory, as under cron; a wrong absolute one) fails with its
// reason, a relative one naming where it was looked for, and the later
// areas are still worked on. Nothing is made, for either kind, in any mode.
TEST_F(FrontEndToEnd, AreaWithoutItsDirectoryIsAFailureNotOneToCome) {
  // msgbase exists and stays empty while gone is never made; GONE.SQ and GONE.MSG are relative,
  // GONE.ABS absolute, and the NEW areas name paths inside msgbase.
  dir_.MakeDir("msgbase");
  WriteTo(dir_, "dirs.cfg",
          "EchoArea GONE.SQ msgbase/gone/FIDO -$\n"
          "EchoArea GONE.MSG gone/fidomsg\n"
          "EchoArea GONE.ABS " + dir_.Path("gone/LOCAL") + " -$\n"
          "EchoArea NEW.SQ msgbase/FIDO -$\n"
          "EchoArea NEW.MSG msgbase/fidomsg/\n");
  char cwd[PATH_MAX];
  // The expected text carries the working directory with symbolic links resolved, so realpath of
  // the test directory is used.
  ASSERT_NE(realpath(dir_.path().c_str(), cwd), nullptr);
  const std::string here = std::string(" (relative to the working directory ") + cwd + ")\n";
  // Builds the three failure lines for the GONE areas in file order; only the relative paths get
  // the working-directory suffix. The prefix is "kelvorn" for the kill and dump modes and
  // "Kelvorn" for -A.
  auto missing = [&](const char *prefix) {
    return std::string(prefix) + ": can't open msgbase/gone/FIDO: no such directory" + here + prefix +
           ": can't open gone/fidomsg: no such directory" + here + prefix + ": can't open " +
           dir_.Path("gone/LOCAL") + ": no such directory\n";
  };
  // The NEW areas come after the three failures and are reported as empty, not failed, which shows
  // the loop went on.
  const std::string yet = "msgbase/FIDO: no messages yet\nmsgbase/fidomsg/: no messages yet\n";
  // With -l the NEW areas are not reported as empty; the missing last-read file, path plus .SQL,
  // is reported instead, so NEW.MSG's trailing slash gives msgbase/fidomsg/.SQL.
  const struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"-v", "*"}, missing("kelvorn") + yet},
      {{"-d", "-v", "*"}, missing("kelvorn") + yet},
      {{"-A", "*"}, missing("Kelvorn") + yet},
      {{"-v", "-l", "*"}, missing("kelvorn") + "kelvorn: can't open msgbase/FIDO.SQL: no such file\n" +
                              "kelvorn: can't open msgbase/fidomsg/.SQL: no such file\n"},
  };
  for (const Program &program : kPrograms) {
    for (const auto &c : cases) {
      RunResult r = RunProgram(program.path, c.args, dir_.path(), dir_.Path("dirs.cfg"));
      EXPECT_EQ(r.output, program.banner + c.output) << program.path << " " << c.args[0] << " " << c.args[1];
      EXPECT_EQ(r.status, ExitAreaFailed) << program.path << " " << c.args[0] << " " << c.args[1];
      // Checked after every run and mode: neither the missing directory nor any file in msgbase
      // was created.
      EXPECT_FALSE(dir_.Exists("gone")) << program.path;
      EXPECT_TRUE(testsupport::FilesIn(dir_.Path("msgbase")).empty()) << program.path;
    }
  }
}

TEST_F(FrontEndToEnd, Kelvo2LoadsItsLibraryOnlyForTheAreaLoop) {
  // A copy of kelvo2 without libdovaru32.so beside it (and none on the
  // library path) stops only once the area loop is about to start.
  const std::string lonely = dir_.Path("kelvo2");
  // The copy lives in the test directory, away from the library beside the original binary;
  // owner_all keeps it executable for the child.
  std::filesystem::copy_file(KELVO2_BIN, lonely);
  std::filesystem::permissions(lonely, std::filesystem::perms::owner_all);
  // The child inherits this process's environment through fork, so with LD_LIBRARY_PATH removed
  // the loader cannot find the library that way; it stays removed for the rest of the test
  // process.
  unsetenv("LD_LIBRARY_PATH");

  // A missing and an invalid pattern are still reported normally, so both checks run before the
  // library is needed.
  RunResult noPattern = RunProgram(lonely, {"-v"}, dir_.path(), config_);
  EXPECT_EQ(noPattern.output, "Kelvorn/2 BETA-3\n\nkelvorn: no area specified!\n");
  EXPECT_EQ(noPattern.status, ExitNoPattern);
  RunResult badPattern = RunProgram(lonely, {"[A"}, dir_.path(), config_);
  EXPECT_EQ(badPattern.output, "Kelvorn/2 BETA-3\n\nkelvorn: invalid REG*EX pattern!\n");
  EXPECT_EQ(badPattern.status, ExitBadPattern);
  RunResult loop = RunProgram(lonely, {"*"}, dir_.path(), config_);
  // rfind at position 0 is a prefix test: the loader's text after the library name is not
  // compared.
  EXPECT_EQ(loop.output.rfind("Kelvorn/2 BETA-3\n\nkelvorn: can't load libdovaru32.so", 0), 0u) << loop.output;
  EXPECT_EQ(loop.status, ExitNoLibrary);
}

// ---- in-process: the selection and the library start -------------------------

class AreaSelection : public testing::Test {
protected:
  void SetUp() override {
    // The end-to-end configuration, read in-process; an error status stops the test before any
    // selection.
    ASSERT_EQ(ReadAreaList(WriteTo(dir_, "squish.cfg", AreaConfig(dir_)).c_str(), list_), CfgOk);
  }
  // Also runs last in LibraryStart's TearDown, after Lib is restored.
  void TearDown() override { FreeAreaList(list_); }
  TempDir dir_;
  AreaList list_;
};

// Reduces each selected area to its path and kind so whole results compare with EXPECT_EQ.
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
  // "[!]" gives the same empty result as a pattern that matches no tag.
  EXPECT_TRUE(SelectAreas("[!]", list_).empty());
}

// Static members let plain function pointers in Lib reach the recorded state: seen keeps the last
// startup block, opens and closes count calls, and Open returns openResult. LibraryStart::SetUp
// resets all but openResult, which each test sets.
struct FakeLibrary {
  static inline ApiStartup seen{};
  static inline int opens = 0, closes = 0;
  static inline int16_t openResult = 0;
  static int16_t Open(ApiStartup *startup) {
    // The block is copied so the tests can read it after ProcessAreas has returned.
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
    // The whole table is saved and restored in TearDown, so only the two replaced entries differ
    // during a test and later tests get the real functions back.
    saved_ = Lib;
    Lib.MsgOpenApi = &FakeLibrary::Open;
    Lib.ApiClose = &FakeLibrary::Close;
    FakeLibrary::opens = FakeLibrary::closes = 0;
    FakeLibrary::seen = ApiStartup{};
    // The noted failure outlives a test, so it is reset before and after each one; otherwise a
    // status noted by one test would decide another's.
    ResetRunFailure();
  }
  void TearDown() override {
    Lib = saved_;
    ResetRunFailure();
    AreaSelection::TearDown();
  }
  LibraryApi saved_{};
};

// Version 2: zone 2, no memory hooks, and a stop hook that answers whether
// a stop signal has arrived, so that one ends a wait for a lock.
TEST_F(LibraryStart, StartsWithZoneTwoNoMemoryHooksAndAStopHook) {
  FakeLibrary::openResult = 0;
  RunOptions options;
  // A pattern that matches no area still opens and closes the library without working on any area,
  // so nothing is printed.
  std::strcpy(options.areaPattern, "NO.SUCH.*");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ProcessAreas(options, list_), ExitOk);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(FakeLibrary::opens, 1);
  EXPECT_EQ(FakeLibrary::closes, 1);
  EXPECT_EQ(FakeLibrary::seen.requiredVersion, 2);
  EXPECT_EQ(FakeLibrary::seen.defaultZone, 2);
  EXPECT_EQ(FakeLibrary::seen.allocHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.freeHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.reallocHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.largeAllocHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.largeFreeHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.largeReallocHook, nullptr);
  EXPECT_EQ(FakeLibrary::seen.checkChainAtLock, 1);
  EXPECT_NE(FakeLibrary::seen.noticeHook, nullptr);
  ASSERT_NE(FakeLibrary::seen.stopWaitHook, nullptr);
  // Before any signal the hook answers 0.
  EXPECT_EQ(FakeLibrary::seen.stopWaitHook(FakeLibrary::seen.hookContext), 0);
  // Once the handlers are installed, raising SIGTERM in this process makes the same hook, with the
  // same context, answer nonzero.
  InstallStopHandlers();
  raise(SIGTERM); // the run's own handler notes it
  EXPECT_NE(FakeLibrary::seen.stopWaitHook(FakeLibrary::seen.hookContext), 0);
  ResetRunFailure();
}

TEST_F(LibraryStart, FailedStartIsReportedWithoutClose) {
  // A negative result from MsgOpenApi makes ProcessAreas print the failure and return
  // ExitNoLibrary, and ApiClose is then never called.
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
  // Noted before the run, this status is returned although the library opens and closes normally
  // and no area fails.
  NoteRunFailure(ExitAreaInUse);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ProcessAreas(options, list_), ExitAreaInUse);
  // The text is not checked, but capture must still be ended so stdout is restored for the next
  // test.
  testing::internal::GetCapturedStdout();
}

} // namespace
