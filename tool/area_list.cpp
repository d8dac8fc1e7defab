// area_list.cpp - builds the AreaList from SQUISH.CFG's area lines.
#include "tool/area_list.h"

#include <cstring>
#include <new>

#include "tool/area_flags.h"

const KeywordEntry kAreaKeywords[] = {
    {"NetArea", NetAreaLine},
    {"EchoArea", EchoAreaLine},
    {"", kEndOfTable},
};

int ReadAreaList(const char *configPath, AreaList &list, ScanPlace *place) {
  list = AreaList{};
  const ScanDescriptor descriptor{AreaLineHandler, kAreaKeywords, AllowUnknown};
  return ScanConfigFile(descriptor, configPath, &list, place);
}

int AreaLineHandler(int type, char *text, void *userData) {
  if (type != NetAreaLine && type != EchoAreaLine) return 0;
  AreaRecord *record = NewAreaRecord();
  if (record == nullptr) return CfgNoMemory;
  record->isNetArea = type == NetAreaLine;
  // The marker may stand anywhere on the line, glued to another option too.
  record->isSquish = std::strstr(text, "-$") != nullptr;
  const char *rest = TakeWord(text, record->tag, kMaxTag);
  const char *options = TakeWord(rest, record->path, kMaxAreaPath);
  // -0: a passthrough area, whose mail the tosser only forwards.
  record->isPassthrough = HasPlainFlag(options, '0');
  AppendArea(*static_cast<AreaList *>(userData), record);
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
    --list.count;
  }
  list.tail = nullptr;
  return 0;
}
