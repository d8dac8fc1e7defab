// area_kinds.h - the kinds of area dvcheck knows, one row per kind: which
// arguments name an area of the kind, and what a check and a repair of one
// do. The rows stand in files of their own (msgdir_area.cpp,
// squish_area.cpp); a new kind is one more row and its own file.
#pragma once

#include <string>

namespace dvcheck {

// An area as the command line named it.
struct AreaName {
  std::string subject;  // as given: every line printed about it starts with it
  std::string trimmed;  // without trailing slashes
  std::string resolved; // trimmed, found without regard to letter case
};

struct AreaKind {
  // True when the name is an area of this kind.
  bool (*claims)(const AreaName &name);
  // Each prints its lines and returns the exit status (report.h).
  int (*check)(const AreaName &name);
  int (*repair)(const AreaName &name);
};

extern const AreaKind kMsgDirectoryArea;
extern const AreaKind kSquishArea;

// The row of the first kind that claims the name; a name no other kind
// claims is a Squish base (which says so when there is none).
const AreaKind &KindOf(const AreaName &name);

} // namespace dvcheck
