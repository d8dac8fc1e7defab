// area_kinds.cpp - the table of area kinds (see area_kinds.h).
#include "tool/area_kinds.h"

#include <cstring>

namespace {

// In the library's order: a kind with the Squish bit is a Squish base, any
// other a *.MSG directory.
const AreaKindRow *const kKinds[] = {&kSquishKind, &kMsgDirectoryKind};

} // namespace

const AreaKindRow &KindRow(uint16_t kind) {
  for (const AreaKindRow *row : kKinds)
    if ((kind & row->mask) == (row->kind & row->mask)) return *row;
  return kMsgDirectoryKind;
}

uint16_t KindOfAreaLine(const char *text) {
  const AreaKindRow *plain = &kMsgDirectoryKind;
  for (const AreaKindRow *row : kKinds) {
    if (row->lineMarker == nullptr) plain = row;
    else if (std::strstr(text, row->lineMarker) != nullptr) return row->kind;
  }
  return plain->kind;
}
