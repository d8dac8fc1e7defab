// An expiry that dies in the middle (a kill -9, a power loss): a child runs
// the expiry of a 2,000-message base with every odd message due and ends
// itself right after its Nth write to the base, for a spread of N over the
// whole run. After each crash:
//   - an ordinary second run of kelvo either refuses the base as damaged
//     (and kills nothing) or finishes and leaves a base that checks clean;
//   - dvcheck --repair then gives a base that checks clean, in which every
//     message that was not due is present byte for byte with its UID, and no
//     message whose frame was freed is back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dovaru/platform.h"
#include "tests/support/program_run.h"
#include "tests/support/squish_builder.h"
#include "tests/support/tool_fixture.h"

namespace {

using namespace testsupport;

constexpr uint32_t kMessages = 2000;

// ---- the dying child ------------------------------------------------------------
// Every call that changes a file counts (a write, a truncation); the Nth is carried out and then the process
// ends at once, without unlocking, closing or flushing anything.
uint64_t gChanges = 0, gDieAfter = 0;

void Counted() {
  if (++gChanges == gDieAfter) _exit(137);
}
int64_t DyingWriteAt(int fd, const void *buf, size_t count, uint64_t offset) {
  int64_t r = dovaru::PosixPlatform().WriteAt(fd, buf, count, offset);
  Counted();
  return r;
}
int DyingTruncate(int fd, uint64_t length) {
  int r = dovaru::PosixPlatform().Truncate(fd, length);
  Counted();
  return r;
}

// Runs the expiry in a child that dies after change `dieAfter` (0: never).
// Returns the child's wait status; with dieAfter 0 the number of changes
// the whole run made is stored in *changes.
int RunDyingExpiry(const std::string &config, uint64_t dieAfter, uint64_t *changes) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    static dovaru::PlatformOps ops = dovaru::PosixPlatform();
    ops.WriteAt = DyingWriteAt;
    ops.Truncate = DyingTruncate;
    dovaru::SetPlatform(&ops);
    gDieAfter = dieAfter;
    std::string s = "-S" + config;
    char program[] = "kelvo2", quiet[] = "-v", pattern[] = "CRASH";
    char *argv[] = {program, quiet, s.data(), pattern, nullptr};
    int status = RunDriver(4, argv);
    ssize_t ignored = write(pipeFds[1], &gChanges, sizeof gChanges);
    (void)ignored;
    _exit(status);
  }
  close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  uint64_t counted = 0;
  if (read(pipeFds[0], &counted, sizeof counted) == sizeof counted && changes) *changes = counted;
  close(pipeFds[0]);
  return status;
}

std::string SubjectOf(const DumpFrame &f) {
  return std::string(f.header.subject, strnlen(f.header.subject, sizeof f.header.subject));
}

// What the test remembers of each message of the untouched base.
struct Original {
  uint32_t uid;
  std::string header, control, text; // header as its 238 stored bytes' fields
  bool due;
};

std::string HeaderBytes(const MsgHeader &h) {
  return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

class CrashedExpiry : public testing::Test {
protected:
  static void SetUpTestSuite() {
    scratch_ = new SquishScratch;
    const time_t now = time(nullptr);
    SquishFixture fx;
    for (uint32_t k = 1; k <= kMessages; ++k) {
      const bool due = k % 2 == 1;
      const time_t age = (due ? 30 : 1) * kDay + kDay / 2;
      const std::string subject = "M " + std::to_string(k);
      fx.AddMessage(MessageAt(AttrRead, now - age, -1, "Sender", subject.c_str()),
                    std::string(20 + k % 200, 'a' + k % 26) + "\r",
                    k % 3 == 0 ? "\001MSGID: 2:5020/1 " + std::to_string(k) : "");
    }
    pristine_ = new WrittenBase(fx.Write(scratch_->dir(), "CRASH"));
    originals_ = new std::map<std::string, Original>;
    frameSubjects_ = new std::map<uint32_t, std::string>;
    SquishDump d = ReadBase(pristine_->path);
    ASSERT_EQ(CheckConsistency(d).size(), 0u);
    std::vector<uint32_t> uids = d.Uids();
    std::vector<const DumpFrame *> frames = d.Messages();
    for (size_t i = 0; i < frames.size(); ++i) {
      (*originals_)[SubjectOf(*frames[i])] = {uids[i], HeaderBytes(frames[i]->header),
                                              frames[i]->control, frames[i]->text, i % 2 == 0};
      (*frameSubjects_)[frames[i]->offset] = SubjectOf(*frames[i]);
    }
  }
  static void TearDownTestSuite() {
    delete frameSubjects_;
    delete originals_;
    delete pristine_;
    delete scratch_;
  }

  void SetUp() override {
    base_ = dir_.dir() + "/CRASH";
    config_ = dir_.Path("SQUISH.CFG");
    std::ofstream(config_) << "EchoArea CRASH " << base_ << " -$\n";
  }
  void FreshBase() {
    const auto overwrite = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(pristine_->sqd, base_ + ".sqd", overwrite);
    std::filesystem::copy_file(pristine_->sqi, base_ + ".sqi", overwrite);
  }

  // Subjects of the messages whose frames are free now: killed, never back.
  std::set<std::string> FreedSubjects() const {
    std::set<std::string> freed;
    SquishDump d = ReadBase(base_);
    for (const DumpFrame &f : d.frames)
      if (f.wFrameKind == 1 && frameSubjects_->count(f.offset)) freed.insert(frameSubjects_->at(f.offset));
    return freed;
  }

  // Every message not due is present with its UID and its bytes; nothing in
  // `freed` is back; the base checks clean.
  void ExpectSound(const std::string &when, const std::set<std::string> &freed) {
    SquishDump d = ReadBase(base_);
    std::string problems;
    for (const std::string &p : CheckConsistency(d)) problems += p + "\n";
    EXPECT_EQ(problems, "") << when;
    std::set<std::string> present;
    std::vector<uint32_t> uids = d.Uids();
    std::vector<const DumpFrame *> frames = d.Messages();
    for (size_t i = 0; i < frames.size() && i < uids.size(); ++i) {
      if (frames[i] == nullptr) continue;
      const std::string subject = SubjectOf(*frames[i]);
      present.insert(subject);
      auto it = originals_->find(subject);
      if (it == originals_->end()) {
        ADD_FAILURE() << when << ": unknown message " << subject;
        continue;
      }
      EXPECT_EQ(uids[i], it->second.uid) << when << ": " << subject;
      EXPECT_EQ(HeaderBytes(frames[i]->header), it->second.header) << when << ": " << subject;
      EXPECT_EQ(frames[i]->control, it->second.control) << when << ": " << subject;
      EXPECT_EQ(frames[i]->text, it->second.text) << when << ": " << subject;
      EXPECT_EQ(freed.count(subject), 0u) << when << ": killed message " << subject << " is back";
    }
    for (const auto &[subject, original] : *originals_)
      if (!original.due) {
        EXPECT_EQ(present.count(subject), 1u) << when << ": lost " << subject;
      }
  }

  static inline SquishScratch *scratch_ = nullptr;
  static inline WrittenBase *pristine_ = nullptr;
  static inline std::map<std::string, Original> *originals_ = nullptr;
  static inline std::map<uint32_t, std::string> *frameSubjects_ = nullptr;
  SquishScratch dir_;
  std::string base_, config_;
};

TEST_F(CrashedExpiry, ANextRunAndTheRepairNeverLoseMailThatWasNotDue) {
  FreshBase();
  uint64_t total = 0;
  int status = RunDyingExpiry(config_, 0, &total);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(total, 1000u * 4); // a thousand kills of four or five writes each
  ExpectSound("uninterrupted run", FreedSubjects());

  // The first writes one by one, then a spread over the run, then its end
  // (the index write-back at unlock).
  std::vector<uint64_t> points;
  for (uint64_t n = 1; n <= 24; ++n) points.push_back(n);
  for (uint64_t k = 1; k <= 160; ++k) points.push_back(24 + k * (total - 40) / 161);
  for (uint64_t n = total - 15; n < total; ++n) points.push_back(n);

  int refused = 0, finished = 0;
  for (uint64_t n : points) {
    const std::string when = "died after change " + std::to_string(n) + " of " + std::to_string(total);
    SCOPED_TRACE(when);
    FreshBase();
    status = RunDyingExpiry(config_, n, nullptr);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 137) << status;

    // An ordinary run: refuses the damaged base, or finishes on a sound one.
    ProgramResult next = RunProgram(KELVO_BIN, {"-v", "-S" + config_, "CRASH"});
    if (next.status == 0) {
      ++finished;
      ExpectSound(when + ", next run finished", FreedSubjects());
    } else {
      ++refused;
      EXPECT_EQ(next.status, 74) << next.output;
      EXPECT_NE(next.output.find("dvcheck --repair"), std::string::npos) << next.output;
    }
    std::set<std::string> freed = FreedSubjects();
    ProgramResult repair = RunProgram(DVCHECK_BIN, {"--repair", base_});
    EXPECT_EQ(repair.status, 0) << repair.output;
    ProgramResult check = RunProgram(DVCHECK_BIN, {base_});
    EXPECT_EQ(check.status, 0) << check.output;
    ExpectSound(when + ", after the repair", freed);
    if (HasFailure()) break;
  }
  std::printf("%d crash points: the next run refused %d, finished %d\n", refused + finished,
              refused, finished);
  EXPECT_GT(refused, 0);
  EXPECT_GT(finished, 0);
}

} // namespace
