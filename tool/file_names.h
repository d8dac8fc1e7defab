// file_names.h - finding existing files by name as the mail programs that
// share them do: without regard to letter case. A SQUISH.CFG written as
// Squish.Cfg, squish.cfg or SQUISH.CFG, and AREA.SQL as AREA.sql, are the
// same file to them.
#pragma once

#include <string>

// `path` itself when something exists under that exact name. Otherwise the
// path with its last component replaced by the entry of that directory that
// equals it without regard to the case of a-z (the first such entry in byte
// order, so that the choice never depends on the directory's order); `path`
// unchanged when there is none.
std::string ExistingName(const std::string &path);
