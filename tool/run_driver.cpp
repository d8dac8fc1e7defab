// run_driver.cpp - the program entry: banner, options, SQUISH.CFG, pattern
// check, then the area loop. Every early stop has its own exit status; a run
// that reached the area list ends with the status of what happened to it.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tool/expire.h"
#include "tool/options.h"
#include "tool/pattern.h"
#include "tool/run_driver.h"
#include "tool/stop_signal.h"

namespace {

// Settles the options; ExitOk when the run may read SQUISH.CFG.
int SettleOptions(int argc, char **argv, RunOptions &options) {
  if (int status = ScanArguments(argc, argv, options); status != ExitOk) return status;
  DeriveLimits(options);
  if (options.areaPattern[0] == '\0') {
    std::printf("kelvorn: no area specified!\n");
    return ExitNoPattern;
  }
  if (options.configPath[0] == '\0' && !FindConfigFile(options)) return ExitBadValue;
  ResolveConfigName(options);
  return ExitOk;
}

// A pattern letter matches only when written in upper case (tags are
// compared in upper case), so one in lower case can match nothing.
bool HasLowerCaseLetter(const std::string &pattern) {
  for (char c : pattern)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

// An exclusion that matches no EchoArea protects nothing: a typo, or a
// pattern in lower case, would let the area it was meant for be expired.
// Each such pattern is named; true when there was one.
bool ReportIdleExclusions(const RunOptions &options, const AreaList &list) {
  bool idle = false;
  for (const std::string &pattern : options.excludePatterns) {
    if (!SelectAreas(pattern.c_str(), list).empty()) continue;
    std::printf("kelvorn: no EchoArea matches -x pattern '%s'%s\n", pattern.c_str(),
                HasLowerCaseLetter(pattern) ? "; pattern letters match only in upper case" : "");
    idle = true;
  }
  return idle;
}

// A typo or a pattern in lower case selects nothing; a silent success
// would hide from cron that no area is expired at all. Everything is
// checked before anything is opened.
bool ReportNoSelection(const RunOptions &options, const AreaList &list) {
  bool none = SelectAreas(options.areaPattern, list).empty();
  if (none) std::printf("kelvorn: no EchoArea matches '%s'\n", options.areaPattern);
  if (ReportIdleExclusions(options, list) || none) return true;
  if (!SelectAreas(options.areaPattern, list, options.excludePatterns).empty()) return false;
  std::printf("kelvorn: every EchoArea matching '%s' is left out by -x\n", options.areaPattern);
  return true;
}

// Runs with the area list read: pattern check, selection, library, area loop.
int RunWithAreas(RunOptions &options, const AreaList &list, const char *argv0) {
  if (CheckPattern(options.areaPattern) != PatternOk) {
    std::printf("kelvorn: invalid REG*EX pattern!\n");
    return ExitBadPattern;
  }
  if (ReportNoSelection(options, list)) return ExitNoMatch;
  if (!BindLibrary(argv0)) return ExitNoLibrary;
  InstallStopHandlers();
  return ProcessAreas(options, list);
}

int ReadConfigAndRun(RunOptions &options, const char *argv0) {
  AreaList list;
  ScanPlace place;
  int code = ReadAreaList(options.configPath, list, &place);
  int status = code != CfgOk ? ReportConfigError(code, options.configPath, place)
                             : RunWithAreas(options, list, argv0);
  FreeAreaList(list);
  return status;
}

// Output that could not be written (a full disk, > /dev/full) is a failure
// of its own: a run that reports success must have said what it did.
int WithOutputChecked(int status) {
  bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  return lost && status == ExitOk ? ExitAreaFailed : status;
}

} // namespace

// With TZ unset the C library looks at /etc/localtime again on every local
// time conversion: one system call per message examined. Naming the same
// zone file once gives the same times and reads the file once.
static void PinLocalTimeZone() {
  if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 1);
  tzset();
  ForgetLocalDays(); // a run in the same process may come with another zone
}

static int Run(int argc, char **argv) {
  ShowBanner();
  if (argc < 2) {
    ShowUsage();
    return ExitOk;
  }
  switch (FindSpecialRequest(argc, argv)) {
  case SpecialRequest::Help:
    ShowUsage();
    ShowRetentionUsage();
    return ExitOk;
  case SpecialRequest::Version: return ExitOk; // the banner is the version line
  case SpecialRequest::None: break;
  }
  RunOptions options;
  if (int status = SettleOptions(argc, argv, options); status != ExitOk) return status;
  return ReadConfigAndRun(options, argv[0]);
}

int RunDriver(int argc, char **argv) {
  ResetRunFailure();
  PinLocalTimeZone();
  return WithOutputChecked(Run(argc, argv));
}
