// show_header.cpp - the short and long header forms. Names and the subject
// are printed up to their NUL but never past the end of their field: a
// header from a damaged base need not be terminated.
#include "tool/show_header.h"

#include <cstdio>
#include <cstring>

namespace {

// A stamp's fields as printed; the year counts from 1900 (103 for 2003).
struct StampFields {
  int day, month, year, hour, minute, second;
};

StampFields Fields(MsgStamp stamp) {
  return {stamp.date & 0x1F,      (stamp.date >> 5) & 0x0F, (stamp.date >> 9) + 80,
          stamp.time >> 11,       (stamp.time >> 5) & 0x3F, (stamp.time & 0x1F) * 2};
}

// printf precision for a field that may lack its NUL.
template <size_t N>
int FieldLength(const char (&field)[N]) {
  return static_cast<int>(strnlen(field, N));
}

struct AttributeLabel {
  uint32_t bit;
  const char *label;
};
// The long form's fixed order.
constexpr AttributeLabel kLabels[] = {
    {AttrPrivate, " PRV"}, {AttrLocal, " LOC"}, {AttrScanned, " SCND"},
    {AttrRead, " RD"},     {AttrSent, " SNT"},  {AttrXx2, " XX2"},
};

} // namespace

void ShowLongHeader(const MsgHeader &header, uint32_t number, const char *why) {
  std::printf("MsgNr: %lu", static_cast<unsigned long>(number));
  for (const AttributeLabel &a : kLabels)
    if (header.attributes & a.bit) std::printf("%s", a.label);
  if (header.replyTo != 0) std::printf(" IsReply");
  if (header.replies[0] != 0) std::printf(" HaveReplies");
  std::printf("\n");
  std::printf("From: '%.*s'  To: '%.*s'  Subj: '%.*s'\n", FieldLength(header.fromName),
              header.fromName, FieldLength(header.toName), header.toName,
              FieldLength(header.subject), header.subject);
  StampFields w = Fields(header.writtenAt);
  StampFields a = Fields(header.arrivedAt);
  std::printf("Written: %d.%d.%d %d:%d:%d +(%d)  ", w.day, w.month, w.year, w.hour, w.minute,
              w.second, static_cast<int>(header.utcOffset));
  std::printf("Arrived: %d.%d.%d %d:%d:%d\n", a.day, a.month, a.year, a.hour, a.minute,
              a.second);
  if (why != nullptr) std::printf("Due: %s\n", why);
  std::printf("\n");
}

void ShowShortHeader(const MsgHeader &header, uint32_t number) {
  StampFields written = Fields(header.writtenAt);
  std::printf("#%4.4lu %c%c%c %02d.%02d.%02d %.*s:  '%.*s'\n",
              static_cast<unsigned long>(number), (header.attributes & AttrXx2) ? '*' : ' ',
              header.replyTo != 0 ? 'R' : '-', header.replies[0] != 0 ? 'T' : '-', written.day,
              written.month, written.year, FieldLength(header.fromName), header.fromName,
              FieldLength(header.subject), header.subject);
}
