// area_list.h - the message areas named in SQUISH.CFG, in file order.
// Only NetArea and EchoArea lines make records; every other line is ignored.
#pragma once

#include "tool/config_scan.h"
#include "tool/line_limits.h"
#include "tool/tool.h"

constexpr int kMaxTag = 60;
constexpr int kMaxAreaPath = 255;

// Types of the area keyword table.
enum AreaLineType : int { NetAreaLine = 1, EchoAreaLine = 2 };

struct AreaRecord {
  char path[kMaxAreaPath + 1] = {}; // second word of the line, as written
  char tag[kMaxTag + 1] = {};       // first word of the line, letter case kept
  uint16_t kind = KindMsgDirectory; // the kind its line names (see area_kinds.h)
  bool isNetArea = false;           // from a NetArea line: never processed
  bool isPassthrough = false;       // a -0 flag behind the path: the tosser
                                    // stores no messages for it
  LineLimits lineLimits;            // its -$m, -$d, -$s (see line_limits.h)
  long line = 0;                    // its line in the file (0: not known)
  AreaRecord *prev = nullptr;
  AreaRecord *next = nullptr;
};

struct AreaList {
  ToolInt count = 0;
  AreaRecord *head = nullptr;
  AreaRecord *tail = nullptr;
  const ScanPlace *scanning = nullptr; // while ReadAreaList reads: where it is
};

// The keyword table handed to the scanner: NetArea, EchoArea.
extern const KeywordEntry kAreaKeywords[];

// Empties list (without releasing: call FreeAreaList first on a used list),
// scans the file at configPath and returns the scanner's code (with where it
// ended in *place when given). Records appended before an error stay in the
// list.
int ReadAreaList(const char *configPath, AreaList &list, ScanPlace *place = nullptr);
// The scanner's handler: a record for each NetArea/EchoArea line, other lines
// ignored. The Squish marker "-$" counts anywhere on the line (glued to
// another option, even inside the tag); the other flags only among the
// options behind the path (see area_flags.h). The record's line is taken
// from the list's scanning place when there is one. Returns 0, or
// CfgNoMemory when no record can be had.
int AreaLineHandler(int type, char *text, void *list);
// Copies one blank- or tab-delimited word of at most max characters (longer
// words are cut) into destination (room for max + 1); returns the position of
// the delimiter that ended the word.
const char *TakeWord(const char *source, char *destination, int max);
// A new empty record, or null when memory is exhausted.
AreaRecord *NewAreaRecord();
void AppendArea(AreaList &list, AreaRecord *record);
// Releases every record; returns 0.
int FreeAreaList(AreaList &list);
