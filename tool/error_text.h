// error_text.h - the words of the tool's refusal lines: the system's error
// numbers ("can't open <path>: no such file") and what the user wrote.
#pragma once

#include <string>
#include <string_view>

// "no such file" for ENOENT; otherwise the C library's text for the number
// with its first letter in lower case ("permission denied").
std::string SystemErrorText(int systemError);

// What the user wrote (an argument, a flag of an area line) as a refusal
// line shows it: on one line (control bytes as '?') and at most 40
// characters, "..." after a text cut short.
std::string ShownText(std::string_view text);
