// pattern.cpp - checking and matching area-tag patterns.
#include "tool/pattern.h"

#include <utility>

namespace {

unsigned char At(const char *p) { return static_cast<unsigned char>(*p); }

unsigned char Upper(const char *t) {
  unsigned char c = At(t);
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Passes over one class member or range in a pattern being checked; p is at
// the member. Returns 0 and moves p past it, or a PatternCheck error.
int CheckMember(const char *&p) {
  if (*p == '\\') {
    if (*++p == '\0') return PatternBadEscape;
  }
  ++p;
  if (*p == '\0') return PatternOpenClass;
  if (*p != '-') return PatternOk;
  ++p;
  if (*p == '\0' || *p == ']') return PatternBadRange;
  if (*p == '\\' && *++p == '\0') return PatternBadEscape;
  ++p;
  return PatternOk;
}

// Checks a class; p is at its '['. Moves p past the closing ']'.
int CheckClass(const char *&p) {
  ++p;
  if (*p == ']') return PatternEmptyClass;
  while (*p != ']') {
    // Also catches a class that ends right after a range ("[A-B").
    if (*p == '\0') return PatternOpenClass;
    if (int code = CheckMember(p); code != PatternOk) return code;
  }
  ++p;
  return PatternOk;
}

// Reads one class member or range at p into [low, high], p moving past it.
// Returns false when the pattern is malformed there.
bool TakeMember(const char *&p, unsigned char &low, unsigned char &high) {
  if (*p == '\\') ++p;
  if (*p == '\0') return false;
  low = high = At(p++);
  if (*p != '-') return true;
  ++p;
  if (*p == '\0' || *p == ']') return false;
  if (*p == '\\' && *++p == '\0') return false;
  high = At(p++);
  if (low > high) std::swap(low, high); // [Z-A] is [A-Z]
  return true;
}

// Passes over the members after the one that matched, up to the ']'.
bool SkipRestOfClass(const char *&p) {
  while (*p != ']') {
    if (*p == '\0') return false;
    if (*p == '\\' && *++p == '\0') return false;
    ++p;
  }
  return true;
}

// One class step: p at '[', t at a tag character. On success both move past
// what they consumed and 0 is returned; otherwise a MatchResult.
int MatchClass(const char *&p, const char *&t) {
  ++p;
  bool negated = *p == '!' || *p == '^';
  if (negated) ++p;
  if (*p == ']') return MatchBadPattern;
  const unsigned char c = Upper(t);
  bool matched = false;
  while (!matched && *p != ']') {
    unsigned char low, high;
    if (!TakeMember(p, low, high)) return MatchBadPattern;
    matched = c >= low && c <= high;
  }
  if (matched == negated) return MatchClassFailed;
  if (matched && !SkipRestOfClass(p)) return MatchBadPattern;
  ++p;
  ++t;
  return 0;
}

} // namespace

int CheckPattern(const char *pattern) {
  const char *p = pattern;
  while (*p != '\0') {
    if (*p == '\\') {
      if (p[1] == '\0') return PatternBadEscape;
      p += 2;
    } else if (*p == '[') {
      if (int code = CheckClass(p); code != PatternOk) return code;
    } else {
      ++p;
    }
  }
  return PatternOk;
}

int MatchTag(const char *pattern, const char *tag) {
  const char *p = pattern;
  const char *t = tag;
  while (*p != '\0') {
    // At the end of the tag only a single remaining star still matches.
    if (*t == '\0') return (p[0] == '*' && p[1] == '\0') ? MatchOk : MatchTextEnded;
    switch (*p) {
    case '*':
      return MatchAfterStar(p, t);
    case '?':
      ++p;
      ++t;
      break;
    case '[':
      if (int code = MatchClass(p, t); code != 0) return code;
      break;
    case '\\':
      if (p[1] == '\0') return MatchBadPattern;
      ++p;
      [[fallthrough]];
    default:
      if (At(p) != Upper(t)) return MatchCharFailed;
      ++p;
      ++t;
      break;
    }
  }
  return *t == '\0' ? MatchOk : MatchTextLeft;
}

int MatchAfterStar(const char *pattern, const char *tag) {
  const char *p = pattern;
  const char *t = tag;
  for (; *p == '*' || *p == '?'; ++p) {
    if (*p == '?') {
      if (*t == '\0') return MatchTextEnded;
      ++t;
    }
  }
  if (*p == '\0') return MatchOk; // trailing stars take the rest of the tag
  unsigned char wanted = At(p);
  if (wanted == '\\') {
    wanted = At(p + 1);
    if (wanted == '\0') return MatchBadPattern;
  }
  int result = 0;
  for (;; ++t) {
    if (Upper(t) == wanted || wanted == '[') result = MatchTag(p, t);
    if (*t == '\0') result = MatchTextEnded;
    if (result == MatchOk || result == MatchTextEnded || result == MatchBadPattern) return result;
  }
}
