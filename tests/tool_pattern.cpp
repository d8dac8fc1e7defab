// Area-tag patterns: the check's result codes and the matcher's results,
// including the anchored, upper-case-only comparisons.
#include <gtest/gtest.h>

#include <string>

#include "tool/pattern.h"

namespace {

struct CheckCase {
  const char *pattern;
  int expected;
};

TEST(CheckPattern, ResultCodes) {
  const CheckCase cases[] = {
      {"", PatternOk},
      {"*", PatternOk},
      {"FIDO.*", PatternOk},
      {"\\*\\?\\[\\\\", PatternOk},
      {"[A-C]*", PatternOk},
      {"[Z-A]", PatternOk},
      {"[-A]", PatternOk},            // a leading '-' is a plain member
      {"[A-C-]", PatternOk},          // so is one after a range
      {"[\\]]", PatternOk},
      {"[A-\\]]", PatternOk},
      {"[!]", PatternOk},             // '!' is only a member to the check
      {"[]", PatternEmptyClass},
      {"X[]Y", PatternEmptyClass},
      {"[A-", PatternBadRange},
      {"[A-]", PatternBadRange},
      {"[A", PatternOpenClass},
      {"[", PatternOpenClass},
      {"[A-B", PatternOpenClass},     // ends right after a range
      {"[AB", PatternOpenClass},
      {"ABC\\", PatternBadEscape},
      {"[\\", PatternBadEscape},
      {"[A\\", PatternBadEscape},
      {"[A-\\", PatternBadEscape},
  };
  for (const CheckCase &c : cases) EXPECT_EQ(CheckPattern(c.pattern), c.expected) << c.pattern;
}

struct MatchCase {
  const char *pattern;
  const char *tag;
  int expected;
};

TEST(MatchTag, StarsAndQuestionMarks) {
  const MatchCase cases[] = {
      {"*", "", MatchOk},
      {"*", "ANY.TAG", MatchOk},
      {"FIDO*", "FIDO", MatchOk},
      {"FIDO*", "FIDO.GER", MatchOk},
      {"FIDO.*", "FIDO", MatchTextEnded},
      {"*.GER", "FIDO.GER", MatchOk},
      {"*.GER", "X.GER", MatchOk},
      {"*.GER", "FIDO.GERMAN", MatchTextEnded},
      {"ABC*", "ABC", MatchOk},
      {"ABC**", "ABC", MatchTextEnded}, // only one remaining star matches at the end
      {"A**C", "ABBC", MatchOk},
      {"FIDO?", "FIDO", MatchTextEnded},
      {"FIDO?", "FIDO1", MatchOk},
      {"?*", "", MatchTextEnded},
      {"*?", "A", MatchOk},
      {"*?", "", MatchTextEnded},
      {"*?X", "AX", MatchOk},
      {"*??", "A", MatchTextEnded},
      {"*[0-9]", "AREA5", MatchOk},
      {"*[0-9]", "AREA", MatchTextEnded},
      {"*\\*", "AB*", MatchOk},
      {"*\\", "AB", MatchBadPattern},
      {"A*B*C", "AXBYC", MatchOk},
      {"A*B*C", "AXBYCZ", MatchTextEnded},
  };
  for (const MatchCase &c : cases) EXPECT_EQ(MatchTag(c.pattern, c.tag), c.expected) << c.pattern << " / " << c.tag;
}

TEST(MatchTag, LiteralsAndLetterCase) {
  const MatchCase cases[] = {
      {"AB", "AB", MatchOk},
      {"AB", "ab", MatchOk},
      {"ab", "ab", MatchCharFailed}, // a lower-case pattern letter matches no tag letter
      {"ab", "AB", MatchCharFailed},
      {"AB", "ABC", MatchTextLeft},
      {"ABC", "AB", MatchTextEnded},
      {"AB", "AC", MatchCharFailed},
      {"", "", MatchOk},
      {"", "A", MatchTextLeft},
      {"\\*", "*", MatchOk},
      {"\\*", "X", MatchCharFailed},
      {"\\a", "a", MatchCharFailed},
      {"AB\\", "ABC", MatchBadPattern},
      {"A.B-1", "a.b-1", MatchOk},
  };
  for (const MatchCase &c : cases) EXPECT_EQ(MatchTag(c.pattern, c.tag), c.expected) << c.pattern << " / " << c.tag;
}

TEST(MatchTag, Classes) {
  const MatchCase cases[] = {
      {"[A-C]*", "apple", MatchOk},
      {"[A-C]*", "Cat", MatchOk},
      {"[A-C]*", "DOG", MatchClassFailed},
      {"[!A]*", "BOX", MatchOk},
      {"[!A]*", "abc", MatchClassFailed},
      {"[^A]*", "BOX", MatchOk},
      {"[^A]*", "ABC", MatchClassFailed},
      {"[Z-A]", "m", MatchOk},         // bounds in either order
      {"[XYZ]", "y", MatchOk},
      {"[a-z]", "a", MatchClassFailed}, // lower-case members never match
      {"[-A]", "-", MatchOk},
      {"[A-C-]", "-", MatchOk},
      {"[\\]]", "]", MatchOk},
      {"[\\!A]", "!", MatchOk},
      {"[A-C]X", "BX", MatchOk},
      {"[A-C\\]]X", "BX", MatchOk},     // the rest of a matched class is passed over
      {"[!]", "X", MatchBadPattern},
      {"[!]", "", MatchTextEnded},
      {"[]", "X", MatchBadPattern},
      {"[A-]", "X", MatchBadPattern},
      {"[B", "A", MatchBadPattern},
      {"[A", "A", MatchBadPattern},     // matched, but no ']' to pass over
      {"[\\", "A", MatchBadPattern},
      {"[A-\\", "A", MatchBadPattern},
  };
  for (const MatchCase &c : cases) EXPECT_EQ(MatchTag(c.pattern, c.tag), c.expected) << c.pattern << " / " << c.tag;
}

TEST(MatchTag, HighBitCharactersCompareUnsigned) {
  // 8-bit tag characters lie above every ASCII bound, not below it.
  EXPECT_EQ(MatchTag("[A-Z]", "\xC4"), MatchClassFailed);
  EXPECT_EQ(MatchTag("[\x80-\xFF]", "\xC4"), MatchOk);
  EXPECT_EQ(MatchTag("\xC4*", "\xC4X"), MatchOk);
}

TEST(MatchTag, ManyStarsOnALongTagEndEarly) {
  // A tag that runs out inside a nested attempt abandons every outer attempt
  // too, so failing patterns with many stars stay cheap.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*A";
  pattern += "*B";
  const std::string tag(60, 'A');
  EXPECT_EQ(MatchTag(pattern.c_str(), tag.c_str()), MatchTextEnded);
  EXPECT_EQ(MatchTag(pattern.c_str(), (tag + "B").c_str()), MatchOk);
}

TEST(MatchAfterStar, TrailingStarsTakeTheRest) {
  EXPECT_EQ(MatchAfterStar("**", "ABC"), MatchOk);
  EXPECT_EQ(MatchAfterStar("*?", ""), MatchTextEnded);
  EXPECT_EQ(MatchAfterStar("*C", "ABC"), MatchOk);
  EXPECT_EQ(MatchAfterStar("*D", "ABC"), MatchTextEnded);
}

} // namespace
