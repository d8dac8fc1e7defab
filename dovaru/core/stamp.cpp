// stamp.cpp - the packed MsgStamp (MS-DOS date and time words) and the
// FidoNet ASCII date text. All times are local; no time zone is applied.
#include "core/stamp.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dovaru/sys/platform.h"

namespace dovaru {
namespace {

constexpr const char *kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Field layout of the two words.
constexpr uint16_t PackDate(unsigned day, unsigned month, unsigned yearField) {
  return static_cast<uint16_t>((day & 0x1F) | ((month & 0x0F) << 5) | ((yearField & 0x7F) << 9));
}
constexpr uint16_t PackTime(unsigned hours, unsigned minutes, unsigned secondsField) {
  return static_cast<uint16_t>((secondsField & 0x1F) | ((minutes & 0x3F) << 5) | ((hours & 0x1F) << 11));
}
unsigned DayOf(const MsgStamp &s) { return s.date & 0x1F; }
unsigned MonthOf(const MsgStamp &s) { return (s.date >> 5) & 0x0F; }
unsigned YearFieldOf(const MsgStamp &s) { return (s.date >> 9) & 0x7F; }
unsigned SecondsFieldOf(const MsgStamp &s) { return s.time & 0x1F; }
unsigned MinutesOf(const MsgStamp &s) { return (s.time >> 5) & 0x3F; }
unsigned HoursOf(const MsgStamp &s) { return (s.time >> 11) & 0x1F; }

const char *MonthName(unsigned month) {
  // A month field of 0 or of 13 to 15 never comes from this library; "Jan"
  // keeps the text parseable.
  return (month >= 1 && month <= 12) ? kMonthNames[month - 1] : kMonthNames[0];
}

bool LocalNow(struct tm *out) {
  time_t now = Platform().Now();
  return localtime_r(&now, out) != nullptr;
}

// ---- a scanner for the date forms -------------------------------------------
//
// The forms are written as scanf formats and keep scanf's rules: a blank in
// the form skips any run of white space (also none); a number or a word first
// skips white space; a number is an optional sign and at least one digit
// (kept modulo 2^32: every field is cut to its width anyway); a word is a
// run of non-blank characters; any other character must match itself.

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct Scanner {
  const char *p;

  void SkipBlanks() {
    while (IsBlank(*p)) ++p;
  }
  bool Number(int32_t *out) {
    SkipBlanks();
    const char *q = p;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    if (*q < '0' || *q > '9') return false;
    uint32_t value = 0;
    while (*q >= '0' && *q <= '9') value = value * 10u + static_cast<uint32_t>(*q++ - '0');
    p = q;
    *out = static_cast<int32_t>(negative ? 0u - value : value);
    return true;
  }
  // The word's first 4 characters are kept (enough to tell a three-letter
  // month from anything longer); the whole run is consumed.
  bool Word(char out[5]) {
    SkipBlanks();
    if (*p == '\0') return false;
    size_t n = 0;
    while (*p != '\0' && !IsBlank(*p)) {
      if (n < 4) out[n++] = *p;
      ++p;
    }
    out[n] = '\0';
    return true;
  }
  bool Literal(char c) {
    if (*p != c) return false;
    ++p;
    return true;
  }
};

struct ParsedDate {
  int32_t day = 0, month = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
  char monthWord[5] = "";
  bool monthIsWord = true;
};

// "%d %s %d %d:%d:%d", or without ":%d" when withSeconds is false.
bool ParseDayMonthYear(const char *text, bool skipWeekday, bool withSeconds, ParsedDate *d) {
  Scanner s{text};
  char weekday[5];
  if (skipWeekday && !s.Word(weekday)) return false;
  if (!s.Number(&d->day) || !s.Word(d->monthWord) || !s.Number(&d->year)) return false;
  if (!s.Number(&d->hours) || !s.Literal(':') || !s.Number(&d->minutes)) return false;
  if (withSeconds) return s.Literal(':') && s.Number(&d->seconds);
  d->seconds = 0;
  return true;
}

// "%d/%d/%d %d:%d:%d": month, day, year, hours, minutes, seconds.
bool ParseNumericDate(const char *text, ParsedDate *d) {
  Scanner s{text};
  d->monthIsWord = false;
  return s.Number(&d->month) && s.Literal('/') && s.Number(&d->day) && s.Literal('/') &&
         s.Number(&d->year) && s.Number(&d->hours) && s.Literal(':') && s.Number(&d->minutes) &&
         s.Literal(':') && s.Number(&d->seconds);
}

// Tries the forms in order; the first that fills all its fields wins.
bool ParseAnyForm(const char *text, ParsedDate *d) {
  struct Form {
    bool skipWeekday, withSeconds;
  };
  constexpr Form kWordForms[] = {{false, true}, {false, false}, {true, false}};
  for (const Form &form : kWordForms) {
    *d = ParsedDate{};
    if (ParseDayMonthYear(text, form.skipWeekday, form.withSeconds, d)) return true;
  }
  *d = ParsedDate{};
  return ParseNumericDate(text, d);
}

bool EqualIgnoringCase(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 32) : *a;
    char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// The whole word must equal a name: "January" is no month and gives 1.
unsigned MonthFromWord(const char *word) {
  for (unsigned i = 0; i < 12; ++i)
    if (EqualIgnoringCase(word, kMonthNames[i])) return i + 1;
  return 1;
}

// The year field (years since 1980) of a year as written in a date text.
// Two digits are a year of the stamp's range: 80-99 are 1980-1999 and 00-79
// are 2000-2079, which is how tossers write this century's dates. Four
// digits within the range are taken as written. Anything else is cut to the
// field as (year - 80), as the text has always been read.
unsigned YearField(int32_t year) {
  constexpr int32_t kFirstYear = 1980, kLastYear = 2107;
  if (year >= 0 && year <= 79) return static_cast<unsigned>(year + 20);
  if (year >= 80 && year <= 99) return static_cast<unsigned>(year - 80);
  if (year >= kFirstYear && year <= kLastYear) return static_cast<unsigned>(year - kFirstYear);
  return (static_cast<uint32_t>(year) - 80u) & 0x7F;
}

// Seconds halved toward minus infinity (an arithmetic shift), as the field
// stores them.
unsigned HalveSeconds(int32_t seconds) { return static_cast<unsigned>(seconds >> 1) & 0x1F; }

// Two decimal digits of any value, for fields printed with "%02u".
unsigned TwoDigits(int value) { return static_cast<unsigned>((value % 100 + 100) % 100); }

// Writes the current local time into an empty date field: "%d %b %y
// %H:%M:%S" in the C locale (18 characters and the NUL).
void FormatNowInto(char *text) {
  struct tm now;
  if (!LocalNow(&now)) {
    text[0] = '\0';
    return;
  }
  std::snprintf(text, kAsciiDateSize, "%02u %s %02u %02u:%02u:%02u", TwoDigits(now.tm_mday),
                kMonthNames[TwoDigits(now.tm_mon) % 12], TwoDigits(now.tm_year), TwoDigits(now.tm_hour),
                TwoDigits(now.tm_min), TwoDigits(now.tm_sec));
}

} // namespace

MsgStamp *DefaultStamp(MsgStamp *stamp) {
  stamp->date = PackDate(1, 1, 0);
  stamp->time = 0;
  return stamp;
}

MsgStamp *CalendarToStamp(const struct tm *calendar, MsgStamp *stamp) {
  unsigned yearField = calendar->tm_year < 80 ? 0u : static_cast<unsigned>(calendar->tm_year - 80);
  stamp->date = PackDate(static_cast<unsigned>(calendar->tm_mday), static_cast<unsigned>(calendar->tm_mon + 1),
                         yearField);
  stamp->time = PackTime(static_cast<unsigned>(calendar->tm_hour), static_cast<unsigned>(calendar->tm_min),
                         static_cast<unsigned>(calendar->tm_sec) / 2);
  return stamp;
}

MsgStamp *StampNow(MsgStamp *stamp) {
  struct tm now;
  if (!LocalNow(&now)) return DefaultStamp(stamp);
  return CalendarToStamp(&now, stamp);
}

char *StampToAscii(const MsgStamp *stamp, char text[kAsciiDateSize]) {
  unsigned day = DayOf(*stamp);
  // Every field is cut to its bit width, so the text is at most 19
  // characters; the wider scratch buffer only spares the compiler's
  // truncation analysis, which cannot see those widths.
  char scratch[48];
  std::snprintf(scratch, sizeof scratch, "%02u %s %02u  %02u:%02u:%02u", day == 0 ? 1u : day,
                MonthName(MonthOf(*stamp)), (YearFieldOf(*stamp) + 80) % 100, HoursOf(*stamp),
                MinutesOf(*stamp), SecondsFieldOf(*stamp) * 2);
  size_t length = std::strlen(scratch);
  if (length > kAsciiDateSize - 1) length = kAsciiDateSize - 1;
  std::memcpy(text, scratch, length);
  text[length] = '\0';
  return text;
}

MsgStamp *AsciiToStamp(char *text, MsgStamp *stamp) {
  if (text == nullptr) return DefaultStamp(stamp);
  if (text[0] == '\0') {
    FormatNowInto(text);
    return DefaultStamp(stamp);
  }
  // The text lives in a 20-byte field that a damaged or foreign header may
  // fill without a NUL: never read past the field.
  char field[kAsciiDateSize + 1];
  size_t length = strnlen(text, kAsciiDateSize);
  std::memcpy(field, text, length);
  field[length] = '\0';
  ParsedDate d;
  if (!ParseAnyForm(field, &d)) return DefaultStamp(stamp);
  unsigned month = d.monthIsWord ? MonthFromWord(d.monthWord) : static_cast<unsigned>(d.month);
  stamp->date = PackDate(static_cast<unsigned>(d.day), month, YearField(d.year));
  stamp->time = PackTime(static_cast<unsigned>(d.hours), static_cast<unsigned>(d.minutes),
                         HalveSeconds(d.seconds));
  return stamp;
}

bool StampPlausible(const MsgStamp *stamp) {
  unsigned year = YearFieldOf(*stamp);
  return DayOf(*stamp) != 0 && year >= 7 && year <= 50 && HoursOf(*stamp) <= 23 && MinutesOf(*stamp) <= 59;
}

} // namespace dovaru
