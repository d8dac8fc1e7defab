// The command line scan, the derived limits and where SQUISH.CFG is looked
// for. These run the 32-bit program's code in-process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tool/options.h"
#include "tool/run_driver.h"

namespace {

// The outcome of one scan: the status ScanArguments returned, everything it printed to stdout, and
// the options as the scan left them, with limits derived only after a successful scan.
struct Scanned {
  int status;
  std::string output;
  RunOptions options;
};

// Scans args (without the program name), then derives the limits as the run does.
Scanned Scan(std::vector<std::string> args) {
  // A program name goes first so that argv has the same shape as on a real command line; argc
  // counts it, and no terminating null pointer is appended.
  args.insert(args.begin(), "kelvo2");
  std::vector<char *> argv;
  // data() gives writable char pointers into the strings of args, which lives until the function
  // returns, so argv stays valid for the whole scan.
  for (std::string &a : args) argv.push_back(a.data());
  Scanned result;
  // Capture starts before the scan so that any refusal line it prints ends up in output; a scan
  // that succeeds is expected to print nothing.
  testing::internal::CaptureStdout();
  result.status = ScanArguments(static_cast<int>(argv.size()), argv.data(), result.options);
  result.output = testing::internal::GetCapturedStdout();
  // A refused scan is not derived, so its options show how far the scan got; the refusal tests
  // rely on this when they check that areaPattern is still empty.
  if (result.status == ExitOk) DeriveLimits(result.options);
  return result;
}

// One command line and the limits and flags expected after scanning and deriving.
struct DaysCase {
  std::vector<std::string> args;
  int readDays, unreadDays, threadDays;
  bool checkUnread, expireThreads;
};

TEST(ScanArguments, DayLimitsAndTheirDefaults) {
  // Derived limits follow -e: unread is 1.5 times it, rounded down, and thread is twice it, both
  // capped at 24855. So -e3 gives 3, 4, 6 and -e16384 gives 24576 and 32768, capped to 24855. A 0
  // for -u or -t, or no number at all, means derive it. -u alone turns on checkUnread, and -t-
  // turns off expireThreads.
  const DaysCase cases[] = {
      {{}, 7, 10, 14, false, true},
      {{"-e4"}, 4, 6, 8, false, true},
      {{"-e3"}, 3, 4, 6, false, true},
      {{"-u0", "-t0", "-e4"}, 4, 6, 8, true, true}, // derived after the whole scan
      {{"-u"}, 7, 10, 14, true, true},
      {{"-u 9"}, 7, 9, 14, true, true},
      {{"-u+9"}, 7, 9, 14, true, true},
      {{"-t30"}, 7, 10, 30, false, true},
      {{"-t"}, 7, 10, 14, false, true},
      {{"-t-"}, 7, 10, 14, false, false},
      {{"-t-", "-t10"}, 7, 10, 10, false, false}, // a number sets only the limit
      {{"-e+12"}, 12, 18, 24, false, true},
      {{"-e24855"}, 24855, 24855, 24855, false, true}, // derived limits capped
      {{"-e16384"}, 16384, 24576, 24855, false, true},
      {{"-u24855", "-t24855"}, 7, 24855, 24855, true, true},
  };
  for (const DaysCase &c : cases) {
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    Scanned s = Scan(c.args);
    ASSERT_EQ(s.status, ExitOk) << label;
    // A day count that is accepted prints nothing.
    EXPECT_EQ(s.output, "") << label;
    EXPECT_EQ(s.options.readDays, c.readDays) << label;
    EXPECT_EQ(s.options.unreadDays, c.unreadDays) << label;
    EXPECT_EQ(s.options.threadDays, c.threadDays) << label;
    EXPECT_EQ(s.options.checkUnread, c.checkUnread) << label;
    EXPECT_EQ(s.options.expireThreads, c.expireThreads) << label;
  }
}

TEST(ScanArguments, RefusedDayCountsEndTheScan) {
  // Each refused value is followed by X, which would become the area pattern if the scan went on
  // past the refusal. -e needs an attached value from 1 up, while -u and -t accept 0 and may stand
  // alone.
  const std::vector<std::vector<std::string>> cases = {
      {"-e0", "X"}, {"-e", "10"}, {"-ex", "X"}, {"-e-3", "X"}, {"-e24856", "X"},
      {"-e99999999999999999999999", "X"}, {"-e4294967303", "X"}, // would wrap to 7
      {"-u-1", "X"}, {"-u24856", "X"}, {"-t99999", "X"}, {"-t 65543", "X"},
      // trailing characters are no part of a number
      {"-e1w", "X"}, {"-e14 ", "X"}, {"-u5x", "X"}, {"-ux", "X"}, {"-u+", "X"}, {"-t-5", "X"},
      {"-t--", "X"}, {"-t5d", "X"},
  };
  for (const auto &args : cases) {
    Scanned s = Scan(args);
    // -t-5 and -t-- are day counts below 0 or not whole, as for -u.
    const std::string why = args[0].starts_with("-e") ? "days are a whole number from 1 to 24855"
                                                      : "days are a whole number from 0 to 24855";
    // Every refused day count gives ExitBadValue, not ExitUsage, and the line names the argument
    // exactly as typed.
    EXPECT_EQ(s.status, ExitBadValue) << args[0];
    EXPECT_EQ(s.output, "kelvorn: invalid number of days! " + args[0] + ": " + why + "; kelvo2 -h shows the usage\n")
        << args[0];
    EXPECT_STREQ(s.options.areaPattern, "") << "the scan stops at the refused value: " << args[0];
  }
}

TEST(ScanArguments, FlagsMethodsAndPattern) {
  // The pattern ONLY sits among the options, and -rf after it is still scanned. Of several -r
  // options the last one wins, so -rx is replaced by -rf. The + on -d is what sets longDump.
  Scanned s = Scan({"-A", "-l", "-v", "-d+", "-rx", "ONLY", "-rf"});
  ASSERT_EQ(s.status, ExitOk);
  EXPECT_TRUE(s.options.analyze && s.options.startAtLastRead && s.options.verbose);
  EXPECT_TRUE(s.options.dumpMode && s.options.longDump);
  EXPECT_EQ(s.options.readMethod, FleetStreetMethod);
  EXPECT_STREQ(s.options.areaPattern, "ONLY");
  EXPECT_EQ(s.output, "");
  // A plain -d sets dumpMode without longDump, and -rr after -rf selects ReadAttribute.
  s = Scan({"-rf", "-rr", "-d"});
  EXPECT_EQ(s.options.readMethod, ReadAttribute);
  EXPECT_TRUE(s.options.dumpMode);
  EXPECT_FALSE(s.options.longDump);
}

// A mistyped option must not turn into a run with other settings: the scan
// ends at it, before anything is opened, and the line names the argument,
// what is wrong with it and where the options are described. The argument
// is shown on one line and cut to 40 characters.
TEST(ScanArguments, RefusedArgumentsEndTheScan) {
  const std::string unknown = "kelvorn: unknown options! ", method = "kelvorn: invalid read method! ";
  const std::string usage = "; kelvo2 -h shows the usage\n";
  // 62 characters long; the refusal shows only its first 40, followed by "...".
  const std::string longOption = "--" + std::string(60, 'x');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"-Q", "TAG"}, ExitUsage, unknown + "-Q: no such option" + usage},
      {{"-", "TAG"}, ExitUsage, unknown + "-: a lone - is no option" + usage},
      {{"--dry-run", "TAG"}, ExitUsage, unknown + "--dry-run: no such option" + usage},
      {{"-D", "TAG"}, ExitUsage, unknown + "-D: no such option" + usage},
      {{"-vd", "TAG"}, ExitUsage, unknown + "-vd: -v takes nothing after it" + usage},
      {{"-dv", "TAG"}, ExitUsage, unknown + "-dv: -d takes nothing but a +" + usage},
      {{"-d5", "TAG"}, ExitUsage, unknown + "-d5: -d takes nothing but a +" + usage},
      {{"-d+x", "TAG"}, ExitUsage, unknown + "-d+x: -d takes nothing but a +" + usage},
      {{"-Ax", "TAG"}, ExitUsage, unknown + "-Ax: -A takes nothing after it" + usage},
      {{"-lv", "TAG"}, ExitUsage, unknown + "-lv: -l takes nothing after it" + usage},
      {{"-Q\nx\x7f", "TAG"}, ExitUsage, unknown + "-Q?x?: no such option" + usage},
      {{longOption, "TAG"}, ExitUsage, unknown + longOption.substr(0, 40) + "...: no such option" + usage},
      {{"-rX", "TAG"}, ExitBadValue, method + "-rX: the method is r, x or f" + usage},
      {{"-r", "TAG"}, ExitBadValue, method + "-r: the method is r, x or f" + usage},
      {{"-rxx", "TAG"}, ExitBadValue, method + "-rxx: the method is r, x or f" + usage},
      {{"-e14", "-u", "30", "TAG"}, ExitUsage,
       "kelvorn: only one area pattern may be given; kelvo2 -h shows the usage\n"},
      {{"AREA1", "AREA2"}, ExitUsage, "kelvorn: only one area pattern may be given; kelvo2 -h shows the usage\n"},
      {{"", ""}, ExitUsage, "kelvorn: only one area pattern may be given; kelvo2 -h shows the usage\n"},
  };
  for (const Case &c : cases) {
    Scanned s = Scan(c.args);
    EXPECT_EQ(s.status, c.status) << c.args[0];
    EXPECT_EQ(s.output, c.output) << c.args[0];
    // No refused argument may leave both dumpMode and verbose set, not even the combined -vd and
    // -dv.
    EXPECT_FALSE(s.options.dumpMode && s.options.verbose) << c.args[0];
  }
}

// The retention options: -c, -m<count>, -x<pattern> (any number of them).
// A value that could make the run remove what was not meant is refused
// before anything is opened.
TEST(ScanArguments, RetentionOptions) {
  // -x may be repeated, and its patterns are kept in the order given.
  Scanned s = Scan({"-c", "-m500", "-xFIDO.*", "-x[A-C]*", "*"});
  EXPECT_EQ(s.status, ExitOk);
  EXPECT_TRUE(s.options.areaLimits);
  EXPECT_EQ(s.options.keepNewest, 500u);
  EXPECT_EQ(s.options.excludePatterns, (std::vector<std::string>{"FIDO.*", "[A-C]*"}));
  EXPECT_TRUE(s.options.Retention());
  // The largest 32-bit count is accepted; -m alone is a retention rule without -c, and areaLimits
  // stays off.
  s = Scan({"-m4294967295", "*"});
  EXPECT_EQ(s.options.keepNewest, 4294967295u);
  EXPECT_FALSE(s.options.areaLimits);
  EXPECT_TRUE(s.options.Retention());
  s = Scan({"-xLOCAL", "*"}); // leaving areas out is no retention rule
  EXPECT_FALSE(s.options.Retention());

  const std::string usage = "; kelvo2 -h shows the usage\n";
  const std::string count = "kelvorn: invalid number of messages! ", pattern = "kelvorn: invalid REG*EX pattern! ";
  // The range part is shared by every refused -m, whether the count is missing, zero, negative,
  // followed by letters or one past the 32-bit maximum.
  const std::string range = ": the count is a whole number from 1 to 4294967295" + usage;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"-cx", "*"}, ExitUsage, "kelvorn: unknown options! -cx: -c takes nothing after it" + usage},
      {{"-m0", "*"}, ExitBadValue, count + "-m0" + range},
      {{"-m", "*"}, ExitBadValue, count + "-m" + range},
      {{"-m-5", "*"}, ExitBadValue, count + "-m-5" + range},
      {{"-m5k", "*"}, ExitBadValue, count + "-m5k" + range},
      {{"-m4294967296", "*"}, ExitBadValue, count + "-m4294967296" + range},
      {{"-x", "*"}, ExitBadValue, pattern + "-x: -x takes an area pattern" + usage},
      {{"-x[A", "*"}, ExitBadValue, pattern + "-x[A: a [ is not closed" + usage},
      {{"-x[]", "*"}, ExitBadValue, pattern + "-x[]: a class is empty" + usage},
      {{"-xA\\", "*"}, ExitBadValue, pattern + "-xA\\: a backslash ends the pattern or a class" + usage},
      {{"-x[A-]", "*"}, ExitBadValue, pattern + "-x[A-]: a range lacks its upper bound" + usage},
      {{"-x" + std::string(256, 'A'), "*"}, ExitBadValue,
       pattern + "-x" + std::string(38, 'A') + "...: a pattern has at most 255 characters" + usage},
  };
  for (const Case &c : cases) {
    s = Scan(c.args);
    EXPECT_EQ(s.status, c.status) << c.args[0];
    EXPECT_EQ(s.output, c.output) << c.args[0];
  }
}

TEST(FindSpecialRequest, HelpWinsOverVersion) {
  // Builds argv as Scan does, but under the name kelvo and without capturing output.
  auto request = [](std::vector<std::string> args) {
    args.insert(args.begin(), "kelvo");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    return FindSpecialRequest(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(request({"TAG"}), SpecialRequest::None);
  // Only exact spellings count: -hx, --helpme and ---version are not requests.
  EXPECT_EQ(request({"-hx", "--helpme", "---version"}), SpecialRequest::None);
  // Every argument is searched, even after an unknown option, and -h wins over --version in either
  // order.
  EXPECT_EQ(request({"-Q", "-h"}), SpecialRequest::Help);
  EXPECT_EQ(request({"--help"}), SpecialRequest::Help);
  EXPECT_EQ(request({"--version", "TAG"}), SpecialRequest::Version);
  EXPECT_EQ(request({"--version", "-h"}), SpecialRequest::Help);
}

TEST(ScanArguments, ConfigPathAndPatternLimits) {
  Scanned s = Scan({"-S/fido/squish.cfg", "X"});
  EXPECT_STREQ(s.options.configPath, "/fido/squish.cfg");
  // A later -S replaces an earlier one, even when it is empty.
  s = Scan({"-S/fido/squish.cfg", "-S", "X"});
  EXPECT_STREQ(s.options.configPath, "") << "an empty -S falls back to SQUISH_CFG";

  const std::string longestPath(kMaxConfigPath, 'c');
  // A path of exactly kMaxConfigPath characters fits, even with no area pattern; one character
  // more is refused with ExitBadValue.
  s = Scan({"-S" + longestPath});
  EXPECT_EQ(s.status, ExitOk);
  EXPECT_EQ(s.options.configPath, longestPath);
  s = Scan({"-S" + longestPath + "c", "X"});
  EXPECT_EQ(s.status, ExitBadValue);
  EXPECT_EQ(s.output, "kelvorn: SQUISH.CFG path too long!\n");

  const std::string longestPattern(kMaxPattern, '*');
  // The pattern limit works the same way: kMaxPattern characters pass and one more is refused.
  s = Scan({longestPattern});
  EXPECT_EQ(s.status, ExitOk);
  EXPECT_EQ(s.options.areaPattern, longestPattern);
  s = Scan({longestPattern + "*", "SHORT"});
  EXPECT_EQ(s.status, ExitBadValue);
  EXPECT_EQ(s.output, "kelvorn: area pattern too long!\n");
}

TEST(ParseWholeNumber, DigitsAndNothingAfterThem) {
  struct Case {
    const char *text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"42", true, 42},   {"  42", true, 42}, {"-17", true, -17}, {"+5", true, 5},
      {"42abc", false, 0}, {"42 ", false, 0}, {"x5", false, 0},   {"", false, 0},
      {"+", false, 0},     {"-", false, 0},   {"--5", false, 0},  {"5-", false, 0},
  };
  for (const Case &c : cases) {
    // A sentinel; the value is compared only when the parse succeeds, so what a failed parse
    // leaves there is not tested.
    int64_t value = -99;
    EXPECT_EQ(ParseWholeNumber(c.text, &value), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  int64_t value = 0;
  ASSERT_TRUE(ParseWholeNumber("123456789012345678901234567890", &value));
  EXPECT_GT(value, int64_t{kMaxDays}); // saturates, never wraps
  ASSERT_TRUE(ParseWholeNumber("-123456789012345678901234567890", &value));
  EXPECT_LT(value, 0);
}

// Saves SQUISH_CFG before each test and restores it afterwards, so the changes made here do not
// reach other tests. hadValue_ tells an unset variable from an empty one, which FindConfigFile
// treats differently.
class ConfigLookup : public testing::Test {
protected:
  void SetUp() override {
    if (const char *old = std::getenv("SQUISH_CFG")) saved_ = old, hadValue_ = true;
  }
  void TearDown() override {
    if (hadValue_) setenv("SQUISH_CFG", saved_.c_str(), 1);
    else unsetenv("SQUISH_CFG");
  }
  std::string saved_;
  bool hadValue_ = false;
};

TEST_F(ConfigLookup, EnvironmentElseSquishCfg) {
  RunOptions options;
  // Unset, the default name Squish.Cfg is used; set, its value is copied as it is, even when
  // empty. An empty value is later reported by ReportConfigError as set but empty.
  unsetenv("SQUISH_CFG");
  ASSERT_TRUE(FindConfigFile(options));
  EXPECT_STREQ(options.configPath, "Squish.Cfg");

  setenv("SQUISH_CFG", "/etc/fido/squish.cfg", 1);
  ASSERT_TRUE(FindConfigFile(options));
  EXPECT_STREQ(options.configPath, "/etc/fido/squish.cfg");

  setenv("SQUISH_CFG", "", 1);
  ASSERT_TRUE(FindConfigFile(options));
  EXPECT_STREQ(options.configPath, "");

  // One character over the limit makes the lookup fail with its own message, rather than the value
  // being cut short.
  setenv("SQUISH_CFG", std::string(kMaxConfigPath + 1, 'c').c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(FindConfigFile(options));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvorn: SQUISH.CFG path too long!\n");
}

// SQUISH.CFG is found as the tosser's other programs find it: by a name
// equal without regard to letter case, the same one on every run.
TEST(ResolveConfigName, FindsTheFileWhateverItsLetterCase) {
  testsupport::TempDir dir;
  RunOptions options;
  auto resolve = [&](const std::string &path) {
    std::strcpy(options.configPath, path.c_str());
    ResolveConfigName(options);
    return std::string(options.configPath);
  };
  // With no matching file the path is left as it was. With one case-insensitive match it is
  // replaced by that name. With several, an exact match is kept; otherwise the first name in byte
  // order is taken, where SQUISH.CFG sorts before squish.cfg because capital letters have lower
  // byte values.
  EXPECT_EQ(resolve(dir.Path("Squish.Cfg")), dir.Path("Squish.Cfg")) << "nothing there: unchanged";
  dir.WriteFile("squish.cfg", "");
  EXPECT_EQ(resolve(dir.Path("Squish.Cfg")), dir.Path("squish.cfg"));
  dir.WriteFile("SQUISH.CFG", "");
  EXPECT_EQ(resolve(dir.Path("Squish.Cfg")), dir.Path("SQUISH.CFG")) << "the first name in byte order";
  EXPECT_EQ(resolve(dir.Path("squish.cfg")), dir.Path("squish.cfg")) << "an exact name is kept";
  dir.MakeDir("Sub");
  // Directory parts are matched in the same way; a directory that does not exist leaves the whole
  // path unchanged.
  EXPECT_EQ(resolve(dir.Path("sub")), dir.Path("Sub"));
  EXPECT_EQ(resolve(dir.Path("none/squish.cfg")), dir.Path("none/squish.cfg"));
}

TEST(ReportConfigError, MessagesAndStatuses) {
  struct {
    int code;
    ScanPlace place;
    const char *message;
    int status;
  } cases[] = {
      {CfgNoMemory, {}, "kelvorn: not enough memory\n", ExitConfigError},
      {CfgUnknownToken, {}, "kelvorn: unknown token\n", ExitConfigError},
      {CfgParseError, {}, "kelvorn: error parsing SQUISH.CFG\n", ExitConfigError},
      {CfgNoFile, {0, ENOENT}, "kelvorn: no CFG file found: /f/s.cfg: no such file\n", ExitNoConfig},
      {CfgNoFile, {0, ENOTDIR}, "kelvorn: no CFG file found: /f/s.cfg: not a directory\n", ExitNoConfig},
      {CfgNoFile, {0, EACCES}, "kelvorn: can't read /f/s.cfg: Permission denied\n", ExitNoConfig},
      {CfgReadError, {3, EIO}, "kelvorn: can't read /f/s.cfg: Input/output error\n", ExitNoConfig},
      {CfgNotAFile, {}, "kelvorn: /f/s.cfg is not a regular file\n", ExitNoConfig},
      {CfgLineTooLong, {12, 0}, "kelvorn: /f/s.cfg line 12 is longer than 65536 characters\n", ExitConfigError},
      {9, {}, "kelvorn: error 9", ExitConfigError},
      {-2, {}, "kelvorn: error -2", ExitConfigError},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReportConfigError(c.code, "/f/s.cfg", c.place), c.status) << c.code;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  }
  // An empty SQUISH_CFG names no file at all.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReportConfigError(CfgNoFile, "", ScanPlace{0, ENOENT}), ExitNoConfig);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvorn: no CFG file found: SQUISH_CFG is set but empty\n");
}

TEST(RunFailure, FirstFailureWins) {
  // The failure status is global and other tests note failures, so it is reset first. Only the
  // first failure noted after a reset is kept: ExitAreaFailed does not replace ExitAreaInUse.
  ResetRunFailure();
  EXPECT_EQ(RunFailureStatus(), ExitOk);
  NoteRunFailure(ExitAreaInUse);
  NoteRunFailure(ExitAreaFailed);
  EXPECT_EQ(RunFailureStatus(), ExitAreaInUse);
  ResetRunFailure();
  EXPECT_EQ(RunFailureStatus(), ExitOk);
}

} // namespace
