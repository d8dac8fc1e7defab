// dovaru.cpp - start-up and shut-down, memory hooks, LastApiError, handle
// checks and the dispatch of AreaOpen / AreaExists by area kind.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dovaru/core.h"
#include "dovaru/platform.h"
#include "dovaru/sdm_internal.h"
#include "dovaru/sq_internal.h"

extern "C" {
// Set by SetError on failures; AreaExists clears it to ErrNone on the *.MSG path, so it means
// something only right after a failing result.
DOVARU_API uint16_t LastApiError = 0;
}

namespace dovaru {
namespace {

// A zero size is raised to 1 so that even an empty request asks the C library for a real block;
// DefaultAlloc(0) requests 1 byte.
void *DefaultAlloc(size_t size) { return std::malloc(size ? size : 1); }
void DefaultFree(void *block) { std::free(block); }
void *DefaultRealloc(void *block, size_t size) { return std::realloc(block, size ? size : 1); }

// These are two independent sets. The large hooks serve LargeAlloc, LargeFree and LargeRealloc
// only, so a host can route that memory separately. Each hook keeps its default until MsgOpenApi
// replaces it.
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

// A null hook in the start-up record means the current one is kept, so a caller can replace just
// some of the hooks.
template <typename T>
void Take(T &hook, T given) {
  if (given != nullptr) hook = given;
}

} // namespace

void *MemAlloc(size_t size) { return g_hooks.alloc(size); }
// Null is filtered here, so a caller-supplied free hook never receives a null pointer.
void MemFree(void *block) {
  if (block != nullptr) g_hooks.free(block);
}
void *MemRealloc(void *block, size_t size) { return g_hooks.realloc(block, size); }
// The block is zero-filled only after a successful allocation; a null result passes through for
// the caller to report.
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

// This reflects the last MsgOpenApi call, and is all zero before any start-up.
const ApiStartup &Startup() { return g_startup; }

// stdout is flushed first so that output written before the failure appears ahead of the message
// on stderr.
void AssertionFailed(const char *condition, const char *file, int line) {
  std::fflush(stdout);
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
  std::abort();
}

} // namespace dovaru

using namespace dovaru;

extern "C" {

DOVARU_API int16_t MsgOpenApi(ApiStartup *startup) {
  // The kept record is reset on every start-up, so no field from an earlier call survives. With a
  // null record it stays all zero apart from shareLoaded.
  std::memset(&g_startup, 0, sizeof g_startup);
  if (startup != nullptr) g_startup = *startup;
  // Asked even without a record: a library started with NULL must still
  // lock shared bases.
  uint16_t share = ShareInstalled() ? 1 : 0;
  g_startup.shareLoaded = share;
  if (startup == nullptr) return 0;
  startup->shareLoaded = share;
  // A version 0 record carries no hooks, so the hooks already in use stay.
  if (startup->requiredVersion < 1) return 0;
  Take(g_hooks.alloc, startup->allocHook);
  Take(g_hooks.free, startup->freeHook);
  Take(g_hooks.realloc, startup->reallocHook);
  Take(g_hooks.largeAlloc, startup->largeAllocHook);
  Take(g_hooks.largeFree, startup->largeFreeHook);
  Take(g_hooks.largeRealloc, startup->largeReallocHook);
  return 0;
}

// Only Squish bases are closed here.
DOVARU_API int16_t ApiClose(void) { return CloseAllSquishBases() ? 0 : -1; }

DOVARU_API MsgArea *AreaOpen(const char *path, uint16_t mode, uint16_t kind) {
  if (path == nullptr) {
    SetError(ErrBadArgument);
    return nullptr;
  }
  // Any kind with the Squish bit goes to the Squish engine whatever else is set. For example, 0x82
  // (KindSquish|KindEcho) opens a Squish base, while 1 or 0x80 opens a *.MSG directory.
  if (kind & KindSquish) return OpenSquishBase(path, mode, kind);
  return OpenMsgDirArea(path, mode, kind);
}

DOVARU_API int16_t AreaExists(uint16_t kind, const char *path) {
  if (path == nullptr) {
    SetError(ErrBadArgument);
    return 0;
  }
  if (kind & KindSquish) return static_cast<int16_t>(SquishBaseExists(path) ? 1 : 0);
  SetError(ErrNone);
  return static_cast<int16_t>(MsgDirAreaExists(path) ? 1 : 0);
}

DOVARU_API int16_t AreaHandleCheck(MsgArea *area) {
  if (area != nullptr && area->magic == AREA_MAGIC) return 0;
  SetError(ErrBadHandle);
  return 1;
}

DOVARU_API int16_t MessageHandleCheck(MsgHandle *handle) {
  if (handle != nullptr && handle->magic == MESSAGE_MAGIC && AreaHandleCheck(handle->area) == 0)
    return 0;
  SetError(ErrBadHandle);
  return 1;
}

// Each byte is compared as unsigned so that characters above 127 are kept rather than read as
// negative and blanked.
DOVARU_API char *BlankControlChars(char *text) {
  if (text == nullptr) return nullptr;
  for (char *p = text; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 32) *p = ' ';
  return text;
}

// The table ends at ordinal 0. The ordinals are not consecutive: 3 and 5 to 12 have no entry.
const DovaruOrdinal DovaruOrdinals[] = {
    {1, reinterpret_cast<void *>(&AreaOpen)},
    {2, reinterpret_cast<void *>(&MsgOpenApi)},
    {4, reinterpret_cast<void *>(&ApiClose)},
    {13, reinterpret_cast<void *>(&LastApiError)},
    {0, nullptr},
};

} // extern "C"
