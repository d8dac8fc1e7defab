// core.cpp - the library-wide state of core.h: LastApiError and
// LastSystemError, the memory hooks (the C library's allocator until
// MsgOpenApi installs the caller's), the stored start-up record and the
// programming-error check.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"

extern "C" {
DOVARU_API uint16_t LastApiError = 0;
DOVARU_API int LastSystemError = 0;
}

namespace dovaru {
namespace {

void *DefaultAlloc(size_t size) { return std::malloc(size ? size : 1); }
void DefaultFree(void *block) { std::free(block); }
void *DefaultRealloc(void *block, size_t size) { return std::realloc(block, size ? size : 1); }

struct Hooks {
  DovAllocHook alloc = DefaultAlloc;
  DovFreeHook free = DefaultFree;
  DovReallocHook realloc = DefaultRealloc;
  DovAllocHook largeAlloc = DefaultAlloc;
  DovFreeHook largeFree = DefaultFree;
  DovReallocHook largeRealloc = DefaultRealloc;
};

Hooks g_hooks;
ApiStartup g_startup{};

template <typename T>
void Take(T &hook, T given) {
  if (given != nullptr) hook = given;
}

} // namespace

void *MemAlloc(size_t size) { return g_hooks.alloc(size); }
void MemFree(void *block) {
  if (block != nullptr) g_hooks.free(block);
}
void *MemRealloc(void *block, size_t size) { return g_hooks.realloc(block, size); }
void *MemAllocZero(size_t size) {
  void *p = MemAlloc(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}
void *LargeAlloc(size_t size) { return g_hooks.largeAlloc(size); }
void LargeFree(void *block) {
  if (block != nullptr) g_hooks.largeFree(block);
}
void *LargeRealloc(void *block, size_t size) { return g_hooks.largeRealloc(block, size); }

namespace {

// A record of version 1 or 0 may come from a program built with a header
// whose record ended with largeReallocHook, one of version 2 from a header
// whose record ended with checkChainAtLock (durability then lies in what was
// its padding): nothing behind the caller's record is read.
size_t RecordSize(const ApiStartup &record) {
  if (record.requiredVersion >= 3) return sizeof record;
  return record.requiredVersion == 2 ? offsetof(ApiStartup, durability) : offsetof(ApiStartup, stopWaitHook);
}

} // namespace

void KeepStartup(const ApiStartup *record, uint16_t shareLoaded) {
  std::memset(&g_startup, 0, sizeof g_startup);
  if (record != nullptr) std::memcpy(&g_startup, record, RecordSize(*record));
  g_startup.shareLoaded = shareLoaded;
}

void TakeMemoryHooks(const ApiStartup &record) {
  Take(g_hooks.alloc, record.allocHook);
  Take(g_hooks.free, record.freeHook);
  Take(g_hooks.realloc, record.reallocHook);
  Take(g_hooks.largeAlloc, record.largeAllocHook);
  Take(g_hooks.largeFree, record.largeFreeHook);
  Take(g_hooks.largeRealloc, record.largeReallocHook);
}

const ApiStartup &Startup() { return g_startup; }

void AssertionFailed(const char *condition, const char *file, int line) {
  std::fflush(stdout);
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
  std::abort();
}

} // namespace dovaru
