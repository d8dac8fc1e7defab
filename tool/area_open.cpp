// area_open.cpp - see area_open.h.
#include "tool/area_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "tool/area_kinds.h"
#include "tool/error_text.h"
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

// The directory the area's files belong in: the directory part of a Squish
// base name, the directory above a *.MSG area's own. Empty for a name
// without one, which lies in the working directory.
std::string ContainingDirectory(const char *path) {
  std::string name(path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Where a relative path was looked for: cron starts its jobs in /, not
// where SQUISH.CFG is.
std::string WorkingDirectoryNote(const char *path) {
  if (path[0] == '/') return "";
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return " (relative to a working directory that cannot be named)";
  return std::string(" (relative to the working directory ") + cwd + ")";
}

} // namespace

// Looked up by its exact name: only the last component of an area's path
// is found in another letter case, so a directory that exists only in
// another case cannot hold the area either.
bool ReportMissingDirectory(const char *path, const char *prefix) {
  const std::string directory = ContainingDirectory(path);
  struct stat info;
  if (directory.empty() || stat(directory.c_str(), &info) == 0 || errno != ENOENT) return false;
  std::printf("%s: can't open %s: no such directory%s\n", prefix, path, WorkingDirectoryNote(path).c_str());
  NoteRunFailure(ExitAreaFailed);
  return true;
}

std::string OpenFailureReason(const char *path, uint16_t kind, uint16_t error, int systemError) {
  const AreaKindRow &row = KindRow(kind);
  if (path[0] == '\0') return "the area line gives no path";
  if (error == ErrInUse) return "in use by another program";
  // One file there and the other missing is damage (or a base half
  // deleted by hand), not a base still to come.
  if (row.partReason != nullptr && error == ErrNotFound && systemError == ENOENT &&
      Lib.AreaPresence(kind, path) == AreaIncomplete)
    return row.partReason(path);
  if (systemError != 0) return SystemErrorText(systemError);
  switch (error) {
  case ErrChangePending:
    return "an interrupted change is pending; the next run (or dvcheck --repair " + std::string(path) +
           ") completes it";
  case ErrBadFile:
    if (row.repairable) return std::string(row.badFileText) + "; repair it with: dvcheck --repair " + path;
    return row.badFileText;
  case ErrNoMemory: return "not enough memory";
  case ErrBadArgument: return "path too long";
  case ErrNotFound: return row.missingText;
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
    // Without its directory the area is not one to come but one that
    // cannot be reached: a wrong path, or a relative one taken elsewhere.
    if (ReportMissingDirectory(path, prefix)) return {};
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
