// kelvo and kelvo2 on Squish bases that are not theirs alone: another
// program holding the lock, a damaged base, a write-back that the system
// refuses, and a stop by signal in the middle of a pass. Afterwards the
// bases are judged by the test support's own reader and checker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_subjects.h"
#include "tests/support/tool_fixture.h"
#include "tests/support/tool_programs.h"

namespace {

using namespace testsupport;

// One of the two programs in a child (see child_program.h).
class RunningProgram : public ChildProgram {
public:
  RunningProgram(const Program &program, const std::vector<std::string> &args, const ChildSetup &setup = {})
      : ChildProgram(program.path, args, setup) {}
};

// Two areas in SQUISH.CFG: FIDO (five messages, 1, 3 and 5 due) and OTHER
// (two messages, 1 due), expired in that order.
class LiveBase : public testing::Test {
protected:
  void SetUp() override {
    now_ = time(nullptr);
    fido_ = Base(5).Write(scratch_.dir(), "FIDO");
    other_ = Base(2).Write(scratch_.dir(), "OTHER");
    std::ofstream(scratch_.Path("SQUISH.CFG")) << "EchoArea FIDO " << fido_.path << " -$\n"
                                               << "EchoArea OTHER " << other_.path << " -$\n";
    sqd_ = ReadAll(fido_.sqd);
    sqi_ = ReadAll(fido_.sqi);
  }

  // n read messages "Message k": odd k 30 days old (due), even k a day old.
  SquishFixture Base(uint32_t n) {
    SquishFixture fx;
    for (uint32_t k = 1; k <= n; ++k) {
      time_t age = (k % 2 == 1 ? 30 : 1) * kDay + kDay / 2;
      fx.AddMessage(MessageAt(AttrRead, now_ - age, -1, "Sender", ("Message " + std::to_string(k)).c_str()),
                    "Text " + std::to_string(k) + "\r");
    }
    return fx;
  }

  std::string Config() const { return "-S" + scratch_.Path("SQUISH.CFG"); }
  bool FidoUnchanged() const { return ReadAll(fido_.sqd) == sqd_ && ReadAll(fido_.sqi) == sqi_; }
  std::string OtherSummary() const { return other_.path + ": 1 of 2 message(s) were expired.\n"; }
  bool OtherExpired() const { return Subjects(other_.path) == std::vector<std::string>{"Message 2"}; }

  SquishScratch scratch_;
  time_t now_;
  WrittenBase fido_, other_;
  std::vector<uint8_t> sqd_, sqi_;
};

// The numbers a pass examined may name other messages once another program
// has had the base, so without the lock nothing is killed; the area after
// it is expired as usual. (The engine asks for the lock for five seconds.)
TEST_F(LiveBase, BaseHeldByAnotherProgramIsLeftAloneAndTheNextAreaExpired) {
  ByteZeroHolder holder(fido_.sqd);
  ASSERT_TRUE(holder.Held());
  RunningProgram run(kKelvo, {Config(), "-v", "*"});
  int status = run.Finish();
  EXPECT_EQ(run.Output(), std::string(kKelvo.banner) + "kelvorn: " + fido_.path +
                              " is in use by another program, area skipped\n" + OtherSummary());
  EXPECT_EQ(status, ExitAreaInUse);
  EXPECT_TRUE(FidoUnchanged());
  EXPECT_TRUE(OtherExpired());
}

TEST_F(LiveBase, DryRunReadsABaseHeldByAnotherProgram) {
  ByteZeroHolder holder(fido_.sqd);
  ASSERT_TRUE(holder.Held());
  RunningProgram run(kKelvo2, {Config(), "-d", "FIDO"});
  int status = run.Finish();
  EXPECT_EQ(ShownNumbers(run.Output()), (std::vector<uint32_t>{1, 3, 5})) << run.Output();
  EXPECT_TRUE(run.Output().ends_with(fido_.path + ": 3 of 5 message(s) were expired.\n")) << run.Output();
  EXPECT_EQ(status, ExitOk);
  EXPECT_TRUE(FidoUnchanged());
}

// A tosser at work: in a child it opens the base through the library, takes
// the area lock, signals, keeps the lock for `holdMs` while it appends three
// messages "New 1".."New 3" written now, and unlocks.
class AppendingHolder {
public:
  AppendingHolder(const std::string &path, uint32_t holdMs) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      ApiStartup startup{};
      MsgOpenApi(&startup);
      MsgArea *area = AreaOpen(path.c_str(), AreaOpenExisting, KindSquish);
      char answer = area != nullptr && area->ops->AreaLock(area) == 0 ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1 || answer != 'y') _exit(1);
      usleep(holdMs * 1000);
      for (int k = 1; k <= 3; ++k) {
        std::string subject = "New " + std::to_string(k), text = "Fresh " + subject + "\r";
        MsgHeader header = MessageAt(0, time(nullptr), -1, "Tosser", subject.c_str());
        MsgHandle *m = area->ops->MessageOpen(area, OpenCreate, 0);
        if (m == nullptr ||
            area->ops->MessageWrite(m, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
                                    static_cast<uint32_t>(text.size()), 0, nullptr) != 0 ||
            area->ops->MessageClose(m) != 0)
          _exit(2);
      }
      _exit(area->ops->AreaUnlock(area) == 0 && area->ops->AreaClose(area) == 0 ? 0 : 3);
    }
    close(ready[1]);
    char answer = 'n';
    held_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  // The child's exit status (0: it appended all three and unlocked).
  int Wait() {
    int wstatus = 0;
    if (pid_ > 0) waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  ~AppendingHolder() { Wait(); }
  bool Held() const { return held_; }

private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// kelvo opens the base while the tosser holds it, waits for the lock (the
// tosser appends three messages meanwhile) and then works on the base as it
// is after the tosser: the new messages are part of the index it writes
// back, and open by number and by UID afterwards, in a real run and in a
// dry run.
TEST_F(LiveBase, ATosserAppendingWhileWeWaitKeepsItsMessages) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> left;
  } cases[] = {
      {"real run", {"-v"}, {"Message 2", "Message 4", "New 1", "New 2", "New 3"}},
      {"dry run", {"-d"}, {"Message 1", "Message 2", "Message 3", "Message 4", "Message 5", "New 1", "New 2", "New 3"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(fido_.sqd, sqd_);
    WriteAll(fido_.sqi, sqi_);
    AppendingHolder tosser(fido_.path, 1500);
    ASSERT_TRUE(tosser.Held());
    std::vector<std::string> args = c.args;
    args.push_back(Config());
    args.push_back("FIDO");
    RunningProgram run(kKelvo, args);
    int status = run.Finish();
    EXPECT_EQ(tosser.Wait(), 0);
    EXPECT_EQ(status, ExitOk) << run.Output();
    EXPECT_NE(run.Output().find(": 3 of 8 message(s) were expired."), std::string::npos) << run.Output();

    SquishDump dump = ReadBase(fido_.path);
    EXPECT_EQ(CheckConsistency(dump).size(), 0u) << BaseProblems(fido_.path);
    EXPECT_EQ(Subjects(fido_.path), c.left);
    // Every message by number and by UID, through the library.
    ApiStartup startup{};
    MsgOpenApi(&startup);
    MsgArea *area = AreaOpen(fido_.path.c_str(), AreaOpenExisting, KindSquish);
    ASSERT_NE(area, nullptr);
    std::vector<uint32_t> uids = dump.Uids();
    ASSERT_EQ(uids.size(), c.left.size());
    for (uint32_t n = 1; n <= uids.size(); ++n) {
      MsgHandle *m = area->ops->MessageOpen(area, OpenRead, n);
      ASSERT_NE(m, nullptr) << n;
      MsgHeader h{};
      EXPECT_NE(area->ops->MessageRead(m, &h, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
      EXPECT_EQ(std::string(h.subject), c.left[n - 1]);
      area->ops->MessageClose(m);
      EXPECT_EQ(area->ops->UidToNumber(area, uids[n - 1], UidExact), n);
    }
    area->ops->AreaClose(area);
    ApiClose();
  }
}

class LiveBaseBothPrograms : public LiveBase, public testing::WithParamInterface<Program> {};

// A crash left the index empty (shorter than the message count) and the
// header of message 3's frame overwritten: the expiry kills nothing in it
// and names the repair, the analysis does not pass it as sound, and the
// next area is still expired.
TEST_P(LiveBaseBothPrograms, DamagedBaseIsLeftForTheRepair) {
  const Program &p = GetParam();
  Truncate(fido_.sqi, 0);
  SetU32(fido_.sqd, fido_.frameOffsets[2] + sqoff::dwFrameId, 0);
  sqd_ = ReadAll(fido_.sqd);
  sqi_ = ReadAll(fido_.sqi);
  const std::string damaged =
      "kelvorn: " + fido_.path + " is damaged, nothing expired; repair it with: dvcheck --repair " + fido_.path + "\n";

  RunningProgram dry(p, {Config(), "-v", "-d", "FIDO"});
  int status = dry.Finish();
  EXPECT_EQ(dry.Output(), std::string(p.banner) + damaged);
  EXPECT_EQ(status, ExitAreaFailed);

  RunningProgram analysis(p, {Config(), "-A", "FIDO"});
  status = analysis.Finish();
  EXPECT_NE(analysis.Output().find("KelvAnalyze: can't open msg #3 (2)!\n"), std::string::npos) << analysis.Output();
  EXPECT_EQ(status, ExitAreaFailed);

  RunningProgram real(p, {Config(), "-v", "*"});
  status = real.Finish();
  EXPECT_EQ(real.Output(), std::string(p.banner) + damaged + OtherSummary());
  EXPECT_EQ(status, ExitAreaFailed);
  EXPECT_TRUE(FidoUnchanged());
  EXPECT_TRUE(OtherExpired());
}

// The writes are refused by the system (a file size limit; a full disk does
// the same): the run must not end with a summary and status 0. The one due
// message and its chain neighbours lie at the start of the data file, so
// the frame writes of its kill stay below the limit, while its index entry
// (and what the journal must save of the index) lies above it. The next
// run, without the limit, rebuilds the base from the journal and expires
// the message: nothing else is lost.
TEST_P(LiveBaseBothPrograms, RefusedIndexWriteBackFailsTheRun) {
  const Program &p = GetParam();
  constexpr uint32_t kMessages = 600, kDue = 500; // index entry of the due message at 5988
  constexpr rlim_t kLimit = 4096;
  SquishFixture fx;
  auto add = [&](uint32_t k, bool due) {
    time_t age = (due ? 30 : 1) * kDay + kDay / 2;
    return fx.AddMessage(MessageAt(AttrRead, now_ - age, -1, "S", ("M " + std::to_string(k)).c_str()), "T\r");
  };
  size_t due = add(kDue, true), before = add(kDue - 1, false), after = add(kDue + 1, false);
  std::vector<size_t> chain;
  for (uint32_t k = 1; k <= kMessages; ++k) {
    if (k == kDue - 1) chain.push_back(before);
    else if (k == kDue) chain.push_back(due);
    else if (k == kDue + 1) chain.push_back(after);
    else chain.push_back(add(k, false));
  }
  fx.messageChain = chain;
  WrittenBase base = fx.Write(scratch_.dir(), "LIMIT");
  ASSERT_LT(base.frameOffsets[after] + kSqFrameHeaderLen, kLimit);
  ASSERT_GT((kDue - 1) * kSqIndexEntryLen, kLimit);
  std::ofstream(scratch_.Path("SQUISH.CFG")) << "EchoArea LIMIT " << base.path << " -$\n";

  ChildSetup limited;
  limited.fileSizeLimit = kLimit; // as `ulimit -f` sets it: SIGXFSZ left as it is
  RunningProgram run(p, {Config(), "-v", "LIMIT"}, limited);
  int status = run.Finish();
  EXPECT_TRUE(run.Output().ends_with("kelvorn: can't unlock " + base.path + " (4)!\n")) << run.Output();
  EXPECT_EQ(run.Output().find("were expired"), std::string::npos) << run.Output();
  EXPECT_EQ(status, ExitAreaFailed);

  RunningProgram next(p, {Config(), "-v", "LIMIT"});
  status = next.Finish();
  EXPECT_EQ(status, ExitOk) << next.Output();
  EXPECT_NE(next.Output().find(base.path + ": recovered an interrupted change"), std::string::npos)
      << next.Output();
  EXPECT_EQ(BaseProblems(base.path), "");
  std::vector<std::string> left = Subjects(base.path);
  EXPECT_EQ(left.size(), kMessages - 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "M " + std::to_string(kDue)), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, LiveBaseBothPrograms, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program> &info) { return std::string(info.param.name); });

// ---- stopped by a signal in the middle of a pass ----------------------------------

constexpr uint32_t kBigBase = 20000;

// A 20,000-message base, every odd message due, written once for all cases.
class StoppedPass : public testing::Test {
protected:
  static void SetUpTestSuite() {
    scratch_ = new SquishScratch;
    big_ = new WrittenBase(OddOnesDueBase(kBigBase, time(nullptr)).Write(scratch_->dir(), "BIG"));
    SquishDump dump = ReadBase(big_->path);
    ASSERT_EQ(BaseProblems(big_->path), "");
    messages_ = new std::vector<std::pair<std::string, uint32_t>>;
    std::vector<uint32_t> uids = dump.Uids();
    std::vector<const DumpFrame *> frames = dump.Messages();
    for (size_t i = 0; i < frames.size(); ++i)
      messages_->emplace_back(SubjectOf(*frames[i]), uids[i]);
  }
  static void TearDownTestSuite() {
    delete messages_;
    delete big_;
    delete scratch_;
  }

  void SetUp() override {
    base_ = dir_.dir() + "/BIG";
    std::ofstream(dir_.Path("SQUISH.CFG")) << "EchoArea BIG " << base_ << " -$\n";
  }
  // A fresh copy of the base for one run.
  void CopyBase() {
    const auto overwrite = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(big_->sqd, base_ + ".sqd", overwrite);
    std::filesystem::copy_file(big_->sqi, base_ + ".sqi", overwrite);
  }

  static inline SquishScratch *scratch_ = nullptr;
  static inline WrittenBase *big_ = nullptr;
  // Subject and UID of every message, in number order.
  static inline std::vector<std::pair<std::string, uint32_t>> *messages_ = nullptr;
  SquishScratch dir_;
  std::string base_;
};

// The subject at the end of a short header line ("#0001  -- ... S:  'M 17'").
std::string ShownSubject(const std::string &line) {
  size_t open = line.find(":  '");
  if (line.empty() || line[0] != '#' || open == std::string::npos || line.back() != '\'') return "";
  return line.substr(open + 4, line.size() - open - 5);
}

// The signal comes after the pass has shown `afterLines` headers (the
// program cannot run ahead far: the pipe holds far less than its whole
// output). The kill in progress finishes, the index is written back, and the
// base holds every message that was not killed, with its UID.
TEST_F(StoppedPass, BaseIsConsistentAndKeepsEveryMessageNotKilled) {
  struct Case {
    const Program &program;
    int signal;
    size_t afterLines;
    int status;
  } cases[] = {
      {kKelvo, SIGTERM, 1, ExitTerminated},    {kKelvo, SIGTERM, 3000, ExitTerminated},
      {kKelvo2, SIGTERM, 6000, ExitTerminated}, {kKelvo2, SIGINT, 100, ExitInterrupted},
      {kKelvo, SIGHUP, 2000, ExitTerminated},
  };
  for (const Case &c : cases) {
    std::string what = std::string(c.program.name) + " signal " + std::to_string(c.signal) + " after " +
                       std::to_string(c.afterLines) + " lines";
    CopyBase();
    RunningProgram run(c.program, {"-S" + dir_.Path("SQUISH.CFG"), "BIG"});
    std::set<std::string> killed;
    std::string line;
    while (killed.size() < c.afterLines && run.ReadLine(&line))
      if (std::string shown = ShownSubject(line); !shown.empty()) killed.insert(shown);
    run.Signal(c.signal);
    while (run.ReadLine(&line))
      if (std::string shown = ShownSubject(line); !shown.empty()) killed.insert(shown);
    int status = run.Finish();

    EXPECT_EQ(status, c.status) << what;
    EXPECT_TRUE(run.Output().ends_with("kelvorn: stopped by signal, " + base_ + " left consistent\n")) << what;
    EXPECT_EQ(run.Output().find("were expired"), std::string::npos) << what;
    EXPECT_GE(killed.size(), c.afterLines) << what;
    EXPECT_LT(killed.size(), kBigBase / 2) << what << ": the pass was not stopped";

    std::string problems = BaseProblems(base_);
    EXPECT_TRUE(problems.empty()) << what << ":\n" << problems.substr(0, 2000);
    std::vector<std::pair<std::string, uint32_t>> expected, present;
    for (const auto &m : *messages_)
      if (killed.count(m.first) == 0) expected.push_back(m);
    SquishDump dump = ReadBase(base_);
    std::vector<uint32_t> uids = dump.Uids();
    std::vector<const DumpFrame *> frames = dump.Messages();
    for (size_t i = 0; i < frames.size() && i < uids.size(); ++i) present.emplace_back(SubjectOf(*frames[i]), uids[i]);
    EXPECT_TRUE(present == expected) << what << ": " << present.size() << " messages, " << expected.size()
                                     << " expected";
  }
}

} // namespace
