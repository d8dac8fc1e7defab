// program_run.h - runs a built program with arguments and a given
// environment, and collects its standard output and exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
  std::string output; // standard output
  int status = -1;    // exit status; -1 when it did not exit normally
};

// Runs `program` with `args` in the current directory. The environment is
// this process's, with each entry of `env` set (an empty value removes the
// variable).
ProgramResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env = {});

// The status of RunProgramAs when the child could not take on the user.
constexpr int kCannotSwitchUser = 125;
// As RunProgram, in a child that has given up root for the user uid and
// group gid (without supplementary groups) before the program starts.
ProgramResult RunProgramAs(unsigned uid, unsigned gid, const std::string &program,
                           const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env = {});

} // namespace testsupport
