// counting_platform.h - the POSIX table with its positioned reads and
// writes (system calls) counted, in force for the lifetime of one object.
// For the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dovaru/sys/platform.h"

namespace benchsupport {

struct IoCounts {
  uint64_t reads = 0;
  uint64_t writes = 0;
};

inline IoCounts g_io;

class CountingPlatform {
 public:
  CountingPlatform() : ops_(dovaru::PosixPlatform()) {
    ops_.ReadAt = [](int fd, void *buf, size_t count, uint64_t offset) {
      ++g_io.reads;
      return dovaru::PosixPlatform().ReadAt(fd, buf, count, offset);
    };
    ops_.WriteAt = [](int fd, const void *buf, size_t count, uint64_t offset) {
      ++g_io.writes;
      return dovaru::PosixPlatform().WriteAt(fd, buf, count, offset);
    };
    dovaru::SetPlatform(&ops_);
    g_io = IoCounts{};
  }
  ~CountingPlatform() { dovaru::SetPlatform(nullptr); }
  CountingPlatform(const CountingPlatform &) = delete;
  CountingPlatform &operator=(const CountingPlatform &) = delete;

  // The counts since the last reset (or since the object was made).
  static const IoCounts &Counts() { return g_io; }
  static void Reset() { g_io = IoCounts{}; }

 private:
  dovaru::PlatformOps ops_;
};

} // namespace benchsupport
