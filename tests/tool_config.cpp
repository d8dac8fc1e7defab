// The SQUISH.CFG scanner and the area list built from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tool/area_flags.h"
#include "tool/area_list.h"
#include "tool/config_scan.h"

namespace {

using testsupport::OpenDescriptorCount;
using testsupport::TempDir;

// Writes content under dir and returns the file's path.
std::string WriteTo(const TempDir &dir, const std::string &name, const std::string &content) {
  // Calling this again with the same name rewrites the file, which the table-driven tests rely on
  // to reuse case.cfg.
  dir.WriteFile(name, content);
  return dir.Path(name);
}

// Records one handler call. The type is the keyword's table value, -1 for an unknown word passed
// on under AllowUnknown, or -2 for a raw line. The defaulted == lets whole vectors be compared.
struct Seen {
  int type;
  std::string text;
  bool operator==(const Seen &) const = default;
};

// Lets gtest print Seen values in failure messages.
std::ostream &operator<<(std::ostream &out, const Seen &seen) {
  return out << "{" << seen.type << ", \"" << seen.text << "\"}";
}

struct Recorder {
  std::vector<Seen> lines;
  int failOnCall = 0; // 1-based call that returns failCode
  int failCode = 0;
};

// Keeps a copy of each line and returns failCode on the call whose number equals failOnCall, else
// 0. With failOnCall 0 no call matches, since the count is at least 1 after the push.
int RecordLine(int type, char *text, void *userData) {
  auto *recorder = static_cast<Recorder *>(userData);
  recorder->lines.push_back({type, text});
  return static_cast<int>(recorder->lines.size()) == recorder->failOnCall ? recorder->failCode : 0;
}

// The values 1 to 3 become the type handed to the handler, and the entry with the empty name and
// kEndOfTable ends the table.
const KeywordEntry kTestKeywords[] = {
    {"NetArea", 1},
    {"EchoArea", 2},
    {"ABCDEFGHIJKLMNOPQRST", 3}, // a keyword of the full 20 characters
    {"", kEndOfTable},
};

struct ScanCase {
  const char *name;
  std::string content;
  uint16_t flags;
  int expectedCode;
  std::vector<Seen> expectedLines;
};

TEST(ScanConfigFile, LinesReachTheHandlerAsDescribed) {
  // The NetArea inside this long line must not start a new line, so the scanner may not split the
  // line at any buffer size below the limit.
  const std::string x118(118, 'X');
  const std::string xLongest(kMaxLineLength - 9, 'X'); // "EchoArea " and this: the longest line
  // Rules shown in the cases: cutting a comment keeps the blank before it, and an indented blank
  // or comment-only line is an empty word rather than skipped. A refused line stops the scan with
  // only the earlier lines handed on. A NUL ends that line's text, but the next line is still
  // read.
  const ScanCase cases[] = {
      {"empty file", "", AllowUnknown, CfgOk, {}},
      {"comment and empty lines skipped", "; comment\n\n;EchoArea A B\nEchoArea A B\n", 0, CfgOk, {{2, "A B"}}},
      {"trailing comment cut, blank before it kept", "EchoArea A B ; old path\n", 0, CfgOk, {{2, "A B "}}},
      {"last line without newline", "NetArea N n", 0, CfgOk, {{1, "N n"}}},
      {"tabs around the keyword", "\tEchoArea\t\tT\tP\n", 0, CfgOk, {{2, "T\tP"}}},
      {"keyword case ignored", "ECHOAREA a\nechoarea b\nEchoArea c\nnetAREA d\n", 0, CfgOk,
       {{2, "a"}, {2, "b"}, {2, "c"}, {1, "d"}}},
      {"keyword glued to a comment", "EchoArea;\n", 0, CfgOk, {{2, ""}}},
      {"quoted semicolon kept", "EchoArea \"A;B\" C\n", 0, CfgOk, {{2, "\"A;B\" C"}}},
      {"semicolon after closing quote cuts", "EchoArea \"A\";B\n", 0, CfgOk, {{2, "\"A\""}}},
      {"escaped semicolon kept", "EchoArea A\\;B C\n", 0, CfgOk, {{2, "A\\;B C"}}},
      {"escaped quote opens nothing", "EchoArea A\\\"B;C\n", 0, CfgOk, {{2, "A\\\"B"}}},
      {"backslash at the end", "EchoArea A\\\n", 0, CfgOk, {{2, "A\\"}}},
      {"DOS line ends", "EchoArea A B\r\n\r\nNetArea C D\r\n", 0, CfgOk, {{2, "A B"}, {1, "C D"}}},
      {"unknown word passed on with AllowUnknown", "Origin My System\n", AllowUnknown, CfgOk,
       {{-1, "My System"}}},
      {"word that only begins with a keyword", "EchoAreas A B\n", AllowUnknown, CfgOk, {{-1, "A B"}}},
      {"unknown word refused without AllowUnknown", "EchoArea A\nOrigin X\nEchoArea B\n", 0, CfgUnknownToken,
       {{2, "A"}}},
      {"blank line is an empty word", "   \nEchoArea A\n", AllowUnknown, CfgOk, {{-1, ""}, {2, "A"}}},
      {"blank line refused without AllowUnknown", "   \n", 0, CfgUnknownToken, {}},
      {"indented comment is an empty word", "  ; note\n", AllowUnknown, CfgOk, {{-1, ""}}},
      {"words compared over 20 characters", "ABCDEFGHIJKLMNOPQRSTUVW rest\nabcdefghijklmnopqrst r2\n", 0, CfgOk,
       {{3, "rest"}, {3, "r2"}}},
      {"raw lines", "EchoArea A ; c\n  x y\n;skipped\n", RawLines | AllowUnknown, CfgOk,
       {{-2, "EchoArea A "}, {-2, "  x y"}}},
      {"long line read whole", "EchoArea " + x118 + "NetArea TAIL path\n", 0, CfgOk,
       {{2, x118 + "NetArea TAIL path"}}},
      {"line of the longest length", "EchoArea " + xLongest + "\r\nNetArea N", 0, CfgOk,
       {{2, xLongest}, {1, "N"}}},
      {"longest line without a line end", "EchoArea " + xLongest, 0, CfgOk, {{2, xLongest}}},
      {"line one character too long", "EchoArea A\n;\n\nEchoArea " + xLongest + "Z\nNetArea N\n", 0,
       CfgLineTooLong, {{2, "A"}}},
      {"too long without a line end", "EchoArea " + xLongest + "Z", 0, CfgLineTooLong, {}},
      {"NUL byte ends the line's text", std::string("EchoArea A\0B\nNetArea N\n", 22), 0, CfgOk,
       {{2, "A"}, {1, "N"}}},
  };
  // One directory serves all cases, and case.cfg is rewritten for each.
  TempDir dir;
  for (const ScanCase &c : cases) {
    std::string path = WriteTo(dir, "case.cfg", c.content);
    Recorder recorder;
    // The descriptor holds the handler, the keyword table and the flags, in that order.
    const ScanDescriptor descriptor{RecordLine, kTestKeywords, c.flags};
    EXPECT_EQ(ScanConfigFile(descriptor, path.c_str(), &recorder), c.expectedCode) << c.name;
    EXPECT_EQ(recorder.lines, c.expectedLines) << c.name;
  }
}

TEST(ScanConfigFile, HandlerCodesPassThroughAndEndTheScan) {
  TempDir dir;
  std::string path = WriteTo(dir, "s.cfg", "EchoArea A\nEchoArea B\nEchoArea C\n");
  // Brace-initialising int from the enumerators gives a single int list. 7 and -5 show that a code
  // the scanner does not define is still returned unchanged.
  for (int code : {int{CfgNoMemory}, int{CfgParseError}, 7, -5}) {
    Recorder recorder;
    recorder.failOnCall = 2;
    recorder.failCode = code;
    EXPECT_EQ(ScanConfigFile({RecordLine, kTestKeywords, 0}, path.c_str(), &recorder), code);
    EXPECT_EQ(recorder.lines.size(), 2u) << "no line after the failing one is read";
  }
}

// Line numbers count every line of the file, skipped ones too, so that the
// message about a refused line leads the user to it.
TEST(ScanConfigFile, PlaceOfTheEnd) {
  TempDir dir;
  const std::string tooLong(kMaxLineLength + 1, 'x');
  std::string path = WriteTo(dir, "s.cfg", "EchoArea A\n; note\n\r\n\nEchoArea " + tooLong + "\nEchoArea C\n");
  Recorder recorder;
  ScanPlace place;
  // The preset value shows that osError is set to 0 when the failure is not an OS error.
  place.osError = 99;
  EXPECT_EQ(ScanConfigFile({RecordLine, kTestKeywords, 0}, path.c_str(), &recorder, &place), CfgLineTooLong);
  EXPECT_EQ(place.line, 5);
  EXPECT_EQ(place.osError, 0);
  EXPECT_EQ(recorder.lines, (std::vector<Seen>{{2, "A"}}));
  path = WriteTo(dir, "s.cfg", "EchoArea A\nEchoArea B");
  EXPECT_EQ(ScanConfigFile({RecordLine, kTestKeywords, 0}, path.c_str(), &recorder, &place), CfgOk);
  EXPECT_EQ(place.line, 2);
}

// Only a regular file is read: a FIFO would wait for a writer for ever, a
// directory or a device is no configuration.
TEST(ScanConfigFile, FileErrors) {
  // A missing file gives CfgNoFile, with ENOENT in place.osError. The directory, the FIFO and
  // /dev/null are refused as CfgNotAFile before any line reaches the handler.
  TempDir dir;
  Recorder recorder;
  const ScanDescriptor descriptor{RecordLine, kTestKeywords, AllowUnknown};
  ScanPlace place;
  EXPECT_EQ(ScanConfigFile(descriptor, dir.Path("missing.cfg").c_str(), &recorder, &place), CfgNoFile);
  EXPECT_EQ(place.osError, ENOENT);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  for (const std::string &path : {dir.path(), dir.Path("fifo"), std::string("/dev/null")})
    EXPECT_EQ(ScanConfigFile(descriptor, path.c_str(), &recorder), CfgNotAFile) << path;
  EXPECT_TRUE(recorder.lines.empty());
}

// Five scans end by a handler stop, success, an unknown token, a non-file and a too-long line. The
// descriptor count afterwards equals the count before, so none of these exits leaves a descriptor
// open.
TEST(ScanConfigFile, EveryEndClosesTheFile) {
  TempDir dir;
  std::string good = WriteTo(dir, "good.cfg", "EchoArea A\n");
  std::string bad = WriteTo(dir, "bad.cfg", "Unknown A\n");
  const size_t before = OpenDescriptorCount();
  Recorder stops;
  stops.failOnCall = 1;
  stops.failCode = 9;
  EXPECT_EQ(ScanConfigFile({RecordLine, kTestKeywords, 0}, good.c_str(), &stops), 9);
  Recorder recorder;
  EXPECT_EQ(ScanConfigFile({RecordLine, kTestKeywords, 0}, good.c_str(), &recorder), CfgOk);
  EXPECT_EQ(ScanConfigFile({RecordLine, kTestKeywords, 0}, bad.c_str(), &recorder), CfgUnknownToken);
  EXPECT_EQ(ScanConfigFile({RecordLine, kTestKeywords, 0}, dir.path().c_str(), &recorder), CfgNotAFile);
  std::string tooLong = WriteTo(dir, "long.cfg", std::string(kMaxLineLength + 1, 'x'));
  EXPECT_EQ(ScanConfigFile({RecordLine, kTestKeywords, 0}, tooLong.c_str(), &recorder), CfgLineTooLong);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// A quote hides ';' until it closes, a backslash takes the next character literally, and a newline
// also ends the text. An unclosed quote keeps everything. In A\"B";C the escaped quote opens
// nothing, the later plain quote opens one, and ;C inside it survives.
TEST(ScanSteps, StripCommentAndFirstWord) {
  struct {
    const char *line;
    const char *stripped;
  } strips[] = {
      {"A;B", "A"},          {"\"A;B\";C", "\"A;B\""}, {"A\\;B;C", "A\\;B"},
      {"A\nB", "A"},          {"\\", "\\"},            {"\"open ; quote", "\"open ; quote"},
      {"A\\\"B\";C", "A\\\"B\";C"},
  };
  for (const auto &s : strips) {
    std::string line = s.line;
    StripComment(line.data());
    EXPECT_STREQ(line.c_str(), s.stripped) << s.line;
  }
  // FirstWord skips leading blanks and tabs and copies the word cut to kMaxKeyword characters (20
  // here). It returns the text after the blanks that follow the whole word, so an over-long word's
  // tail is not left behind as text.
  char word[kMaxKeyword + 1];
  std::string line = " \t EchoArea \t TAG path";
  char *rest = FirstWord(line.data(), word);
  EXPECT_STREQ(word, "EchoArea");
  EXPECT_STREQ(rest, "TAG path");
  std::string longWord = "ABCDEFGHIJKLMNOPQRSTUVWXYZ tail";
  rest = FirstWord(longWord.data(), word);
  EXPECT_STREQ(word, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_STREQ(rest, "tail");
  // Matching takes the whole word and ignores case. A prefix or the empty string gives -1, so the
  // end entry's empty name never matches.
  EXPECT_EQ(LookupKeyword(kTestKeywords, "Echo"), -1);
  EXPECT_EQ(LookupKeyword(kTestKeywords, ""), -1);
  EXPECT_EQ(LookupKeyword(kTestKeywords, "eChOaReA"), 2);
}

// ---- the area list ----------------------------------------------------------

struct AreaView {
  // Holds a record's fields as plain values, so expected lists can be written as literals and
  // compared.
  std::string tag, path;
  bool isSquish, isNetArea;
  bool operator==(const AreaView &) const = default;
};

std::ostream &operator<<(std::ostream &out, const AreaView &a) {
  return out << "{" << a.tag << ", " << a.path << ", squish=" << a.isSquish << ", net=" << a.isNetArea << "}";
}

// The list's records in order, after checking that its links agree.
std::vector<AreaView> Records(const AreaList &list) {
  // Walks from head to tail, checking each prev link against the record before it. Then it checks
  // that the tail is the last record and that count equals the number walked.
  std::vector<AreaView> views;
  const AreaRecord *previous = nullptr;
  for (const AreaRecord *r = list.head; r != nullptr; r = r->next) {
    EXPECT_EQ(r->prev, previous);
    views.push_back({r->tag, r->path, r->kind == KindSquish, r->isNetArea});
    previous = r;
  }
  EXPECT_EQ(list.tail, previous);
  EXPECT_EQ(list.count, static_cast<ToolInt>(views.size()));
  return views;
}

TEST(ReadAreaList, AreaLinesBecomeRecordsInFileOrder) {
  const std::string tag70(70, 'T');
  const std::string path300(300, 'p');
  TempDir dir;
  // Area lines keep file order, and Address, Origin and the unknown BadArea give no record. A
  // repeated tag becomes a second record, and a line without a path gets an empty one. -$ marks
  // Squish anywhere, even inside the tag TAG-$ or glued as -0-$m200.
  std::string cfg = WriteTo(dir, "squish.cfg",
                              "; SQUISH.CFG\n"
                              "Address 2:240/1\n"
                              "Origin Kelvorn test\n"
                              "NetArea NETMAIL /fido/netmail\n"
                              "EchoArea\tFIDO.GER\t/fido/fidoger\t-$\n"
                              "echoarea dos.prog /fido/dosprog -p1\n"
                              "ECHOAREA GLUED /fido/glued -0-$m200\n"
                              "EchoArea " + tag70 + " /fido/long\n"
                              "EchoArea FIDO.GER /fido/again -$\n"
                              "EchoArea NOPATH\n"
                              "EchoArea TAG-$ /fido/marker-in-tag\n"
                              "EchoArea BIG " + path300 + " " + std::string(200, 'd') + " -$\n"
                              "BadArea X /x -$\n");
  AreaList list;
  ASSERT_EQ(ReadAreaList(cfg.c_str(), list), CfgOk);
  const std::vector<AreaView> expected = {
      {"NETMAIL", "/fido/netmail", false, true},
      {"FIDO.GER", "/fido/fidoger", true, false},
      {"dos.prog", "/fido/dosprog", false, false},
      {"GLUED", "/fido/glued", true, false},
      {tag70.substr(0, 60), "/fido/long", false, false},
      {"FIDO.GER", "/fido/again", true, false},
      {"NOPATH", "", false, false},
      {"TAG-$", "/fido/marker-in-tag", true, false},
      // Lines are read whole: the path is cut only to its field, and the
      // marker far behind it is still seen.
      {"BIG", path300.substr(0, 255), true, false},
  };
  EXPECT_EQ(Records(list), expected);
  // Freeing returns 0 and leaves the list empty.
  EXPECT_EQ(FreeAreaList(list), 0);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0);
}

TEST(ReadAreaList, MissingFileLeavesAnEmptyList) {
  TempDir dir;
  AreaList list;
  // The list is empty afterwards, even with a preset count and a missing file.
  list.count = 3; // whatever was there before is forgotten
  EXPECT_EQ(ReadAreaList(dir.Path("none.cfg").c_str(), list), CfgNoFile);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.count, 0);
}

TEST(AreaLineHandler, KeepsTheFirst60And255Characters) {
  AreaList list;
  std::string text = std::string(70, 'T') + "\t" + std::string(300, 'p') + " -$";
  // A tab may separate tag and path. A type other than EchoAreaLine adds no record, as the single
  // record below shows.
  EXPECT_EQ(AreaLineHandler(EchoAreaLine, text.data(), &list), 0);
  std::string other = "TAG path";
  EXPECT_EQ(AreaLineHandler(-1, other.data(), &list), 0);
  const std::vector<AreaView> expected = {{std::string(60, 'T'), std::string(255, 'p'), true, false}};
  EXPECT_EQ(Records(list), expected);
  FreeAreaList(list);
}

// -0 marks a passthrough area only as a flag among the options behind the
// path, alone or glued to other flags; "-$" keeps its rule of counting
// anywhere on the line.
TEST(AreaLineHandler, PassthroughFlagAmongTheOptions) {
  // Each case builds a fresh list from one line and checks its only record. "-x -0" shows that an
  // unknown flag before -0 does not stop the search.
  struct Case {
    std::string text; // the line behind the keyword
    bool passthrough, squish;
  } cases[] = {
      {"P /p -0", true, false},
      {"P /p -$ -0 2:240/1 2:240/2", true, true},
      {"P /p\t-0-$m200", true, true},
      {"P /p -$m200-0", true, true},
      {"P /p -x -0", true, false},
      {"P /p -05", false, false},      // a flag 0 with a value is another flag
      {"P /p - 0", false, false},      // a lone '-' and a word
      {"P /p 2:240/1-0", false, false}, // inside a word that holds no flags
      {"P-0 /p -$", false, true},       // inside the tag
      {"P /fido/echo-0 -$", false, true}, // inside the path
      {"P", false, false},
  };
  for (const Case &c : cases) {
    AreaList list;
    std::string text = c.text;
    ASSERT_EQ(AreaLineHandler(EchoAreaLine, text.data(), &list), 0);
    ASSERT_NE(list.head, nullptr);
    EXPECT_EQ(list.head->isPassthrough, c.passthrough) << c.text;
    EXPECT_EQ(list.head->kind == KindSquish, c.squish) << c.text;
    FreeAreaList(list);
  }
}

// Only words that begin with '-' hold flags. Inside one, each '-' starts a flag whose letter is
// the next character and whose value runs to the next '-' or blank. So -0-$m200 gives 0, and $
// with m200, while a dash with nothing after it gives no flag.
TEST(AreaFlagScanner, FlagsInOrderWithTheirValues) {
  AreaFlagScanner scanner("-0-$m200 2:240/1 -p2:240/5\t  -$d30- -");
  std::vector<std::pair<char, std::string>> flags;
  for (AreaFlag flag; scanner.Next(&flag);) flags.emplace_back(flag.letter, std::string(flag.value));
  const std::vector<std::pair<char, std::string>> expected = {
      {'0', ""}, {'$', "m200"}, {'p', "2:240/5"}, {'$', "d30"}};
  EXPECT_EQ(flags, expected);
  AreaFlag none;
  // Empty text and text with no dash word both yield no flag.
  EXPECT_FALSE(AreaFlagScanner("").Next(&none));
  EXPECT_FALSE(AreaFlagScanner("  2:240/1 ").Next(&none));
}

TEST(AreaListPieces, TakeWordAndAppend) {
  // Six bytes hold five characters and the terminator. TakeWord skips leading blanks, copies at
  // most the limit, and returns the point right after the whole word, leaving the following blanks
  // for the next call. At the end of the text it gives an empty word.
  char word[6];
  const char *text = "\t ABCDEFGH  next";
  const char *end = TakeWord(text, word, 5);
  EXPECT_STREQ(word, "ABCDE");
  EXPECT_STREQ(end, "  next");
  end = TakeWord(end, word, 5);
  EXPECT_STREQ(word, "next");
  EXPECT_STREQ(end, "");
  end = TakeWord(end, word, 5);
  EXPECT_STREQ(word, "");

  // New records start empty and unlinked. AppendArea adds each at the tail, links it both ways and
  // counts it, and FreeAreaList brings the count back to 0.
  AreaList list;
  AreaRecord *a = NewAreaRecord();
  AreaRecord *b = NewAreaRecord();
  ASSERT_TRUE(a && b);
  EXPECT_STREQ(a->tag, "");
  EXPECT_FALSE(a->kind == KindSquish || a->isNetArea || a->prev || a->next);
  AppendArea(list, a);
  AppendArea(list, b);
  EXPECT_EQ(list.head, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->prev, a);
  EXPECT_EQ(list.tail, b);
  EXPECT_EQ(list.count, 2);
  FreeAreaList(list);
  EXPECT_EQ(list.count, 0);
}

} // namespace

namespace {

// The limits of an area line, wherever they stand among the options and
// glued to other flags or not; the first malformed one is kept as written.
TEST(AreaLineHandler, RetentionLimitsAmongTheOptions) {
  // The last repeated limit wins. m accepts up to 4294967295, and d and s accept up to 65535. A
  // bad flag does not stop later good ones (-$m -$d30 still sets 30 days), and why is filled
  // exactly when badFlag is. The shown flag turns the escape byte into '?' and keeps 42 characters
  // before the dots.
  struct Case {
    std::string text; // the line behind the keyword
    bool given;
    uint32_t maxMessages, days, keepFirst;
    std::string badFlag;
  } cases[] = {
      {"P /p -$m500", true, 500, 0, 0, ""},
      {"P /p -$ -$m500 2:240/1", true, 500, 0, 0, ""},
      {"P /p -$d30 -$s2", true, 0, 30, 2, ""},
      {"P /p -p2:240/5-$m500-$s3\t-$d7", true, 500, 7, 3, ""},
      {"P /p -$m200-0", true, 200, 0, 0, ""},
      {"P /p -$m100 -$m300", true, 300, 0, 0, ""}, // the later one
      {"P /p -$m0 -$d0", true, 0, 0, 0, ""},      // given, and none
      {"P /p -$m4294967295 -$d65535 -$s65535", true, 4294967295u, 65535, 65535, ""},
      {"P /p -$", false, 0, 0, 0, ""},
      {"P /p -$gA -$nName", false, 0, 0, 0, ""}, // other -$ flags
      {"P-$m5 /p -$", false, 0, 0, 0, ""},       // inside the tag
      {"P /fido-$m5 -$", false, 0, 0, 0, ""},    // inside the path
      {"P /p 2:240/1-$m5 -$", false, 0, 0, 0, ""}, // inside a word without flags
      {"P /p -$mx", true, 0, 0, 0, "-$mx"},
      {"P /p -$m -$d30", true, 0, 30, 0, "-$m"},
      {"P /p -$m 500", true, 0, 0, 0, "-$m"},
      {"P /p -$m4294967296", true, 0, 0, 0, "-$m4294967296"},
      {"P /p -$d65536 -$s1x", true, 0, 0, 0, "-$d65536"}, // the first bad one
      {"P /p -$s+2", true, 0, 0, 0, "-$s+2"},
      {"P /p -$m5\x1b" + std::string(60, '9'), true, 0, 0, 0,
       "-$m5?" + std::string(37, '9') + "..."}, // shown on one line, cut
  };
  for (const Case &c : cases) {
    AreaList list;
    std::string text = c.text;
    ASSERT_EQ(AreaLineHandler(EchoAreaLine, text.data(), &list), 0);
    ASSERT_NE(list.head, nullptr);
    const LineLimits &line = list.head->lineLimits;
    EXPECT_EQ(line.given, c.given) << c.text;
    EXPECT_EQ(line.limits.maxMessages, c.maxMessages) << c.text;
    EXPECT_EQ(line.limits.days, c.days) << c.text;
    EXPECT_EQ(line.limits.keepFirst, c.keepFirst) << c.text;
    EXPECT_EQ(line.badFlag, c.badFlag) << c.text;
    EXPECT_EQ(line.why.empty(), c.badFlag.empty()) << c.text;
    FreeAreaList(list);
  }
}

// Each record knows its line in the file, so that a bad limit can be
// reported where the sysop finds it.
TEST(ReadAreaList, RecordsKeepTheirLineNumbers) {
  TempDir dir;
  std::string cfg = WriteTo(dir, "squish.cfg",
                            "; SQUISH.CFG\n"
                            "\n"
                            "EchoArea ONE /fido/one -$\r\n"
                            "Origin x\n"
                            "; comment\n"
                            "EchoArea TWO /fido/two -$mx\n");
  AreaList list;
  ASSERT_EQ(ReadAreaList(cfg.c_str(), list), CfgOk);
  ASSERT_NE(list.head, nullptr);
  ASSERT_NE(list.head->next, nullptr);
  EXPECT_EQ(list.head->line, 3);
  EXPECT_EQ(list.head->next->line, 6);
  EXPECT_EQ(list.head->next->lineLimits.badFlag, "-$mx");
  EXPECT_EQ(list.scanning, nullptr);
  FreeAreaList(list);
}

} // namespace
