// options.cpp - the command line scan. Day counts are checked against
// kMaxDays before they reach the program's integer, so that no limit can turn
// negative or into a cutoff in the future.
#include "tool/options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kParseCeiling = INT64_C(1) << 40; // far beyond any accepted value

bool ValidDays(int64_t days) { return days >= 0 && days <= kMaxDays; }

int RefuseDays() {
  std::printf("kelvorn: invalid number of days!\n");
  return ExitBadValue;
}

// Copies value into a field of room max + 1, or refuses it whole.
bool CopyLimited(char *field, const char *value, int max) {
  if (std::strlen(value) > static_cast<size_t>(max)) return false;
  std::strcpy(field, value);
  return true;
}

int TakePattern(const char *argument, RunOptions &options) {
  if (CopyLimited(options.areaPattern, argument, kMaxPattern)) return ExitOk;
  std::printf("kelvorn: area pattern too long!\n");
  return ExitBadValue;
}

int TakeConfigPath(const char *value, RunOptions &options) {
  if (CopyLimited(options.configPath, value, kMaxConfigPath)) return ExitOk;
  std::printf("kelvorn: SQUISH.CFG path too long!\n");
  return ExitBadValue;
}

int TakeReadDays(const char *value, RunOptions &options) {
  int64_t days = ParseNumber(value);
  if (days == 0 || !ValidDays(days)) return RefuseDays();
  options.readDays = static_cast<ToolInt>(days);
  return ExitOk;
}

// -u and -t: an empty value sets nothing; 0 keeps the derived default.
int TakeOptionalDays(const char *value, ToolInt &field) {
  if (*value == '\0') return ExitOk;
  int64_t days = ParseNumber(value);
  if (!ValidDays(days)) return RefuseDays();
  field = static_cast<ToolInt>(days);
  return ExitOk;
}

void TakeReadMethod(char c, RunOptions &options) {
  switch (c) {
  case 'r': options.readMethod = ReadAttribute; break;
  case 'x': options.readMethod = Xx2Attribute; break;
  case 'f': options.readMethod = FleetStreetMethod; break;
  default: break; // anything else leaves the method as it was, silently
  }
}

// One argument that starts with '-'.
int TakeOption(const char *argument, RunOptions &options) {
  const char *value = argument + 2;
  switch (argument[1]) {
  case 'A': options.analyze = true; return ExitOk;
  case 'S': return TakeConfigPath(value, options);
  case 'd':
    options.dumpMode = true;
    if (*value == '+') options.longDump = true;
    return ExitOk;
  case 'e': return TakeReadDays(value, options);
  case 'l': options.startAtLastRead = true; return ExitOk;
  case 'r': TakeReadMethod(*value, options); return ExitOk;
  case 't':
    if (*value == '-') {
      options.expireThreads = false;
      return ExitOk;
    }
    return TakeOptionalDays(value, options.threadDays);
  case 'u':
    options.checkUnread = true;
    return TakeOptionalDays(value, options.unreadDays);
  case 'v': options.verbose = true; return ExitOk;
  default:
    std::printf("kelvorn: unknown options!\n");
    return ExitOk;
  }
}

} // namespace

int64_t ParseNumber(const char *text) {
  const unsigned char *c = reinterpret_cast<const unsigned char *>(text);
  while (std::isspace(*c)) ++c;
  bool negative = *c == '-';
  if (*c == '-' || *c == '+') ++c;
  int64_t value = 0;
  for (; std::isdigit(*c); ++c) value = std::min<int64_t>(value * 10 + (*c - '0'), kParseCeiling);
  return negative ? -value : value;
}

int ScanArguments(int argc, char **argv, RunOptions &options) {
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    int status = argument[0] == '-' ? TakeOption(argument, options) : TakePattern(argument, options);
    if (status != ExitOk) return status;
  }
  return ExitOk;
}

ToolInt DerivedUnreadDays(int32_t readDays) {
  return static_cast<ToolInt>(std::min<int32_t>(readDays * 3 / 2, kMaxDays));
}

ToolInt DerivedThreadDays(int32_t readDays) {
  return static_cast<ToolInt>(std::min<int32_t>(readDays * 2, kMaxDays));
}

void DeriveLimits(RunOptions &options) {
  if (options.unreadDays == 0) options.unreadDays = DerivedUnreadDays(options.readDays);
  if (options.threadDays == 0) options.threadDays = DerivedThreadDays(options.readDays);
}
