// days_ago.h - the packed stamp of a local time some days (and three hours)
// before now, for the sample and benchmark data makers.
#pragma once

#include <ctime>

#include "dovaru/dovaru.h"

inline MsgStamp StampDaysAgo(int days) {
  time_t when = time(nullptr) - static_cast<time_t>(days) * 86400 - 3 * 3600;
  struct tm local;
  localtime_r(&when, &local);
  MsgStamp s;
  s.date = static_cast<uint16_t>(local.tm_mday | ((local.tm_mon + 1) << 5) | ((local.tm_year - 80) << 9));
  s.time = static_cast<uint16_t>((local.tm_sec / 2) | (local.tm_min << 5) | (local.tm_hour << 11));
  return s;
}
