// area_flags.cpp - see area_flags.h.
#include "tool/area_flags.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Length of the leading run of characters that satisfy (or, with
// `blanks` false, do not satisfy) IsBlank.
size_t Span(std::string_view text, bool blanks) {
  size_t n = 0;
  while (n < text.size() && IsBlank(text[n]) == blanks) ++n;
  return n;
}

} // namespace

bool AreaFlagScanner::Next(AreaFlag *flag) {
  for (;;) {
    rest_.remove_prefix(Span(rest_, true));
    if (rest_.empty()) return false;
    if (rest_[0] != '-') { // a word without flags: pass over it
      rest_.remove_prefix(Span(rest_, false));
      continue;
    }
    // rest_ starts at a '-': a word of flags, or the next flag of one.
    if (rest_.size() < 2 || IsBlank(rest_[1])) { // a lone '-' is no flag
      rest_.remove_prefix(1);
      continue;
    }
    flag->letter = rest_[1];
    rest_.remove_prefix(2);
    size_t valueLength = 0;
    while (valueLength < rest_.size() && rest_[valueLength] != '-' && !IsBlank(rest_[valueLength]))
      ++valueLength;
    flag->value = rest_.substr(0, valueLength);
    rest_.remove_prefix(valueLength);
    return true;
  }
}

bool HasPlainFlag(std::string_view options, char letter) {
  AreaFlagScanner scanner(options);
  AreaFlag flag;
  while (scanner.Next(&flag))
    if (flag.letter == letter && flag.value.empty()) return true;
  return false;
}
