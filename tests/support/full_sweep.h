// full_sweep.h - whether this run asks for every point of the sweeps
// (KELVORN_FULL_SWEEP=1, as `make test-full` sets it) rather than a sample.
#pragma once

#include <cstdlib>
#include <string>

namespace testsupport {

inline bool FullSweep() {
  const char *full = std::getenv("KELVORN_FULL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

} // namespace testsupport
