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
#include <string>

#include "tool/error_text.h"
#include "tool/pattern.h"

namespace {

constexpr int64_t kParseCeiling = INT64_C(1) << 40; // far beyond any accepted value

bool ValidDays(int64_t days) { return days >= 0 && days <= kMaxDays; }

// A refusal names the argument and what is wrong with it, after the line
// the refusal has always had, and where the options are described.
int Refuse(const char *line, const char *argument, const char *why, int status) {
  std::printf("kelvorn: %s %s: %s; %s -h shows the usage\n", line, ShownText(argument).c_str(), why,
              kCommandName);
  return status;
}

int RefuseOption(const char *argument, const char *why) {
  return Refuse("unknown options!", argument, why, ExitUsage);
}

int RefuseDays(const char *argument, const char *why) {
  return Refuse("invalid number of days!", argument, why, ExitBadValue);
}

constexpr const char *kReadDaysRange = "days are a whole number from 1 to 24855";
constexpr const char *kOptionalDaysRange = "days are a whole number from 0 to 24855";
static_assert(kMaxDays == 24855, "the texts above name the limit");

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

int TakeReadDays(const char *argument, const char *value, RunOptions &options) {
  int64_t days = 0;
  if (!ParseWholeNumber(value, &days) || days == 0 || !ValidDays(days))
    return RefuseDays(argument, kReadDaysRange);
  options.readDays = static_cast<ToolInt>(days);
  return ExitOk;
}

// -u and -t: an empty value sets nothing; 0 keeps the derived default.
int TakeOptionalDays(const char *argument, const char *value, ToolInt &field) {
  if (*value == '\0') return ExitOk;
  int64_t days = 0;
  if (!ParseWholeNumber(value, &days) || !ValidDays(days)) return RefuseDays(argument, kOptionalDaysRange);
  field = static_cast<ToolInt>(days);
  return ExitOk;
}

int TakeReadMethod(const char *argument, const char *value, RunOptions &options) {
  if (value[0] != '\0' && value[1] == '\0') {
    switch (value[0]) {
    case 'r': options.readMethod = ReadAttribute; return ExitOk;
    case 'x': options.readMethod = Xx2Attribute; return ExitOk;
    case 'f': options.readMethod = FleetStreetMethod; return ExitOk;
    default: break;
    }
  }
  return Refuse("invalid read method!", argument, "the method is r, x or f", ExitBadValue);
}

// -m<n>: at least one message stays; a count of 0 would empty every area.
int TakeKeepNewest(const char *argument, const char *value, RunOptions &options) {
  int64_t count = 0;
  if (!ParseWholeNumber(value, &count) || count < 1 || count > INT64_C(0xFFFFFFFF))
    return Refuse("invalid number of messages!", argument, "the count is a whole number from 1 to 4294967295",
                  ExitBadValue);
  options.keepNewest = static_cast<uint32_t>(count);
  return ExitOk;
}

const char *PatternFault(int check) {
  switch (check) {
  case PatternBadEscape: return "a backslash ends the pattern or a class";
  case PatternBadRange: return "a range lacks its upper bound";
  case PatternOpenClass: return "a [ is not closed";
  default: return "a class is empty";
  }
}

// -x<pattern>: checked here, so that a mistyped exclusion can never let an
// area be expired that was meant to be left out.
int TakeExclusion(const char *argument, const char *value, RunOptions &options) {
  const char *why = nullptr;
  int check = CheckPattern(value);
  if (*value == '\0')
    why = "-x takes an area pattern";
  else if (std::strlen(value) > static_cast<size_t>(kMaxPattern))
    why = kMaxPattern == 254 ? "a pattern has at most 254 characters" : "a pattern has at most 255 characters";
  else if (check != PatternOk)
    why = PatternFault(check);
  if (why != nullptr) return Refuse("invalid REG*EX pattern!", argument, why, ExitBadValue);
  options.excludePatterns.emplace_back(value);
  return ExitOk;
}

// A flag takes no value: anything glued to it is a mistake (-vd, -Ax).
int TakeFlag(const char *argument, bool &flag) {
  if (argument[2] != '\0') {
    const std::string why = std::string("-") + argument[1] + " takes nothing after it";
    return RefuseOption(argument, why.c_str());
  }
  flag = true;
  return ExitOk;
}

// One argument that starts with '-'.
int TakeOption(const char *argument, RunOptions &options) {
  const char *value = argument + 2;
  switch (argument[1]) {
  case 'A': return TakeFlag(argument, options.analyze);
  case 'S': return TakeConfigPath(value, options);
  case 'c': return TakeFlag(argument, options.areaLimits);
  case 'd':
    if (std::strcmp(value, "") != 0 && std::strcmp(value, "+") != 0)
      return RefuseOption(argument, "-d takes nothing but a +");
    options.dumpMode = true;
    if (*value == '+') options.longDump = true;
    return ExitOk;
  case 'e': return TakeReadDays(argument, value, options);
  case 'l': return TakeFlag(argument, options.startAtLastRead);
  case 'm': return TakeKeepNewest(argument, value, options);
  case 'p': return TakeFlag(argument, options.pack);
  case 'r': return TakeReadMethod(argument, value, options);
  case 't':
    // -t-5 is no -t- with something after it but a day count below 0.
    if (std::strcmp(value, "-") == 0) {
      options.expireThreads = false;
      return ExitOk;
    }
    return TakeOptionalDays(argument, value, options.threadDays);
  case 'u':
    options.checkUnread = true;
    return TakeOptionalDays(argument, value, options.unreadDays);
  case 'v': return TakeFlag(argument, options.verbose);
  case 'x': return TakeExclusion(argument, value, options);
  case '\0': return RefuseOption(argument, "a lone - is no option");
  default: return RefuseOption(argument, "no such option"); // also every "--word"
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
