// last_read.h - the area's last-read file: path + ".SQL", consecutive 32-bit
// little-endian UIDs, one per user. The tool only reads it.
#pragma once

#include <cstdint>

#include "tool/tool.h"

constexpr uint32_t kLastReadFailed = 0xFFFFFFFFu;

// Reads entry `entry` (entries count from 1; entry 0 is read like entry 1).
// On failure prints one "kelvorn: " line ("can't open <name>: <reason>",
// "can't address entry #<n>", "can't read entry #<n>") and returns false;
// *missing (when given) then tells whether the file does not exist at all.
bool ReadLastReadEntry(const char *path, ToolInt entry, uint32_t *value, bool *missing = nullptr);
// The same, returning the value or kLastReadFailed. A stored value of all
// ones cannot be told from a failure here; use ReadLastReadEntry to tell.
uint32_t ReadLastRead(const char *path, ToolInt entry);
