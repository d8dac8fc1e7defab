// area_flags.h - the options of an area line: the words behind its tag and
// path. A word that starts with '-' holds one flag or several glued
// together ("-0-$m200" is "-0" and "-$m200"): each flag is a '-', its
// letter, and a value that runs to the next '-' or to the end of the word
// ("m200" for -$m200, empty for -0). Words that do not start with '-' (the
// downlinks' addresses) hold no flags.
#pragma once

#include <string_view>

struct AreaFlag {
  char letter;            // the character after the '-'
  std::string_view value; // what follows it, up to the next '-' or blank
};

// Walks the flags of an area line's options, in the order written. The
// text must outlive the scanner and the flags it hands out.
class AreaFlagScanner {
public:
  explicit AreaFlagScanner(std::string_view options) : rest_(options) {}
  // The next flag; false when there is none.
  bool Next(AreaFlag *flag);

private:
  std::string_view rest_;
};

// True when the options hold the flag `letter` with an empty value.
bool HasPlainFlag(std::string_view options, char letter);
