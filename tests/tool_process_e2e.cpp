// kelvo and kelvo2 in the process a user gives them: standard descriptors
// closed (`>&-`), output into a pipe whose reader quits, signals inherited
// as ignored (`nohup`), and a stop signal while another program holds the
// base. Afterwards the bases are judged by the test support's own reader
// and checker, never by the programs' own output.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_subjects.h"
#include "tests/support/tool_fixture.h"
#include "tests/support/tool_programs.h"

namespace {

using namespace testsupport;

constexpr uint32_t kMessages = 3000;

// Subject and UID of every message, in number order.
using MessageList = std::vector<std::pair<std::string, uint32_t>>;

MessageList MessagesOf(const std::string &path) {
  MessageList list;
  SquishDump dump = ReadBase(path);
  std::vector<uint32_t> uids = dump.Uids();
  std::vector<const DumpFrame *> frames = dump.Messages();
  for (size_t i = 0; i < frames.size() && i < uids.size(); ++i) list.emplace_back(SubjectOf(*frames[i]), uids[i]);
  return list;
}

// A base of kMessages read messages "M k", every odd one 30 days old (due),
// every even one a day old; written once, copied fresh for each run.
class ProcessTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    scratch_ = new SquishScratch;
    original_ = new WrittenBase(OddOnesDueBase(kMessages, time(nullptr)).Write(scratch_->dir(), "ORIG"));
    all_ = new MessageList(MessagesOf(original_->path));
  }
  static void TearDownTestSuite() {
    delete all_;
    delete original_;
    delete scratch_;
  }

  void SetUp() override {
    base_ = dir_.Path("BASE");
    std::ofstream(dir_.Path("SQUISH.CFG")) << "EchoArea BASE " << base_ << " -$\n";
    WriteAll(base_ + ".sqd", ReadAll(original_->sqd));
    WriteAll(base_ + ".sqi", ReadAll(original_->sqi));
  }

  std::vector<std::string> Args(std::vector<std::string> options) const {
    options.push_back("-S" + dir_.Path("SQUISH.CFG"));
    options.push_back("BASE");
    return options;
  }
  bool Unchanged() const {
    return ReadAll(base_ + ".sqd") == ReadAll(original_->sqd) && ReadAll(base_ + ".sqi") == ReadAll(original_->sqi);
  }
  // The base checks clean and holds exactly the messages that were not due,
  // each with its UID.
  void ExpectDueMessagesGone(const std::string &what) const {
    const std::string problems = BaseProblems(base_);
    ASSERT_EQ(problems, "") << what;
    MessageList kept;
    for (size_t i = 1; i < all_->size(); i += 2) kept.push_back((*all_)[i]);
    EXPECT_TRUE(MessagesOf(base_) == kept) << what;
  }

  static inline SquishScratch *scratch_ = nullptr;
  static inline WrittenBase *original_ = nullptr;
  static inline MessageList *all_ = nullptr;
  SquishScratch dir_;
  std::string base_;
};

// No base file may become a standard descriptor that the program or the
// library writes: the dry run leaves both files as they were, the real run
// leaves exactly the due messages gone, whichever descriptors were closed.
TEST_F(ProcessTest, ClosedStandardDescriptorsNeverReachTheBase) {
  struct Case {
    const Program &program;
    std::vector<int> closed;
  } cases[] = {
      {kKelvo, {1}}, {kKelvo2, {1}}, {kKelvo, {2}}, {kKelvo2, {0}}, {kKelvo, {0, 1, 2}}, {kKelvo2, {0, 1, 2}},
  };
  for (const Case &c : cases) {
    for (bool dry : {true, false}) {
      std::string what = std::string(c.program.name) + (dry ? " -d" : "") + " closing";
      for (int fd : c.closed) what += " " + std::to_string(fd);
      SetUp();
      ChildSetup setup;
      setup.closedFds = c.closed;
      ChildProgram run(c.program.path, Args(dry ? std::vector<std::string>{"-d"} : std::vector<std::string>{}),
                       setup);
      EXPECT_EQ(run.Finish(), ExitOk) << what << "\n" << run.Output();
      if (dry)
        EXPECT_TRUE(Unchanged()) << what;
      else
        ExpectDueMessagesGone(what);
    }
  }
}

// The reader of the output quits after one line (`| head -1`), or half way
// through the listing: the pass does not die of SIGPIPE but goes on to its
// end, and the lost output makes the status 74. The pipe holds one page, so
// that output is left to lose however fast the pass runs.
TEST_F(ProcessTest, AReaderThatQuitsDoesNotStopThePassHalfWay) {
  struct Case {
    const Program &program;
    size_t linesRead;
  } cases[] = {{kKelvo, 1}, {kKelvo2, 1}, {kKelvo, kMessages / 4}};
  for (const Case &c : cases) {
    const std::string what = std::string(c.program.name) + " after " + std::to_string(c.linesRead) + " lines";
    SetUp();
    ChildSetup onePage;
    onePage.pipeBytes = 4096;
    ChildProgram run(c.program.path, Args({}), onePage);
    std::string line;
    for (size_t n = 0; n < c.linesRead && run.ReadLine(&line); ++n) {
    }
    run.CloseOutput();
    EXPECT_EQ(run.Finish(), ExitAreaFailed) << what;
    ExpectDueMessagesGone(what);
  }
}

// Started under `nohup` (SIGHUP ignored), the run goes on through a SIGHUP
// to its end.
TEST_F(ProcessTest, ASignalIgnoredAtTheStartStaysIgnored) {
  for (const Program &program : kPrograms) {
    SetUp();
    ChildSetup setup;
    setup.ignoredSignals = {SIGHUP};
    ChildProgram run(program.path, Args({}), setup);
    std::string line;
    for (int n = 0; n < 100 && run.ReadLine(&line); ++n) {
    }
    run.Signal(SIGHUP);
    EXPECT_EQ(run.Finish(), ExitOk) << program.name;
    EXPECT_TRUE(run.Output().ends_with(base_ + ": 1500 of 3000 message(s) were expired.\n")) << program.name;
    ExpectDueMessagesGone(program.name);
  }
}

// A stop signal while another program holds the base ends the wait for its
// lock at once: the area is skipped as not locked (not reported as in use),
// nothing in it changes, and the run stops with 130 or 143. The signal comes
// once the run sleeps between two refused attempts; the holder lets go right
// after it: a run still waiting would take the lock at its next attempt and
// report the area as left consistent.
TEST_F(ProcessTest, AStopSignalEndsTheWaitForALock) {
  struct Case {
    const Program &program;
    int signal;
    int status;
    const char *option;
  } cases[] = {{kKelvo, SIGTERM, ExitTerminated, "-v"}, {kKelvo2, SIGINT, ExitInterrupted, "-d"}};
  for (const Case &c : cases) {
    SetUp();
    ByteZeroHolder holder(base_ + ".sqd");
    ASSERT_TRUE(holder.Held());
    ChildProgram run(c.program.path, Args({c.option}));
    ASSERT_TRUE(run.WaitUntilOpen(base_ + ".sqd")) << "the area is open";
    ASSERT_TRUE(run.WaitUntilSleeping()) << "the lock was refused, the run waits";
    run.Signal(c.signal);
    holder.Release();
    EXPECT_EQ(run.Finish(), c.status) << c.program.name;
    EXPECT_EQ(run.Output(), std::string(c.program.banner) + "kelvorn: stopped by signal\n") << c.program.name;
    EXPECT_TRUE(Unchanged()) << c.program.name;
  }
}

} // namespace
