// stamp.h - the packed MsgStamp and the FidoNet date text.
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface <dovaru/sys/*.h>"
#endif

#include <ctime>

#include "dovaru/dovaru.h"

namespace dovaru {

constexpr int kAsciiDateSize = 20;

// Current local date and time.
MsgStamp *StampNow(MsgStamp *stamp);
// Broken-down local time (tm_mday 1-31, tm_mon 0-11, tm_year since 1900).
MsgStamp *CalendarToStamp(const struct tm *calendar, MsgStamp *stamp);
// "%02d %s %02d  %02d:%02d:%02d" into a 20-byte field.
char *StampToAscii(const MsgStamp *stamp, char text[kAsciiDateSize]);
// Parses the four text forms; an empty text receives the current time and
// the stamp becomes DefaultStamp. text must have room for 20 bytes.
MsgStamp *AsciiToStamp(char *text, MsgStamp *stamp);
// 1 January 1980 00:00:00.
MsgStamp *DefaultStamp(MsgStamp *stamp);
// Day not 0, year 1987..2030, hours <= 23, minutes <= 59.
bool StampPlausible(const MsgStamp *stamp);

} // namespace dovaru
