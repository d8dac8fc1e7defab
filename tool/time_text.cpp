// time_text.cpp - the asctime form, written out here so that a year of more
// than four digits or a failed conversion cannot overrun a static buffer.
#include "tool/time_text.h"

#include <cstdio>

namespace {

std::string AsctimeForm(const struct tm *broken) {
  if (broken == nullptr) return "??? ??? ?? ??:??:?? ????\n";
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char *day = broken->tm_wday >= 0 && broken->tm_wday < 7 ? kDays[broken->tm_wday] : "???";
  const char *month = broken->tm_mon >= 0 && broken->tm_mon < 12 ? kMonths[broken->tm_mon] : "???";
  char text[64];
  std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %ld\n", day, month,
                broken->tm_mday, broken->tm_hour, broken->tm_min, broken->tm_sec,
                1900L + broken->tm_year);
  return text;
}

} // namespace

std::string LocalTimeText(time_t when) {
  struct tm broken;
  return AsctimeForm(localtime_r(&when, &broken));
}

std::string UtcTimeText(time_t when) {
  struct tm broken;
  return AsctimeForm(gmtime_r(&when, &broken));
}
