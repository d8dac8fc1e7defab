// area_list.cpp - builds the AreaList from SQUISH.CFG's area lines.
#include "tool/area_list.h"

#include <cstring>
#include <new>

#include "tool/area_flags.h"
#include "tool/area_kinds.h"

// The entry with an empty keyword and kEndOfTable ends the table.
const KeywordEntry kAreaKeywords[] = {
    {"NetArea", NetAreaLine},
    {"EchoArea", EchoAreaLine},
    {"", kEndOfTable},
};

int ReadAreaList(const char *configPath, AreaList &list, ScanPlace *place) {
  list = AreaList{};
  ScanPlace here;
  // Without a caller's place, a local one serves, so the handler can always note each record's
  // line.
  ScanPlace &where = place != nullptr ? *place : here;
  list.scanning = &where; // the handler notes each record's line
  const ScanDescriptor descriptor{AreaLineHandler, kAreaKeywords, AllowUnknown};
  int code = ScanConfigFile(descriptor, configPath, &list, &where);
  // Cleared before returning because `where` may be the local `here`, which is gone once this
  // returns.
  list.scanning = nullptr;
  return code;
}

int AreaLineHandler(int type, char *text, void *userData) {
  if (type != NetAreaLine && type != EchoAreaLine) return 0;
  AreaRecord *record = NewAreaRecord();
  if (record == nullptr) return CfgNoMemory;
  AreaList &list = *static_cast<AreaList *>(userData);
  record->isNetArea = type == NetAreaLine;
  if (list.scanning != nullptr) record->line = list.scanning->line;
  // The kind is taken from the whole line before the words are split, so a marker glued inside the
  // tag still counts.
  record->kind = KindOfAreaLine(text);
  const char *rest = TakeWord(text, record->tag, kMaxTag);
  const char *options = TakeWord(rest, record->path, kMaxAreaPath);
  // -0: a passthrough area, whose mail the tosser only forwards.
  record->isPassthrough = HasPlainFlag(options, '0');
  try {
    record->lineLimits = ParseLineLimits(options);
  } catch (const std::bad_alloc &) {
    // The record is not yet in the list, so it is released here.
    delete record;
    return CfgNoMemory;
  }
  AppendArea(list, record);
  return 0;
}

const char *TakeWord(const char *source, char *destination, int max) {
  const char *c = source;
  while (*c == ' ' || *c == '\t') ++c;
  int kept = 0;
  for (; *c != '\0' && *c != ' ' && *c != '\t'; ++c)
    if (kept < max) destination[kept++] = *c;
  destination[kept] = '\0';
  return c;
}

AreaRecord *NewAreaRecord() { return new (std::nothrow) AreaRecord{}; }

void AppendArea(AreaList &list, AreaRecord *record) {
  record->next = nullptr;
  record->prev = list.tail;
  // The first record is also the head.
  if (list.tail == nullptr) list.head = record;
  else list.tail->next = record;
  list.tail = record;
  ++list.count;
}

int FreeAreaList(AreaList &list) {
  while (list.head != nullptr) {
    AreaRecord *record = list.head;
    list.head = record->next;
    delete record;
    // Each release lowers count, so an emptied list reads 0.
    --list.count;
  }
  list.tail = nullptr;
  return 0;
}
