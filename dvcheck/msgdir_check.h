// msgdir_check.h - checking a *.MSG area: every file the area's search finds
// ("*.msg", any letter case) must be named by a message number as the
// library reads it, no two files may name one number, and each must hold
// the 190-byte stored header with its text fields NUL-terminated within
// their widths. A *.MSG area is only checked, never repaired.
#pragma once

#include <string>

#include "dvcheck/report.h"

namespace dvcheck {

// false when the directory or a file in it cannot be read (*error says
// which); the problems found so far are in the report either way.
bool CheckMsgDir(const std::string &directory, Report &report, std::string *error);

} // namespace dvcheck
