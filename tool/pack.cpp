// pack.cpp - -p: packs each Squish area after its pass (see AreaPack), or
// with -d says what a pack would give back. A *.MSG area is never packed:
// its message numbers are its files' names, which readers' last-read
// pointers and reply links keep.
#include "tool/pack.h"

#include <climits>
#include <cstdio>

#include "tool/area_kinds.h"
#include "tool/area_walk.h"
#include "tool/expire.h"

namespace {

std::string Line(const char *format, const char *path, unsigned long a = 0, unsigned long b = 0) {
  char text[PATH_MAX + 200];
  std::snprintf(text, sizeof text, format, path, a, b);
  return text;
}

// Why a pack left the base as it was.
const char *WhyNotPacked(int outcome) {
  switch (outcome) {
  case PackBaseOpen: return "another program has the base open";
  case PackNoLeases: return "its file system cannot tell whether another program has the base open";
  case PackNoRight: return "this user may not take a lease on its files";
  case PackNoRoom: return "no room for the packed copy";
  default: return "another program opened the base meanwhile";
  }
}

std::string Failed(MsgArea *area, const char *path) {
  const uint16_t error = LibLastError();
  if (error == ErrBadFile && IsRepairableDamage(area, error)) ReportDamagedBase(path, "not packed");
  NoteRunFailure(error == ErrInUse ? ExitAreaInUse : ExitAreaFailed);
  return Line("kelvorn: can't pack %s (%lu)!", path, error);
}

} // namespace

std::string PackAfterPass(const RunOptions &options, MsgArea *area, uint16_t kind, const char *path) {
  if (const char *why = KindRow(kind).whyNotPacked) return std::string(path) + ": " + why + ".";
  if (Lib.AreaPack == nullptr) return Line("%s: not packed: the library cannot pack.", path);
  AreaSpace space{};
  const int result = Lib.AreaPack(area, options.dumpMode ? PackMeasure : 0, &space);
  if (result < 0) return Failed(area, path);
  if (result != PackDone) return std::string(path) + ": not packed: " + WhyNotPacked(result) + ".";
  const unsigned long given = space.dataLength - space.packedLength;
  if (!options.dumpMode) return Line("%s: packed, %lu bytes given back.", path, given);
  return Line("%s: a pack would give back %lu bytes (%lu free frame(s)).", path, given, space.freeFrames);
}
