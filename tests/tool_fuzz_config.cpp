// Nasty SQUISH.CFG contents and random area-tag patterns, seeded. A
// configuration file may hold anything (very long lines, NUL bytes, lines of
// only ';', quotes without end, a backslash at the end, tags and paths at
// and past their limits, no newline at the end): the reader must finish with
// code 0, build a well-formed list whose texts fit their fields, keep its
// descriptor count, and still read the good line that follows the damage.
// Patterns are checked and matched against random tags; every answer must
// be one of the documented codes, a match must be a real match, and patterns
// full of stars must not take exponential time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tool/area_list.h"
#include "tool/config_scan.h"
#include "tool/pattern.h"

namespace {

using testsupport::OpenDescriptorCount;

// A configuration file in memory: the cases rewrite it thousands of times,
// which a disk under load makes slow. The reader opens it by its path.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("squish.cfg", 0)) { EXPECT_GE(fd_, 0); }
  ~MemoryFile() { close(fd_); }
  void Set(const std::string &content) {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(pwrite(fd_, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

class NastyConfig {
 public:
  explicit NastyConfig(uint32_t seed) : rng_(seed) {}

  std::string Make() {
    std::string text;
    for (uint32_t n = Pick(12); n > 0; --n) text += Line();
    if (!text.empty() && Pick(3) == 0) text.pop_back(); // no newline at the end
    return text;
  }

 private:
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  std::string Word(size_t length) {
    std::string w(length, 'W');
    for (char &c : w) c = static_cast<char>('!' + Pick(94));
    return w;
  }

  std::string Keyword() {
    static const char *const words[] = {"EchoArea", "echoarea", "ECHOAREA", "NetArea", "netarea",
                                        "EchoAreaX", "Echo", "Origin", "BadArea", "DupeArea"};
    return words[Pick(sizeof words / sizeof words[0])];
  }

  std::string Line() {
    static const size_t limits[] = {0, 1, 20, 59, 60, 61, 126, 127, 128, 254, 255, 256, 4000};
    switch (Pick(12)) {
    case 0: // an area line with a tag and a path at or past their limits
      return Keyword() + " " + Word(limits[Pick(13)]) + " " + Word(limits[Pick(13)]) +
             (Pick(2) ? " -$" : "") + "\n";
    case 1: // a very long line, in any shape
      return Keyword() + std::string(limits[Pick(13)], Pick(2) ? ' ' : 'x') + Word(Pick(300)) + "\n";
    case 2: // NUL bytes
      return Keyword() + std::string(1, '\0') + " TAG path\n" + std::string(Pick(3), '\0') + "\n";
    case 3:
      return std::string(1 + Pick(200), ';') + "\n";
    case 4: // quotes without end; a ';' inside them
      return Keyword() + " \"TAG;still " + Word(Pick(40)) + "\n";
    case 5: // backslash at the end, or before the newline
      return Keyword() + " TAG path\\" + (Pick(2) ? "\n" : "\\\n");
    case 6: // control bytes and bytes above 127
    {
      std::string s = Keyword() + " ";
      for (uint32_t n = Pick(200); n > 0; --n) s += static_cast<char>(1 + Pick(255));
      return s + "\n";
    }
    case 7:
      return Pick(2) ? "\r\n" : "\n";
    case 8: // tabs and blanks only, or between the words
      return std::string(Pick(10), '\t') + Keyword() + "\t\t" + Word(8) + " \t" + Word(12) + "\r\n";
    default:
      return Keyword() + " " + Word(1 + Pick(20)) + " " + Word(1 + Pick(40)) + " -p\n";
    }
  }

  std::mt19937 rng_;
};

// The list is a proper double chain whose texts fit their fields.
void ExpectWellFormed(const AreaList &list, const std::string &what) {
  ToolInt count = 0;
  const AreaRecord *prev = nullptr;
  for (const AreaRecord *r = list.head; r != nullptr; r = r->next) {
    ASSERT_LT(count, 100000) << what << ": the chain does not end";
    EXPECT_EQ(r->prev, prev) << what;
    EXPECT_NE(std::memchr(r->tag, 0, sizeof r->tag), nullptr) << what;
    EXPECT_NE(std::memchr(r->path, 0, sizeof r->path), nullptr) << what;
    EXPECT_EQ(std::strpbrk(r->tag, " \t"), nullptr) << what << ": tag " << r->tag;
    EXPECT_EQ(std::strpbrk(r->path, " \t"), nullptr) << what << ": path " << r->path;
    prev = r;
    ++count;
  }
  EXPECT_EQ(list.tail, prev) << what;
  EXPECT_EQ(list.count, count) << what;
}

TEST(ConfigFuzz, NastyFilesReadWholeAndTheNextGoodLineSurvives) {
  MemoryFile file;
  const size_t descriptors = OpenDescriptorCount();
  int records = 0;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    const std::string what = "seed " + std::to_string(seed);
    std::string content = NastyConfig(seed).Make();
    // A good line behind the damage must still make its record.
    content += "\nEchoArea  LAST.ONE  /mail/last -$\n";
    file.Set(content);
    AreaList list;
    ASSERT_EQ(ReadAreaList(file.Path().c_str(), list), CfgOk) << what;
    ExpectWellFormed(list, what);
    ASSERT_NE(list.tail, nullptr) << what;
    EXPECT_STREQ(list.tail->tag, "LAST.ONE") << what;
    EXPECT_STREQ(list.tail->path, "/mail/last") << what;
    EXPECT_EQ(list.tail->kind, KindSquish) << what;
    EXPECT_FALSE(list.tail->isNetArea) << what;
    records += list.count;
    EXPECT_EQ(FreeAreaList(list), 0);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << what;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(records, 1000);
}

// Every line the scanner hands over fits the longest line and holds no
// newline, whatever the file.
int CheckPiece(int type, char *text, void *pieces) {
  EXPECT_EQ(type, kRawLine);
  EXPECT_LE(std::strlen(text), kMaxLineLength);
  EXPECT_EQ(std::strchr(text, '\n'), nullptr);
  ++*static_cast<int *>(pieces);
  return 0;
}

TEST(ConfigFuzz, RawPiecesStayWithinTheirBuffer) {
  MemoryFile file;
  const KeywordEntry none[] = {{"", kEndOfTable}};
  int pieces = 0;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    file.Set(NastyConfig(seed + 5000).Make());
    ScanDescriptor raw{CheckPiece, none, RawLines};
    ASSERT_EQ(ScanConfigFile(raw, file.Path().c_str(), &pieces), CfgOk) << seed;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(pieces, 500);
}

// ---- patterns ------------------------------------------------------------------

// An independent matcher for well-formed patterns with the documented
// meaning: the tag character upper-cased (a-z only), pattern characters as
// written. Returns false (in *ok) when it cannot parse the pattern.
struct Token {
  enum Kind { Literal, One, Star, Class } kind;
  char c = 0;
  bool negated = false;
  std::vector<std::pair<unsigned char, unsigned char>> ranges;
};

bool ParsePattern(const std::string &p, std::vector<Token> *out) {
  size_t i = 0;
  while (i < p.size()) {
    Token t{Token::Literal, 0, false, {}};
    char c = p[i];
    if (c == '*') {
      t.kind = Token::Star;
      ++i;
    } else if (c == '?') {
      t.kind = Token::One;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      t.c = p[i + 1];
      i += 2;
    } else if (c == '[') {
      t.kind = Token::Class;
      ++i;
      if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
        t.negated = true;
        ++i;
      }
      if (i >= p.size() || p[i] == ']') return false;
      while (i < p.size() && p[i] != ']') {
        auto take = [&](unsigned char *bound) {
          if (p[i] == '\\') ++i;
          if (i >= p.size()) return false;
          *bound = static_cast<unsigned char>(p[i++]);
          return true;
        };
        unsigned char low, high;
        if (!take(&low)) return false;
        high = low;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (i >= p.size() || p[i] == ']') return false;
          if (!take(&high)) return false;
        }
        t.ranges.push_back({std::min(low, high), std::max(low, high)});
      }
      if (i >= p.size()) return false;
      ++i; // ']'
    } else {
      t.c = c;
      ++i;
    }
    out->push_back(t);
  }
  return true;
}

bool TokenAccepts(const Token &t, char tagChar) {
  unsigned char u = static_cast<unsigned char>(tagChar >= 'a' && tagChar <= 'z' ? tagChar - 32 : tagChar);
  switch (t.kind) {
  case Token::One: return true;
  case Token::Literal: return static_cast<unsigned char>(t.c) == u;
  case Token::Class: {
    bool in = false;
    for (auto [low, high] : t.ranges) in = in || (u >= low && u <= high);
    return in != t.negated;
  }
  default: return false;
  }
}

bool ReferenceMatch(const std::vector<Token> &tokens, const std::string &tag) {
  // can[i][j]: tokens from i match tag from j.
  std::vector<std::vector<char>> can(tokens.size() + 1, std::vector<char>(tag.size() + 1, 0));
  can[tokens.size()][tag.size()] = 1;
  for (size_t i = tokens.size(); i-- > 0;) {
    for (size_t j = tag.size() + 1; j-- > 0;) {
      if (tokens[i].kind == Token::Star)
        can[i][j] = can[i + 1][j] || (j < tag.size() && can[i][j + 1]);
      else
        can[i][j] = j < tag.size() && TokenAccepts(tokens[i], tag[j]) && can[i + 1][j + 1];
    }
  }
  return can[0][0];
}

std::string RandomText(std::mt19937 &rng, const char *alphabet, size_t most) {
  std::string s(rng() % (most + 1), ' ');
  size_t n = std::strlen(alphabet);
  for (char &c : s) c = alphabet[rng() % n];
  return s;
}

TEST(PatternFuzz, RandomPatternsAnswerWithTheirCodesAndMatchOnlyRealMatches) {
  std::mt19937 rng(2024);
  int matches = 0, wellFormed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern = RandomText(rng, "**??[[]]!^--\\ABab0.", 14);
    int check = CheckPattern(pattern.c_str());
    ASSERT_TRUE(check >= PatternEmptyClass && check <= PatternOk) << pattern << " " << check;
    std::vector<Token> tokens;
    bool parsed = ParsePattern(pattern, &tokens);
    // Both agree on which patterns are well formed, except where the check
    // takes a negation mark for a member ("[!]" passes it, "[!-]" fails it).
    bool negation = pattern.find("[!") != std::string::npos || pattern.find("[^") != std::string::npos;
    if (!negation) {
      EXPECT_EQ(check == PatternOk, parsed) << "pattern " << pattern;
    }
    if (check == PatternOk) ++wellFormed;
    for (int k = 0; k < 4; ++k) {
      std::string tag = RandomText(rng, "ABab0.-!*[", 8);
      int result = MatchTag(pattern.c_str(), tag.c_str());
      ASSERT_TRUE(result >= MatchOk && result <= MatchBadPattern) << pattern << " / " << tag;
      if (result != MatchOk) continue;
      ++matches;
      if (check != PatternOk || !parsed) continue; // the run driver never matches these
      EXPECT_TRUE(ReferenceMatch(tokens, tag)) << "false match: " << pattern << " / " << tag;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(wellFormed, 2000);
  EXPECT_GT(matches, 1000);
}

// Without repeated stars (which the matcher treats specially at the end of
// a tag) and without a class of only a negation mark, every real match is
// found.
TEST(PatternFuzz, EveryRealMatchIsFoundForPlainPatterns) {
  std::mt19937 rng(77);
  int checked = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern = RandomText(rng, "*?[]!-\\AB0.", 10);
    if (pattern.find("**") != std::string::npos || pattern.find("[!]") != std::string::npos)
      continue;
    std::vector<Token> tokens;
    if (CheckPattern(pattern.c_str()) != PatternOk || !ParsePattern(pattern, &tokens)) continue;
    for (int k = 0; k < 4; ++k) {
      std::string tag = RandomText(rng, "ABab0.!", 7);
      if (!ReferenceMatch(tokens, tag)) continue;
      ++checked;
      EXPECT_EQ(MatchTag(pattern.c_str(), tag.c_str()), MatchOk) << pattern << " / " << tag;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(checked, 1000);
}

// Many stars against long tags that almost match: a backtracking matcher
// without its early exit would take time exponential in the stars.
TEST(PatternFuzz, ManyStarsFinish) {
  const std::string tag(60, 'A');
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*A";
  pattern += "*B";
  EXPECT_EQ(CheckPattern(pattern.c_str()), PatternOk);
  EXPECT_NE(MatchTag(pattern.c_str(), tag.c_str()), MatchOk);
  std::string longest(255, '*');
  EXPECT_EQ(MatchTag(longest.c_str(), tag.c_str()), MatchOk);
  std::string questions = std::string(127, '?') + std::string(128, '*');
  EXPECT_NE(MatchTag(questions.c_str(), tag.c_str()), MatchOk);
}

} // namespace
