// pattern.h - the area-tag pattern language: * ? [class] [!class] [^class]
// and backslash escapes. Matching is anchored at both ends; each tag
// character is upper-cased (a-z only) before it is compared, pattern
// characters are taken as written.
#pragma once

enum PatternCheck : int {
  PatternOk = 0,
  PatternBadEscape = -1,  // a backslash ends the pattern or a class
  PatternBadRange = -2,   // a range lacks its upper bound
  PatternOpenClass = -3,  // a class is not closed
  PatternEmptyClass = -4, // "[]"
};

enum MatchResult : int {
  MatchOk = 1,          // the whole tag matches the whole pattern
  MatchTextLeft = 2,    // pattern used up, tag characters left
  MatchTextEnded = 3,   // tag used up, pattern left
  MatchClassFailed = 4, // a class refused the tag character
  MatchCharFailed = 5,  // a literal differs from the tag character
  MatchBadPattern = 6,  // the pattern turned out malformed while matching
};

// Checks that pattern is well formed; returns a PatternCheck value.
int CheckPattern(const char *pattern);
// Matches the whole tag against the whole pattern; only MatchOk selects.
int MatchTag(const char *pattern, const char *tag);
// MatchTag's companion for a run of '*' and '?' at pattern. The two call
// each other; each nesting level consumes at least one '*', so the depth is
// bounded by the stars in the pattern.
int MatchAfterStar(const char *pattern, const char *tag);
