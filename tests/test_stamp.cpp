// Tests of MsgStamp and the FidoNet date text: the four parsed forms, year
// ranges, field cutting, formatting, plausibility and the current time.
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "dovaru/sys/platform.h"
#include "core/stamp.h"

using namespace dovaru;

namespace {

constexpr uint16_t Date(unsigned day, unsigned month, unsigned yearField) {
  return static_cast<uint16_t>(day | month << 5 | yearField << 9);
}
constexpr uint16_t Time(unsigned hours, unsigned minutes, unsigned secondsField) {
  return static_cast<uint16_t>(secondsField | minutes << 5 | hours << 11);
}

struct ParseCase {
  const char *text;
  uint16_t date, time;
};

// 5 January 1995 is year field 15.
const ParseCase kParseCases[] = {
    // form 1: day, month name, year, hours, minutes, seconds
    {"05 Jan 95  13:45:10", Date(5, 1, 15), Time(13, 45, 5)},
    {"5 FEB 95 13:45:10", Date(5, 2, 15), Time(13, 45, 5)},
    {"31\tdec  99 23:59:58", Date(31, 12, 19), Time(23, 59, 29)},
    {"  5 feb 95 1:2:3 x", Date(5, 2, 15), Time(1, 2, 1)},
    // form 2: no seconds
    {"5 jan 95 13:45", Date(5, 1, 15), Time(13, 45, 0)},
    // form 3: a leading word (the weekday) is skipped; seconds are not read
    {"Thu 05 Jan 95 13:45", Date(5, 1, 15), Time(13, 45, 0)},
    {"Thu 5 Jan 95 1:2:30", Date(5, 1, 15), Time(1, 2, 0)},
    // form 4: month/day/year; the month is the number's low 4 bits
    {"1/5/95 13:45:10", Date(5, 1, 15), Time(13, 45, 5)},
    {"13/45/95 25:70:10", Date(45 & 31, 13, 15), Time(25, 70 & 63, 5)},
    // the month word must be a whole name; anything else is January
    {"05 January 95 13:45", Date(5, 1, 15), Time(13, 45, 0)},
    {"05 Foo 95 13:45:10", Date(5, 1, 15), Time(13, 45, 5)},
    {"05 Ja 95 13:45:10", Date(5, 1, 15), Time(13, 45, 5)},
    {"05 Decx 95 13:45:10", Date(5, 1, 15), Time(13, 45, 5)},
    {"05 Xxxxxxx 95 1:2:4", Date(5, 1, 15), Time(1, 2, 2)},
    // years: two digits 80-99 are 1980-1999 and 00-79 are 2000-2079; four
    // digits within 1980-2107 as written; anything else is cut as year - 80
    {"05 Dec 80 00:00:00", Date(5, 12, 0), Time(0, 0, 0)},
    {"31 Dec 99 00:00:00", Date(31, 12, 19), Time(0, 0, 0)},
    {"05 Jan 00 13:45:10", Date(5, 1, 20), Time(13, 45, 5)},
    {"06 Nov 26  11:18:44", Date(6, 11, 46), Time(11, 18, 22)},
    {"05 Jan 79 13:45:10", Date(5, 1, 99), Time(13, 45, 5)},
    {"5 Jan 1995 13:45:10", Date(5, 1, 15), Time(13, 45, 5)},
    {"5 Jan 1980 13:45:10", Date(5, 1, 0), Time(13, 45, 5)},
    {"5 Jan 2107 13:45:10", Date(5, 1, 127), Time(13, 45, 5)},
    {"5 Jan 2108 13:45:10", Date(5, 1, (2108 - 80) & 127), Time(13, 45, 5)},
    {"5 Jan 1979 13:45:10", Date(5, 1, (1979 - 80) & 127), Time(13, 45, 5)},
    {"5 Jan 100 13:45:10", Date(5, 1, 20), Time(13, 45, 5)},
    {"5 Jan -1 13:45:10", Date(5, 1, (-81) & 127), Time(13, 45, 5)},
    // seconds are halved downwards; odd values lose their last second
    {"05 Jan 95 13:45:59", Date(5, 1, 15), Time(13, 45, 29)},
    {"05 Jan 95 13:45:-1", Date(5, 1, 15), Time(13, 45, 31)},
    // out-of-range numbers are cut to their fields, however large
    // (every text fits the 20-byte field, as it does in a header)
    {"4294967301 J 0 1:2", Date(5, 1, 20), Time(1, 2, 0)}, // 2^32 + 5
    {"+05 Jan 95 -1:45:10", Date(5, 1, 15), Time(31, 45, 5)},
    // anything else is 1 January 1980, 00:00:00
    {"yesterday", Date(1, 1, 0), 0},
    {"05 Jan 95", Date(1, 1, 0), 0},
    {"05 Jan 95 13", Date(1, 1, 0), 0},
    {"1/5/95 13:45", Date(1, 1, 0), 0},
    {" ", Date(1, 1, 0), 0},
};

TEST(AsciiToStamp, ParsesEveryFormInOrder) {
  for (const ParseCase &c : kParseCases) {
    ASSERT_LT(std::strlen(c.text), static_cast<size_t>(kAsciiDateSize)) << c.text;
    char text[kAsciiDateSize];
    std::snprintf(text, sizeof text, "%s", c.text);
    MsgStamp stamp{0xFFFF, 0xFFFF};
    EXPECT_EQ(AsciiToStamp(text, &stamp), &stamp);
    EXPECT_EQ(stamp.date, c.date) << '"' << c.text << '"';
    EXPECT_EQ(stamp.time, c.time) << '"' << c.text << '"';
    EXPECT_STREQ(text, c.text) << "a non-empty text is left as it was";
  }
}

TEST(AsciiToStamp, ReadsNoFurtherThanTheTwentyByteField) {
  // A field filled to its last byte, without a NUL, followed by more digits.
  struct {
    char asciiDate[kAsciiDateSize];
    char after[8];
  } header;
  std::memcpy(header.asciiDate, "05 Jan 95  13:45:123", kAsciiDateSize);
  std::memcpy(header.after, "4567890", 8);
  MsgStamp stamp{};
  AsciiToStamp(header.asciiDate, &stamp);
  EXPECT_EQ(stamp.date, Date(5, 1, 15));
  EXPECT_EQ(stamp.time, Time(13, 45, (123 / 2) & 31)); // not 1234567890 / 2
  // A word running on past the field ends with it: no year, no date.
  std::memcpy(header.asciiDate, "05 Januaryyyyyyyyyyy", kAsciiDateSize);
  std::memcpy(header.after, " 95 1:2", 8);
  AsciiToStamp(header.asciiDate, &stamp);
  EXPECT_EQ(stamp.date, Date(1, 1, 0));
}

// Puts a fixed "now" into the platform table for one test.
class FixedClock {
 public:
  explicit FixedClock(time_t now) {
    now_ = now;
    ops_ = PosixPlatform();
    ops_.Now = [] { return now_; };
    SetPlatform(&ops_);
  }
  ~FixedClock() { SetPlatform(nullptr); }

 private:
  static inline time_t now_;
  PlatformOps ops_;
};

time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm when {};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  when.tm_isdst = -1;
  return mktime(&when);
}

TEST(AsciiToStamp, EmptyTextReceivesTheCurrentTimeAndTheStampTheDefault) {
  FixedClock clock(LocalTime(1995, 1, 5, 13, 45, 10));
  char text[kAsciiDateSize] = "";
  MsgStamp stamp{0xFFFF, 0xFFFF};
  AsciiToStamp(text, &stamp);
  EXPECT_STREQ(text, "05 Jan 95 13:45:10");
  EXPECT_EQ(stamp.date, 0x0021);
  EXPECT_EQ(stamp.time, 0);
}

// A tosser's date text written now reads back as now: the text an empty
// field receives, and every two-digit year the FidoNet form can carry.
TEST(AsciiToStamp, TwoDigitYearsReadBackInTheirCentury) {
  FixedClock clock(LocalTime(2026, 11, 6, 11, 18, 44));
  char text[kAsciiDateSize] = "";
  MsgStamp stamp{};
  AsciiToStamp(text, &stamp);
  MsgStamp now{};
  AsciiToStamp(text, &now);
  EXPECT_EQ(now.date, Date(6, 11, 46)) << text;
  EXPECT_EQ(now.time, Time(11, 18, 22)) << text;
  for (unsigned yearField = 0; yearField < 100; ++yearField) { // 1980 to 2079
    MsgStamp written{Date(28, 2, yearField), Time(7, 8, 9)};
    StampToAscii(&written, text);
    MsgStamp back{};
    AsciiToStamp(text, &back);
    EXPECT_EQ(back.date, written.date) << text;
  }
}

TEST(StampNow, IsTheLocalTimeOfTheClock) {
  FixedClock clock(LocalTime(2026, 12, 16, 9, 30, 41));
  MsgStamp stamp{};
  EXPECT_EQ(StampNow(&stamp), &stamp);
  EXPECT_EQ(stamp.date, Date(16, 12, 46));
  EXPECT_EQ(stamp.time, Time(9, 30, 20));
}

TEST(CalendarToStamp, CutsEveryField) {
  struct Case {
    int year, mon, mday, hour, min, sec; // struct tm values
    uint16_t date, time;
  };
  const Case cases[] = {
      {95, 0, 5, 13, 45, 10, Date(5, 1, 15), Time(13, 45, 5)},
      {79, 11, 31, 23, 59, 59, Date(31, 12, 0), Time(23, 59, 29)}, // before 1980: year 0
      {207, 5, 1, 0, 0, 60, Date(1, 6, 127), Time(0, 0, 30)},       // 2107, leap second
      {208, 0, 1, 0, 0, 0, Date(1, 1, 0), Time(0, 0, 0)},           // 2108 wraps
  };
  for (const Case &c : cases) {
    struct tm calendar {};
    calendar.tm_year = c.year;
    calendar.tm_mon = c.mon;
    calendar.tm_mday = c.mday;
    calendar.tm_hour = c.hour;
    calendar.tm_min = c.min;
    calendar.tm_sec = c.sec;
    MsgStamp stamp{};
    CalendarToStamp(&calendar, &stamp);
    EXPECT_EQ(stamp.date, c.date) << c.year;
    EXPECT_EQ(stamp.time, c.time) << c.year;
  }
}

TEST(StampToAscii, WritesTheFidoNetForm) {
  struct Case {
    MsgStamp stamp;
    const char *text;
  };
  const Case cases[] = {
      {{Date(5, 1, 15), Time(13, 45, 5)}, "05 Jan 95  13:45:10"},
      {{Date(0, 0, 0), 0}, "01 Jan 80  00:00:00"},       // day 0 and month 0
      {{Date(31, 12, 48), Time(23, 59, 29)}, "31 Dec 28  23:59:58"},
      {{Date(1, 6, 127), Time(31, 63, 31)}, "01 Jun 07  31:63:62"}, // every field at its widest
      {{Date(9, 15, 20), 0}, "09 Jan 00  00:00:00"},     // no name for month 15
  };
  for (const Case &c : cases) {
    char text[kAsciiDateSize];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(StampToAscii(&c.stamp, text), text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(StampToAscii, EveryMonthReadsBack) {
  for (unsigned month = 1; month <= 12; ++month) {
    MsgStamp stamp{Date(28, month, 15), Time(7, 8, 9)};
    char text[kAsciiDateSize];
    StampToAscii(&stamp, text);
    MsgStamp back{};
    AsciiToStamp(text, &back);
    EXPECT_EQ(back.date, stamp.date) << text;
    EXPECT_EQ(back.time, stamp.time) << text;
  }
}

TEST(StampPlausible, Bounds) {
  struct Case {
    MsgStamp stamp;
    bool plausible;
  };
  const Case cases[] = {
      {{Date(31, 12, 6), 0}, false},             // 31 December 1986
      {{Date(1, 1, 7), 0}, true},                // 1 January 1987
      {{Date(31, 12, 50), Time(23, 59, 29)}, true}, // 31 December 2030
      {{Date(1, 1, 51), 0}, false},              // 1 January 2031
      {{Date(0, 5, 20), 0}, false},              // day 0
      {{Date(1, 5, 20), Time(24, 0, 0)}, false}, // hour 24
      {{Date(1, 5, 20), Time(0, 60, 0)}, false}, // minute 60
      {{Date(1, 0, 20), Time(0, 0, 31)}, true},  // month and seconds are not tested
  };
  for (const Case &c : cases) {
    EXPECT_EQ(StampPlausible(&c.stamp), c.plausible) << std::hex << c.stamp.date << ' ' << c.stamp.time;
  }
  MsgStamp stamp{0xFFFF, 0xFFFF};
  EXPECT_EQ(DefaultStamp(&stamp), &stamp);
  EXPECT_EQ(stamp.date, 0x0021);
  EXPECT_EQ(stamp.time, 0);
  EXPECT_FALSE(StampPlausible(&stamp));
}

} // namespace
