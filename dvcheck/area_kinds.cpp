// area_kinds.cpp - the table of area kinds (see area_kinds.h).
#include "dvcheck/area_kinds.h"

namespace dvcheck {
namespace {

// A directory is a *.MSG area; anything else names a Squish base.
const AreaKind *const kKinds[] = {&kMsgDirectoryArea};

} // namespace

const AreaKind &KindOf(const AreaName &name) {
  for (const AreaKind *kind : kKinds)
    if (kind->claims(name)) return *kind;
  return kSquishArea;
}

} // namespace dvcheck
