// counting_hooks.h - memory hooks for MsgOpenApi that count what the library
// allocates and releases, and can make a chosen allocation fail.
//
//   CountingHooks hooks;               // installed through MsgOpenApi(version 1)
//   ... run the code under test ...
//   EXPECT_EQ(hooks.Outstanding(), 0u);      // every ordinary block released
//   EXPECT_EQ(hooks.LargeOutstanding(), 0u); // every index-cache block released
//   EXPECT_EQ(hooks.ForeignFrees(), 0u);     // nothing released by the wrong set
//
// The allocation-failure loop (fail allocation 1, 2, ... until the operation
// completes) uses FailAllocation(n): allocation requests are numbered from 1
// across all four allocating hooks (alloc, realloc, largeAlloc, largeRealloc)
// counted from the call on; the nth returns nullptr (with andAfter, every
// later one too). A failed realloc leaves the old block untouched.
//
// The destructor installs plain malloc-based hooks again (through
// MsgOpenApi, keeping the zone that was in force). Only one CountingHooks
// may exist at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport {

struct HookCalls {
  uint64_t alloc = 0, free = 0, realloc = 0;
  uint64_t largeAlloc = 0, largeFree = 0, largeRealloc = 0;
};

class CountingHooks {
 public:
  // replaceOnly: install only the hooks whose bit is set (1 alloc, 2 free,
  // 4 realloc, 8 largeAlloc, 16 largeFree, 32 largeRealloc); the others are
  // passed as NULL and keep the library's current hooks.
  explicit CountingHooks(unsigned replaceOnly = 0x3F);
  ~CountingHooks();
  CountingHooks(const CountingHooks &) = delete;
  CountingHooks &operator=(const CountingHooks &) = delete;

  const HookCalls &Calls() const;
  size_t Outstanding() const;      // live blocks of the ordinary set
  size_t LargeOutstanding() const; // live blocks of the large set
  // Releases of blocks this set did not hand out (wrong set, twice, or a
  // block from before installation). Such blocks are left alone, except
  // when only some hooks were replaced: then they came from the library's
  // remaining malloc-based hook and are released.
  uint64_t ForeignFrees() const;

  void FailAllocation(uint64_t nth, bool andAfter = false);
  void StopFailing();
  uint64_t AllocationRequests() const; // numbered requests so far
  uint64_t FailedAllocations() const;
};

// Plain malloc-based hooks, as the library has before any MsgOpenApi: puts
// them in force (requiredVersion 1) keeping the current zone.
void InstallMallocHooks();

} // namespace testsupport
