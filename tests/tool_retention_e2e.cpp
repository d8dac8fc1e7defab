// End-to-end runs of kelvo and kelvo2 with the retention options: -c (each
// area's limits, from its EchoArea line or its base header), -m (the newest
// n stay) and -x (areas left out). Every case runs the dry run on one copy
// of a base and the real run on another: the dry run must list exactly the
// messages the real run removes, and what is left must be what the rules
// keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

#include "tests/support/msg_builder.h"
#include "tests/support/program_run.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_subjects.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_fixture.h"
#include "tests/support/tool_programs.h"

namespace {

using namespace testsupport;

// The subjects of the short header lines ("#0003  -- 01.02.126 Sender:
// 'Message 3'") in a run's output, in order.
std::vector<std::string> ListedSubjects(const std::string &output) {
  static const std::regex kShortLine(R"(^#\d{4,} [ *][R-][T-] \d\d\.\d\d\.\d{2,3} .*:  '(.*)'$)");
  std::vector<std::string> subjects;
  for (const std::string &line : Lines(output)) {
    std::smatch m;
    if (std::regex_match(line, m, kShortLine)) subjects.push_back(m[1]);
  }
  return subjects;
}

// What the base holds: eight messages, oldest first. The command line's
// rules (7 days for read messages, 14 for threads, unread ones kept) make
// 1, 3 and 4 due.
struct Stored {
  double ageDays;
  uint32_t attributes;
  bool thread;
};
const Stored kStored[] = {{40.5, AttrRead, false}, {35.5, 0, false}, {20.5, AttrRead, true}, {12.5, AttrRead, false},
                          {9.5, 0, false},         {5.5, AttrRead, false}, {3.5, AttrRead, false}, {1.5, 0, false}};

struct HeaderLimits {
  uint32_t messageLimit = 0, keepFirst = 0;
  uint16_t days = 0;
};

class RetentionEndToEnd : public testing::TestWithParam<Program> {
protected:
  void SetUp() override {
    now_ = NowInUtc();
  }

  SquishFixture Base(const HeaderLimits &limits) const {
    SquishFixture fx;
    for (size_t i = 0; i < std::size(kStored); ++i) {
      const std::string k = std::to_string(i + 1);
      const time_t when = (now_ - static_cast<time_t>(kStored[i].ageDays * kDay)) & ~time_t{1};
      fx.AddMessage(MessageAt(kStored[i].attributes, when, kStored[i].thread ? 10 : -1, ("Sender " + k).c_str(),
                              ("Message " + k).c_str()),
                    "Text " + k + "\r");
    }
    fx.header.dwMessageLimit = limits.messageLimit;
    fx.header.dwKeepFirst = limits.keepFirst;
    fx.header.wAuxLimit = limits.days;
    return fx;
  }

  // Writes SQUISH.CFG under dir with the given lines and runs the program
  // with it.
  ProgramResult Run(const std::string &dir, const std::string &lines, std::vector<std::string> args) {
    std::ofstream(dir + "/SQUISH.CFG") << "; test setup\nNetArea NETMAIL " << dir << "/NETMAIL -$\n" << lines;
    return RunWithConfig(GetParam(), dir + "/SQUISH.CFG", std::move(args));
  }

  time_t now_ = 0;
};

struct RetentionCase {
  const char *name;
  std::string flags; // behind the path on the EchoArea line
  HeaderLimits header;
  std::vector<std::string> args;
  std::vector<uint32_t> kept; // the messages the rules keep
};

TEST_P(RetentionEndToEnd, DryRunListsExactlyWhatTheRealRunRemoves) {
  const RetentionCase cases[] = {
      {"line count limit", "-$m5", {}, {"-c"}, {4, 5, 6, 7, 8}},
      {"line limit behind the marker", "-$ -$m5 2:240/1", {}, {"-c"}, {4, 5, 6, 7, 8}},
      {"days and first kept", "-$d10 -$s2", {}, {"-c"}, {1, 2, 5, 6, 7, 8}},
      {"glued to other flags", "-p2:240/5-$m6-$s1", {}, {"-c"}, {1, 4, 5, 6, 7, 8}},
      {"header count limit", "-$", {4, 0, 0}, {"-c"}, {5, 6, 7, 8}},
      {"header days limit, first kept", "-$", {0, 0x10001, 20}, {"-c"}, {1, 4, 5, 6, 7, 8}},
      {"line over header", "-$ -$m6", {2, 0, 0}, {"-c"}, {3, 4, 5, 6, 7, 8}},
      {"no limits: the command line's rules", "-$", {}, {"-c"}, {2, 5, 6, 7, 8}},
      {"first kept alone: the command line's rules", "-$ -$s3", {}, {"-c"}, {1, 2, 3, 5, 6, 7, 8}},
      {"count limit below the protected count", "-$ -$m2 -$s3", {}, {"-c"}, {1, 2, 3}},
      {"-m without -c ignores every limit", "-$ -$m2", {2, 0, 0}, {"-m3"}, {6, 7, 8}},
      {"-m with -c", "-$ -$d30 -$s1", {}, {"-c", "-m4"}, {1, 5, 6, 7, 8}},
      {"-m with the command line's -u", "-$", {}, {"-m6", "-u"}, {5, 6, 7, 8}},
  };
  for (const RetentionCase &c : cases) {
    SCOPED_TRACE(c.name);
    SquishScratch dry, real;
    const SquishFixture fx = Base(c.header);
    WrittenBase dryBase = fx.Write(dry.dir(), "AREA"), realBase = fx.Write(real.dir(), "AREA");
    const std::vector<uint8_t> drySqd = ReadAll(dryBase.sqd), drySqi = ReadAll(dryBase.sqi);

    std::vector<std::string> args = c.args;
    args.push_back("-d");
    args.push_back("AREA");
    ProgramResult listed = Run(dry.dir(), "EchoArea AREA " + dryBase.path + " " + c.flags + "\n", args);
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(ReadAll(dryBase.sqd), drySqd) << "the dry run wrote";
    EXPECT_EQ(ReadAll(dryBase.sqi), drySqi) << "the dry run wrote";

    args.erase(args.end() - 2); // without -d
    ProgramResult removed = Run(real.dir(), "EchoArea AREA " + realBase.path + " " + c.flags + "\n", args);
    ASSERT_EQ(removed.status, 0) << removed.output;

    std::vector<std::string> gone;
    const std::vector<std::string> left = Subjects(realBase.path);
    for (const std::string &s : Named({1, 2, 3, 4, 5, 6, 7, 8}))
      if (std::find(left.begin(), left.end(), s) == left.end()) gone.push_back(s);
    EXPECT_EQ(left, Named(c.kept));
    EXPECT_EQ(ListedSubjects(listed.output), gone) << listed.output;
    EXPECT_EQ(ListedSubjects(removed.output), gone) << removed.output;
    const std::string summary = ": " + std::to_string(gone.size()) + " of 8 message(s) were expired.\n";
    EXPECT_TRUE(listed.output.ends_with(dryBase.path + summary)) << listed.output;
    EXPECT_TRUE(removed.output.ends_with(realBase.path + summary)) << removed.output;
    EXPECT_EQ(BaseProblems(realBase.path), "");
  }
}

// What a run with -c or -m says before the messages: the area's limits and
// where they come from, the cutoffs of the rules that apply, the -m count.
TEST_P(RetentionEndToEnd, ReportNamesTheRulesOfEachArea) {
  const Program &p = GetParam();
  SquishScratch scratch;
  WrittenBase own = Base({}).Write(scratch.dir(), "OWN");
  WrittenBase stored = Base({0, 0, 20}).Write(scratch.dir(), "STORED");
  WrittenBase plain = Base({}).Write(scratch.dir(), "PLAIN");
  const std::string lines = "EchoArea OWN " + own.path + " -$ -$m5 -$s2\nEchoArea STORED " + stored.path +
                            " -$\nEchoArea PLAIN " + plain.path + " -$\n";
  ProgramResult r = Run(scratch.dir(), lines, {"-c", "-m7", "-d", "*"});
  const std::string in = p.patternInCutoffs ? "in '*' " : "";
  const std::string expected =
      std::string(p.banner) + "Area limits: at most 5 messages, the first 2 kept (EchoArea line)\n" +
      "Mails beyond the newest 7 expire\n\n" + own.path + ": 3 of 8 message(s) were expired.\n" +
      "Area limits: 20 days (base header)\nAll mails expire at <time>\nMails beyond the newest 7 expire\n\n" +
      stored.path + ": 3 of 8 message(s) were expired.\n" + "Area limits: none of its own\nRead mails " + in +
      "expire at <time>\nUnread mails " + in + "do not expire\nThread mails " + in +
      "expire at <time>\nMails beyond the newest 7 expire\n\n" + plain.path + ": 3 of 8 message(s) were expired.\n";
  std::string out = MaskCutoffs(r.output);
  // The listed lines are checked above; here the report around them.
  out = std::regex_replace(out, std::regex("#[^\n]*\n"), "");
  EXPECT_EQ(out, expected);
  EXPECT_EQ(r.status, 0);
}

// The long listing says which rule made each message due.
TEST_P(RetentionEndToEnd, LongListingNamesTheRule) {
  SquishScratch scratch;
  WrittenBase base = Base({}).Write(scratch.dir(), "AREA");
  ProgramResult r = Run(scratch.dir(), "EchoArea AREA " + base.path + " -$ -$d30\n", {"-c", "-m6", "-d+", "AREA"});
  std::vector<std::string> due;
  for (const std::string &line : Lines(r.output))
    if (line.starts_with("MsgNr: ") || line.starts_with("Due: ")) due.push_back(line);
  EXPECT_EQ(due, (std::vector<std::string>{"MsgNr: 1 RD", "Due: older than the area's 30 days; not among the newest 6",
                                           "MsgNr: 2", "Due: older than the area's 30 days; not among the newest 6"}));
  r = Run(scratch.dir(), "EchoArea AREA " + base.path + " -$\n", {"-m7", "-d+", "AREA"});
  due.clear();
  for (const std::string &line : Lines(r.output))
    if (line.starts_with("Due: ")) due.push_back(line);
  EXPECT_EQ(due, (std::vector<std::string>{"Due: read, older than 7 days; not among the newest 7",
                                           "Due: in a thread, older than 14 days", "Due: read, older than 7 days"}));
  EXPECT_EQ(r.status, 0);
}

// The analysis tells each area's limits and how many messages each rule
// would remove, and changes nothing.
TEST_P(RetentionEndToEnd, AnalysisCountsWhatEachRuleWouldRemove) {
  SquishScratch scratch;
  WrittenBase base = Base({}).Write(scratch.dir(), "AREA");
  const std::vector<uint8_t> sqd = ReadAll(base.sqd);
  ProgramResult r = Run(scratch.dir(), "EchoArea AREA " + base.path + " -$ -$d30 -$m4 -$s1\n", {"-A", "-c", "-m6", "AREA"});
  EXPECT_NE(r.output.find("Age of first message.: 40 days, "), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with("Area limits .........: at most 4 messages, the first 1 kept, 30 days (EchoArea line)\n"
                                 "Due by days limit ...: 1\n"
                                 "Due by message limit.: 4\n"
                                 "Due by -m ...........: 1\n"
                                 "Would be removed ....: 4\n\n"))
      << r.output;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadAll(base.sqd), sqd);
}

// A limit the line gives malformed is reported with the file and line, and
// that area is left alone; the others are expired, and the run ends with
// 78. Without -c nobody reads the limits: the run is as it always was.
TEST_P(RetentionEndToEnd, MalformedLineLimitSkipsTheAreaWithStatus78) {
  SquishScratch scratch;
  WrittenBase good = Base({}).Write(scratch.dir(), "GOOD");
  WrittenBase bad = Base({}).Write(scratch.dir(), "BAD");
  WrittenBase other = Base({}).Write(scratch.dir(), "OTHER");
  const std::string cfg = scratch.dir() + "/SQUISH.CFG";
  const std::string lines = "EchoArea GOOD " + good.path + " -$m6\nEchoArea BAD " + bad.path + " -$ -$d30-$mx\nEchoArea OTHER " +
                            other.path + " -$\n";
  const std::vector<uint8_t> badSqd = ReadAll(bad.sqd);
  ProgramResult r = Run(scratch.dir(), lines, {"-c", "-v", "*"});
  EXPECT_EQ(r.output, std::string(GetParam().banner) + good.path + ": 2 of 8 message(s) were expired.\n" + "kelvorn: " +
                          cfg + " line 4: invalid limit -$mx: -$m takes a message count from 0 to 4294967295; area BAD skipped\n" +
                          other.path + ": 3 of 8 message(s) were expired.\n");
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(ReadAll(bad.sqd), badSqd);
  EXPECT_EQ(Subjects(other.path), Named({2, 5, 6, 7, 8}));

  r = Run(scratch.dir(), lines, {"-v", "BAD"});
  EXPECT_EQ(r.output, std::string(GetParam().banner) + bad.path + ": 3 of 8 message(s) were expired.\n");
  EXPECT_EQ(r.status, 0);
}

// Limits on the lines and in the headers change nothing in a run without
// -c or -m: its output is the output of the same run without them.
TEST_P(RetentionEndToEnd, LimitsDoNotChangeARunWithoutTheOptions) {
  SquishScratch scratch;
  WrittenBase base = Base({3, 2, 5}).Write(scratch.dir(), "AREA");
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-d+", "-u", "AREA"}, {"-d", "AREA"}, {"-A", "AREA"}}) {
    ProgramResult limited = Run(scratch.dir(), "EchoArea AREA " + base.path + " -$ -$m2 -$d1 -$s1\n", args);
    ProgramResult without = Run(scratch.dir(), "EchoArea AREA " + base.path + " -$\n", args);
    EXPECT_EQ(MaskCutoffs(limited.output), MaskCutoffs(without.output)) << args[0];
    EXPECT_EQ(limited.status, without.status) << args[0];
    EXPECT_EQ(limited.output.find("Due"), std::string::npos) << args[0];
  }
}

// -x leaves areas out, as often as it is given; the area pattern's rule
// stays. Leaving out every area the pattern selects is said, as a pattern
// that selects nothing is.
TEST_P(RetentionEndToEnd, ExcludedAreasAreNotOpened) {
  SquishScratch scratch;
  WrittenBase a = Base({}).Write(scratch.dir(), "FIDOA"), b = Base({}).Write(scratch.dir(), "FIDOB");
  WrittenBase c = Base({}).Write(scratch.dir(), "LOCAL");
  const std::string lines = "EchoArea FIDO.A " + a.path + " -$\nEchoArea FIDO.B " + b.path + " -$\nEchoArea LOCAL " +
                            c.path + " -$\n";
  const std::vector<uint8_t> aSqd = ReadAll(a.sqd), bSqd = ReadAll(b.sqd);
  ProgramResult r = Run(scratch.dir(), lines, {"-v", "-xFIDO.A", "-x*.B", "*"});
  EXPECT_EQ(r.output, std::string(GetParam().banner) + c.path + ": 3 of 8 message(s) were expired.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadAll(a.sqd), aSqd);
  EXPECT_EQ(ReadAll(b.sqd), bSqd);

  r = Run(scratch.dir(), lines, {"-v", "-xFIDO.*", "FIDO.?"});
  EXPECT_EQ(r.output, std::string(GetParam().banner) + "kelvorn: every EchoArea matching 'FIDO.?' is left out by -x\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadAll(a.sqd), aSqd);
}

// A -x pattern that matches no EchoArea protects nothing: a typo, a tag in
// lower case (pattern letters match only in upper case, as in the area
// pattern) or a NetArea's tag would let the area it was meant for be
// expired. Each is named and the run ends before any area is opened. A
// pattern that matches a configured EchoArea is taken, also one the area
// pattern does not select.
TEST_P(RetentionEndToEnd, ExclusionThatMatchesNoEchoAreaIsRefused) {
  SquishScratch scratch;
  WrittenBase a = Base({}).Write(scratch.dir(), "FIDOA"), c = Base({}).Write(scratch.dir(), "LOCAL");
  const std::string lines = "EchoArea FIDO.A " + a.path + " -$\nEchoArea LOCAL " + c.path + " -$\n";
  const std::string none = "kelvorn: no EchoArea matches -x pattern ";
  const std::string lower = "; pattern letters match only in upper case\n";
  struct Case {
    std::vector<std::string> args;
    std::string output; // after the banner; "@a" stands for FIDO.A's path
    int status;
  } cases[] = {
      {{"-v", "-xFIDO.NOSUCH", "*"}, none + "'FIDO.NOSUCH'\n", 1},
      {{"-v", "-xlocal*", "*"}, none + "'local*'" + lower, 1},
      {{"-v", "-xNETMAIL", "*"}, none + "'NETMAIL'\n", 1},
      {{"-v", "-xLOCAL", "-xFIDO.Z", "-xfido.a", "*"}, none + "'FIDO.Z'\n" + none + "'fido.a'" + lower, 1},
      {{"-v", "-xFIDO.Z", "NOSUCH"}, "kelvorn: no EchoArea matches 'NOSUCH'\n" + none + "'FIDO.Z'\n", 1},
      {{"-v", "-xLOCAL", "FIDO.A"}, "@a: 3 of 8 message(s) were expired.\n", 0},
  };
  for (const Case &k : cases) {
    const std::vector<uint8_t> before[] = {ReadAll(a.sqd), ReadAll(a.sqi), ReadAll(c.sqd), ReadAll(c.sqi)};
    ProgramResult r = Run(scratch.dir(), lines, k.args);
    std::string expected = k.output;
    if (expected.starts_with("@a")) expected.replace(0, 2, a.path);
    EXPECT_EQ(r.output, GetParam().banner + expected) << k.args[1];
    EXPECT_EQ(r.status, k.status) << k.args[1];
    EXPECT_EQ(ReadAll(c.sqd), before[2]) << k.args[1];
    EXPECT_EQ(ReadAll(c.sqi), before[3]) << k.args[1];
    if (k.status != 0) {
      EXPECT_EQ(ReadAll(a.sqd), before[0]) << k.args[1];
      EXPECT_EQ(ReadAll(a.sqi), before[1]) << k.args[1];
    }
    EXPECT_EQ(FilesIn(scratch.dir()).size(), 5u) << "no journal, no new file: " << k.args[1];
  }
}

// A *.MSG area: the tosser's high-water message in 1.msg is neither counted
// nor removed, and the numbers keep their gaps.
TEST_P(RetentionEndToEnd, MsgAreaKeepsItsHighWaterMessage) {
  const time_t old = (now_ - static_cast<time_t>(60.5 * kDay)) & ~time_t{1};
  auto write = [&](const TempDir &dir) {
    dir.MakeDir("MAIL");
    MsgFile mark = SimpleMsg("-=|\xFFSquishMail\xFF|=-", "NOECHO\r");
    mark.subject = "High wadda' mark";
    mark.attributes = 0x10D;
    mark.replyTo = 9;
    MsgStamp stamp = StampOf(old);
    mark.writtenDate = mark.arrivedDate = stamp.date;
    mark.writtenTime = mark.arrivedTime = stamp.time;
    dir.WriteFile("MAIL/1.msg", EncodeMsgFile(mark));
    for (uint32_t number : {2u, 4u, 5u, 7u, 9u}) {
      MsgFile f = SimpleMsg("Sender " + std::to_string(number), "Text\r");
      f.subject = "Message " + std::to_string(number);
      MsgStamp fresh = StampOf((now_ - static_cast<time_t>(number * kDay / 10)) & ~time_t{1});
      f.writtenDate = f.arrivedDate = fresh.date;
      f.writtenTime = f.arrivedTime = fresh.time;
      dir.WriteFile("MAIL/" + std::to_string(number) + ".msg", EncodeMsgFile(f));
    }
  };
  TempDir dry, real;
  write(dry);
  write(real);
  ProgramResult listed = Run(dry.path(), "EchoArea MAIL " + dry.Path("MAIL") + "\n", {"-c", "-m2", "-d", "MAIL"});
  ProgramResult removed = Run(real.path(), "EchoArea MAIL " + real.Path("MAIL") + "\n", {"-c", "-m2", "MAIL"});
  EXPECT_EQ(ListedSubjects(listed.output), Named({2, 4, 5})) << listed.output;
  EXPECT_EQ(ListedSubjects(removed.output), Named({2, 4, 5})) << removed.output;
  EXPECT_TRUE(removed.output.ends_with(real.Path("MAIL") + ": 3 of 6 message(s) were expired.\n")) << removed.output;
  EXPECT_EQ(removed.status, 0);
  std::vector<std::string> left = FilesIn(real.Path("MAIL"));
  EXPECT_EQ(left, (std::vector<std::string>{"1.msg", "7.msg", "9.msg"}));
  EXPECT_EQ(DecodeMsgFile(real.ReadFile("MAIL/1.msg")).subject, "High wadda' mark");
}

INSTANTIATE_TEST_SUITE_P(Programs, RetentionEndToEnd, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program> &info) { return std::string(info.param.name); });

} // namespace
