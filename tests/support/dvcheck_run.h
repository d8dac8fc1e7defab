// dvcheck_run.h - runs the built dvcheck (DVCHECK_BIN, set by the build)
// and takes its output apart.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_run.h"

namespace testsupport {

inline ProgramResult RunDvcheck(const std::vector<std::string> &args) { return RunProgram(DVCHECK_BIN, args); }

inline std::vector<std::string> OutputLines(const std::string &output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

} // namespace testsupport
