// Two holders of one Squish base (two area handles: two lock holders, as two
// programs would be), driven by seeded random interleavings of reads, area
// locks, new messages, kills and unlocks, and compared with a plain vector
// of (UID, subject) after every step. While one holder has the area locked
// the other's changes must be refused with ErrInUse; whenever neither holds
// it the files are judged by the independent reader and checker and must
// list exactly the model's messages with their UIDs.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_session.h"

namespace testsupport {
namespace {

struct Entry {
  uint32_t uid;
  std::string subject;
};

class TwoHolders {
 public:
  explicit TwoHolders(uint32_t seed) : rng_(seed) {}

  void Start(const std::string &dir, uint32_t initial) {
    WrittenBase wb = SimpleBase(initial).Write(dir, "shared");
    path_ = wb.path;
    SquishDump d = ReadBase(path_);
    ASSERT_EQ(d.error, "");
    nextUid_ = d.header.dwNextUid;
    std::vector<uint32_t> uids = d.Uids();
    for (uint32_t k = 1; k <= initial; ++k) {
      model_.push_back({uids[k - 1], "Message " + std::to_string(k)});
      everSeen_.insert("Message " + std::to_string(k));
    }
    for (Holder &h : holders_) {
      h.area = AreaOpen(path_.c_str(), AreaOpenExisting, KindSquish);
      ASSERT_NE(h.area, nullptr) << LastApiError;
    }
  }

  void Finish() {
    for (Holder &h : holders_) {
      while (h.depth > 0) Unlock(h, OtherOf(h));
      EXPECT_EQ(h.area->ops->AreaClose(h.area), 0) << LastApiError;
      h.area = nullptr;
    }
    CheckFiles("at the end");
  }

  void Step(int step) {
    trace_ = "step " + std::to_string(step);
    Holder &me = holders_[Pick(2)];
    Holder &other = OtherOf(me);
    trace_ += me.name();
    const uint32_t choice = Pick(100);
    if (choice < 25) Read(me, other);
    else if (choice < 40) Lock(me, other);
    else if (choice < 55) Unlock(me, other);
    else if (choice < 75) Create(me, other);
    else Kill(me, other);
    if (holders_[0].depth == 0 && holders_[1].depth == 0 && step % 4 == 0) CheckFiles(trace_);
  }

  int changes() const { return changes_; }
  int fileChecks() const { return fileChecks_; }

 private:
  struct Holder {
    MsgArea *area = nullptr;
    int depth = 0; // area-lock levels held
    int id = 0;
    std::string name() const { return id == 0 ? " A" : " B"; }
  };

  uint32_t Pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
  uint32_t Count() const { return static_cast<uint32_t>(model_.size()); }
  Holder &OtherOf(const Holder &h) { return holders_[1 - h.id]; }

  // Reads are snapshots without the lock: while the other holder changes the
  // base, an unlocked read may see a message under an old number. Under our
  // own lock (or with nobody changing the base since our last look, which
  // the lock re-establishes) a read must give exactly the model's message.
  void Read(Holder &me, Holder &other) {
    const uint32_t n = 1 + Pick(Count() + 1);
    std::string subject = ReadSubject(me.area, n);
    if (me.depth > 0) {
      if (n <= Count()) {
        EXPECT_EQ(subject, model_[n - 1].subject) << trace_ << " read " << n;
        EXPECT_EQ(me.area->ops->NumberToUid(me.area, n), model_[n - 1].uid) << trace_;
      } else {
        EXPECT_EQ(subject, "") << trace_ << " read past the end";
        EXPECT_EQ(LastApiError, ErrNotFound) << trace_;
      }
    } else if (!subject.empty()) {
      EXPECT_TRUE(everSeen_.count(subject)) << trace_ << " read gave " << subject;
    }
    (void)other;
  }

  void Lock(Holder &me, Holder &other) {
    if (me.depth >= 2) return;
    int16_t r = me.area->ops->AreaLock(me.area);
    if (other.depth > 0 && me.depth == 0) {
      EXPECT_EQ(r, -1) << trace_ << " lock while the other holds it";
      EXPECT_EQ(LastApiError, ErrInUse) << trace_;
      return;
    }
    ASSERT_EQ(r, 0) << trace_ << " lock " << LastApiError;
    ++me.depth;
    EXPECT_EQ(me.area->messageCount, Count()) << trace_ << " count seen at lock";
  }

  void Unlock(Holder &me, Holder &other) {
    if (me.depth == 0) return;
    ASSERT_EQ(me.area->ops->AreaUnlock(me.area), 0) << trace_ << " unlock " << LastApiError;
    --me.depth;
    if (me.depth == 0 && other.depth == 0) CheckFiles(trace_ + " after unlock");
  }

  void Create(Holder &me, Holder &other) {
    const std::string subject = "New " + std::to_string(++created_);
    MsgHandle *h = me.area->ops->MessageOpen(me.area, OpenCreate, 0);
    if (other.depth > 0) {
      EXPECT_EQ(h, nullptr) << trace_ << " create while the other holds the lock";
      EXPECT_EQ(LastApiError, ErrInUse) << trace_;
      if (h != nullptr) me.area->ops->MessageClose(h);
      return;
    }
    ASSERT_NE(h, nullptr) << trace_ << " create " << LastApiError;
    MsgHeader header = MakeHeader("User", "Writer " + me.name(), subject);
    const std::string text = "Body of " + subject;
    ASSERT_EQ(me.area->ops->MessageWrite(h, 0, &header, text.data(),
                                         static_cast<uint32_t>(text.size()),
                                         static_cast<uint32_t>(text.size()), 0, nullptr),
              0)
        << trace_ << " write " << LastApiError;
    ASSERT_EQ(me.area->ops->MessageClose(h), 0) << trace_;
    model_.push_back({nextUid_++, subject});
    everSeen_.insert(subject);
    ++changes_;
  }

  void Kill(Holder &me, Holder &other) {
    if (Count() == 0) return;
    const uint32_t n = 1 + Pick(Count());
    int16_t r = me.area->ops->MessageKill(me.area, n);
    if (other.depth > 0) {
      EXPECT_EQ(r, -1) << trace_ << " kill while the other holds the lock";
      EXPECT_EQ(LastApiError, ErrInUse) << trace_;
      return;
    }
    ASSERT_EQ(r, 0) << trace_ << " kill " << n << " error " << LastApiError;
    model_.erase(model_.begin() + (n - 1));
    ++changes_;
  }

  void CheckFiles(const std::string &when) {
    SquishDump d = ReadBase(path_);
    std::string problems;
    for (const std::string &p : CheckConsistency(d)) problems += p + "\n";
    EXPECT_EQ(problems, "") << when;
    std::vector<const DumpFrame *> frames = d.Messages();
    std::vector<uint32_t> uids = d.Uids();
    ASSERT_EQ(frames.size(), model_.size()) << when;
    ASSERT_EQ(uids.size(), model_.size()) << when;
    for (size_t i = 0; i < model_.size(); ++i) {
      ASSERT_NE(frames[i], nullptr) << when;
      EXPECT_EQ(std::string(frames[i]->header.subject), model_[i].subject) << when << " #" << i + 1;
      EXPECT_EQ(uids[i], model_[i].uid) << when << " #" << i + 1;
    }
    ++fileChecks_;
  }

  std::mt19937 rng_;
  std::string path_, trace_;
  Holder holders_[2] = {Holder{nullptr, 0, 0}, Holder{nullptr, 0, 1}};
  std::vector<Entry> model_;
  std::set<std::string> everSeen_;
  uint32_t nextUid_ = 0;
  int created_ = 0, changes_ = 0, fileChecks_ = 0;
};

TEST(SquishTwoHolders, RandomInterleavingsKeepEveryMessageTheModelKeeps) {
  FaultPlatform faults;
  faults.FakeSleep(); // a refused lock costs five "seconds" of a fake clock
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SquishScratch scratch;
    ApiSession api;
    TwoHolders run(seed);
    run.Start(scratch.dir(), 12);
    for (int step = 0; step < 400 && !::testing::Test::HasFatalFailure(); ++step) run.Step(step);
    if (!::testing::Test::HasFatalFailure()) run.Finish();
    EXPECT_GT(run.changes(), 80);
    EXPECT_GT(run.fileChecks(), 25);
    std::printf("seed %u: %d changes, %d file checks\n", seed, run.changes(), run.fileChecks());
    if (::testing::Test::HasFailure()) break;
  }
}

} // namespace
} // namespace testsupport
