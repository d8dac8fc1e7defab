// line_limits.cpp - see line_limits.h.
#include "tool/line_limits.h"

#include "tool/area_flags.h"
#include "tool/error_text.h"

namespace {

struct LimitKind {
  char letter;   // after "-$"
  uint32_t max;
  // Member pointer that the parsed value is stored through, letting one loop fill each of the
  // three fields.
  uint32_t RetentionLimits::*field;
  const char *why; // for a malformed value
};

constexpr LimitKind kKinds[] = {
    {'m', kMaxMessageLimit, &RetentionLimits::maxMessages,
     "-$m takes a message count from 0 to 4294967295"},
    {'d', kMaxDaysLimit, &RetentionLimits::days, "-$d takes a day count from 0 to 65535"},
    {'s', kMaxKeepFirst, &RetentionLimits::keepFirst, "-$s takes a message count from 0 to 65535"},
};

const LimitKind *KindOf(std::string_view value) {
  if (value.empty()) return nullptr;
  for (const LimitKind &kind : kKinds)
    if (value[0] == kind.letter) return &kind;
  return nullptr;
}

// Digits only, at least one, at most max; false otherwise.
bool ReadLimit(std::string_view digits, uint32_t max, uint32_t *value) {
  if (digits.empty()) return false;
  uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit stops before uint64_t can overflow; "-$d70000" fails at its fifth
    // digit, 70000 > 65535.
    if (number > max) return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

} // namespace

LineLimits ParseLineLimits(std::string_view options) {
  LineLimits line;
  AreaFlagScanner scanner(options);
  for (AreaFlag flag; scanner.Next(&flag);) {
    if (flag.letter != '$') continue;
    const LimitKind *kind = KindOf(flag.value);
    if (kind == nullptr) continue; // "-$" itself, or another of its flags
    // Set even when the value turns out malformed, so a line with only "-$mx" still counts as
    // giving limits.
    line.given = true;
    uint32_t value = 0;
    // substr(1) drops the kind letter: "d30" reads "30".
    if (ReadLimit(flag.value.substr(1), kind->max, &value)) {
      line.limits.*(kind->field) = value;
    } else if (line.badFlag.empty()) {
      line.badFlag = "-$" + ShownText(flag.value);
      line.why = kind->why;
    }
  }
  return line;
}
