// Random sequences of changes to a Squish base on disk (new messages, kills,
// replacements, reads, nested locks), mirrored in a plain vector of
// (UID, header, control, text). After every step the engine's view of the
// touched message and its count must match the model; every few steps every
// message is compared; whenever the area is not locked the files are judged
// by the independent reader and checker. This is what shows that no change
// ever loses or damages a message it was not asked to touch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"
#include "tests/support/squish_builder.h"

using namespace testsupport;

namespace {

// One message as the engine should hold it. The uid stays 0 until Create or Replace gives it a
// real one. ExpectMessage compares the header with memcmp, so every byte of it counts.
struct ModelMessage {
  uint32_t uid;
  MsgHeader header;
  std::string control, text;
};

// Start must run before any Step, and Finish runs last. model_[i] is message number i+1, so the
// model's numbers stay dense from 1 to Count(), as the engine's must.
class SquishModel {
 public:
  SquishModel(uint32_t seed, const std::string &path) : rng_(seed), path_(path) {}

  // The model is filled from what ReadBase finds on disk, not from the builder's input, so both
  // start from the same bytes. A failed ASSERT here leaves only this function, so the caller
  // checks Failed().
  void Start(uint32_t initialCount) {
    WrittenBase wb = SimpleBase(initialCount).Write(scratch_.dir(), "model");
    path_ = wb.path;
    SquishDump dump = ReadBase(path_);
    ASSERT_EQ(dump.error, "");
    nextUid_ = dump.header.dwNextUid;
    std::vector<const DumpFrame *> frames = dump.Messages();
    std::vector<uint32_t> uids = dump.Uids();
    for (size_t i = 0; i < frames.size(); ++i)
      model_.push_back({uids[i], frames[i]->header, frames[i]->control, frames[i]->text});
    area_ = AreaOpen(path_.c_str(), AreaOpenExisting, KindSquish);
    ASSERT_NE(area_, nullptr) << LastApiError;
  }

  // Every nested lock level is released first; the outermost Unlock also runs a file check.
  void Finish() {
    while (lockDepth_ > 0) Unlock();
    ASSERT_EQ(area_->ops->AreaClose(area_), 0) << LastApiError;
    area_ = nullptr;
    CheckFiles("after close");
  }

  // Out of 100: 30 create, 20 kill, 15 replace, 15 read, 5 lock, 11 unlock, 4 bad numbers. Unlock
  // is picked more often than Lock, so nesting stays shallow and unlocks at depth 0 test the
  // refusal.
  void Step(int step) {
    trace_ = "step " + std::to_string(step);
    uint32_t choice = Pick(100);
    if (choice < 30) {
      Create();
    } else if (choice < 50) {
      Kill();
    } else if (choice < 65) {
      Replace();
    } else if (choice < 80) {
      if (!model_.empty()) ExpectMessage(1 + Pick(Count()));
    } else if (choice < 85) {
      Lock();
    } else if (choice < 96) {
      Unlock();
    } else {
      BadNumbers();
    }
    // Both values must equal the model's size, so killing never leaves a gap in the numbering.
    ASSERT_EQ(area_->messageCount, Count()) << trace_;
    ASSERT_EQ(area_->highestNumber, Count()) << trace_;
    if (step % 10 == 0) ExpectEveryMessage();
    if (lockDepth_ == 0 && step % 3 == 0) CheckFiles(trace_);
  }

  bool Failed() const { return ::testing::Test::HasFailure(); }
  // Changes made and file checks run, so a run that silently did nothing
  // cannot pass.
  int changes() const { return changes_; }
  int fileChecks() const { return fileChecks_; }

 private:
  // Returns 0 for n == 0, so callers may pass an empty Count().
  uint32_t Pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
  uint32_t Count() const { return static_cast<uint32_t>(model_.size()); }

  // The length runs from 0 to most. Characters are printable ASCII, ' ' plus 0..94. One text in
  // three gets a CR, always at a position of at most Count(). With Count() 3 and length 10 that is
  // index 0 to 3.
  std::string RandomText(uint32_t most) {
    std::string text(Pick(most + 1), '\0');
    for (char &c : text) c = static_cast<char>(' ' + Pick(95));
    if (!text.empty() && Pick(3) == 0) text[Pick(Count() + 1) % text.size()] = '\r';
    return text;
  }

  // One message in ten gets up to 6000 bytes of text, the rest up to 700. replyTo and replies[0]
  // are random numbers below 50, not UIDs of real messages.
  ModelMessage RandomMessage() {
    static const uint32_t attributes[] = {0, AttrPrivate, AttrRead, AttrRead | AttrLocal, AttrXx2,
                                          AttrSent | AttrKillSent};
    ModelMessage m;
    m.uid = 0;
    m.header = MakeHeader("To " + std::to_string(Pick(1000)), "From " + std::to_string(Pick(1000)),
                          "Subject " + std::to_string(rng_()), attributes[Pick(6)],
                          MakeStamp(2020 + Pick(6), 1 + Pick(12), 1 + Pick(28), Pick(24), Pick(60)));
    m.header.replyTo = Pick(3) == 0 ? Pick(50) : 0;
    m.header.replies[0] = Pick(3) == 0 ? Pick(50) : 0;
    m.control = Pick(2) == 0 ? "" : "\001MSGID: 2:5020/" + std::to_string(Pick(9999)) + " " +
                                        std::to_string(rng_());
    uint32_t size = Pick(10) == 0 ? 6000 : 700;
    m.text = RandomText(size);
    return m;
  }

  // Writes a whole message through an open create-mode handle, in one piece
  // or as a first piece and an appended rest.
  void WriteThrough(MsgHandle *h, const ModelMessage &m) {
    const uint32_t total = static_cast<uint32_t>(m.text.size());
    const uint32_t controlLength = static_cast<uint32_t>(m.control.size());
    const char *control = m.control.empty() ? nullptr : m.control.data();
    // One write in three is split at a random point, which can be 0 or the whole text. The first
    // call always carries the header, the control text and the final total.
    uint32_t first = Pick(3) == 0 ? Pick(total + 1) : total;
    ASSERT_EQ(area_->ops->MessageWrite(h, 0, &m.header, m.text.data(), first, total, controlLength,
                                       control),
              0)
        << trace_ << " " << LastApiError;
    // Runs only when text remains. The second call passes no header and no control.
    if (first < total) {
      ASSERT_EQ(area_->ops->MessageWrite(h, 1, nullptr, m.text.data() + first, total - first, total,
                                         0, nullptr),
                0)
          << trace_ << " append " << LastApiError;
    }
  }

  void Create() {
    trace_ += " create";
    ModelMessage m = RandomMessage();
    MsgHandle *h = area_->ops->MessageOpen(area_, OpenCreate, 0);
    ASSERT_NE(h, nullptr) << trace_ << " " << LastApiError;
    WriteThrough(h, m);
    ASSERT_EQ(area_->ops->MessageClose(h), 0) << trace_ << " " << LastApiError;
    // The UID is given only after MessageClose succeeded. The model takes the UIDs of new messages
    // to come one after another from the header's dwNextUid.
    m.uid = nextUid_++;
    model_.push_back(m);
    ++changes_;
    ExpectMessage(Count());
  }

  void Kill() {
    // On an empty model a kill becomes a create, so the step still changes something.
    if (model_.empty()) return Create();
    uint32_t n = 1 + Pick(Count());
    trace_ += " kill " + std::to_string(n);
    ASSERT_EQ(area_->ops->MessageKill(area_, n), 0) << trace_ << " " << LastApiError;
    // Erasing moves every later entry down one number, as the engine must renumber.
    model_.erase(model_.begin() + (n - 1));
    ++changes_;
    if (n <= Count()) ExpectMessage(n); // the next message moved down
  }

  void Replace() {
    if (model_.empty()) return Create();
    uint32_t n = 1 + Pick(Count());
    trace_ += " replace " + std::to_string(n);
    ModelMessage m = RandomMessage();
    // Opening an existing number in create mode replaces that message. The model expects it to
    // keep its UID and its place.
    m.uid = model_[n - 1].uid;
    MsgHandle *h = area_->ops->MessageOpen(area_, OpenCreate, n);
    ASSERT_NE(h, nullptr) << trace_ << " " << LastApiError;
    WriteThrough(h, m);
    ASSERT_EQ(area_->ops->MessageClose(h), 0) << trace_ << " " << LastApiError;
    model_[n - 1] = m;
    ++changes_;
    ExpectMessage(n);
  }

  void Lock() {
    trace_ += " lock";
    ASSERT_EQ(area_->ops->AreaLock(area_), 0) << trace_ << " " << LastApiError;
    ++lockDepth_;
  }

  void Unlock() {
    trace_ += " unlock";
    // At depth 0 the unlock must fail with ErrNotLocked, and nothing changes.
    if (lockDepth_ == 0) {
      EXPECT_EQ(area_->ops->AreaUnlock(area_), -1) << trace_;
      EXPECT_EQ(LastApiError, ErrNotLocked) << trace_;
      return;
    }
    ASSERT_EQ(area_->ops->AreaUnlock(area_), 0) << trace_ << " " << LastApiError;
    // The files are judged as soon as the outermost lock is released.
    if (--lockDepth_ == 0) CheckFiles(trace_);
  }

  // Numbers that name no message are refused and change nothing.
  void BadNumbers() {
    trace_ += " bad numbers";
    // These numbers lie just outside 1..Count(). With an empty model they are 0 and 1.
    for (uint32_t n : {0u, Count() + 1}) {
      EXPECT_EQ(area_->ops->MessageKill(area_, n), -1) << trace_ << " kill " << n;
      EXPECT_EQ(LastApiError, ErrNotFound) << trace_;
      EXPECT_EQ(area_->ops->MessageOpen(area_, OpenRead, n), nullptr) << trace_ << " open " << n;
    }
  }

  // Needs 1 <= n <= Count(). The buffers are 8 bytes larger than expected, so a read that returns
  // too much shows up in got instead of being cut to fit.
  void ExpectMessage(uint32_t n) {
    const ModelMessage &want = model_[n - 1];
    std::string where = trace_ + " message " + std::to_string(n);
    EXPECT_EQ(area_->ops->NumberToUid(area_, n), want.uid) << where;
    EXPECT_EQ(area_->ops->UidToNumber(area_, want.uid, UidExact), n) << where;
    MsgHandle *h = area_->ops->MessageOpen(area_, OpenRead, n);
    ASSERT_NE(h, nullptr) << where << " " << LastApiError;
    EXPECT_EQ(area_->ops->TextLength(h), want.text.size()) << where;
    EXPECT_EQ(area_->ops->ControlLength(h), want.control.size()) << where;
    MsgHeader header;
    std::vector<char> text(want.text.size() + 8), control(want.control.size() + 8);
    uint32_t got = area_->ops->MessageRead(h, &header, 0, static_cast<uint32_t>(text.size()),
                                           text.data(), static_cast<uint32_t>(control.size()),
                                           control.data());
    ASSERT_EQ(got, want.text.size()) << where << " " << LastApiError;
    EXPECT_TRUE(std::string(text.data(), got) == want.text) << where << ": text differs";
    EXPECT_EQ(std::string(control.data(), want.control.size()), want.control) << where;
    EXPECT_EQ(std::memcmp(&header, &want.header, sizeof header), 0) << where << ": header differs";
    EXPECT_EQ(area_->ops->MessageClose(h), 0) << where;
  }

  void ExpectEveryMessage() {
    for (uint32_t n = 1; n <= Count() && !Failed(); ++n) ExpectMessage(n);
    // UIDs from 0 to nextUid_+1 cover killed gaps, UID 0 and values above every live UID.
    for (int k = 0; k < 8; ++k) ExpectUidLookups(Pick(nextUid_ + 2));
  }

  // UID lookups against the model: UIDs of killed messages leave gaps.
  void ExpectUidLookups(uint32_t uid) {
    // Expected numbers are found by scanning the model in order: below is the last number with a
    // smaller UID, above the first with a larger one. For UIDs {2,5,9} and uid 6, exact is 0,
    // below 2 and above 3. For uid 5 all three are 2.
    uint32_t exact = 0, above = 0, below = 0;
    for (uint32_t n = 1; n <= Count(); ++n) {
      uint32_t u = model_[n - 1].uid;
      if (u == uid) exact = n;
      if (u < uid) below = n;
      if (u > uid && above == 0) above = n;
    }
    if (exact != 0) above = below = exact;
    // For uid 10 in that example, above becomes 3 and below 3.
    if (above == 0) above = Count(); // every UID is smaller: the last message
    // UID 0 names no message in any mode.
    if (uid == 0) exact = above = below = 0;
    const std::string where = trace_ + " uid " + std::to_string(uid);
    EXPECT_EQ(area_->ops->UidToNumber(area_, uid, UidExact), exact) << where;
    EXPECT_EQ(area_->ops->UidToNumber(area_, uid, UidAtOrAbove), above) << where;
    EXPECT_EQ(area_->ops->UidToNumber(area_, uid, UidAtOrBelow), below) << where;
  }

  // The files as another program would find them.
  void CheckFiles(const std::string &when) {
    ++fileChecks_;
    SquishDump dump = ReadBase(path_);
    ASSERT_EQ(dump.error, "") << when;
    std::vector<std::string> problems = CheckConsistency(dump);
    for (const std::string &p : problems) ADD_FAILURE() << when << ": " << p;
    // The header's count and the list of frames must both match the model.
    ASSERT_EQ(dump.header.dwMessageCount, Count()) << when;
    std::vector<const DumpFrame *> frames = dump.Messages();
    std::vector<uint32_t> uids = dump.Uids();
    ASSERT_EQ(frames.size(), Count()) << when;
    for (uint32_t i = 0; i < Count(); ++i) {
      const ModelMessage &want = model_[i];
      ASSERT_NE(frames[i], nullptr) << when << " message " << i + 1;
      EXPECT_EQ(uids[i], want.uid) << when << " message " << i + 1;
      // Only the subject of the header is compared here; ExpectMessage compares the whole header.
      EXPECT_STREQ(frames[i]->header.subject, want.header.subject) << when << " message " << i + 1;
      EXPECT_EQ(frames[i]->control, want.control) << when << " message " << i + 1;
      EXPECT_TRUE(frames[i]->text == want.text) << when << " message " << i + 1 << ": text";
    }
    EXPECT_EQ(dump.header.dwNextUid, nextUid_) << when;
  }

  std::mt19937 rng_;
  SquishScratch scratch_;
  std::string path_;
  // Opened in Start and set to nullptr after AreaClose in Finish.
  MsgArea *area_ = nullptr;
  std::vector<ModelMessage> model_;
  // Taken from the base's header in Start and raised by one for each create. CheckFiles compares
  // it with the header's dwNextUid.
  uint32_t nextUid_ = 1;
  // Nesting depth of successful AreaLock calls.
  int lockDepth_ = 0;
  int changes_ = 0, fileChecks_ = 0;
  // Rebuilt at the start of each Step, so every failure message names the step and its actions.
  std::string trace_;
};

// Seed 33 starts from an empty base, the others from 8 messages. About 65 of every 100 steps
// change the base, so around 195 changes are expected in 300 steps; more than 150 are required.
TEST(SquishModelTest, RandomChangesKeepEveryOtherMessageIntact) {
  for (uint32_t seed : {11u, 22u, 33u, 44u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SquishModel model(seed, "");
    model.Start(seed % 3 == 0 ? 0 : 8);
    if (model.Failed()) return;
    for (int step = 1; step <= 300 && !model.Failed(); ++step) model.Step(step);
    if (model.Failed()) return;
    model.Finish();
    EXPECT_GT(model.changes(), 150);
    EXPECT_GT(model.fileChecks(), 20);
    std::printf("seed %u: %d changes, %d file checks\n", seed, model.changes(), model.fileChecks());
  }
}

} // namespace
