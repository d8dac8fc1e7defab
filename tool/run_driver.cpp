// run_driver.cpp - the program entry: banner, options, SQUISH.CFG, pattern
// check, then the area loop. Every early stop has its own exit status; a run
// that reached the area list ends with the status of what happened to it.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tool/options.h"
#include "tool/pattern.h"
#include "tool/run_driver.h"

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
  return ExitOk;
}

// Runs with the area list read: pattern check, library, area loop.
int RunWithAreas(RunOptions &options, const AreaList &list, const char *argv0) {
  if (CheckPattern(options.areaPattern) != PatternOk) {
    std::printf("kelvorn: invalid REG*EX pattern!\n");
    return ExitBadPattern;
  }
  if (!BindLibrary(argv0)) return ExitNoLibrary;
  return ProcessAreas(options, list);
}

} // namespace

// With TZ unset the C library looks at /etc/localtime again on every local
// time conversion: one system call per message examined. Naming the same
// zone file once gives the same times and reads the file once.
static void PinLocalTimeZone() {
  if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 1);
  tzset();
}

int RunDriver(int argc, char **argv) {
  ResetRunFailure();
  PinLocalTimeZone();
  ShowBanner();
  if (argc < 2) {
    ShowUsage();
    return ExitOk;
  }
  RunOptions options;
  if (int status = SettleOptions(argc, argv, options); status != ExitOk) return status;

  AreaList list;
  int code = ReadAreaList(options.configPath, list);
  int status = code != CfgOk ? ReportConfigError(code) : RunWithAreas(options, list, argv[0]);
  FreeAreaList(list);
  return status;
}
