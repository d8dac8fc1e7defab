// area_kinds.h - what the tool knows of each kind of message area, one row
// per kind: how an area line names it, how its message numbers behave, what
// the run may do with it, and how its open failures read. The rows stand in
// files of their own (squish_kind.cpp, msgdir_kind.cpp); a new kind is one
// more row and its own file.
#pragma once

#include <cstdint>
#include <string>

struct AreaKindRow {
  uint16_t kind;           // the library's kind (KindSquish, ...)
  uint16_t mask;           // a kind k is this row's when (k & mask) == (kind & mask)
  const char *lineMarker;  // an area line holding it names this kind; null for
                           // the kind of a line without any marker
  bool numbersAreFiles;    // a message keeps its number and a kill leaves a gap
  bool tosserMarksOne;     // message 1 may be the tosser's high-water mark
  bool repairable;         // dvcheck --repair mends its damage
  bool limitsInHeader;     // the base header stores the area's limits
  bool killReasonFromSystem; // a failed kill has the system's reason
  const char *whyNotPacked; // null when -p packs it
  const char *missingText;  // the open failed: nothing there
  const char *badFileText;  // the open failed: what is there cannot be read
  // The open found only part of the area (null for a kind of one piece).
  std::string (*partReason)(const char *path);
};

extern const AreaKindRow kSquishKind;
extern const AreaKindRow kMsgDirectoryKind;

// The row of a library kind: the first whose mask matches.
const AreaKindRow &KindRow(uint16_t kind);
// The kind an area line names: the first row whose marker the line holds
// anywhere (glued to another option, even inside the tag), else the kind
// without a marker.
uint16_t KindOfAreaLine(const char *text);
