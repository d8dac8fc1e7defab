// Tests of the expiry pass over an in-memory area: the decision rules under
// each option, the walk with its kills, the failures and the summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fake_area.h"
#include "tests/support/tool_fixture.h"
#include "tool/expire.h"
#include "tool/stop_signal.h"

namespace {

using namespace testsupport;

constexpr uint32_t kTopBit = 0x80000000u;
constexpr int kReplyTo = 10;

// One table of messages drives the decision tests. Ages are days before
// now, each at least half a day away from every limit in use.
struct TableMessage {
  uint32_t attributes;
  double ageDays; // < 0: written in 2040
  int replyLink;  // -1 none, 10 replyTo, 0..9 replies[k]
};
const TableMessage kTable[] = {
    /*  1 */ {AttrRead, 8.5, -1},
    /*  2 */ {AttrRead, 3, -1},
    /*  3 */ {0, 12, -1},
    /*  4 */ {0, 8.5, -1},
    /*  5 */ {AttrRead, 12, kReplyTo},
    /*  6 */ {AttrRead, 25, 8},     // ninth reply link: a thread message
    /*  7 */ {0, 25, kReplyTo},
    /*  8 */ {0, 12, 0},
    /*  9 */ {AttrRead, 8.5, 9},    // tenth reply link only: not a thread
    /* 10 */ {AttrXx2, 8.5, -1},
    /* 11 */ {kTopBit, 8.5, -1},
    /* 12 */ {AttrRead, 20, -1},    // READ without the top bit
    /* 13 */ {AttrRead, -1, -1},    // written in 2040
    /* 14 */ {AttrRead | AttrXx2 | kTopBit, 40, kReplyTo},
};

void FillTable(FakeArea &area, time_t now) {
  for (const TableMessage &m : kTable) {
    time_t when = m.ageDays < 0 ? Utc(2040, 6, 15) : now - static_cast<time_t>(m.ageDays * kDay);
    area.Add(MessageAt(m.attributes, when, m.replyLink));
  }
}

struct DecisionCase {
  const char *name;
  int readDays;
  bool checkUnread;
  bool expireThreads;
  int threadDays; // 0: derived
  ReadMethod method;
  std::vector<uint32_t> due;
};

void PrintTo(const DecisionCase &c, std::ostream *os) { *os << c.name; }

class DecisionTable : public ToolTest, public testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTable, DumpModeListsEveryDueMessageAndKillsNothing) {
  const DecisionCase &c = GetParam();
  FakeArea area;
  FillTable(area, time(nullptr));
  fakelib::Register("ECHO", &area);
  RunOptions options = OptionsFor(c.readDays);
  options.checkUnread = c.checkUnread;
  options.expireThreads = c.expireThreads;
  if (c.threadDays != 0) options.threadDays = static_cast<ToolInt>(c.threadDays);
  options.readMethod = c.method;
  options.dumpMode = true;

  bool goOn = true;
  std::string out = Captured([&] { goOn = ExpireArea(options, "ECHO", KindSquish); });

  EXPECT_TRUE(goOn);
  EXPECT_EQ(ShownNumbers(out), c.due);
  std::string summary =
      "ECHO: " + std::to_string(c.due.size()) + " of 14 message(s) were expired.\n";
  EXPECT_TRUE(out.ends_with(summary)) << out;
  EXPECT_EQ(area.Messages().size(), 14u);
  for (const std::string &call : area.Log()) EXPECT_FALSE(call.starts_with("kill")) << call;
  EXPECT_FALSE(area.IsOpen());
  EXPECT_EQ(area.LockDepth(), 0);
  EXPECT_EQ(area.OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, DecisionTable,
    testing::Values(
        DecisionCase{"Defaults", 7, false, true, 0, ReadAttribute, {1, 6, 9, 12, 14}},
        DecisionCase{"Unread", 7, true, true, 0, ReadAttribute, {1, 3, 6, 7, 9, 12, 14}},
        DecisionCase{"NoThreads", 7, false, false, 0, ReadAttribute, {1, 9, 12}},
        DecisionCase{"UnreadNoThreads", 7, true, false, 0, ReadAttribute, {1, 3, 9, 12}},
        DecisionCase{"Thread30", 7, false, true, 30, ReadAttribute, {1, 9, 12, 14}},
        DecisionCase{"Read10", 10, false, true, 0, ReadAttribute, {6, 12, 14}},
        DecisionCase{"Xx2", 7, false, true, 0, Xx2Attribute, {10, 14}},
        DecisionCase{"FleetStreet", 7, false, true, 0, FleetStreetMethod, {11, 14}},
        DecisionCase{"FleetStreetUnread", 7, true, true, 0, FleetStreetMethod,
                     {3, 6, 7, 11, 12, 14}}),
    [](const testing::TestParamInfo<DecisionCase> &info) { return std::string(info.param.name); });

// A message written exactly at a cutoff is due; two seconds later it is not.
TEST_F(ToolTest, MessageAtTheCutoffIsDue) {
  const time_t written = Utc(2020, 3, 10, 10, 0, 0);
  struct Case {
    uint32_t attributes;
    int replyLink;
    int days;
  } cases[] = {{AttrRead, -1, 7}, {0, -1, 10}, {AttrRead, kReplyTo, 14}};
  for (const Case &c : cases) {
    RunOptions options = OptionsFor(7);
    options.checkUnread = true;
    options.verbose = true;
    Cutoffs cutoffs = ComputeCutoffs(options, written + c.days * kDay);
    FakeArea area;
    area.Add(MessageAt(c.attributes, written, c.replyLink));
    area.Add(MessageAt(c.attributes, written + 2, c.replyLink));
    MsgArea *open = area.Open(KindSquish);
    EXPECT_EQ(CheckMessage(options, cutoffs, open, 1), CheckDue) << c.days;
    EXPECT_EQ(CheckMessage(options, cutoffs, open, 2), CheckKeep) << c.days;
  }
}

TEST_F(ToolTest, DateAfter2038IsInTheFuture) {
  MsgStamp stamp = StampOf(Utc(2040, 6, 15, 12, 0, 0));
  EXPECT_EQ(StampToTime(stamp), static_cast<time_t>(2223374400));
  RunOptions options = OptionsFor(7);
  Cutoffs cutoffs = ComputeCutoffs(options, Utc(2041, 1, 1));
  EXPECT_TRUE(IsDue(options, cutoffs, MessageAt(AttrRead, 0), StampToTime(stamp)));
  cutoffs = ComputeCutoffs(options, Utc(2026, 12, 16));
  EXPECT_FALSE(IsDue(options, cutoffs, MessageAt(AttrRead, 0), StampToTime(stamp)));
}

// The day table gives what mktime of the whole stamp gives, in zones with
// and without daylight saving and with offsets of half and three quarters
// of an hour (zone rules written out, so no zone files are needed); for
// stamps of every year, and for fields that mktime carries over (hour 25,
// minute 63).
TEST(LocalDays, EveryStampConvertsAsMktimeDoes) {
  const std::vector<std::string> zones = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3",
                                          "NST3:30NDT,M3.2.0,M11.1.0", "<+0545>-5:45",
                                          "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"};
  const char *saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  uint32_t state = 7;
  auto pick = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  for (const std::string &zone : zones) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone.c_str(), 1);
    tzset();
    ForgetLocalDays();
    for (int i = 0; i < 20000; ++i) {
      // Mostly a few neighbouring days (as in one area), sometimes anywhere.
      uint16_t year = pick(8) == 0 ? pick(128) : 31 + pick(2);
      uint16_t date = static_cast<uint16_t>(year << 9 | (1 + pick(12)) << 5 | (1 + pick(31)));
      uint16_t time = static_cast<uint16_t>(pick(32) << 11 | pick(64) << 5 | pick(30));
      struct tm broken {};
      broken.tm_mday = date & 0x1F;
      broken.tm_mon = ((date >> 5) & 0x0F) - 1;
      broken.tm_year = (date >> 9) + 80;
      broken.tm_hour = time >> 11;
      broken.tm_min = (time >> 5) & 0x3F;
      broken.tm_sec = (time & 0x1F) * 2;
      broken.tm_isdst = 0;
      const time_t expected = mktime(&broken);
      ASSERT_EQ(StampToTime(MsgStamp{date, time}), expected) << date << " " << time;
    }
  }
  if (saved) setenv("TZ", before.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  ForgetLocalDays();
}

TEST_F(ToolTest, CutoffsSwitchOffZeroLimitsAndDoNotWrap) {
  const time_t now = Utc(2026, 12, 16, 8, 0, 0);
  RunOptions options = OptionsFor(7);
  options.checkUnread = true;
  options.unreadDays = 0;
  options.threadDays = 0;
  Cutoffs c = ComputeCutoffs(options, now);
  EXPECT_EQ(c.readCutoff, now - 7 * kDay);
  EXPECT_FALSE(options.checkUnread);
  EXPECT_FALSE(options.expireThreads);
  EXPECT_EQ(c.unreadCutoff, 0);
  EXPECT_EQ(c.threadCutoff, 0);

  // 30000 days of seconds do not fit 32 bits; the cutoff must still lie in
  // the past, or every message would be due.
  options = OptionsFor(30000);
  c = ComputeCutoffs(options, now);
  EXPECT_EQ(c.readCutoff, now - static_cast<time_t>(30000) * kDay);
  EXPECT_LT(c.readCutoff, now);
}

TEST_F(ToolTest, CutoffReportInBothForms) {
  RunOptions options = OptionsFor(7, "FIDO.*");
  Cutoffs c{Utc(2026, 12, 9, 8, 0, 0), Utc(2027, 1, 3, 21, 30, 10), Utc(2001, 2, 3, 4, 5, 6)};
  options.checkUnread = true;
  EXPECT_EQ(Captured([&] { PrintCutoffReport(options, c, true); }),
            "Read mails in 'FIDO.*' expire at Wed Dec  9 08:00:00 2026\n"
            "Unread mails in 'FIDO.*' expire at Sun Jan  3 21:30:10 2027\n"
            "Thread mails in 'FIDO.*' expire at Sat Feb  3 04:05:06 2001\n"
            "\n");
  EXPECT_EQ(Captured([&] { PrintCutoffReport(options, c, false); }),
            "Read mails expire at Wed Dec  9 08:00:00 2026\n"
            "Unread mails expire at Sun Jan  3 21:30:10 2027\n"
            "Thread mails expire at Sat Feb  3 04:05:06 2001\n"
            "\n");
  options.checkUnread = false;
  options.expireThreads = false;
  EXPECT_EQ(Captured([&] { PrintCutoffReport(options, c, true); }),
            "Read mails in 'FIDO.*' expire at Wed Dec  9 08:00:00 2026\n"
            "Unread mails in 'FIDO.*' do not expire\n"
            "Thread mails in 'FIDO.*' do not expire\n"
            "\n");
  EXPECT_EQ(Captured([&] { PrintCutoffReport(options, c, false); }),
            "Read mails expire at Wed Dec  9 08:00:00 2026\n"
            "Unread mails do not expire\n"
            "Thread mails do not expire\n"
            "\n");
}

// Squish numbering: every kill moves the next message down to number 1.
TEST_F(ToolTest, FiveDueMessagesAreKilledAsNumberOne) {
  FakeArea area;
  for (int i = 0; i < 5; ++i) area.Add(MessageAt(AttrRead, time(nullptr) - 30 * kDay));
  fakelib::Register("ECHO", &area);
  RunOptions options = OptionsFor(7);

  std::string out = Captured([&] { EXPECT_TRUE(ExpireArea(options, "ECHO", KindSquish)); });

  std::vector<std::string> expected = {"lock"};
  for (int i = 0; i < 5; ++i)
    for (const char *call : {"open 1", "read 1", "close 1", "kill 1"}) expected.push_back(call);
  expected.push_back("unlock");
  expected.push_back("areaclose");
  EXPECT_EQ(area.Log(), expected);
  EXPECT_EQ(ShownNumbers(out), std::vector<uint32_t>(5, 1));
  EXPECT_TRUE(out.starts_with("Read mails expire at ")) << out;
  EXPECT_TRUE(out.ends_with("ECHO: 5 of 5 message(s) were expired.\n")) << out;
  EXPECT_TRUE(area.Messages().empty());
  EXPECT_EQ(area.UnguardedKills(), 0);
  EXPECT_EQ(RunFailureStatus(), ExitOk);
}

TEST_F(ToolTest, VerboseShowsOnlyTheSummary) {
  FakeArea area;
  area.Add(MessageAt(AttrRead, time(nullptr) - 30 * kDay));
  area.Add(MessageAt(AttrRead, time(nullptr) - 1 * kDay));
  fakelib::Register("ECHO", &area);
  RunOptions options = OptionsFor(7);
  options.verbose = true;
  EXPECT_EQ(Captured([&] { ExpireArea(options, "ECHO", KindSquish); }),
            "ECHO: 1 of 2 message(s) were expired.\n");
  EXPECT_EQ(area.Messages().size(), 1u);
}

TEST_F(ToolTest, EmptyAreaOpensNoMessage) {
  FakeArea area;
  fakelib::Register("ECHO", &area);
  RunOptions options = OptionsFor(7);
  options.verbose = true;
  bool goOn = false;
  EXPECT_EQ(Captured([&] { goOn = ExpireArea(options, "ECHO", KindSquish); }),
            "ECHO: 0 of 0 message(s) were expired.\n");
  EXPECT_TRUE(goOn);
  EXPECT_EQ(area.Log(), (std::vector<std::string>{"lock", "unlock", "areaclose"}));
}

// Every area that cannot be opened says why; one the tosser has not made
// yet (nothing of it exists) is a note and no failure.
TEST_F(ToolTest, AreaThatCannotBeOpenedIsReportedWithoutReport) {
  struct Case {
    uint16_t kind, error;
    int systemError;
    int16_t presence;
    std::string line;
    int status; // another program holding the base is a temporary failure
  } cases[] = {
      {KindSquish, ErrNotFound, EACCES, AreaComplete, "kelvorn: can't open ECHO: permission denied\n", ExitAreaFailed},
      {KindSquish, ErrNotFound, ENOENT, AreaIncomplete,
       "kelvorn: can't open ECHO: one of its two files (.sqd, .sqi) is missing\n", ExitAreaFailed},
      {KindSquish, ErrNotFound, ENOENT, AreaMissing, "ECHO: no messages yet\n", ExitOk},
      {KindMsgDirectory, ErrNotFound, ENOENT, AreaMissing, "ECHO: no messages yet\n", ExitOk},
      {KindMsgDirectory, ErrNotFound, ENOTDIR, AreaIncomplete, "kelvorn: can't open ECHO: not a directory\n",
       ExitAreaFailed},
      {KindMsgDirectory, ErrBadFile, EACCES, AreaComplete, "kelvorn: can't open ECHO: permission denied\n",
       ExitAreaFailed},
      {KindSquish, ErrBadFile, 0, AreaComplete,
       "kelvorn: can't open ECHO: damaged base header; repair it with: dvcheck --repair ECHO\n", ExitAreaFailed},
      {KindSquish, ErrInUse, EAGAIN, AreaComplete, "kelvorn: can't open ECHO: in use by another program\n",
       ExitAreaInUse},
      {KindSquish, ErrNoMemory, 0, AreaComplete, "kelvorn: can't open ECHO: not enough memory\n", ExitAreaFailed},
  };
  for (const Case &c : cases) {
    fakelib::Reset();
    ResetRunFailure();
    fakelib::FailAreaOpen("ECHO", c.error, c.systemError, c.presence);
    RunOptions options = OptionsFor(7);
    bool goOn = false;
    EXPECT_EQ(Captured([&] { goOn = ExpireArea(options, "ECHO", c.kind); }), c.line);
    EXPECT_TRUE(goOn) << "the next area is still expired";
    EXPECT_EQ(RunFailureStatus(), c.status) << c.line;
  }
}

// An EchoArea line without a path names no area at all: a failure, never an
// area still to come.
TEST_F(ToolTest, AreaWithoutAPathIsAFailure) {
  RunOptions options = OptionsFor(7);
  EXPECT_EQ(Captured([&] { ExpireArea(options, "", KindMsgDirectory); }),
            "kelvorn: can't open : the area line gives no path\n");
  EXPECT_EQ(RunFailureStatus(), ExitAreaFailed);
}

// Without the area lock the numbers examined may no longer name the same
// messages when they are killed: a refused lock kills nothing. Only a dry
// run may read a base that another program holds.
TEST_F(ToolTest, RefusedLockKillsNothing) {
  struct Case {
    uint16_t error;
    bool dump;
    const char *line; // "" when the area is read without the lock
    int status;
  } cases[] = {
      {ErrInUse, false, "kelvorn: ECHO is in use by another program, area skipped\n", ExitAreaInUse},
      {ErrBadFile, false, "kelvorn: ECHO is damaged, nothing expired; repair it with: dvcheck --repair ECHO\n",
       ExitAreaFailed},
      {ErrBadFile, true, "kelvorn: ECHO is damaged, nothing expired; repair it with: dvcheck --repair ECHO\n",
       ExitAreaFailed},
      {ErrNoMemory, false, "kelvorn: can't lock ECHO (3)!\n", ExitAreaFailed},
      {ErrInUse, true, "", ExitOk},
  };
  for (const Case &c : cases) {
    fakelib::Reset();
    ResetRunFailure();
    FakeArea area;
    for (int i = 0; i < 3; ++i) area.Add(MessageAt(AttrRead, time(nullptr) - 30 * kDay));
    area.FailLock(c.error);
    fakelib::Register("ECHO", &area);
    RunOptions options = OptionsFor(7);
    options.verbose = true;
    options.dumpMode = c.dump;
    bool goOn = false;
    std::string out = Captured([&] { goOn = ExpireArea(options, "ECHO", KindSquish); });
    std::string label = std::to_string(c.error) + (c.dump ? " -d" : "");
    EXPECT_TRUE(goOn) << label;
    EXPECT_EQ(RunFailureStatus(), c.status) << label;
    EXPECT_EQ(area.Messages().size(), 3u) << label;
    if (*c.line != '\0') {
      EXPECT_EQ(out, c.line) << label;
      EXPECT_EQ(area.Log(), (std::vector<std::string>{"lock", "areaclose"})) << label;
    } else {
      EXPECT_EQ(out, "ECHO: 3 of 3 message(s) were expired.\n") << label;
      EXPECT_EQ(std::count(area.Log().begin(), area.Log().end(), "unlock"), 0) << label;
      EXPECT_EQ(area.Log().back(), "areaclose") << label;
    }
  }
}

// The unlock writes the index back: when it (or the close) fails, the
// failure is the last word on the area, not a summary that reads as success.
TEST_F(ToolTest, FailedUnlockOrCloseIsReportedInsteadOfTheSummary) {
  struct Case {
    bool unlock;
    uint16_t error;
    const char *line;
  } cases[] = {{true, ErrWriteFailed, "kelvorn: can't unlock ECHO (4)!\n"},
               {false, ErrBadFile, "kelvorn: can't close ECHO (2)!\n"}};
  for (const Case &c : cases) {
    fakelib::Reset();
    ResetRunFailure();
    FakeArea area;
    area.Add(MessageAt(AttrRead, time(nullptr) - 30 * kDay));
    area.Add(MessageAt(AttrRead, time(nullptr) - 1 * kDay));
    if (c.unlock)
      area.FailUnlock(c.error);
    else
      area.FailClose(c.error);
    fakelib::Register("ECHO", &area);
    RunOptions options = OptionsFor(7);
    options.verbose = true;
    bool goOn = false;
    EXPECT_EQ(Captured([&] { goOn = ExpireArea(options, "ECHO", KindSquish); }), c.line);
    EXPECT_TRUE(goOn);
    EXPECT_EQ(area.Log().back(), "areaclose");
    EXPECT_EQ(RunFailureStatus(), ExitAreaFailed);
  }
}

// Restores the default action of the stop signals when a test is done.
class StopHandlers {
public:
  StopHandlers() { InstallStopHandlers(); }
  ~StopHandlers() {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
    ResetStopRequest();
  }
};

// A signal during a kill: that kill finishes, then the pass unlocks (which
// writes the index back) and closes the area before it says it stopped; the
// signal's status wins over an earlier failure.
TEST_F(ToolTest, StopSignalEndsThePassBetweenMessages) {
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGTERM, ExitTerminated}, {SIGHUP, ExitTerminated}, {SIGINT, ExitInterrupted}};
  StopHandlers handlers;
  for (const Case &c : cases) {
    fakelib::Reset();
    ResetRunFailure();
    FakeArea area;
    for (int i = 0; i < 5; ++i) area.Add(MessageAt(AttrRead, time(nullptr) - 30 * kDay));
    int kills = 0;
    area.AfterKill([&](uint32_t) {
      if (++kills == 2) std::raise(c.signal);
    });
    fakelib::Register("ECHO", &area);
    RunOptions options = OptionsFor(7);
    options.verbose = true;
    NoteRunFailure(ExitAreaInUse); // an earlier area's failure
    bool goOn = true;
    EXPECT_EQ(Captured([&] { goOn = ExpireArea(options, "ECHO", KindSquish); }),
              "kelvorn: stopped by signal, ECHO left consistent\n");
    EXPECT_FALSE(goOn);
    std::vector<std::string> expected = {"lock"};
    for (int i = 0; i < 2; ++i)
      for (const char *call : {"open 1", "read 1", "close 1", "kill 1"}) expected.push_back(call);
    expected.push_back("unlock");
    expected.push_back("areaclose");
    EXPECT_EQ(area.Log(), expected) << c.signal;
    EXPECT_EQ(area.Messages().size(), 3u);
    EXPECT_EQ(RunFailureStatus(), c.status) << c.signal;
  }
}

// The header is on screen before the kill fails; the count says what was
// really removed.
TEST_F(ToolTest, FailedKillEndsThePassAfterTheHeader) {
  FakeArea area;
  for (int i = 0; i < 3; ++i)
    area.Add(MessageAt(AttrRead, Utc(2001, 2, 3, 4, 5, 6), -1, "Kim", "Old"));
  area.FailKill(1, ErrInUse);
  fakelib::Register("ECHO", &area);
  RunOptions options = OptionsFor(7);
  std::string out = Captured([&] { EXPECT_TRUE(ExpireArea(options, "ECHO", KindSquish)); });
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_EQ(lines[4], "#0001  -- 03.02.101 Kim:  'Old'");
  EXPECT_EQ(lines[5], "kelvorn: can't kill msg #1 (9)!");
  EXPECT_EQ(lines[6], "ECHO: 0 of 3 message(s) were expired.");
  EXPECT_EQ(area.Messages().size(), 3u);
  EXPECT_EQ(area.Log().back(), "areaclose");
  EXPECT_EQ(area.LockDepth(), 0);
  EXPECT_EQ(RunFailureStatus(), ExitAreaInUse);
}

TEST_F(ToolTest, OpenAndReadFailuresEndThePass) {
  struct Case {
    bool failRead;
    uint16_t error;
    const char *line;
  } cases[] = {{false, ErrNotFound, "kelvorn: can't open msg #2 (5)!"},
               {true, ErrBadFile, "kelvorn: can't read msg #2 (2)!"}};
  for (const Case &c : cases) {
    fakelib::Reset();
    FakeArea area;
    for (int i = 0; i < 3; ++i) area.Add(MessageAt(AttrRead, time(nullptr) - 1 * kDay));
    if (c.failRead)
      area.FailRead(2, c.error);
    else
      area.FailOpen(2, c.error);
    fakelib::Register("ECHO", &area);
    RunOptions options = OptionsFor(7);
    options.verbose = true;
    bool goOn = false;
    std::string out = Captured([&] { goOn = ExpireArea(options, "ECHO", KindSquish); });
    EXPECT_EQ(out, std::string(c.line) + "\nECHO: 0 of 3 message(s) were expired.\n");
    EXPECT_TRUE(goOn);
    EXPECT_EQ(area.OpenHandles(), 0);
    EXPECT_FALSE(area.IsOpen());
    EXPECT_EQ(RunFailureStatus(), ExitAreaFailed);
    ResetRunFailure();
  }
}

// *.MSG numbering: numbers with gaps, and a kill leaves a gap. The pass
// walks the existing numbers and reports the messages it looked at.
TEST_F(ToolTest, MessageDirectoryWalksExistingNumbers) {
  FakeArea area(FakeArea::Numbering::FileNumbers);
  const time_t now = time(nullptr);
  area.Add(MessageAt(AttrRead, now - 3 * kDay), 2);
  area.Add(MessageAt(AttrRead, now - 30 * kDay), 3);
  area.Add(MessageAt(AttrRead, now - 30 * kDay), 7);
  area.Add(MessageAt(AttrRead, now - 3 * kDay), 9);
  area.Add(MessageAt(AttrRead, now - 30 * kDay), 12);
  fakelib::Register("MAIL", &area);
  RunOptions options = OptionsFor(7);

  std::string out = Captured([&] { EXPECT_TRUE(ExpireArea(options, "MAIL", KindMsgDirectory)); });

  EXPECT_EQ(ShownNumbers(out), (std::vector<uint32_t>{3, 7, 12}));
  EXPECT_TRUE(out.ends_with("MAIL: 3 of 5 message(s) were expired.\n")) << out;
  EXPECT_EQ(area.Numbers(), (std::vector<uint32_t>{2, 9}));
  for (const std::string &call : area.Log())
    EXPECT_TRUE(call.starts_with("open") || call.starts_with("read") || call.starts_with("close") ||
                call.starts_with("kill") || call.starts_with("uid") || call == "lock" ||
                call == "unlock" || call == "areaclose")
        << call;
  EXPECT_EQ(area.UnguardedKills(), 0);
}

// Message 1 of a *.MSG area that is the tosser's high-water message holds
// the area's scan mark, not mail: however old it is, it stays. In a Squish
// area a message 1 with that sender is ordinary mail.
TEST_F(ToolTest, HighWaterMessageOfMessageDirectoryIsKept) {
  const time_t now = time(nullptr);
  MsgHeader mark = MessageAt(AttrPrivate | AttrRead | AttrSent | AttrLocal, now - 40 * kDay);
  std::memcpy(mark.fromName, "-=|\xFFSquishMail\xFF|=-", 19);
  mark.replyTo = 3;
  FakeArea dir(FakeArea::Numbering::FileNumbers);
  dir.Add(mark, 1);
  dir.Add(MessageAt(AttrRead, now - 30 * kDay), 3);
  fakelib::Register("MAIL", &dir);
  FakeArea squish;
  squish.Add(mark);
  fakelib::Register("BASE", &squish);
  RunOptions options = OptionsFor(7);

  std::string out = Captured([&] {
    EXPECT_TRUE(ExpireArea(options, "MAIL", KindMsgDirectory));
    EXPECT_TRUE(ExpireArea(options, "BASE", KindSquish));
  });

  EXPECT_EQ(dir.Numbers(), (std::vector<uint32_t>{1})) << out;
  EXPECT_NE(out.find("MAIL: 1 of 2 message(s) were expired.\n"), std::string::npos) << out;
  EXPECT_TRUE(squish.Messages().empty()) << out;
}

} // namespace
