// core.h - library-wide state shared by the engines: memory hooks, the
// error code, the stored start-up record, and the programming-error check.
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface <dovaru/sys/*.h>"
#endif

#include <cstddef>
#include <cstdint>

#include "dovaru/dovaru.h"

namespace dovaru {

// Memory through the hooks of MsgOpenApi. Zero-filling variants for records.
void *MemAlloc(size_t size);
void MemFree(void *block); // nullptr allowed
void *MemRealloc(void *block, size_t size);
void *MemAllocZero(size_t size);
// The index cache's separate set.
void *LargeAlloc(size_t size);
void LargeFree(void *block);
void *LargeRealloc(void *block, size_t size);

// The stored copy of the caller's start-up record.
const ApiStartup &Startup();
// Start-up: keeps a copy of record (all zero when there is none) with
// shareLoaded as given, replacing the one kept before.
void KeepStartup(const ApiStartup *record, uint16_t shareLoaded);
// Start-up: every hook that record gives (non-null) replaces the one in use.
void TakeMemoryHooks(const ApiStartup &record);
inline uint16_t DefaultZone() { return Startup().defaultZone; }
inline bool ShareLoaded() { return Startup().shareLoaded != 0; }
// The host's durability: false only for DurableOff (any other value, and a
// record that has no such field, is the safe default).
inline bool SyncsWanted() { return Startup().durability != DurableOff; }

inline void SetError(uint16_t code) { LastApiError = code; }
// The errno behind a failing open (LastSystemError; AreaOpen clears it).
inline void SetSystemError(int error) { LastSystemError = error; }

// Ends the program after printing the condition with its file and line.
[[noreturn]] void AssertionFailed(const char *condition, const char *file, int line);

// RAII owner of a block from MemAlloc.
struct MemBlock {
  void *p = nullptr;
  MemBlock() = default;
  explicit MemBlock(void *block) : p(block) {}
  MemBlock(const MemBlock &) = delete;
  MemBlock &operator=(const MemBlock &) = delete;
  ~MemBlock() { MemFree(p); }
  void *release() { void *r = p; p = nullptr; return r; }
};

} // namespace dovaru

#define DOV_ASSERT(cond) \
  ((cond) ? (void)0 : ::dovaru::AssertionFailed(#cond, __FILE__, __LINE__))
