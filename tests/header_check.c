/* Compiled as strict C99 and as strict C11: the public header must serve C
 * programs. Its constants are no macros, so a program's own identifiers of
 * the same names compile wherever C lets one name hide another: members,
 * parameters and locals named NextMessage or AttrRead. (A file-scope
 * function of such a name needs DOVARU_NO_POSITION_NAMES: header_own_names.c.) */
#include "dovaru/dovaru.h"

/* A reader of the program's own with a member function named NextMessage. */
struct Reader {
  MsgArea *area;
  MsgHandle *(*NextMessage)(struct Reader *reader);
};

static MsgHandle *OpenNext(struct Reader *reader) {
  /* Inside, the name means the library's constant. */
  return reader->area->ops->MessageOpen(reader->area, OpenRead, NextMessage);
}

static uint32_t Marked(const MsgHeader *header, uint32_t AttrRead) {
  return header->attributes & AttrRead; /* the parameter, not the bit */
}

/* Enumeration constants: usable where C wants integer constant expressions. */
static const uint32_t kReadAndSent = AttrRead | AttrSent;

static int ClassifyAttribute(uint32_t bit) {
  switch (bit) {
  case AttrPrivate: return 1;
  case AttrUidCarried: return 2;
  default: return 0;
  }
}

/* What exists of an area, as a C program tells its user why an open failed. */
static int WhyNotOpened(uint16_t kind, const char *path) {
  switch (AreaPresence(kind, path)) {
  case AreaMissing: return 0;
  case AreaIncomplete: return LastSystemError != 0 ? LastSystemError : 1;
  case AreaComplete: return AreaOpenReadOnly;
  default: return -1;
  }
}

static int UsesEveryKind(MsgArea *area) {
  MsgHeader header;
  ApiStartup startup = {3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, DurableFull};
  struct Reader reader;
  MsgHandle *msg;
  int result;
  header.attributes = kReadAndSent;
  reader.area = area;
  reader.NextMessage = OpenNext;
  MsgOpenApi(&startup);
  if (AreaHandleCheck(area) != 0) return LastApiError;
  msg = reader.NextMessage(&reader);
  result = msg != NULL && PreviousMessage != CurrentMessage;
  {
    MsgHandle *(*NextMessage)(struct Reader *) = OpenNext; /* a local */
    result += NextMessage(&reader) != NULL;
  }
  result += ClassifyAttribute(Marked(&header, AttrSent));
  result += WhyNotOpened(KindSquish, "base");
  {
    uint32_t limit = 0;
    uint16_t keepFirst = 0;
    result += AreaLimitsGet(area, &limit, &keepFirst, NULL) == 0 ? (int)(limit + keepFirst) : 0;
  }
  {
    AreaSpace space;
    result += AreaPack(area, PackMeasure, &space) == PackDone ? (int)space.freeFrames : PackNotSquish;
  }
  return result + area->ops->AreaClose(area) + ApiClose();
}

int header_check_entry(MsgArea *area);
int header_check_entry(MsgArea *area) { return UsesEveryKind(area); }
