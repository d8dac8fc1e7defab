// Tests of the analysis report over an in-memory area.
#include <gtest/gtest.h>

#include "tests/support/fake_area.h"
#include "tests/support/tool_fixture.h"
#include "tool/analyze.h"

namespace {

using namespace testsupport;

// The asctime text by strftime, independently of the tool's formatter.
std::string UtcText(time_t when) {
  // Formats the time in UTC in asctime's layout, with the day padded by a space and a trailing
  // newline. The trailing newline is why the expected text below runs straight on after it.
  struct tm b;
  gmtime_r(&when, &b);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &b);
  return text;
}

class AnalyzeTest : public ToolTest {
protected:
  void SetUp() override {
    ToolTest::SetUp();
    now_ = time(nullptr);
    // Half a day off whole days, so the day counts cannot flip mid-test.
    first_ = (now_ - 100 * kDay - kDay / 2) & ~time_t{1};
    oldest_ = (now_ - 200 * kDay - kDay / 2) & ~time_t{1};
    // Message 1 is 100 days old and message 2, at 200 days, is the oldest, so the "first message"
    // and "oldest" lines name different messages. Only message 1 carries AttrRead, and only
    // message 1 gets a third argument, matching the single message counted in a thread.
    area_.Add(MessageAt(AttrRead, first_, 10));
    area_.Add(MessageAt(AttrXx2, oldest_));
    area_.Add(MessageAt(AttrXx2, now_ - 50 * kDay));
    fakelib::Register("ECHO", &area_);
  }

  // goOn starts opposite to the expected value, so the check fails if AnalyzeArea's result never
  // reaches it.
  std::string Run(RunOptions &options, bool expectGoOn = true) {
    bool goOn = !expectGoOn;
    std::string out = Captured([&] { goOn = AnalyzeArea(options, "ECHO", KindSquish); });
    EXPECT_EQ(goOn, expectGoOn);
    return out;
  }

  time_t now_, first_, oldest_;
  FakeArea area_;
};

TEST_F(AnalyzeTest, StatisticOfAnArea) {
  RunOptions options = OptionsFor(7);
  EXPECT_EQ(Run(options), "\nAnalyzing ECHO ...\n\n"
                          "No. of msgs .........: 3\n"
                          "Msgs read ...........: 1\n"
                          "Msgs unread .........: 2\n"
                          "Msgs part of a thread: 1 (33%)\n"
                          "Oldest messages .....: 200 days, " +
                              UtcText(oldest_) + "Age of first message.: 100 days, " +
                              UtcText(first_) + "\n");
  // Each message is opened, read and closed before the next one is opened, and the area is closed
  // once at the end.
  EXPECT_EQ(area_.Log(), (std::vector<std::string>{"open 1", "read 1", "close 1", "open 2",
                                                   "read 2", "close 2", "open 3", "read 3",
                                                   "close 3", "areaclose"}));
  EXPECT_EQ(area_.Messages().size(), 3u);
  EXPECT_EQ(RunFailureStatus(), ExitOk);
}

// Xx2Attribute counts the two AttrXx2 messages as read, ReadAttribute counts only the AttrRead
// one, and FleetStreetMethod counts none of the three.
TEST_F(AnalyzeTest, ReadCountsFollowTheReadMethod) {
  struct Case {
    ReadMethod method;
    const char *counts;
  } cases[] = {
      {ReadAttribute, "Msgs read ...........: 1\nMsgs unread .........: 2\n"},
      {Xx2Attribute, "Msgs read ...........: 2\nMsgs unread .........: 1\n"},
      {FleetStreetMethod, "Msgs read ...........: 0\nMsgs unread .........: 3\n"},
  };
  for (const Case &c : cases) {
    RunOptions options = OptionsFor(7);
    options.readMethod = c.method;
    EXPECT_NE(Run(options).find(c.counts), std::string::npos) << c.method;
  }
}

// Passing now in fixes the text. 2 of 3 messages in a thread is 66.67% and prints as 66. An age of
// 5 days 23:59 prints as 5 days. Dec 16 08:00 less 5 days 23:59 is Dec 10 08:01.
TEST_F(AnalyzeTest, PercentageAndDaysAreTruncated) {
  const time_t now = Utc(2026, 12, 16, 8, 0, 0);
  AreaStats stats;
  stats.messages = 3;
  stats.read = 2;
  stats.unread = 1;
  stats.thread = 2;
  stats.oldest = now - 5 * kDay - (kDay - 60); // 5 days 23:59
  stats.first = now - (kDay - 60);             // 23:59
  EXPECT_EQ(Captured([&] { PrintAreaStats(stats, now); }),
            "No. of msgs .........: 3\n"
            "Msgs read ...........: 2\n"
            "Msgs unread .........: 1\n"
            "Msgs part of a thread: 2 (66%)\n"
            "Oldest messages .....: 5 days, Thu Dec 10 08:01:00 2026\n"
            "Age of first message.: 0 days, Tue Dec 15 08:01:00 2026\n"
            "\n");
}

// The statistic covers the messages seen before the failure but still
// counts the area's highest number.
TEST_F(AnalyzeTest, FailedMessageEndsTheAreaButPrintsTheStatistic) {
  // Message 2 fails on open or on read, and message 3 is never examined. Read plus unread is
  // therefore 1, while the thread share is still taken of 3 (1 of 3 gives 33%).
  struct Case {
    bool failRead;
    const char *line;
  } cases[] = {{false, "KelvAnalyze: can't open msg #2 (5)!\n"},
               {true, "KelvAnalyze: can't read msg #2 (2)!\n"}};
  for (const Case &c : cases) {
    FakeArea area;
    area.Add(MessageAt(AttrRead, first_, 10));
    area.Add(MessageAt(0, oldest_));
    area.Add(MessageAt(0, oldest_));
    if (c.failRead)
      area.FailRead(2, ErrBadFile);
    else
      area.FailOpen(2, ErrNotFound);
    fakelib::Register("ECHO", &area);
    RunOptions options = OptionsFor(7);
    std::string out = Run(options);
    EXPECT_NE(out.find(std::string("\n\n") + c.line +
                       "No. of msgs .........: 3\n"
                       "Msgs read ...........: 1\n"
                       "Msgs unread .........: 0\n"
                       "Msgs part of a thread: 1 (33%)\n"),
              std::string::npos)
        << out;
    // After the failure, no message handle is left open and the area is closed.
    EXPECT_EQ(area.OpenHandles(), 0);
    EXPECT_FALSE(area.IsOpen());
  }
  // Both failures leave the run's status at ExitAreaFailed.
  EXPECT_EQ(RunFailureStatus(), ExitAreaFailed);
}

// An area the tosser has not filled yet is no failure: the run goes on.
TEST_F(AnalyzeTest, EmptyAreaWarnsAndTheRunGoesOn) {
  FakeArea empty;
  fakelib::Register("ECHO", &empty);
  RunOptions options = OptionsFor(7);
  EXPECT_EQ(Run(options, true), "\nAnalyzing ECHO ...\n\nwarning: this message base is empty.\n");
  // No message is opened; only the area close is logged.
  EXPECT_EQ(empty.Log(), std::vector<std::string>{"areaclose"});
  EXPECT_EQ(RunFailureStatus(), ExitOk);
}

TEST_F(AnalyzeTest, AreaThatCannotBeOpenedIsReportedAndTheRunGoesOn) {
  // Opening the area itself fails. The reason is printed and the status records ExitAreaInUse, yet
  // AnalyzeArea still returns true.
  fakelib::FailAreaOpen("ECHO", ErrInUse);
  RunOptions options = OptionsFor(7);
  EXPECT_EQ(Run(options, true), "Kelvorn: can't open ECHO: in use by another program\n");
  EXPECT_EQ(RunFailureStatus(), ExitAreaInUse);
}

// An area the tosser has not created yet has nothing to analyse: one note.
TEST_F(AnalyzeTest, AreaNotCreatedYetIsANote) {
  fakelib::Reset(); // ECHO is no longer there
  RunOptions options = OptionsFor(7);
  EXPECT_EQ(Run(options, true), "ECHO: no messages yet\n");
  EXPECT_EQ(RunFailureStatus(), ExitOk);
}

// *.MSG numbers have gaps: the walk visits the existing ones and the count
// is the messages examined, not the highest number.
TEST_F(AnalyzeTest, MessageDirectoryCountsExistingMessages) {
  // The second argument of Add is the file number, leaving gaps at 1, 3, 4 and 6 to 8. No
  // KelvAnalyze line may appear, so the gaps are not reported as failed opens.
  FakeArea area(FakeArea::Numbering::FileNumbers);
  area.Add(MessageAt(AttrRead, first_, 10), 2);
  area.Add(MessageAt(0, oldest_), 5);
  area.Add(MessageAt(0, oldest_), 9);
  fakelib::Register("MAIL", &area);
  RunOptions options = OptionsFor(7);
  std::string out = Captured([&] { EXPECT_TRUE(AnalyzeArea(options, "MAIL", KindMsgDirectory)); });
  EXPECT_NE(out.find("No. of msgs .........: 3\n"
                     "Msgs read ...........: 1\n"
                     "Msgs unread .........: 2\n"
                     "Msgs part of a thread: 1 (33%)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("KelvAnalyze"), std::string::npos) << out;
  EXPECT_EQ(RunFailureStatus(), ExitOk);
}

} // namespace
