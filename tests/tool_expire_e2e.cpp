// End-to-end runs of kelvo and kelvo2 over Squish bases written by the
// test support's builder: exact standard output (the cutoff times by their
// form and value) and the bases afterwards, read back by the builder's own
// reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tests/support/program_run.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_subjects.h"
#include "tests/support/tool_fixture.h"
#include "tests/support/tool_programs.h"

namespace {

using namespace testsupport;

// "dd.mm.yy" of the short header form, from the UTC calendar.
std::string ShortDate(time_t when) {
  struct tm b;
  gmtime_r(&when, &b);
  char text[32];
  std::snprintf(text, sizeof text, "%02d.%02d.%02d", b.tm_mday, b.tm_mon + 1, b.tm_year);
  return text;
}

std::string AsctimeText(time_t when) {
  struct tm b;
  gmtime_r(&when, &b);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &b);
  return text;
}

std::string CutoffReport(const Program &p, const std::string &pattern, bool unread, bool thread) {
  std::string in = p.patternInCutoffs ? "in '" + pattern + "' " : "";
  return "Read mails " + in + "expire at <time>\n" + "Unread mails " + in +
         (unread ? "expire at <time>\n" : "do not expire\n") + "Thread mails " + in +
         (thread ? "expire at <time>\n" : "do not expire\n") + "\n";
}

// The set-up every run shares: FIDO (due: 1 and the thread message 4) and
// OTHER in SQUISH.CFG. Runs kelvo unless a derived fixture picks a program.
class ExpireEndToEndBase : public testing::Test {
protected:
  void SetUp() override {
    now_ = NowInUtc();
    // Ages half a day off whole days: far from every limit and day count.
    auto ago = [&](double days) { return (now_ - static_cast<time_t>(days * kDay)) & ~time_t{1}; };
    written_ = {ago(30.5), ago(1.5), ago(40.5), ago(20.5), Utc(2040, 6, 15)};
    SquishFixture fx;
    const uint32_t attributes[] = {AttrRead, AttrRead, 0, AttrRead, AttrRead};
    for (size_t i = 0; i < written_.size(); ++i) {
      std::string k = std::to_string(i + 1);
      MsgHeader h = MessageAt(attributes[i], written_[i], i == 3 ? 10 : -1,
                              ("Sender " + k).c_str(), ("Message " + k).c_str());
      fx.AddMessage(h, "Text " + k + "\r", "\x01MSGID: 2:1/1 " + k);
    }
    fido_ = fx.Write(scratch_.dir(), "FIDO");
    // Two read messages of 2024: both due whenever OTHER is selected.
    SquishFixture other = SimpleBase(2);
    for (FixtureFrame &f : other.frames) f.header.attributes = AttrRead;
    other_ = other.Write(scratch_.dir(), "OTHER");
    WriteConfig("EchoArea FIDO " + fido_.path + " -$\nEchoArea OTHER " + other_.path + " -$\n");
  }

  void WriteConfig(const std::string &lines) {
    std::ofstream(scratch_.Path("SQUISH.CFG")) << "; test setup\n"
                                               << "NetArea NETMAIL " << scratch_.Path("NETMAIL")
                                               << " -$\n"
                                               << lines;
  }

  ProgramResult Run(std::vector<std::string> args) {
    return RunWithConfig(*program_, scratch_.Path("SQUISH.CFG"), std::move(args));
  }

  const Program *program_ = &kPrograms[0];
  SquishScratch scratch_;
  time_t now_;
  std::vector<time_t> written_;
  WrittenBase fido_, other_;
};

class ExpireEndToEnd : public ExpireEndToEndBase, public testing::WithParamInterface<Program> {
protected:
  void SetUp() override {
    program_ = &GetParam();
    ExpireEndToEndBase::SetUp();
  }
};

TEST_P(ExpireEndToEnd, ExpiresDueMessagesAndKeepsTheRest) {
  const Program &p = GetParam();
  ProgramResult r = Run({"FIDO"});
  std::vector<time_t> cutoffs;
  std::string out = MaskCutoffs(r.output, &cutoffs);
  EXPECT_EQ(out, p.banner + CutoffReport(p, "FIDO", false, true) + "#0001  -- " +
                     ShortDate(written_[0]) + " Sender 1:  'Message 1'\n" + "#0003  R- " +
                     ShortDate(written_[3]) + " Sender 4:  'Message 4'\n" + fido_.path +
                     ": 2 of 5 message(s) were expired.\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(cutoffs.size(), 2u);
  EXPECT_NEAR(static_cast<double>(cutoffs[0]), static_cast<double>(now_ - 7 * kDay), 60);
  EXPECT_NEAR(static_cast<double>(cutoffs[1]), static_cast<double>(now_ - 14 * kDay), 60);

  SquishDump dump = ReadBase(fido_.path);
  std::vector<std::string> subjects, texts;
  for (const DumpFrame *f : dump.Messages()) {
    subjects.push_back(SubjectOf(*f));
    texts.push_back(f->text);
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"Message 2", "Message 3", "Message 5"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"Text 2\r", "Text 3\r", "Text 5\r"}));
  EXPECT_EQ(dump.Uids(), (std::vector<uint32_t>{fido_.messageUids[1], fido_.messageUids[2],
                                                fido_.messageUids[4]}));
  EXPECT_EQ(BaseProblems(fido_.path), "");
  EXPECT_EQ(Subjects(other_.path).size(), 2u); // not selected
}

TEST_P(ExpireEndToEnd, DumpModeListsInTheLongFormAndChangesNothing) {
  const Program &p = GetParam();
  std::vector<uint8_t> sqd = ReadAll(fido_.sqd), sqi = ReadAll(fido_.sqi);
  ProgramResult r = Run({"-d+", "-u", "F*"});
  std::vector<time_t> cutoffs;
  std::string out = MaskCutoffs(r.output, &cutoffs);
  std::string report = p.banner + CutoffReport(p, "F*", true, true);
  ASSERT_TRUE(out.starts_with(report)) << out;
  std::vector<std::string> lines = Lines(out.substr(report.size()));
  // Messages 1, 3 (unread, past the unread limit) and 4 (thread), four
  // lines each, then the summary.
  ASSERT_EQ(lines.size(), 13u) << out;
  EXPECT_EQ(lines[0], "MsgNr: 1 RD");
  EXPECT_EQ(lines[1], "From: 'Sender 1'  To: 'All'  Subj: 'Message 1'");
  EXPECT_TRUE(lines[2].starts_with("Written: ")) << lines[2];
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "MsgNr: 3");
  EXPECT_EQ(lines[8], "MsgNr: 4 RD IsReply");
  EXPECT_EQ(lines[12], fido_.path + ": 3 of 5 message(s) were expired.");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(cutoffs.size(), 3u);
  EXPECT_NEAR(static_cast<double>(cutoffs[1]), static_cast<double>(now_ - 10 * kDay), 60);
  EXPECT_EQ(ReadAll(fido_.sqd), sqd);
  EXPECT_EQ(ReadAll(fido_.sqi), sqi);
}

TEST_P(ExpireEndToEnd, AnalysisReport) {
  const Program &p = GetParam();
  std::vector<uint8_t> sqd = ReadAll(fido_.sqd);
  ProgramResult r = Run({"-A", "FIDO"});
  EXPECT_EQ(r.output, std::string(p.banner) + "\nAnalyzing " + fido_.path + " ...\n\n" +
                          "No. of msgs .........: 5\n"
                          "Msgs read ...........: 4\n"
                          "Msgs unread .........: 1\n"
                          "Msgs part of a thread: 1 (20%)\n"
                          "Oldest messages .....: 40 days, " +
                          AsctimeText(written_[2]) + "Age of first message.: 30 days, " +
                          AsctimeText(written_[0]) + "Free space ..........: 0 bytes in 0 frame(s)\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadAll(fido_.sqd), sqd);
}

TEST_P(ExpireEndToEnd, StartsAtTheLastReadMessage) {
  uint32_t uid = fido_.messageUids[2];
  const char entry[4] = {static_cast<char>(uid), static_cast<char>(uid >> 8),
                         static_cast<char>(uid >> 16), static_cast<char>(uid >> 24)};
  std::ofstream(fido_.path + ".SQL", std::ios::binary).write(entry, sizeof entry);
  ProgramResult r = Run({"-v", "-l", "FIDO"});
  EXPECT_EQ(r.output, std::string(GetParam().banner) + "MsgNr of last read msg is <3>\n" +
                          fido_.path + ": 1 of 5 message(s) were expired.\n");
  EXPECT_EQ(r.status, 0);
  // Message 1 is due but lies before the start.
  EXPECT_EQ(Subjects(fido_.path),
            (std::vector<std::string>{"Message 1", "Message 2", "Message 3", "Message 5"}));
}

// A sysop's ordinary SQUISH.CFG: beside a good base, a passthrough area
// (-0: the tosser stores nothing for it), a Squish area and a *.MSG area
// whose base the tosser has not made yet. Nothing there is a failure: the
// good area is expired, the passthrough area passed over in silence, each
// area still to come gets one note line, and the run ends with 0.
TEST_P(ExpireEndToEnd, AreasWithoutABaseYetAreNoFailures) {
  const std::string pass = scratch_.Path("PASS"), fresh = scratch_.Path("FRESH"), mail = scratch_.Path("MAIL");
  WriteConfig("EchoArea FIDO " + fido_.path + " -$\n" + "EchoArea PASS.THRU " + pass + " -$ -0 2:240/1 2:240/2\n" +
              "EchoArea FRESH " + fresh + " -$\n" + "EchoArea MAIL " + mail + "\n");
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-A", "P*"}, {"-v", "*"}}) {
    ProgramResult r = Run(args);
    if (args[0] == "-A") { // a pattern that selects only passthrough areas matches, and does nothing
      EXPECT_EQ(r.output, GetParam().banner);
      EXPECT_EQ(r.status, 0);
      continue;
    }
    EXPECT_EQ(r.output, std::string(GetParam().banner) + fido_.path + ": 2 of 5 message(s) were expired.\n" + fresh +
                            ": no messages yet\n" + mail + ": no messages yet\n");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(Subjects(fido_.path), (std::vector<std::string>{"Message 2", "Message 3", "Message 5"}));
  for (const std::string &made : {pass + ".sqd", pass + ".sqi", fresh + ".sqd", fresh + ".sqi", mail})
    EXPECT_NE(access(made.c_str(), F_OK), 0) << made << " was created";
}

// A base that exists but has lost one of its two files, or whose header is
// damaged, is a failure with its reason; it does not keep the areas after
// it from being expired, night after night.
TEST_P(ExpireEndToEnd, AreaThatCannotBeOpenedSaysWhyAndDoesNotStopTheOthers) {
  SquishFixture half = SimpleBase(1);
  WrittenBase gone = half.Write(scratch_.dir(), "GONE");
  ASSERT_EQ(unlink(gone.sqi.c_str()), 0);
  WrittenBase broken = half.Write(scratch_.dir(), "BROKEN");
  SetU16(broken.sqd, sqoff::cbFrameHeader, 10);
  WriteConfig("EchoArea FIDO " + fido_.path + " -$\nEchoArea GONE " + gone.path + " -$\nEchoArea BROKEN " + broken.path +
              " -$\nEchoArea OTHER " + other_.path + " -$\n");
  ProgramResult r = Run({"-v", "*"});
  EXPECT_EQ(r.output, std::string(GetParam().banner) + fido_.path + ": 2 of 5 message(s) were expired.\n" +
                          "kelvorn: can't open " + gone.path + ": " + gone.path + ".sqi is missing; dvcheck --repair " +
                          gone.path + " rebuilds it\n" +
                          "kelvorn: can't open " + broken.path +
                          ": damaged base header; repair it with: dvcheck --repair " + broken.path + "\n" +
                          other_.path + ": 2 of 2 message(s) were expired.\n");
  EXPECT_EQ(r.status, 74);
  EXPECT_EQ(Subjects(fido_.path), (std::vector<std::string>{"Message 2", "Message 3", "Message 5"}));
  EXPECT_TRUE(Subjects(other_.path).empty());
  EXPECT_NE(access(gone.sqi.c_str(), F_OK), 0) << "the missing file was created";
}

// The bytes and the modification time of a file.
struct FileState {
  std::vector<uint8_t> bytes;
  timespec modified;
  bool operator==(const FileState &o) const {
    return bytes == o.bytes && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};
FileState StateOf(const std::string &file) {
  struct stat info {};
  stat(file.c_str(), &info);
  return {ReadAll(file), info.st_mtim};
}
// Dates the file back to a fixed moment: any write after it shows.
void DateBack(const std::string &file) {
  const timespec times[2] = {{978307200, 0}, {978307200, 0}}; // 2001-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// A dry run and the analysis write nothing, also after a real run has left
// the index longer than its count (every message of OTHER expired): the
// files keep every byte and their modification times.
TEST_P(ExpireEndToEnd, DryRunAndAnalysisAfterARealRunWriteNothing) {
  ASSERT_EQ(Run({"-v", "*"}).status, 0);
  ASSERT_EQ(FileLength(other_.sqi), 24u) << "the real run leaves two blank entries";
  const std::string files[] = {fido_.sqd, fido_.sqi, other_.sqd, other_.sqi};
  std::map<std::string, FileState> before;
  for (const std::string &f : files) {
    DateBack(f);
    before[f] = StateOf(f);
  }
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-d", "*"}, {"-d+", "-u", "*"}, {"-A", "*"}}) {
    ProgramResult r = Run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.output;
    for (const std::string &f : files) EXPECT_TRUE(StateOf(f) == before[f]) << args[0] << " changed " << f;
  }
}

// A user who may only read the bases lists them with -d and -A as root
// does, saying in one line that the base was read read-only and without
// the lock; a real expiry is refused with the reason, and nothing changes.
// The suite runs as root: the programs then run as "nobody", for whom the
// files are read-only; run as anyone else they run as that user, whose
// files are made read-only.
TEST_P(ExpireEndToEnd, ReadOnlyUserListsAndAnalysesAsRootDoes) {
  const Program &p = GetParam();
  ASSERT_EQ(chmod(scratch_.dir().c_str(), 0755), 0);
  for (const std::string &f : {fido_.sqd, fido_.sqi}) ASSERT_EQ(chmod(f.c_str(), 0444), 0);
  ASSERT_EQ(chmod(scratch_.Path("SQUISH.CFG").c_str(), 0644), 0);
  const passwd *nobody = getpwnam("nobody");
  const bool asNobody = geteuid() == 0;
  if (asNobody && nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to run as";
  auto runAsReader = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "-S" + scratch_.Path("SQUISH.CFG"));
    return asNobody ? RunProgramAs(nobody->pw_uid, nobody->pw_gid, p.path, args, kRunEnv)
                    : RunProgram(p.path, args, kRunEnv);
  };
  const FileState sqd = StateOf(fido_.sqd), sqi = StateOf(fido_.sqi);
  const std::string note = fido_.path + ": read-only for this user, read without the lock\n";
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-d", "FIDO"}, {"-A", "FIDO"}}) {
    ProgramResult reader = runAsReader(args);
    if (reader.status == kCannotSwitchUser) GTEST_SKIP() << "cannot run as nobody";
    ASSERT_EQ(reader.status, 0) << args[0] << ": " << reader.output;
    std::vector<time_t> times;
    const std::string readerOut = MaskCutoffs(reader.output, &times);
    const std::string rootOut = asNobody ? MaskCutoffs(Run(args).output, &times) : "";
    ASSERT_TRUE(readerOut.starts_with(p.banner + note)) << args[0] << ": " << readerOut;
    if (args[0] == "-d") {
      EXPECT_EQ(ShownNumbers(readerOut), (std::vector<uint32_t>{1, 4}));
    } else {
      EXPECT_NE(readerOut.find("No. of msgs .........: 5\n"), std::string::npos) << readerOut;
    }
    if (asNobody) {
      EXPECT_EQ(readerOut.substr(std::strlen(p.banner) + note.size()), rootOut.substr(std::strlen(p.banner)));
    }
  }
  ProgramResult expiry = runAsReader({"-v", "FIDO"});
  EXPECT_EQ(expiry.output, std::string(p.banner) + "kelvorn: can't open " + fido_.path + ": permission denied\n");
  EXPECT_EQ(expiry.status, 74);
  EXPECT_TRUE(StateOf(fido_.sqd) == sqd);
  EXPECT_TRUE(StateOf(fido_.sqi) == sqi);
}

// A mistyped option is refused before anything is opened: no base changes
// by a single byte.
TEST_P(ExpireEndToEnd, RefusedCommandLinesChangeNothing) {
  const std::string usage = "; " + std::string(GetParam().name) + " -h shows the usage\n";
  struct Case {
    std::vector<std::string> args;
    std::string line;
    int status;
  } cases[] = {
      {{"--dry-run", "FIDO"}, "kelvorn: unknown options! --dry-run: no such option" + usage, 64},
      {{"-D", "FIDO"}, "kelvorn: unknown options! -D: no such option" + usage, 64},
      {{"-vd", "FIDO"}, "kelvorn: unknown options! -vd: -v takes nothing after it" + usage, 64},
      {{"-d5", "FIDO"}, "kelvorn: unknown options! -d5: -d takes nothing but a +" + usage, 64},
      {{"-Ax", "*"}, "kelvorn: unknown options! -Ax: -A takes nothing after it" + usage, 64},
      {{"-e1w", "FIDO"}, "kelvorn: invalid number of days! -e1w: days are a whole number from 1 to 24855" + usage, 65},
      {{"-rX", "FIDO"}, "kelvorn: invalid read method! -rX: the method is r, x or f" + usage, 65},
      {{"FIDO", "OTHER"},
       "kelvorn: only one area pattern may be given; " + std::string(GetParam().name) + " -h shows the usage\n", 64},
  };
  const std::vector<uint8_t> sqd = ReadAll(fido_.sqd), sqi = ReadAll(fido_.sqi);
  const std::vector<uint8_t> otherSqd = ReadAll(other_.sqd), otherSqi = ReadAll(other_.sqi);
  for (const Case &c : cases) {
    ProgramResult r = Run(c.args);
    EXPECT_EQ(r.output, GetParam().banner + c.line) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(ReadAll(fido_.sqd), sqd) << c.args[0];
    EXPECT_EQ(ReadAll(fido_.sqi), sqi) << c.args[0];
    EXPECT_EQ(ReadAll(other_.sqd), otherSqd) << c.args[0];
    EXPECT_EQ(ReadAll(other_.sqi), otherSqi) << c.args[0];
  }
}

// An EchoArea line that lists its downlinks runs far past 127 characters;
// the "-$" at its end still makes the area a Squish base.
TEST_P(ExpireEndToEnd, LongEchoAreaLineKeepsItsSquishMarker) {
  std::string downlinks;
  while (downlinks.size() < 300) downlinks += " 2:240/" + std::to_string(1000 + downlinks.size());
  WriteConfig("EchoArea FIDO " + fido_.path + downlinks + " -$\n");
  ProgramResult r = Run({"-v", "FIDO"});
  EXPECT_EQ(r.output, std::string(GetParam().banner) + fido_.path + ": 2 of 5 message(s) were expired.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Subjects(fido_.path), (std::vector<std::string>{"Message 2", "Message 3", "Message 5"}));
}

INSTANTIATE_TEST_SUITE_P(Programs, ExpireEndToEnd, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
