// area_open.h - opening an area for a pass, and what the sysop is told when
// that is not done: an area the tosser has not created yet is a note, not a
// failure; a base this user may only read is read read-only where the pass
// changes nothing (a dry run, the analysis); every other failure says why.
#pragma once

#include <cstdint>
#include <string>

#include "dovaru/dovaru.h"

enum class AreaAccess {
  ReadWrite,     // opened as always; the pass may lock and kill
  ReadOnly,      // opened read-only: no lock can be taken, nothing changed
  NotYetCreated, // its directory is there, its base or own directory not
                 // yet: "<path>: no messages yet"
  Failed,        // "<prefix>: can't open <path>: <reason>", failure noted
};

struct OpenedArea {
  MsgArea *area = nullptr; // set for ReadWrite and ReadOnly
  AreaAccess access = AreaAccess::Failed;
  // An interrupted change of the base is still to be completed (AreaOpen
  // left ErrChangePending): read without the lock it is half changed.
  bool changePending = false;
};

// Opens the area at path (AreaOpenExisting). When the files may not be
// written and readOnlyAllowed is set, opens it with AreaOpenReadOnly and
// prints "<path>: read-only for this user, read without the lock". Prints
// the note or the failure line as AreaAccess says; prefix begins the
// failure line ("kelvorn", or "Kelvorn" in the analysis).
OpenedArea OpenAreaForPass(const char *path, uint16_t kind, bool readOnlyAllowed,
                           const char *prefix);

// True when the directory the area's files belong in (the directory part of
// a Squish base name, the one above a *.MSG area's directory) does not
// exist, after printing "<prefix>: can't open <path>: no such directory",
// with the working directory for a relative path, and noting the failure.
bool ReportMissingDirectory(const char *path, const char *prefix);

// Why AreaOpen failed, as the end of a "can't open <path>: " line: from its
// LastApiError and LastSystemError and, where needed, what exists of the
// area (AreaPresence).
std::string OpenFailureReason(const char *path, uint16_t kind, uint16_t error, int systemError);
