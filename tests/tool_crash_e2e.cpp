// An expiry that dies in the middle (a kill -9, an OOM kill, a power loss
// once its writes reached the disk): a child runs the expiry of a
// 200-message base with every odd message due and ends itself right after
// its Nth write, or with only the first half of its Nth write made, for
// every N of the run. After each crash, with no manual step:
//   - the next program to lock the base rebuilds it from the journal: a dry
//     run then lists a base that checks clean, in which every message that
//     was not due is present byte for byte with its UID, and no message
//     whose frame had been freed is back;
//   - a plain run then exits 0 and leaves a base that checks clean with
//     every due message gone.
// The same holds when another program appends messages between the crash
// and the next run, and when the rebuild itself is interrupted. Damage
// that no change of ours leaves is still refused and named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dovaru/sys/platform.h"
#include "tests/support/dying_child.h"
#include "tests/support/full_sweep.h"
#include "tests/support/program_run.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_subjects.h"
#include "tests/support/squish_tosser.h"
#include "tests/support/tool_fixture.h"

namespace {

using namespace testsupport;

constexpr uint32_t kMessages = 200;

// Under the sanitizers every program runs several times slower: there the
// appending sweep below takes fewer points.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kPointStride = 4;
#else
constexpr uint64_t kPointStride = 1;
#endif

// The write points the sweep of a whole pass cuts. A pass writes the
// journal first and the index back last, and in between repeats the few
// writes of each kill. By default every write of the first and the last
// kEdgeWrites is cut (the journal's writes and the first kills; the last
// kills, the index and the cut of the data file), and between them every
// kMiddleStride-th: a prime larger than a kill's writes, so that the points
// step through every place in that cycle. KELVORN_FULL_SWEEP=1 (make
// test-full) cuts every write.
constexpr uint64_t kEdgeWrites = 20;
constexpr uint64_t kMiddleStride = 11;

std::vector<uint64_t> SweepPoints(uint64_t total) {
  const uint64_t stride = FullSweep() ? 1 : kMiddleStride;
  std::vector<uint64_t> points;
  for (uint64_t n = 1; n <= total; ++n)
    if (n <= kEdgeWrites || n + kEdgeWrites > total || (n - kEdgeWrites - 1) % stride == 0) points.push_back(n);
  return points;
}

// ---- the dying child ------------------------------------------------------------
// Every call that changes a file counts (a write, a truncation). The Nth is
// carried out (torn: only its first half is written) and the process ends
// at once, without unlocking, closing or flushing anything.
// Runs kelvo2's code with `args` in a child that dies at change `dieAfter`
// (0: never). Returns the child's wait status; with dieAfter 0 the number
// of changes the whole run made is stored in *changes.
int RunDying(std::vector<std::string> args, uint64_t dieAfter, bool torn, uint64_t *changes) {
  return testsupport::RunDying(dieAfter, torn, [&] { return RunKelvo2(args); }, changes);
}

bool Died(int status) { return testsupport::DiedOfIt(status); }

// What the test remembers of each message of the untouched base.
struct Original {
  uint32_t uid;
  std::string header, control, text; // header as its 238 stored bytes' fields
  bool due;
};

std::string HeaderBytes(const MsgHeader &h) {
  return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

// Texts from 20 bytes to about 8 KB, mixed: the pass spans several
// read-ahead windows, and the frame headers it holds back lie now close
// together (written back in one piece), now far apart (one write each).
size_t TextLength(uint32_t k) { return 20 + (k * 397) % 8000; }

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
                    std::string(TextLength(k), 'a' + k % 26) + "\r",
                    k % 3 == 0 ? "\001MSGID: 2:5020/1 " + std::to_string(k) : "");
    }
    fx.AddFree(300); // a free chain to append to from the first kill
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
    std::filesystem::remove(base_ + ".dvj");
  }
  std::vector<std::string> Args(const std::vector<std::string> &options) const {
    std::vector<std::string> args = options;
    args.push_back("-S" + config_);
    args.push_back("CRASH");
    return args;
  }
  // The expiry, dying at change n: the state a crash leaves.
  void Crash(uint64_t n, bool torn) {
    FreshBase();
    ASSERT_TRUE(Died(RunDying(Args({"-v"}), n, torn, nullptr)));
  }
  uint64_t ChangesOf(const std::vector<std::string> &options) {
    uint64_t total = 0;
    int status = RunDying(Args(options), 0, false, &total);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return total;
  }

  // Subjects of the messages whose frames are free now: killed, never back.
  std::set<std::string> FreedSubjects() const {
    std::set<std::string> freed;
    SquishDump d = ReadBase(base_);
    for (const DumpFrame &f : d.frames)
      if (f.wFrameKind == 1 && frameSubjects_->count(f.offset)) freed.insert(frameSubjects_->at(f.offset));
    return freed;
  }

  // The base checks clean; every message not due is present with its UID
  // and its bytes; nothing in `freed` is back; with dueGone, no due message
  // is left. Messages in `added` (subject -> UID) must be there too.
  void ExpectSound(const std::string &when, const std::set<std::string> &freed, bool dueGone,
                   const std::map<std::string, uint32_t> &added = {}) {
    SquishDump d = ReadBase(base_);
    std::string problems;
    for (const std::string &p : CheckConsistency(d)) problems += p + "\n";
    ASSERT_EQ(problems, "") << when;
    std::set<std::string> present;
    std::vector<uint32_t> uids = d.Uids();
    std::vector<const DumpFrame *> frames = d.Messages();
    for (size_t i = 0; i < frames.size() && i < uids.size(); ++i) {
      const std::string subject = SubjectOf(*frames[i]);
      present.insert(subject);
      if (auto a = added.find(subject); a != added.end()) {
        EXPECT_EQ(uids[i], a->second) << when << ": " << subject;
        continue;
      }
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
      if (dueGone) {
        EXPECT_FALSE(it->second.due) << when << ": due message " << subject << " is left";
      }
    }
    for (const auto &[subject, original] : *originals_)
      if (!original.due) {
        EXPECT_EQ(present.count(subject), 1u) << when << ": lost " << subject;
      }
    for (const auto &[subject, uid] : added) EXPECT_EQ(present.count(subject), 1u) << when << ": lost " << subject;
    EXPECT_FALSE(std::filesystem::exists(base_ + ".dvj")) << when << ": the journal is left";
  }

  // After a crash: a dry run rebuilds the base (and kills nothing), a plain
  // run then expires what is due. Both exit 0. True when the dry run said
  // that it rebuilt the base.
  bool ExpectHealed(const std::string &when, const std::map<std::string, uint32_t> &added = {}) {
    const std::set<std::string> freed = FreedSubjects();
    ProgramResult dry = RunProgram(KELVO_BIN, {"-d", "-S" + config_, "CRASH"});
    EXPECT_EQ(dry.status, 0) << when << "\n" << dry.output;
    const bool rebuilt = dry.output.find(base_ + ": recovered an interrupted change") != std::string::npos;
    ExpectSound(when + ", dry run", freed, false, added);
    ProgramResult next = RunProgram(KELVO_BIN, {"-v", "-S" + config_, "CRASH"});
    EXPECT_EQ(next.status, 0) << when << "\n" << next.output;
    EXPECT_EQ(next.output.find("recovered"), std::string::npos) << when << ": a second rebuild\n" << next.output;
    ExpectSound(when + ", next run", freed, true, added);
    return rebuilt;
  }

  static inline SquishScratch *scratch_ = nullptr;
  static inline WrittenBase *pristine_ = nullptr;
  static inline std::map<std::string, Original> *originals_ = nullptr;
  static inline std::map<uint32_t, std::string> *frameSubjects_ = nullptr;
  SquishScratch dir_;
  std::string base_, config_;
};

// Every write point of the pass, killed after the write and with the write
// torn in half. The first write is the journal's: from then on every crash
// leaves it, and the next run says that it rebuilt the base (except when
// that first write was torn: then nothing of the base was written).
TEST_F(CrashedExpiry, EveryWritePointHealsWithoutAPerson) {
  FreshBase();
  const uint64_t total = ChangesOf({"-v"});
  // A hundred kills in a data file of several read-ahead windows: their
  // frame headers reach the file window by window, those of freed frames
  // before the others, with the base header after them; every crash point
  // lies between two such writes or inside one.
  ASSERT_GT(total, 10u);
  ExpectSound("uninterrupted run", FreedSubjects(), true);
  for (bool torn : {false, true}) {
    const std::vector<uint64_t> points = SweepPoints(total);
    uint64_t rebuilt = 0;
    for (uint64_t n : points) {
      const std::string when = std::string(torn ? "torn at" : "died after") + " write " +
                               std::to_string(n) + " of " + std::to_string(total);
      Crash(n, torn);
      if (ExpectHealed(when)) ++rebuilt;
      if (HasFailure()) return;
    }
    std::printf("[crash sweep] %s: %zu of %llu write points cut, %llu rebuilt by the next run\n",
                torn ? "torn writes" : "whole writes", points.size(), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(rebuilt));
    EXPECT_EQ(rebuilt, torn ? points.size() - 1 : points.size());
  }
}

// A tosser that knows nothing of the journal appends three messages between
// the crash and the next run: they stay, with the UIDs it gave them.
TEST_F(CrashedExpiry, MessagesAnotherProgramAppendedAfterTheCrashStay) {
  FreshBase();
  const uint64_t total = ChangesOf({"-v"});
  const time_t now = time(nullptr);
  for (uint64_t n = 1; n <= total; n += 7 * kPointStride) {
    const std::string when = "died after write " + std::to_string(n);
    Crash(n, false);
    std::vector<std::pair<MsgHeader, std::string>> news;
    for (int k = 1; k <= 3; ++k)
      news.push_back({MessageAt(0, now, -1, "Tosser", ("New " + std::to_string(k)).c_str()), "Fresh\r"});
    const std::vector<uint32_t> uids = AppendAsAnotherProgram(base_, news);
    ASSERT_EQ(uids.size(), 3u) << when;
    ExpectHealed(when, {{"New 1", uids[0]}, {"New 2", uids[1]}, {"New 3", uids[2]}});
    if (HasFailure()) return;
  }
}

// The rebuild itself dies at each of its writes (whole or torn): the next
// run rebuilds again and ends as if nothing had happened. Crash states from
// early in the pass, its middle, and the index write-back at its end.
TEST_F(CrashedExpiry, AnInterruptedRebuildIsDoneAgain) {
  FreshBase();
  const uint64_t total = ChangesOf({"-v"});
  for (uint64_t crashAt : {uint64_t{7}, total / 2, total - 1}) {
    Crash(crashAt, false);
    const uint64_t rebuild = ChangesOf({"-d"});
    ASSERT_GT(rebuild, 2u);
    for (bool torn : {false, true}) {
      for (uint64_t m = 1; m <= rebuild; ++m) {
        const std::string when = "pass died after write " + std::to_string(crashAt) + ", rebuild " +
                                 (torn ? "torn at " : "died after ") + std::to_string(m) + " of " +
                                 std::to_string(rebuild);
        Crash(crashAt, false);
        ASSERT_TRUE(Died(RunDying(Args({"-d"}), m, torn, nullptr))) << when;
        ExpectHealed(when);
        if (HasFailure()) return;
      }
    }
  }
}

// dvcheck sees the journal: the check says that the next program to lock
// the base completes the change; the repair lets the library do it (no
// backups), and where the journal does not explain the damage (a link
// flipped besides), repairs the base itself and removes the stale journal.
TEST_F(CrashedExpiry, DvcheckCompletesTheInterruptedChangeOrRepairsAndDropsTheJournal) {
  FreshBase();
  const uint64_t total = ChangesOf({"-v"});
  for (bool flipped : {false, true}) {
    const std::string when = flipped ? "crash and a flipped link" : "crash";
    Crash(total / 2, false);
    const std::set<std::string> freed = FreedSubjects();
    if (flipped) {
      const std::vector<uint32_t> chain = ReadBase(base_).MessageChain();
      ASSERT_GT(chain.size(), 20u);
      SetU32(base_ + ".sqd", chain[chain.size() - 10] + sqoff::foNextFrame, chain[3]);
    }
    ProgramResult check = RunProgram(DVCHECK_BIN, {base_});
    EXPECT_NE(check.output.find(base_ + ": an interrupted change is pending (" + base_ + ".dvj)"), std::string::npos)
        << when << "\n" << check.output;
    ProgramResult repair = RunProgram(DVCHECK_BIN, {"--repair", base_});
    EXPECT_EQ(repair.status, 0) << when << "\n" << repair.output;
    const bool rebuilt = repair.output.find(base_ + ": recovered an interrupted change") != std::string::npos;
    EXPECT_EQ(rebuilt, !flipped) << when << "\n" << repair.output;
    EXPECT_EQ(std::filesystem::exists(base_ + ".sqd.bak"), flipped) << when << "\n" << repair.output;
    ExpectSound(when + ", repaired", freed, false);
    ProgramResult next = RunProgram(KELVO_BIN, {"-v", "-S" + config_, "CRASH"});
    EXPECT_EQ(next.status, 0) << when << "\n" << next.output;
    ExpectSound(when + ", next run", freed, true);
    std::filesystem::remove(base_ + ".sqd.bak");
    std::filesystem::remove(base_ + ".sqi.bak");
  }
}

// Without its index file the library opens no base, so it cannot complete
// the change: the repair rebuilds the base from the data file instead,
// keeps every message that was not freed, byte for byte, and removes the
// journal it replaced; the next run then expires what is due.
TEST_F(CrashedExpiry, DvcheckRepairsACrashedBaseThatLostItsIndex) {
  FreshBase();
  const uint64_t total = ChangesOf({"-v"});
  Crash(total / 2, false);
  const std::set<std::string> freed = FreedSubjects();
  std::filesystem::remove(base_ + ".sqi");
  ProgramResult repair = RunProgram(DVCHECK_BIN, {"--repair", base_});
  EXPECT_EQ(repair.status, 0) << repair.output;
  EXPECT_NE(repair.output.find(base_ + ": removed " + base_ + ".dvj"), std::string::npos) << repair.output;
  EXPECT_FALSE(std::filesystem::exists(base_ + ".dvj")) << repair.output;
  for (bool expired : {false, true}) {
    const std::string when = expired ? "after the next run" : "repaired";
    SquishDump d = ReadBase(base_);
    EXPECT_EQ(CheckConsistency(d), std::vector<std::string>{}) << when;
    std::set<std::string> present;
    for (const DumpFrame *f : d.Messages()) {
      const std::string subject = SubjectOf(*f);
      present.insert(subject);
      auto it = originals_->find(subject);
      ASSERT_NE(it, originals_->end()) << when << ": unknown message " << subject;
      EXPECT_EQ(HeaderBytes(f->header), it->second.header) << when << ": " << subject;
      EXPECT_EQ(f->text, it->second.text) << when << ": " << subject;
      EXPECT_EQ(freed.count(subject), 0u) << when << ": killed message " << subject << " is back";
      if (expired) {
        EXPECT_FALSE(it->second.due) << when << ": due message " << subject << " is left";
      }
    }
    for (const auto &[subject, original] : *originals_)
      if (!original.due) {
        EXPECT_EQ(present.count(subject), 1u) << when << ": lost " << subject;
      }
    if (!expired) {
      ProgramResult next = RunProgram(KELVO_BIN, {"-v", "-S" + config_, "CRASH"});
      EXPECT_EQ(next.status, 0) << next.output;
    }
  }
  std::filesystem::remove(base_ + ".sqd.bak");
}

// A link flipped in the middle of the chain (back to an earlier message) is
// no state a change of ours leaves, whether a journal is there or not: the
// run refuses the base, names the repair, and changes nothing.
TEST_F(CrashedExpiry, DamageOfUnknownOriginIsRefusedAndLeftAsItIs) {
  FreshBase();
  const uint64_t total = ChangesOf({"-v"});
  for (bool crashed : {false, true}) {
    const std::string when = crashed ? "with a journal" : "without a journal";
    if (crashed)
      Crash(total / 2, false);
    else
      FreshBase();
    const std::vector<uint32_t> chain = ReadBase(base_).MessageChain();
    ASSERT_GT(chain.size(), 100u);
    SetU32(base_ + ".sqd", chain[chain.size() - 50] + sqoff::foNextFrame, chain[20]);
    const std::vector<uint8_t> sqd = ReadAll(base_ + ".sqd"), sqi = ReadAll(base_ + ".sqi");
    ProgramResult run = RunProgram(KELVO_BIN, {"-v", "-S" + config_, "CRASH"});
    EXPECT_EQ(run.status, 74) << when << "\n" << run.output;
    EXPECT_NE(run.output.find("dvcheck --repair " + base_), std::string::npos) << when << "\n" << run.output;
    EXPECT_EQ(run.output.find("recovered"), std::string::npos) << when << "\n" << run.output;
    EXPECT_TRUE(ReadAll(base_ + ".sqd") == sqd) << when;
    EXPECT_TRUE(ReadAll(base_ + ".sqi") == sqi) << when;
    EXPECT_EQ(std::filesystem::exists(base_ + ".dvj"), crashed) << when;
  }
}

// ---- owners, links and the runs that only read ------------------------------------

// After a kill -9 the runs that read without the lock say in one line that
// a change is pending and what completes it: the analysis (which changes
// nothing) and the check. A base that lost its index names the file and
// the repair that rebuilds it.
TEST_F(CrashedExpiry, AfterACrashTheRunsThatOnlyReadSayWhatCompletesTheChange) {
  FreshBase();
  Crash(ChangesOf({"-v"}) / 2, false);
  const std::vector<uint8_t> sqd = ReadAll(base_ + ".sqd"), sqi = ReadAll(base_ + ".sqi");
  const std::string pending = base_ + ": an interrupted change is pending; the next run (or dvcheck --repair " +
                              base_ + ") completes it\n";
  ProgramResult analysis = RunProgram(KELVO_BIN, {"-A", "-S" + config_, "CRASH"});
  EXPECT_EQ(analysis.status, 0) << analysis.output;
  EXPECT_NE(analysis.output.find(pending), std::string::npos) << analysis.output;
  EXPECT_EQ(analysis.output.find("can't"), std::string::npos) << analysis.output;
  ProgramResult check = RunProgram(DVCHECK_BIN, {base_});
  EXPECT_EQ(check.status, 1);
  // One line: what is pending, what completes it and what the rebuild will do.
  const std::string said = base_ + ": an interrupted change is pending (" + base_ +
                           ".dvj): the next run that locks the base (kelvo, or dvcheck --repair " + base_ +
                           ") completes it: ";
  EXPECT_EQ(check.output.rfind(said, 0), 0u) << check.output;
  EXPECT_NE(check.output.find(" message(s) kept, "), std::string::npos) << check.output;
  EXPECT_EQ(std::count(check.output.begin(), check.output.end(), '\n'), 1) << check.output;
  EXPECT_TRUE(ReadAll(base_ + ".sqd") == sqd);
  EXPECT_TRUE(ReadAll(base_ + ".sqi") == sqi);
  std::filesystem::remove(base_ + ".sqi");
  ProgramResult run = RunProgram(KELVO_BIN, {"-v", "-S" + config_, "CRASH"});
  EXPECT_NE(run.output.find("can't open " + base_ + ": " + base_ + ".sqi is missing; dvcheck --repair " + base_ +
                            " rebuilds it\n"),
            std::string::npos)
      << run.output;
}

constexpr uid_t kOwner = 12345;
constexpr gid_t kGroup = 12346;

void GiveAway(const std::string &path, mode_t mode) {
  ASSERT_EQ(chown(path.c_str(), kOwner, kGroup), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void ExpectOwnedLikeTheBase(const std::string &path, mode_t mode) {
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_uid, kOwner) << path;
  EXPECT_EQ(st.st_gid, kGroup) << path;
  EXPECT_EQ(st.st_mode & 07777, mode) << path;
}

// A run by root on a base the mail user owns (0660) is killed in the
// middle: the journal it leaves is owned like the base, so the owner's own
// next run completes the change and expires, with status 0.
TEST_F(CrashedExpiry, TheOwnerCompletesTheChangeOfARootRunThatDied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as the base's owner";
  FreshBase();
  const uint64_t total = ChangesOf({"-v"});
  FreshBase();
  GiveAway(dir_.dir(), 0770);
  GiveAway(base_ + ".sqd", 0660);
  GiveAway(base_ + ".sqi", 0660);
  GiveAway(config_, 0640);
  ASSERT_TRUE(Died(RunDying(Args({"-v"}), total / 2, false, nullptr)));
  ExpectOwnedLikeTheBase(base_ + ".dvj", 0660);
  const std::set<std::string> freed = FreedSubjects();
  ProgramResult owner = RunProgramAs(kOwner, kGroup, KELVO_BIN, {"-v", "-S" + config_, "CRASH"});
  EXPECT_EQ(owner.status, 0) << owner.output;
  EXPECT_NE(owner.output.find(base_ + ": recovered an interrupted change"), std::string::npos) << owner.output;
  ExpectSound("the owner's run", freed, true);
  ExpectOwnedLikeTheBase(base_ + ".sqd", 0660);
  ExpectOwnedLikeTheBase(base_ + ".sqi", 0660);
}

// A journal its user cannot open (left by an older run as root, 0600) is
// not taken for none: the run names it and what to do, changes nothing and
// keeps it.
TEST_F(CrashedExpiry, AJournalTheUserCannotReadStopsTheRunAndStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  FreshBase();
  Crash(ChangesOf({"-v"}) / 2, false);
  GiveAway(dir_.dir(), 0770);
  GiveAway(base_ + ".sqd", 0660);
  GiveAway(base_ + ".sqi", 0660);
  GiveAway(config_, 0640);
  ASSERT_EQ(chown((base_ + ".dvj").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((base_ + ".dvj").c_str(), 0600), 0);
  const std::vector<uint8_t> sqd = ReadAll(base_ + ".sqd"), journal = ReadAll(base_ + ".dvj");
  ProgramResult run = RunProgramAs(kOwner, kGroup, KELVO_BIN, {"-v", "-S" + config_, "CRASH"});
  EXPECT_EQ(run.status, 74) << run.output;
  EXPECT_NE(run.output.find(base_ + ": can't read the journal " + base_ +
                            ".dvj of an interrupted change (Permission denied); nothing was changed, run "
                            "dvcheck --repair as the base's owner\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("can't lock"), std::string::npos) << run.output;
  EXPECT_TRUE(ReadAll(base_ + ".sqd") == sqd);
  EXPECT_TRUE(ReadAll(base_ + ".dvj") == journal);
}

// A link planted under the journal's name in a directory others may write
// never makes a run (root's included) write through it: the run stops on
// that base with a line that names the journal, and the file behind the
// link keeps its bytes.
TEST_F(CrashedExpiry, ALinkUnderTheJournalsNameIsNeverFollowed) {
  FreshBase();
  const std::string victim = dir_.Path("passwd");
  std::ofstream(victim) << "root:x:0:0::/root:/bin/sh\n";
  const std::vector<uint8_t> before = ReadAll(victim), sqd = ReadAll(base_ + ".sqd");
  std::filesystem::create_symlink(victim, base_ + ".dvj");
  ProgramResult run = RunProgram(KELVO_BIN, {"-v", "-S" + config_, "CRASH"});
  EXPECT_EQ(run.status, 74) << run.output;
  EXPECT_NE(run.output.find(base_ + ": can't read the journal " + base_ + ".dvj"), std::string::npos)
      << run.output;
  EXPECT_TRUE(ReadAll(victim) == before);
  EXPECT_TRUE(ReadAll(base_ + ".sqd") == sqd);
  EXPECT_TRUE(std::filesystem::is_symlink(base_ + ".dvj"));
}

// A repair by root keeps the owner, group and mode of both files, and its
// backups are owned like the base and no more readable. A link under a
// backup's name is never written through: one to an existing file makes
// the repair take the next number, one that leads nowhere stops it before
// it changes anything.
TEST_F(CrashedExpiry, ARootRepairKeepsOwnersAndMakesNoWiderBackups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  FreshBase();
  GiveAway(base_ + ".sqd", 0640);
  GiveAway(base_ + ".sqi", 0640);
  const std::vector<uint32_t> chain = ReadBase(base_).MessageChain();
  SetU32(base_ + ".sqd", chain[chain.size() - 10] + sqoff::foNextFrame, chain[3]);
  const std::string victim = dir_.Path("victim"), nowhere = dir_.Path("nowhere");
  std::ofstream(victim) << "not a backup";
  std::filesystem::create_symlink(victim, base_ + ".sqd.bak");
  std::filesystem::create_symlink(nowhere, base_ + ".sqi.bak.2");
  const std::vector<uint8_t> sqd = ReadAll(base_ + ".sqd");
  ProgramResult refused = RunProgram(DVCHECK_BIN, {"--repair", base_});
  EXPECT_EQ(refused.status, 2) << refused.output;
  EXPECT_NE(refused.output.find("cannot create " + base_ + ".sqi.bak.2: another file or a link lies under its name"),
            std::string::npos)
      << refused.output;
  EXPECT_TRUE(ReadAll(base_ + ".sqd") == sqd);
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  EXPECT_FALSE(std::filesystem::exists(base_ + ".sqd.bak.2"));
  std::filesystem::remove(base_ + ".sqi.bak.2");
  ProgramResult repair = RunProgram(DVCHECK_BIN, {"--repair", base_});
  EXPECT_EQ(repair.status, 0) << repair.output;
  for (const char *file : {".sqd", ".sqi", ".sqd.bak.2", ".sqi.bak.2"}) ExpectOwnedLikeTheBase(base_ + file, 0640);
  EXPECT_TRUE(ReadAll(base_ + ".sqd.bak.2") == sqd);
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a backup");
}

} // namespace
