// Tests of the short and long header forms.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/tool_fixture.h"
#include "tool/show_header.h"

namespace {

using namespace testsupport;

// Builds one fixed header that every case starts from. The expected text shows the written year
// 2003 as "103" and the arrived year 1995 as "95", so the year is printed as years since 1900. The
// utcOffset of -60 appears only in the long form, as "+(-60)".
MsgHeader Sample() {
  MsgHeader h = MessageAt(0, 0, -1, "Kim Larsen", "Re: pack");
  std::snprintf(h.toName, sizeof h.toName, "%s", "Ann");
  h.writtenAt = StampOf(Utc(2003, 4, 5, 6, 7, 58));
  h.arrivedAt = StampOf(Utc(1995, 11, 30, 23, 59, 0));
  h.utcOffset = -60;
  return h;
}

// The column after the number is a space or "*". AttrXx2 gives the "*". A four-digit pad keeps
// short numbers aligned, while 123456 simply widens the field.
TEST(ShortHeader, NumberMarksDateNameAndSubject) {
  struct Case {
    uint32_t number;
    uint32_t attributes;
    int replyLink; // -1 none, 10 replyTo, k replies[k]
    const char *line;
  } cases[] = {
      {7, 0, -1, "#0007  -- 05.04.103 Kim Larsen:  'Re: pack'\n"},
      {123456, AttrXx2, -1, "#123456 *-- 05.04.103 Kim Larsen:  'Re: pack'\n"},
      {12, AttrRead, 10, "#0012  R- 05.04.103 Kim Larsen:  'Re: pack'\n"},
      {12, 0, 0, "#0012  -T 05.04.103 Kim Larsen:  'Re: pack'\n"},
      // Only the first reply link is shown.
      {12, 0, 1, "#0012  -- 05.04.103 Kim Larsen:  'Re: pack'\n"},
  };
  // Each case starts from a fresh Sample, so reply links set by an earlier case cannot leak into a
  // later one.
  for (const Case &c : cases) {
    MsgHeader h = Sample();
    h.attributes = c.attributes;
    if (c.replyLink == 10) h.replyTo = 3;
    if (c.replyLink >= 0 && c.replyLink < 10) h.replies[c.replyLink] = 4;
    EXPECT_EQ(Captured([&] { ShowShortHeader(h, c.number); }), c.line);
  }
  // A pre-2000 date gives a two-digit year field ("95") where the sample's date gives three
  // ("103").
  MsgHeader old = Sample();
  old.writtenAt = StampOf(Utc(1995, 1, 2));
  EXPECT_EQ(Captured([&] { ShowShortHeader(old, 1); }),
            "#0001  -- 02.01.95 Kim Larsen:  'Re: pack'\n");
}

// The labels come out in a fixed order, not in bit order. AttrCrash, AttrHold and the top bit
// 0x80000000 add no label at all.
TEST(LongHeader, LabelsInFixedOrderAndStampsUnpadded) {
  MsgHeader h = Sample();
  h.attributes = AttrXx2 | AttrSent | AttrRead | AttrScanned | AttrLocal | AttrPrivate |
                 AttrCrash | AttrHold | 0x80000000u;
  h.replyTo = 1;
  h.replies[0] = 2;
  EXPECT_EQ(Captured([&] { ShowLongHeader(h, 42); }),
            "MsgNr: 42 PRV LOC SCND RD SNT XX2 IsReply HaveReplies\n"
            "From: 'Kim Larsen'  To: 'Ann'  Subj: 'Re: pack'\n"
            "Written: 5.4.103 6:7:58 +(-60)  Arrived: 30.11.95 23:59:0\n"
            "\n");
  h = Sample();
  h.attributes = AttrXx2;
  h.replies[3] = 9; // a later reply link only: no label
  EXPECT_TRUE(Captured([&] { ShowLongHeader(h, 7); }).starts_with("MsgNr: 7 XX2\nFrom:"));
  // With attributes cleared, replyTo alone yields just the IsReply label.
  h.attributes = 0;
  h.replyTo = 5;
  EXPECT_TRUE(Captured([&] { ShowLongHeader(h, 7); }).starts_with("MsgNr: 7 IsReply\nFrom:"));
}

// A damaged header need not carry its NULs: nothing past a field is shown.
TEST(Headers, UnterminatedFieldsStopAtTheirEnd) {
  MsgHeader h = Sample();
  std::memset(h.fromName, 'F', sizeof h.fromName);
  std::memset(h.toName, 'T', sizeof h.toName);
  std::memset(h.subject, 'S', sizeof h.subject);
  // The lengths 36, 36 and 72 are the full array widths, so each field is cut exactly at its
  // array's end.
  const std::string from(36, 'F'), to(36, 'T'), subject(72, 'S');
  EXPECT_EQ(Captured([&] { ShowShortHeader(h, 1); }),
            "#0001  -- 05.04.103 " + from + ":  '" + subject + "'\n");
  std::vector<std::string> lines = Lines(Captured([&] { ShowLongHeader(h, 1); }));
  // This guards the lines[1] access below.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "From: '" + from + "'  To: '" + to + "'  Subj: '" + subject + "'");
}

} // namespace
