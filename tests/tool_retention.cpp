// The retention rules over a whole area's plan: the area's own limits, the
// library trim's way of counting a message limit, -m, and the messages no
// rule may remove.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/support/fake_area.h"
#include "tests/support/tool_fixture.h"
#include "tool/retention.h"

namespace {

using testsupport::kDay;

constexpr time_t kNow = 1750000000;

struct Message {
  double ageDays; // < 0: no usable date
  bool read = true, thread = false, mark = false, beforeStart = false;
};

struct RulesCase {
  const char *name;
  RetentionLimits limits; // maxMessages, days, keepFirst
  uint32_t keepNewest;
  std::vector<Message> messages; // numbered from 1
  std::vector<std::pair<uint32_t, uint8_t>> due; // number, reasons
};

std::vector<std::pair<uint32_t, uint8_t>> Decide(const RulesCase &c) {
  RunOptions options = testsupport::OptionsFor(7); // read 7, unread 10, thread 14 days; no -u
  const Cutoffs cutoffs = ComputeCutoffs(options, kNow);
  const LimitSource source = c.limits.Any() ? LimitSource::Line : LimitSource::None;
  const AreaRules rules = MakeRules(source, c.limits, c.keepNewest, kNow);
  std::vector<PlannedMessage> plan;
  for (size_t i = 0; i < c.messages.size(); ++i) {
    const Message &m = c.messages[i];
    PlannedMessage p;
    p.number = static_cast<uint32_t>(i + 1);
    p.written = m.ageDays < 0 ? static_cast<time_t>(-1) : kNow - static_cast<time_t>(m.ageDays * kDay);
    p.read = m.read;
    p.thread = m.thread;
    p.mark = m.mark;
    p.beforeStart = m.beforeStart;
    plan.push_back(p);
  }
  DecideDue(options, cutoffs, rules, plan);
  std::vector<std::pair<uint32_t, uint8_t>> due;
  for (const PlannedMessage &p : plan)
    if (p.due != 0) due.emplace_back(p.number, p.due);
  return due;
}

std::vector<Message> Fresh(size_t n) { return std::vector<Message>(n, Message{1.5}); }

TEST(DecideDue, TableOfRules) {
  const uint8_t age = DueByAge, days = DueByAreaDays, count = DueByAreaCount, newest = DueByKeepNewest;
  Message unreadOld{40.5, false}, threadOld{20.5, true, true}, undated{-1};
  const RulesCase cases[] = {
      // The trim's count: the first keepFirst count towards the limit and
      // stay; the oldest behind them go.
      {"limit 5, first 2 kept, 6 messages", {5, 0, 2}, 0, Fresh(6), {{3, count}}},
      {"limit 5, first 2 kept, 7 messages", {5, 0, 2}, 0, Fresh(7), {{3, count}, {4, count}}},
      {"limit 5, 5 messages", {5, 0, 2}, 0, Fresh(5), {}},
      {"limit below the protected count", {2, 0, 3}, 0, Fresh(6), {{4, count}, {5, count}, {6, count}}},
      {"limit without protection", {2, 0, 0}, 0, Fresh(4), {{1, count}, {2, count}}},
      // An area's days limit takes every older message, read or not, and
      // replaces the command line's rules: a read message of 10 days stays.
      {"days limit",
       {0, 30, 0},
       0,
       {unreadOld, Message{10.5}, threadOld, Message{35.5, true, true}, undated},
       {{1, days}, {4, days}}},
      {"days and count together", {2, 30, 0}, 0, {Message{40.5}, Message{1.5}, Message{1.5}}, {{1, days | count}}},
      // keepFirst alone: the command line's rules, but never the first ones.
      {"first 2 kept under the command line's rules",
       {0, 0, 2},
       0,
       {Message{30.5}, Message{30.5}, Message{30.5}, unreadOld, Message{2.5}},
       {{3, age}}},
      // -m: all but the n highest numbers, besides the age rules.
      {"-m2", {}, 2, {Message{30.5}, Message{1.5}, Message{1.5}, Message{30.5}, Message{1.5}},
       {{1, age | newest}, {2, newest}, {3, newest}, {4, age}}},
      {"-m with an undated message", {}, 1, {undated, Message{1.5}}, {{1, newest}}},
      {"-m never counts the high-water message",
       {},
       2,
       {Message{1.5, true, false, true}, Message{1.5}, Message{1.5}, Message{1.5}},
       {{2, newest}}},
      {"-m and the area's protected first", {0, 0, 2}, 1, Fresh(4), {{3, newest}}},
      // Messages before the -l start count, and stay; the count rule takes
      // no newer message in their place.
      {"before the start",
       {3, 0, 0},
       0,
       {Message{30.5, true, false, false, true}, Message{1.5}, Message{1.5}, Message{1.5}, Message{1.5}},
       {{2, count}}},
  };
  for (const RulesCase &c : cases) EXPECT_EQ(Decide(c), c.due) << c.name;
}

TEST(LimitsText, NamesEachLimitGiven) {
  EXPECT_EQ(LimitsText({500, 30, 2}), "at most 500 messages, the first 2 kept, 30 days");
  EXPECT_EQ(LimitsText({0, 14, 0}), "14 days");
  EXPECT_EQ(LimitsText({}), "none");
}

// The pass over an in-memory Squish area with its limits in the header:
// they are read under the lock; a message that cannot be read while the
// area is planned leaves it untouched; a kill that fails ends the pass
// after the ones before it.
class RetentionPassTest : public testsupport::ToolTest {
protected:
  void Fill(testsupport::FakeArea &area, int n) {
    for (int k = 1; k <= n; ++k) area.Add(testsupport::MessageAt(AttrRead, time(nullptr) - kDay, -1));
    area.SetStoredLimits(3, 1, 0); // keep 3, the first of them always
    testsupport::fakelib::Register("ECHO", &area);
  }
  RunOptions Options() {
    RunOptions options = testsupport::OptionsFor(7);
    options.areaLimits = true;
    options.verbose = true;
    return options;
  }
};

TEST_F(RetentionPassTest, HeaderLimitsAreReadUnderTheLock) {
  testsupport::FakeArea area;
  Fill(area, 5);
  RunOptions options = Options();
  std::string out = testsupport::Captured([&] { EXPECT_TRUE(ExpireArea(options, "ECHO", KindSquish)); });
  EXPECT_EQ(out, "ECHO: 2 of 5 message(s) were expired.\n");
  EXPECT_EQ(area.Log()[0], "lock");
  EXPECT_EQ(area.Log()[1], "limits");
  EXPECT_EQ(area.Messages().size(), 3u);
  EXPECT_EQ(area.UnguardedKills(), 0);
  EXPECT_EQ(RunFailureStatus(), ExitOk);
}

TEST_F(RetentionPassTest, UnreadableMessageLeavesTheAreaUntouched) {
  testsupport::FakeArea area;
  Fill(area, 5);
  area.FailOpen(4, ErrBadFile);
  RunOptions options = Options();
  std::string out = testsupport::Captured([&] { EXPECT_TRUE(ExpireArea(options, "ECHO", KindSquish)); });
  EXPECT_EQ(out, "kelvorn: can't open msg #4 (2)!\n"
                 "kelvorn: ECHO is damaged, nothing expired; repair it with: dvcheck --repair ECHO\n"
                 "ECHO: 0 of 5 message(s) were expired.\n");
  EXPECT_EQ(area.Messages().size(), 5u);
  EXPECT_EQ(RunFailureStatus(), ExitAreaFailed);
  EXPECT_FALSE(area.IsOpen());
}

TEST_F(RetentionPassTest, FailedKillEndsThePass) {
  testsupport::FakeArea area;
  Fill(area, 6);
  // Due: 2, 3 and 4, each in turn number 2 once the one before is gone;
  // the second kill fails.
  area.AfterKill([&](uint32_t) { area.FailKill(2, ErrInUse); });
  RunOptions options = Options();
  std::string out = testsupport::Captured([&] { EXPECT_TRUE(ExpireArea(options, "ECHO", KindSquish)); });
  EXPECT_EQ(out, "kelvorn: can't kill msg #2 (9)!\nECHO: 1 of 6 message(s) were expired.\n");
  EXPECT_EQ(area.Messages().size(), 5u);
  EXPECT_EQ(RunFailureStatus(), ExitAreaInUse);
  EXPECT_EQ(area.LockDepth(), 0);
}

} // namespace
