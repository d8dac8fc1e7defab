// tool_programs.h - the two built programs as the end-to-end tests run
// them: name, path, the banner each prints first, and whether the cutoff
// report names the area pattern. Only for tests built with KELVO_BIN and
// KELVO2_BIN defined (the tool_* tests).
#pragma once

#include <ostream>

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

} // namespace testsupport
