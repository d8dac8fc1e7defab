// tool_programs.h - the two built programs as the end-to-end tests run
// them: name, path, the banner each prints first, and whether the cutoff
// report names the area pattern; how a run is started, and the cutoff
// times of its output masked. Only for tests built with KELVO_BIN and
// KELVO2_BIN defined (the tool_* tests).
#pragma once

#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/program_run.h"

namespace testsupport {

struct Program {
  const char *name;
  const char *path;
  const char *banner;
  bool patternInCutoffs;
};

inline const Program kKelvo{"kelvo", KELVO_BIN, "Kelvorn BETA-3\n\n", true};
inline const Program kKelvo2{"kelvo2", KELVO2_BIN, "Kelvorn/2 BETA-3\n\n", false};
inline const Program kPrograms[] = {kKelvo, kKelvo2};

inline void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

// The environment of every run: UTC, and no SQUISH_CFG through which the
// machine's own configuration could be found.
inline const std::map<std::string, std::string> kRunEnv = {{"TZ", "UTC"}, {"SQUISH_CFG", ""}};

// Runs the program with -S<config> in front of args, in kRunEnv.
inline ProgramResult RunWithConfig(const Program &program, const std::string &config,
                                   std::vector<std::string> args) {
  args.insert(args.begin(), "-S" + config);
  return RunProgram(program.path, args, kRunEnv);
}

// Puts this process in UTC as well, so that the ages and dates a test
// computes are the programs' own, and returns the time now.
inline time_t NowInUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
  return time(nullptr);
}

// A cutoff line's time as the programs print it, in asctime form.
inline const std::regex kCutoffTime(R"(expire at ([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4})\n)");

// The output with each cutoff time replaced by "<time>"; the times, read
// back as UTC, are added to *times when it is given.
inline std::string MaskCutoffs(const std::string &output, std::vector<time_t> *times = nullptr) {
  for (std::sregex_iterator m(output.begin(), output.end(), kCutoffTime), end; times && m != end; ++m) {
    struct tm b {};
    strptime((*m)[1].str().c_str(), "%a %b %d %H:%M:%S %Y", &b);
    times->push_back(timegm(&b));
  }
  return std::regex_replace(output, kCutoffTime, "expire at <time>\n");
}

} // namespace testsupport
