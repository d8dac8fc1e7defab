// counting_hooks.cpp - the hooks behind CountingHooks. The hooks are plain
// function pointers, so their state is one static record.
#include "tests/support/counting_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "core/core.h"
#include "dovaru/dovaru.h"

namespace testsupport {
namespace {

struct State {
  HookCalls calls;
  std::unordered_set<void *> live;
  std::unordered_set<void *> largeLive;
  uint64_t foreignFrees = 0;
  uint64_t requests = 0;
  uint64_t failAt = 0; // 0: no failure planned
  bool failAndAfter = false;
  uint64_t failed = 0;
  bool partial = false; // not all six hooks replaced
};

State *g_state = nullptr;

// Numbers the request; true when it is to fail.
bool ShouldFail() {
  uint64_t n = ++g_state->requests;
  if (g_state->failAt == 0) return false;
  bool fail = n == g_state->failAt || (g_state->failAndAfter && n > g_state->failAt);
  if (fail) ++g_state->failed;
  return fail;
}

void *Allocate(std::unordered_set<void *> &live, size_t size) {
  if (ShouldFail()) return nullptr;
  void *block = std::malloc(size ? size : 1);
  if (block != nullptr) live.insert(block);
  return block;
}

void Release(std::unordered_set<void *> &live, void *block) {
  if (block == nullptr) return;
  if (live.erase(block) == 0) {
    // Not ours. With every hook replaced that is a fault of the code under
    // test (wrong set, twice, or a block from before): count it and leave
    // the block alone rather than corrupt the heap. With only some hooks
    // replaced, blocks from the library's other (malloc-based) allocation
    // hook legitimately arrive here and are released.
    ++g_state->foreignFrees;
    if (g_state->partial) std::free(block);
    return;
  }
  std::free(block);
}

void *Resize(std::unordered_set<void *> &live, void *block, size_t size) {
  if (ShouldFail()) return nullptr;
  if (block != nullptr && live.count(block) == 0) {
    ++g_state->foreignFrees;
    return nullptr;
  }
  void *moved = std::realloc(block, size ? size : 1);
  if (moved == nullptr) return nullptr;
  if (block != nullptr) live.erase(block);
  live.insert(moved);
  return moved;
}

void *CAlloc(size_t size) { ++g_state->calls.alloc; return Allocate(g_state->live, size); }
void CFree(void *block) { ++g_state->calls.free; Release(g_state->live, block); }
void *CRealloc(void *block, size_t size) { ++g_state->calls.realloc; return Resize(g_state->live, block, size); }
void *CLargeAlloc(size_t size) { ++g_state->calls.largeAlloc; return Allocate(g_state->largeLive, size); }
void CLargeFree(void *block) { ++g_state->calls.largeFree; Release(g_state->largeLive, block); }
void *CLargeRealloc(void *block, size_t size) {
  ++g_state->calls.largeRealloc;
  return Resize(g_state->largeLive, block, size);
}

void *MallocAlloc(size_t size) { return std::malloc(size ? size : 1); }
void MallocFree(void *block) { std::free(block); }
void *MallocRealloc(void *block, size_t size) { return std::realloc(block, size ? size : 1); }

ApiStartup StartupKeepingZone() {
  ApiStartup startup{};
  startup.requiredVersion = 1;
  startup.defaultZone = dovaru::Startup().defaultZone;
  return startup;
}

} // namespace

void InstallMallocHooks() {
  ApiStartup startup = StartupKeepingZone();
  startup.allocHook = MallocAlloc;
  startup.freeHook = MallocFree;
  startup.reallocHook = MallocRealloc;
  startup.largeAllocHook = MallocAlloc;
  startup.largeFreeHook = MallocFree;
  startup.largeReallocHook = MallocRealloc;
  MsgOpenApi(&startup);
}

CountingHooks::CountingHooks(unsigned replaceOnly) {
  if (g_state != nullptr) {
    std::fprintf(stderr, "CountingHooks: only one may exist at a time\n");
    std::abort();
  }
  g_state = new State;
  g_state->partial = (replaceOnly & 0x3F) != 0x3F;
  ApiStartup startup = StartupKeepingZone();
  if (replaceOnly & 1) startup.allocHook = CAlloc;
  if (replaceOnly & 2) startup.freeHook = CFree;
  if (replaceOnly & 4) startup.reallocHook = CRealloc;
  if (replaceOnly & 8) startup.largeAllocHook = CLargeAlloc;
  if (replaceOnly & 16) startup.largeFreeHook = CLargeFree;
  if (replaceOnly & 32) startup.largeReallocHook = CLargeRealloc;
  MsgOpenApi(&startup);
}

CountingHooks::~CountingHooks() {
  // Blocks still live stay allocated: an area the test still holds is
  // released later through the malloc hooks, and a real leak stays visible
  // to the leak checker.
  InstallMallocHooks();
  delete g_state;
  g_state = nullptr;
}

const HookCalls &CountingHooks::Calls() const { return g_state->calls; }
size_t CountingHooks::Outstanding() const { return g_state->live.size(); }
size_t CountingHooks::LargeOutstanding() const { return g_state->largeLive.size(); }
uint64_t CountingHooks::ForeignFrees() const { return g_state->foreignFrees; }

void CountingHooks::FailAllocation(uint64_t nth, bool andAfter) {
  g_state->failAt = g_state->requests + nth;
  g_state->failAndAfter = andAfter;
}

void CountingHooks::StopFailing() { g_state->failAt = 0; }
uint64_t CountingHooks::AllocationRequests() const { return g_state->requests; }
uint64_t CountingHooks::FailedAllocations() const { return g_state->failed; }

} // namespace testsupport
