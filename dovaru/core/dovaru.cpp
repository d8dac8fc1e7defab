// dovaru.cpp - the library's own calls: start-up and shut-down, AreaOpen,
// AreaExists, AreaPresence, AreaLimitsGet and AreaPack by area kind, the handle checks
// and the ordinal table.
//
// The kinds of area are the rows of kEngines: a new kind is one more row.
#include <iterator>

#include "core/core.h"
#include "dovaru/sys/platform.h"
#include "msgdir/sdm_engine.h"
#include "squish/sq_engine.h"

using namespace dovaru;

namespace {

// One kind of area: the engine that opens it and answers for it.
struct EngineEntry {
  uint16_t kindBit; // the engine takes a kind with this bit; 0: any kind
  MsgArea *(*open)(const char *path, uint16_t mode, uint16_t kind);
  int (*exists)(const char *path);
  int16_t (*presence)(const char *path); // AreaMissing, AreaIncomplete or AreaComplete
  int (*closeAll)(); // 1 when done; null for an engine that lists no areas
  // The limits an open area stores; null for an engine that stores none.
  void (*limits)(MsgArea *area, uint32_t *messageLimit, uint16_t *keepFirst, uint16_t *auxLimit);
  // AreaPack; null for an engine whose areas are never packed.
  int16_t (*pack)(MsgArea *area, uint16_t flags, AreaSpace *space);
};

// Asked in order; the first row whose bit the kind has takes it, and the
// last row (bit 0) every kind the others left.
constexpr EngineEntry kEngines[] = {
    {.kindBit = KindSquish,
     .open = OpenSquishBase,
     .exists = SquishBaseExists,
     .presence = SquishBasePresence,
     .closeAll = CloseAllSquishBases,
     .limits = GetSquishAreaLimits,
     .pack = PackSquishArea},
    {.kindBit = 0,
     .open = OpenMsgDirArea,
     .exists = MsgDirAreaExists,
     .presence = MsgDirAreaPresence,
     .closeAll = nullptr,
     .limits = nullptr,
     .pack = nullptr},
};

static_assert(kEngines[std::size(kEngines) - 1].kindBit == 0, "the last engine takes any kind");

const EngineEntry &EngineFor(uint16_t kind) {
  const EngineEntry *engine = kEngines;
  while (engine->kindBit != 0 && (kind & engine->kindBit) == 0) ++engine;
  return *engine;
}

} // namespace

extern "C" {

DOVARU_API int16_t MsgOpenApi(ApiStartup *startup) {
  // Asked even without a record: a library started with NULL must still
  // lock shared bases.
  uint16_t share = ShareInstalled() ? 1 : 0;
  KeepStartup(startup, share);
  if (startup == nullptr) return 0;
  startup->shareLoaded = share;
  if (startup->requiredVersion >= 1) TakeMemoryHooks(*startup);
  return 0;
}

DOVARU_API int16_t ApiClose(void) {
  bool closed = true;
  for (const EngineEntry &engine : kEngines)
    if (engine.closeAll != nullptr && !engine.closeAll()) closed = false;
  return closed ? 0 : -1;
}

DOVARU_API MsgArea *AreaOpen(const char *path, uint16_t mode, uint16_t kind) {
  SetSystemError(0); // the engine sets it where a system call fails
  if (path == nullptr) {
    SetError(ErrBadArgument);
    return nullptr;
  }
  return EngineFor(kind).open(path, mode, kind);
}

DOVARU_API int16_t AreaExists(uint16_t kind, const char *path) {
  if (path == nullptr) {
    SetError(ErrBadArgument);
    return 0;
  }
  return static_cast<int16_t>(EngineFor(kind).exists(path) ? 1 : 0);
}

DOVARU_API int16_t AreaPresence(uint16_t kind, const char *path) {
  if (path == nullptr) {
    SetError(ErrBadArgument);
    return AreaMissing;
  }
  return EngineFor(kind).presence(path);
}

DOVARU_API int16_t AreaLimitsGet(MsgArea *area, uint32_t *messageLimit, uint16_t *keepFirst,
                                 uint16_t *auxLimit) {
  if (AreaHandleCheck(area) != 0) return -1;
  uint32_t limit = 0;
  uint16_t keep = 0, aux = 0;
  if (const EngineEntry &engine = EngineFor(area->kind); engine.limits != nullptr)
    engine.limits(area, &limit, &keep, &aux);
  if (messageLimit != nullptr) *messageLimit = limit;
  if (keepFirst != nullptr) *keepFirst = keep;
  if (auxLimit != nullptr) *auxLimit = aux;
  return 0;
}

DOVARU_API int16_t AreaPack(MsgArea *area, uint16_t flags, AreaSpace *space) {
  if (AreaHandleCheck(area) != 0) return -1;
  if (const EngineEntry &engine = EngineFor(area->kind); engine.pack != nullptr)
    return engine.pack(area, flags, space);
  if (space != nullptr) *space = AreaSpace{};
  return PackNotSquish;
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

DOVARU_API char *BlankControlChars(char *text) {
  if (text == nullptr) return nullptr;
  for (char *p = text; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 32) *p = ' ';
  return text;
}

const DovaruOrdinal DovaruOrdinals[] = {
    {1, reinterpret_cast<void *>(&AreaOpen)},
    {2, reinterpret_cast<void *>(&MsgOpenApi)},
    {4, reinterpret_cast<void *>(&ApiClose)},
    {13, reinterpret_cast<void *>(&LastApiError)},
    {14, reinterpret_cast<void *>(&LastSystemError)},
    {15, reinterpret_cast<void *>(&AreaPresence)},
    {16, reinterpret_cast<void *>(&AreaLimitsGet)},
    {17, reinterpret_cast<void *>(&AreaPack)},
    {0, nullptr},
};

} // extern "C"
