// sdm_names.cpp - the names of *.MSG files (sdm_format.h).
#include "dovaru/sys/sdm_format.h"

namespace dovaru {
namespace {

// Accepts lower or its capital, since subtracting ('a' - 'A') turns 'm' into 'M'; callers pass the
// lowercase letter.
bool IsLetter(char c, char lower) { return c == lower || c == lower - ('a' - 'A'); }

} // namespace

bool ParseMessageFileName(const char *name, uint32_t *number, uint32_t *form) {
  // A leading zero or an empty name fails, so "012.msg" is rejected.
  if (name[0] < '1' || name[0] > '9') return false;
  uint32_t value = 0;
  const char *p = name;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    // Checked after every digit, so value is rejected long before uint32_t could overflow.
    if (value > kMaxMessageNumber) return false;
  }
  // The digits must be followed by exactly ".msg", in any mix of letter case, and nothing after
  // it.
  if (p[0] != '.' || !IsLetter(p[1], 'm') || !IsLetter(p[2], 's') || !IsLetter(p[3], 'g') ||
      p[4] != '\0')
    return false;
  *number = value;
  *form = (p[1] == 'M' ? kFormUpperM : 0u) | (p[2] == 'S' ? kFormUpperS : 0u) |
          (p[3] == 'G' ? kFormUpperG : 0u);
  return true;
}

} // namespace dovaru
