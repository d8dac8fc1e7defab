// options.cpp - the command line scan. Nothing is opened before the whole
// line has been taken: a mistyped option must never turn into a real expiry
// with other settings than the user meant. Day counts are checked against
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

int RefuseOption() {
  std::printf("kelvorn: unknown options!\n");
  return ExitUsage;
}

// Copies value into a field of room max + 1, or refuses it whole.
bool CopyLimited(char *field, const char *value, int max) {
  if (std::strlen(value) > static_cast<size_t>(max)) return false;
  std::strcpy(field, value);
  return true;
}

int TakePattern(const char *argument, bool another, RunOptions &options) {
  if (another) {
    std::printf("kelvorn: only one area pattern may be given; %s -h shows the usage\n", kCommandName);
    return ExitUsage;
  }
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
  int64_t days = 0;
  if (!ParseWholeNumber(value, &days) || days == 0 || !ValidDays(days)) return RefuseDays();
  options.readDays = static_cast<ToolInt>(days);
  return ExitOk;
}

// -u and -t: an empty value sets nothing; 0 keeps the derived default.
int TakeOptionalDays(const char *value, ToolInt &field) {
  if (*value == '\0') return ExitOk;
  int64_t days = 0;
  if (!ParseWholeNumber(value, &days) || !ValidDays(days)) return RefuseDays();
  field = static_cast<ToolInt>(days);
  return ExitOk;
}

int TakeReadMethod(const char *value, RunOptions &options) {
  if (value[0] != '\0' && value[1] == '\0') {
    switch (value[0]) {
    case 'r': options.readMethod = ReadAttribute; return ExitOk;
    case 'x': options.readMethod = Xx2Attribute; return ExitOk;
    case 'f': options.readMethod = FleetStreetMethod; return ExitOk;
    default: break;
    }
  }
  std::printf("kelvorn: invalid read method!\n");
  return ExitBadValue;
}

// A flag takes no value: anything glued to it is a mistake (-vd, -Ax).
int TakeFlag(const char *value, bool &flag) {
  if (*value != '\0') return RefuseOption();
  flag = true;
  return ExitOk;
}

// One argument that starts with '-'.
int TakeOption(const char *argument, RunOptions &options) {
  const char *value = argument + 2;
  switch (argument[1]) {
  case 'A': return TakeFlag(value, options.analyze);
  case 'S': return TakeConfigPath(value, options);
  case 'd':
    if (std::strcmp(value, "") != 0 && std::strcmp(value, "+") != 0) return RefuseOption();
    options.dumpMode = true;
    if (*value == '+') options.longDump = true;
    return ExitOk;
  case 'e': return TakeReadDays(value, options);
  case 'l': return TakeFlag(value, options.startAtLastRead);
  case 'r': return TakeReadMethod(value, options);
  case 't':
    if (*value == '-') {
      if (value[1] != '\0') return RefuseDays();
      options.expireThreads = false;
      return ExitOk;
    }
    return TakeOptionalDays(value, options.threadDays);
  case 'u':
    options.checkUnread = true;
    return TakeOptionalDays(value, options.unreadDays);
  case 'v': return TakeFlag(value, options.verbose);
  default: return RefuseOption(); // also a lone "-" and every "--word"
  }
}

} // namespace

SpecialRequest FindSpecialRequest(int argc, char **argv) {
  SpecialRequest request = SpecialRequest::None;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return SpecialRequest::Help;
    if (std::strcmp(argv[i], "--version") == 0) request = SpecialRequest::Version;
  }
  return request;
}

bool ParseWholeNumber(const char *text, int64_t *value) {
  const unsigned char *c = reinterpret_cast<const unsigned char *>(text);
  while (std::isspace(*c)) ++c;
  bool negative = *c == '-';
  if (*c == '-' || *c == '+') ++c;
  if (!std::isdigit(*c)) return false;
  int64_t number = 0;
  for (; std::isdigit(*c); ++c) number = std::min<int64_t>(number * 10 + (*c - '0'), kParseCeiling);
  if (*c != '\0') return false;
  *value = negative ? -number : number;
  return true;
}

int ScanArguments(int argc, char **argv, RunOptions &options) {
  int patterns = 0;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    int status = argument[0] == '-' ? TakeOption(argument, options)
                                    : TakePattern(argument, patterns++ > 0, options);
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
