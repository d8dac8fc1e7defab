// End-to-end runs of kelvo and kelvo2 over *.MSG areas written by the test
// support's builder: message numbers with gaps, and kills that leave gaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/msg_builder.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_fixture.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

struct Program {
  const char *name;
  const char *path;
  const char *banner;
};
const Program kPrograms[] = {{"kelvo", KELVO_BIN, "Kelvorn BETA-3\n\n"},
                             {"kelvo2", KELVO2_BIN, "Kelvorn/2 BETA-3\n\n"}};

void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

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
    setenv("TZ", "UTC", 1);
    tzset();
    now_ = time(nullptr);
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
    args.insert(args.begin(), "-S" + dir_.Path("SQUISH.CFG"));
    return RunProgram(GetParam().path, args, {{"TZ", "UTC"}, {"SQUISH_CFG", ""}});
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(Area())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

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

INSTANTIATE_TEST_SUITE_P(Programs, MsgDirEndToEnd, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
