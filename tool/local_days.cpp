// local_days.cpp - local standard time of message stamps, one mktime per
// day instead of one per message.
//
// Converting a stamp is the dearest step of looking at a message (mktime
// consults the zone rules every time), and the messages of an area share a
// few hundred days at most. For each day the table keeps the calendar time
// of its local midnight, read as standard time exactly as mktime reads the
// stamp, and whether the day has 86400 standard-time seconds. On such a day
// a time within it is midnight plus its seconds - what mktime would give;
// any other day, and any time that mktime would carry into the next day,
// goes to mktime itself.
#include <ctime>

#include "tool/expire.h"

namespace {

constexpr int kDays = 256;
constexpr int kSecondsPerDay = 86400;

struct LocalDay {
  bool valid;
  uint16_t date;    // the stamp's date word
  bool uniform;     // the day has exactly 86400 standard-time seconds
  time_t midnight;  // -1 when mktime cannot convert it
};

LocalDay g_days[kDays];

time_t StandardTime(uint16_t date, int dayOffset, int hour, int minute, int second) {
  struct tm broken {};
  broken.tm_mday = (date & 0x1F) + dayOffset;
  broken.tm_mon = ((date >> 5) & 0x0F) - 1;
  broken.tm_year = (date >> 9) + 80;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_sec = second;
  broken.tm_isdst = 0; // stamps are read as standard time
  return mktime(&broken);
}

const LocalDay &DayOf(uint16_t date) {
  LocalDay &day = g_days[date % kDays];
  if (day.valid && day.date == date) return day;
  day.valid = true;
  day.date = date;
  day.midnight = StandardTime(date, 0, 0, 0, 0);
  const time_t next = StandardTime(date, 1, 0, 0, 0);
  day.uniform = day.midnight != static_cast<time_t>(-1) && next != static_cast<time_t>(-1) &&
                next - day.midnight == kSecondsPerDay;
  return day;
}

} // namespace

time_t LocalStandardTime(uint16_t date, int hour, int minute, int second) {
  const int seconds = hour * 3600 + minute * 60 + second;
  const LocalDay &day = DayOf(date);
  if (day.uniform && seconds < kSecondsPerDay) return day.midnight + seconds;
  return StandardTime(date, 0, hour, minute, second);
}

void ForgetLocalDays() {
  for (LocalDay &day : g_days) day.valid = false;
}
