// time_text.h - calendar times as the tool prints them.
#pragma once

#include <ctime>
#include <string>

// The standard asctime form, "Www Mmm dd hh:mm:ss yyyy\n", of a calendar time
// broken down as local time (the ctime form) or as universal time. A time the
// C library cannot break down gives a line of question marks, never a crash.
std::string LocalTimeText(time_t when);
std::string UtcTimeText(time_t when);
