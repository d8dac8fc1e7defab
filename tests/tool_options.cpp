// The command line scan, the derived limits and where SQUISH.CFG is looked
// for. These run the 32-bit program's code in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tool/options.h"
#include "tool/run_driver.h"

namespace {

struct Scanned {
  int status;
  std::string output;
  RunOptions options;
};

// Scans args (without the program name), then derives the limits as the run does.
Scanned Scan(std::vector<std::string> args) {
  args.insert(args.begin(), "kelvo2");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  Scanned result;
  testing::internal::CaptureStdout();
  result.status = ScanArguments(static_cast<int>(argv.size()), argv.data(), result.options);
  result.output = testing::internal::GetCapturedStdout();
  if (result.status == ExitOk) DeriveLimits(result.options);
  return result;
}

struct DaysCase {
  std::vector<std::string> args;
  int readDays, unreadDays, threadDays;
  bool checkUnread, expireThreads;
};

TEST(ScanArguments, DayLimitsAndTheirDefaults) {
  const DaysCase cases[] = {
      {{}, 7, 10, 14, false, true},
      {{"-e4"}, 4, 6, 8, false, true},
      {{"-e3"}, 3, 4, 6, false, true},
      {{"-u0", "-t0", "-e4"}, 4, 6, 8, true, true}, // derived after the whole scan
      {{"-u"}, 7, 10, 14, true, true},
      {{"-u5x"}, 7, 5, 14, true, true},
      {{"-ux"}, 7, 10, 14, true, true},
      {{"-u 9"}, 7, 9, 14, true, true},
      {{"-t30"}, 7, 10, 30, false, true},
      {{"-t"}, 7, 10, 14, false, true},
      {{"-t-"}, 7, 10, 14, false, false},
      {{"-t-99999"}, 7, 10, 14, false, false}, // '-' clears expiry; no number is read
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
    EXPECT_EQ(s.output, "") << label;
    EXPECT_EQ(s.options.readDays, c.readDays) << label;
    EXPECT_EQ(s.options.unreadDays, c.unreadDays) << label;
    EXPECT_EQ(s.options.threadDays, c.threadDays) << label;
    EXPECT_EQ(s.options.checkUnread, c.checkUnread) << label;
    EXPECT_EQ(s.options.expireThreads, c.expireThreads) << label;
  }
}

TEST(ScanArguments, RefusedDayCountsEndTheScan) {
  const std::vector<std::vector<std::string>> cases = {
      {"-e0", "X"}, {"-e", "10"}, {"-ex", "X"}, {"-e-3", "X"}, {"-e24856", "X"},
      {"-e99999999999999999999999", "X"}, {"-e4294967303", "X"}, // would wrap to 7
      {"-u-1", "X"}, {"-u24856", "X"}, {"-t99999", "X"}, {"-t 65543", "X"},
  };
  for (const auto &args : cases) {
    Scanned s = Scan(args);
    EXPECT_EQ(s.status, ExitBadValue) << args[0];
    EXPECT_EQ(s.output, "kelvorn: invalid number of days!\n") << args[0];
    EXPECT_STREQ(s.options.areaPattern, "") << "the scan stops at the refused value: " << args[0];
  }
}

TEST(ScanArguments, FlagsMethodsAndPatterns) {
  Scanned s = Scan({"FIRST", "-A", "-l", "-v", "-d+", "-rx", "-rq", "SECOND"});
  ASSERT_EQ(s.status, ExitOk);
  EXPECT_TRUE(s.options.analyze && s.options.startAtLastRead && s.options.verbose);
  EXPECT_TRUE(s.options.dumpMode && s.options.longDump);
  EXPECT_EQ(s.options.readMethod, Xx2Attribute); // -rq changes nothing
  EXPECT_STREQ(s.options.areaPattern, "SECOND");
  EXPECT_EQ(s.output, "");

  s = Scan({"-dv", "-rf"}); // one option per argument
  EXPECT_TRUE(s.options.dumpMode);
  EXPECT_FALSE(s.options.longDump || s.options.verbose);
  EXPECT_EQ(s.options.readMethod, FleetStreetMethod);
  s = Scan({"-rf", "-r", "-rr"});
  EXPECT_EQ(s.options.readMethod, ReadAttribute);
  s = Scan({"-rx", "-r"});
  EXPECT_EQ(s.options.readMethod, Xx2Attribute);
}

TEST(ScanArguments, UnknownOptionsAreReportedAndSkipped) {
  Scanned s = Scan({"-Q", "-", "-a", "TAG", "-v"});
  EXPECT_EQ(s.status, ExitOk);
  EXPECT_EQ(s.output, "kelvorn: unknown options!\nkelvorn: unknown options!\nkelvorn: unknown options!\n");
  EXPECT_STREQ(s.options.areaPattern, "TAG");
  EXPECT_TRUE(s.options.verbose);
}

TEST(ScanArguments, ConfigPathAndPatternLimits) {
  Scanned s = Scan({"-S/fido/squish.cfg", "X"});
  EXPECT_STREQ(s.options.configPath, "/fido/squish.cfg");
  s = Scan({"-S/fido/squish.cfg", "-S", "X"});
  EXPECT_STREQ(s.options.configPath, "") << "an empty -S falls back to SQUISH_CFG";

  const std::string longestPath(kMaxConfigPath, 'c');
  s = Scan({"-S" + longestPath});
  EXPECT_EQ(s.status, ExitOk);
  EXPECT_EQ(s.options.configPath, longestPath);
  s = Scan({"-S" + longestPath + "c", "X"});
  EXPECT_EQ(s.status, ExitBadValue);
  EXPECT_EQ(s.output, "kelvorn: SQUISH.CFG path too long!\n");

  const std::string longestPattern(kMaxPattern, '*');
  s = Scan({longestPattern});
  EXPECT_EQ(s.status, ExitOk);
  EXPECT_EQ(s.options.areaPattern, longestPattern);
  s = Scan({longestPattern + "*", "SHORT"});
  EXPECT_EQ(s.status, ExitBadValue);
  EXPECT_EQ(s.output, "kelvorn: area pattern too long!\n");
}

TEST(ParseNumber, ReadsLikeTheStandardConversion) {
  EXPECT_EQ(ParseNumber("  42abc"), 42);
  EXPECT_EQ(ParseNumber("-17"), -17);
  EXPECT_EQ(ParseNumber("+5"), 5);
  EXPECT_EQ(ParseNumber("x5"), 0);
  EXPECT_EQ(ParseNumber(""), 0);
  EXPECT_GT(ParseNumber("123456789012345678901234567890"), int64_t{kMaxDays}); // saturates, never wraps
  EXPECT_LT(ParseNumber("-123456789012345678901234567890"), 0);
}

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
  unsetenv("SQUISH_CFG");
  ASSERT_TRUE(FindConfigFile(options));
  EXPECT_STREQ(options.configPath, "Squish.Cfg");

  setenv("SQUISH_CFG", "/etc/fido/squish.cfg", 1);
  ASSERT_TRUE(FindConfigFile(options));
  EXPECT_STREQ(options.configPath, "/etc/fido/squish.cfg");

  setenv("SQUISH_CFG", "", 1);
  ASSERT_TRUE(FindConfigFile(options));
  EXPECT_STREQ(options.configPath, "");

  setenv("SQUISH_CFG", std::string(kMaxConfigPath + 1, 'c').c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(FindConfigFile(options));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvorn: SQUISH.CFG path too long!\n");
}

TEST(ReportConfigError, MessagesAndStatuses) {
  struct {
    int code;
    const char *message;
    int status;
  } cases[] = {
      {CfgNoMemory, "kelvorn: not enough memory\n", ExitConfigError},
      {CfgUnknownToken, "kelvorn: unknown token\n", ExitConfigError},
      {CfgParseError, "kelvorn: error parsing SQUISH.CFG\n", ExitConfigError},
      {CfgNoFile, "kelvorn: no CFG file found\n", ExitNoConfig},
      {CfgReadError, "kelvorn: can't read\n", ExitNoConfig},
      {7, "kelvorn: error 7", ExitConfigError},
      {-2, "kelvorn: error -2", ExitConfigError},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReportConfigError(c.code), c.status) << c.code;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  }
}

TEST(RunFailure, FirstFailureWins) {
  ResetRunFailure();
  EXPECT_EQ(RunFailureStatus(), ExitOk);
  NoteRunFailure(ExitAreaInUse);
  NoteRunFailure(ExitAreaFailed);
  EXPECT_EQ(RunFailureStatus(), ExitAreaInUse);
  ResetRunFailure();
  EXPECT_EQ(RunFailureStatus(), ExitOk);
}

} // namespace
