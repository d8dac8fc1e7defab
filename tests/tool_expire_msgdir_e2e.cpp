// End-to-end runs of kelvo and kelvo2 over *.MSG areas written by the test
// support's builder: message numbers with gaps, and kills that leave gaps.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/msg_builder.h"
#include "tests/support/program_run.h"
#include "tests/support/squish_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_fixture.h"
#include "tests/support/tool_programs.h"

namespace {

using namespace testsupport;

struct StoredMessage {
  uint32_t number;
  double ageDays;
  bool thread;
};
// Due under the defaults: 3, 7 (thread, past 14 days) and 12.
const StoredMessage kMessages[] = {
    {2, 3.5, false}, {3, 30.5, false}, {7, 20.5, true}, {9, 3.5, false}, {12, 30.5, false}};

class MsgDirEndToEnd : public testing::TestWithParam<Program> {
protected:
  void SetUp() override {
    now_ = NowInUtc();
    dir_.MakeDir("MAIL");
    for (const StoredMessage &m : kMessages) {
      time_t when = (now_ - static_cast<time_t>(m.ageDays * kDay)) & ~time_t{1};
      MsgStamp stamp = StampOf(when);
      std::string k = std::to_string(m.number);
      MsgFile f = SimpleMsg("Sender " + k, "Text " + k + "\r");
      f.to = "All";
      f.subject = "Message " + k;
      f.attributes = static_cast<uint16_t>(AttrRead);
      f.writtenDate = f.arrivedDate = stamp.date;
      f.writtenTime = f.arrivedTime = stamp.time;
      if (m.thread) f.replyTo = 1;
      files_[m.number] = EncodeMsgFile(f);
      dir_.WriteFile("MAIL/" + k + ".msg", files_[m.number]);
      written_[m.number] = when;
    }
    std::ofstream(dir_.Path("SQUISH.CFG")) << "EchoArea MAIL " << Area() << "\n";
  }

  std::string Area() const { return dir_.Path("MAIL"); }

  ProgramResult Run(std::vector<std::string> args) {
    return RunWithConfig(GetParam(), dir_.Path("SQUISH.CFG"), std::move(args));
  }

  std::vector<std::string> Files() const { return FilesIn(Area()); }

  std::string ShortLine(uint32_t number, char thread) {
    struct tm b;
    gmtime_r(&written_[number], &b);
    char text[128];
    std::snprintf(text, sizeof text, "#%04u  %c- %02d.%02d.%02d Sender %u:  'Message %u'\n",
                  number, thread, b.tm_mday, b.tm_mon + 1, b.tm_year, number, number);
    return text;
  }

  TempDir dir_;
  time_t now_;
  std::map<uint32_t, std::string> files_;
  std::map<uint32_t, time_t> written_;
};

TEST_P(MsgDirEndToEnd, KillsAcrossGapsAndKeepsTheRest) {
  ProgramResult r = Run({"-v", "MAIL"});
  EXPECT_EQ(r.output, std::string(GetParam().banner) + Area() + ": 3 of 5 message(s) were expired.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"2.msg", "9.msg"}));
  EXPECT_EQ(dir_.ReadFile("MAIL/2.msg"), files_[2]);
  EXPECT_EQ(dir_.ReadFile("MAIL/9.msg"), files_[9]);
}

TEST_P(MsgDirEndToEnd, DumpModeListsTheExistingNumbers) {
  ProgramResult r = Run({"-d", "MAIL"});
  std::string out = r.output;
  size_t headers = out.find("\n#");
  ASSERT_NE(headers, std::string::npos) << out;
  EXPECT_EQ(out.substr(headers + 1), ShortLine(3, '-') + ShortLine(7, 'R') + ShortLine(12, '-') +
                                         Area() + ": 3 of 5 message(s) were expired.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Files().size(), 5u);
}

TEST_P(MsgDirEndToEnd, AnalysisCountsTheExistingMessages) {
  ProgramResult r = Run({"-A", "MAIL"});
  EXPECT_NE(r.output.find("No. of msgs .........: 5\n"
                          "Msgs read ...........: 5\n"
                          "Msgs unread .........: 0\n"
                          "Msgs part of a thread: 1 (20%)\n"
                          "Oldest messages .....: 30 days, "),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("KelvAnalyze"), std::string::npos) << r.output;
  EXPECT_EQ(r.status, 0);
}

// -l over a Squish area that a reader has used and a *.MSG area, which has
// no last-read file: the Squish area is expired from its last-read message
// on, the *.MSG area is left alone with its one line, and the run succeeds.
TEST_P(MsgDirEndToEnd, LastReadWithoutALastReadFileIsNoFailure) {
  SquishFixture fx = SimpleBase(4);
  for (FixtureFrame &f : fx.frames) f.header.attributes = AttrRead; // all of 2024: due
  WrittenBase base = fx.Write(dir_.path(), "FIDO");
  const uint32_t uid = base.messageUids[2];
  const char entry[4] = {static_cast<char>(uid), static_cast<char>(uid >> 8), static_cast<char>(uid >> 16),
                         static_cast<char>(uid >> 24)};
  dir_.WriteFile("FIDO.SQL", std::string(entry, sizeof entry));
  std::ofstream(dir_.Path("SQUISH.CFG")) << "EchoArea FIDO " << base.path << " -$\nEchoArea MAIL " << Area() << "\n";
  ProgramResult r = Run({"-v", "-l", "*"});
  EXPECT_EQ(r.output, std::string(GetParam().banner) + "MsgNr of last read msg is <3>\n" + base.path +
                          ": 2 of 4 message(s) were expired.\n" + "kelvorn: can't open " + Area() +
                          ".SQL: no such file\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Files().size(), 5u); // the *.MSG area untouched
  EXPECT_EQ(ReadBase(base.path).Messages().size(), 2u);
}

// A user who may read the area but not change its directory: the kill of
// the first due message is refused with the system's reason (not taken for
// a missing file), the summary counts the messages the pass came to, that
// one included, and the run fails; no file goes. The suite runs as root:
// the programs then run as "nobody"; run as anyone else they run as that
// user, with the directory made read-only.
TEST_P(MsgDirEndToEnd, KillRefusedByPermissionsIsAFailureWithItsReason) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.Path("SQUISH.CFG").c_str(), 0644), 0);
  ASSERT_EQ(chmod(Area().c_str(), 0555), 0);
  const passwd *nobody = getpwnam("nobody");
  const bool asNobody = geteuid() == 0;
  if (asNobody && nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to run as";
  std::vector<std::string> args = {"-S" + dir_.Path("SQUISH.CFG"), "-v", "MAIL"};
  ProgramResult r = asNobody ? RunProgramAs(nobody->pw_uid, nobody->pw_gid, GetParam().path, args, kRunEnv)
                             : RunProgram(GetParam().path, args, kRunEnv);
  if (r.status == kCannotSwitchUser) GTEST_SKIP() << "cannot run as nobody";
  EXPECT_EQ(r.output, std::string(GetParam().banner) + "kelvorn: can't kill msg #3 (5)! permission denied\n" +
                          Area() + ": 0 of 2 message(s) were expired.\n");
  EXPECT_EQ(r.status, 74);
  ASSERT_EQ(chmod(Area().c_str(), 0755), 0);
  EXPECT_EQ(Files().size(), 5u);
  for (const auto &[number, bytes] : files_) EXPECT_EQ(dir_.ReadFile("MAIL/" + std::to_string(number) + ".msg"), bytes);
}

// A *.MSG area as a current tosser writes it: both binary stamps zero, the
// date only as FidoNet text with a two-digit year, 1.msg left free,
// numbering from 2, and bytes left behind the NUL of every name field.
class TosserArea : public MsgDirEndToEnd {
protected:
  void SetUp() override {
    MsgDirEndToEnd::SetUp();
    dir_.MakeDir("TOSS");
    for (uint32_t number : {2u, 3u}) {
      time_t when = (now_ - static_cast<time_t>((number == 2 ? 40.5 : 1.5) * kDay)) & ~time_t{1};
      tossed_[number] = when;
      MsgFile f = SimpleMsg("Sender " + std::to_string(number), "Text\r");
      f.subject = "Tossed " + std::to_string(number);
      f.attributes = static_cast<uint16_t>(AttrRead);
      f.date = DateText(when);
      std::string bytes = EncodeMsgFile(f);
      for (auto [offset, width] : {std::pair<size_t, size_t>{0, 36}, {36, 36}, {72, 72}}) {
        size_t end = bytes.find('\0', offset);
        for (size_t at = end + 1; at < offset + width; ++at) bytes[at] = static_cast<char>('a' + at % 26);
      }
      files_[number] = bytes;
      dir_.WriteFile("TOSS/" + std::to_string(number) + ".msg", bytes);
    }
    std::ofstream(dir_.Path("SQUISH.CFG")) << "EchoArea TOSS " << dir_.Path("TOSS") << "\n";
  }

  // "06 Nov 26  11:18:44", as the tosser writes it.
  static std::string DateText(time_t when) {
    struct tm b;
    gmtime_r(&when, &b);
    char text[32];
    std::strftime(text, sizeof text, "%d %b %y  %H:%M:%S", &b);
    return text;
  }

  std::map<uint32_t, time_t> tossed_;
};

TEST_P(TosserArea, DatesFromTheTextGiveTheRightAges) {
  const std::string area = dir_.Path("TOSS");
  struct tm b;
  gmtime_r(&tossed_[2], &b);
  char shortLine[96];
  std::snprintf(shortLine, sizeof shortLine, "#0002  -- %02d.%02d.%02d Sender 2:  'Tossed 2'\n", b.tm_mday,
                b.tm_mon + 1, b.tm_year);
  ProgramResult dry = Run({"-d", "TOSS"});
  EXPECT_TRUE(dry.output.ends_with(std::string(shortLine) + area + ": 1 of 2 message(s) were expired.\n"))
      << dry.output;
  EXPECT_EQ(dry.status, 0);

  ProgramResult analysis = Run({"-A", "TOSS"});
  char asctimeText[64];
  std::strftime(asctimeText, sizeof asctimeText, "%a %b %e %H:%M:%S %Y\n", &b);
  EXPECT_NE(analysis.output.find("No. of msgs .........: 2\n"
                                 "Msgs read ...........: 2\n"
                                 "Msgs unread .........: 0\n"
                                 "Msgs part of a thread: 0 (0%)\n"
                                 "Oldest messages .....: 40 days, " +
                                 std::string(asctimeText) + "Age of first message.: 40 days, " + asctimeText),
            std::string::npos)
      << analysis.output;
  EXPECT_EQ(analysis.status, 0);

  ProgramResult real = Run({"-v", "TOSS"});
  EXPECT_EQ(real.output, std::string(GetParam().banner) + area + ": 1 of 2 message(s) were expired.\n");
  EXPECT_EQ(real.status, 0);
  std::vector<std::string> left = FilesIn(area);
  EXPECT_EQ(left, std::vector<std::string>{"3.msg"});
  EXPECT_EQ(dir_.ReadFile("TOSS/3.msg"), files_[3]);
}

INSTANTIATE_TEST_SUITE_P(Programs, TosserArea, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program> &info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Programs, MsgDirEndToEnd, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
