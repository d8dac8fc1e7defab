// error_text.h - the system's error numbers in the words of the tool's
// lines: "can't open <path>: no such file".
#pragma once

#include <string>

// "no such file" for ENOENT; otherwise the C library's text for the number
// with its first letter in lower case ("permission denied").
std::string SystemErrorText(int systemError);
