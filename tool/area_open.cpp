// area_open.cpp - see area_open.h.
#include "tool/area_open.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "tool/error_text.h"
#include "tool/file_names.h"
#include "tool/tool.h"

namespace {

// Opening read-write was refused for want of write access (a file mode,
// an ACL, a read-only mount), which a read-only open does not need.
bool MayNotWrite(uint16_t error, int systemError) {
  return error == ErrNotFound &&
         (systemError == EACCES || systemError == EPERM || systemError == EROFS);
}

// Nothing of the area exists: the tosser makes a base or a directory only
// when the first message for it arrives.
bool NotCreatedYet(const char *path, uint16_t kind, uint16_t error) {
  return error == ErrNotFound && path[0] != '\0' && Lib.AreaPresence(kind, path) == AreaMissing;
}

// A base with one of its two files: which one is missing, and what mends
// it (the index can be rebuilt from the data file, not the reverse).
bool NameExists(const std::string &path) {
  struct stat info;
  return lstat(ExistingName(path).c_str(), &info) == 0;
}

std::string MissingFileReason(const char *path) {
  const std::string base = path;
  const bool data = NameExists(base + ".sqd"), index = NameExists(base + ".sqi");
  if (data && !index) return base + ".sqi is missing; dvcheck --repair " + base + " rebuilds it";
  if (index && !data) return base + ".sqd is missing";
  return "one of its two files (.sqd, .sqi) is missing";
}

} // namespace

std::string OpenFailureReason(const char *path, uint16_t kind, uint16_t error, int systemError) {
  const bool squish = (kind & KindSquish) != 0;
  if (path[0] == '\0') return "the area line gives no path";
  if (error == ErrInUse) return "in use by another program";
  // One file there and the other missing is damage (or a base half
  // deleted by hand), not a base still to come.
  if (squish && error == ErrNotFound && systemError == ENOENT &&
      Lib.AreaPresence(kind, path) == AreaIncomplete)
    return MissingFileReason(path);
  if (systemError != 0) return SystemErrorText(systemError);
  switch (error) {
  case ErrChangePending:
    return "an interrupted change is pending; the next run (or dvcheck --repair " + std::string(path) +
           ") completes it";
  case ErrBadFile:
    if (squish) return "damaged base header; repair it with: dvcheck --repair " + std::string(path);
    return "the directory cannot be read";
  case ErrNoMemory: return "not enough memory";
  case ErrBadArgument: return "path too long";
  case ErrNotFound: return squish ? "no such base" : "no such directory";
  default: return "library error " + std::to_string(error);
  }
}

OpenedArea OpenAreaForPass(const char *path, uint16_t kind, bool readOnlyAllowed,
                           const char *prefix) {
  if (MsgArea *area = Lib.AreaOpen(path, AreaOpenExisting, kind))
    return {area, AreaAccess::ReadWrite, LibLastError() == ErrChangePending};
  uint16_t error = LibLastError();
  int systemError = LibLastSystemError();
  if (NotCreatedYet(path, kind, error)) {
    std::printf("%s: no messages yet\n", path);
    return {nullptr, AreaAccess::NotYetCreated};
  }
  if (readOnlyAllowed && MayNotWrite(error, systemError)) {
    if (MsgArea *area = Lib.AreaOpen(path, AreaOpenReadOnly, kind)) {
      const bool pending = LibLastError() == ErrChangePending;
      std::printf("%s: read-only for this user, read without the lock\n", path);
      return {area, AreaAccess::ReadOnly, pending};
    }
    error = LibLastError();
    systemError = LibLastSystemError();
  }
  std::printf("%s: can't open %s: %s\n", prefix, path,
              OpenFailureReason(path, kind, error, systemError).c_str());
  NoteRunFailure(error == ErrInUse ? ExitAreaInUse : ExitAreaFailed);
  return {};
}
