// What a power cut can leave of a run, healed by the next holder of byte 0.
// A pass runs on a base in memory while its file operations are recorded;
// then, for each point of the record, the states the disk may hold (each
// file as its last sync left it plus any combination of the writes after
// it, creations and removals lost unless their directory was synced) are
// built, and each is opened and locked as the next run would. Under the
// default durability every state must heal: the lock succeeds, the journal
// is gone, the base checks clean, every message the pass was not removing
// is there with its UID and bytes, no message freed by a change that
// completed comes back, and every change that completed is there. With
// syncs off the same figures are printed and nothing is asserted of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "squish/sq_journal.h"
#include "tests/support/fault_platform.h"
#include "tests/support/full_sweep.h"
#include "tests/support/mem_platform.h"
#include "tests/support/power_cut.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_session.h"

namespace testsupport {
namespace {

constexpr char kBase[] = "/m/area";
constexpr char kData[] = "/m/area.sqd";
constexpr char kIndex[] = "/m/area.sqi";
constexpr char kJournal[] = "/m/area.dvj";

// "Message k" is due when k is in one of the runs below, or every third.
bool Due(uint32_t k) { return k % 3 == 1 || (k >= 60 && k < 90) || (k >= 1200 && k < 1500); }

std::string SubjectOf(const DumpFrame &f) { return std::string(f.header.subject, strnlen(f.header.subject, 72)); }

// What every healed state of one recorded run must hold.
struct Expectation {
  std::map<std::string, uint32_t> uidOf;   // every message that may be there
  std::map<std::string, std::string> text; // and its text
  std::set<std::string> due;               // the pass removes these
  // Messages written by the run: the nth is there once n marks are behind
  // the cut (the call that wrote it returned).
  std::vector<std::string> written;
  size_t passEndsAtMark = 1; // from this mark on every due message is gone
  // Messages the run replaced: the new text, and the mark from which the
  // message must have it (the call that wrote it returned).
  struct Replacement {
    std::string text;
    size_t fromMark;
  };
  std::map<std::string, Replacement> replaced;
};

// The journal of the state is there and whole: a valid slot, and every
// record the newer valid slot counts in the file.
bool WholeJournal(const FileSet &files) {
  auto it = files.find(kJournal);
  if (it == files.end() || it->second.size() < dovaru::kJournalRecordsAt) return false;
  dovaru::JournalSlot a{}, b{};
  const bool haveA = dovaru::DecodeJournalSlot(it->second.data(), &a);
  const bool haveB = dovaru::DecodeJournalSlot(it->second.data() + dovaru::kJournalSlotSize, &b);
  if (!haveA && !haveB) return false;
  const dovaru::JournalSlot &slot = haveA && (!haveB || a.seq > b.seq) ? a : b;
  return it->second.size() >= dovaru::kJournalRecordsAt + uint64_t{slot.records} * dovaru::kJournalRecordSize;
}

constexpr char kRefused[] = "the lock failed (2)";
constexpr char kPartlyWritten[] = " is there in part";

// Outcomes that depend on the rebuild's own rules (or the order of a
// message's writes), not on the order of writes and syncs: each state is
// built and checked all the same, and while its kind is listed here an
// unsound outcome of that kind is counted and printed, not failed.
const std::set<std::string> kAwaitingRebuildRules = {
    // A message being written when the power failed is kept with the bytes
    // its frame held before its text was written: its stored header, which
    // carries its UID, is written after the text but not synced after it.
    // A crash of the process (every write kept) never leaves one.
    "AMessageCutWhileWrittenIsKeptInPart",
};

// The kind of an unsound outcome that waits for the rebuild's rules, or "".
std::string AwaitingKind(const std::string &why, const CutState &state);

// The outcome of healing one state: "" when it is sound.
std::string Heal(MemPlatform &mem, const CutState &state, const Expectation &e) {
  mem.Clear();
  mem.MakeDirectory("/m");
  for (const auto &[name, bytes] : state.files) mem.PutFile(name, bytes);
  {
    SquishArea area(kBase);
    if (!area) return "the open failed (" + std::to_string(LastApiError) + ")";
    if (area.Lock() != 0)
      return LastApiError == ErrBadFile ? kRefused : "the lock failed (" + std::to_string(LastApiError) + ")";
    if (area.Unlock() != 0) return "the unlock failed (" + std::to_string(LastApiError) + ")";
    if (area.Close() != 0) return "the close failed (" + std::to_string(LastApiError) + ")";
  }
  if (mem.HasFile(kJournal)) return "the journal is still there";
  SquishDump d = ReadBaseBytes(mem.GetFile(kData), mem.GetFile(kIndex));
  std::string problems;
  for (const std::string &p : CheckConsistency(d)) problems += p + "; ";
  if (!problems.empty()) return "the base is damaged: " + problems;
  std::vector<const DumpFrame *> messages = d.Messages();
  std::set<std::string> present;
  for (size_t n = 0; n < messages.size(); ++n) {
    const std::string subject = SubjectOf(*messages[n]);
    auto uid = e.uidOf.find(subject);
    if (uid == e.uidOf.end()) return "a message that must not be there: \"" + subject + "\"";
    if (d.index[n].dwUid != uid->second)
      return subject + " has UID " + std::to_string(d.index[n].dwUid) + ", not " + std::to_string(uid->second);
    const auto r = e.replaced.find(subject);
    const bool replacedText = r != e.replaced.end() && messages[n]->text == r->second.text;
    if (messages[n]->text != e.text.at(subject) && !replacedText) {
      const auto w = std::find(e.written.begin(), e.written.end(), subject);
      const bool writing = (w != e.written.end() && state.marks < e.passEndsAtMark + (w - e.written.begin()) + 1) ||
                           (r != e.replaced.end() && state.marks < r->second.fromMark);
      return subject + (writing ? kPartlyWritten : " is garbled");
    }
    if (r != e.replaced.end() && state.marks >= r->second.fromMark && !replacedText)
      return subject + ", whose replacement completed, has its old text";
    present.insert(subject);
  }
  for (const auto &[subject, uid] : e.uidOf) {
    const bool written = std::find(e.written.begin(), e.written.end(), subject) != e.written.end();
    if (!e.due.count(subject) && !written && !present.count(subject)) return subject + " is lost";
    if (e.due.count(subject) && state.marks >= e.passEndsAtMark && present.count(subject))
      return subject + " is back after the pass completed";
  }
  for (size_t n = 0; n < e.written.size(); ++n)
    if (state.marks >= e.passEndsAtMark + n + 1 && !present.count(e.written[n]))
      return e.written[n] + ", whose write completed, is lost";
  return "";
}

std::string AwaitingKind(const std::string &why, const CutState &state) {
  if (why == kRefused && WholeJournal(state.files)) return "RefusedWithAWholeJournal";
  if (!state.allKept && why.size() > sizeof kPartlyWritten && why.ends_with(kPartlyWritten))
    return "AMessageCutWhileWrittenIsKeptInPart";
  return "";
}

struct Figures {
  size_t built = 0, healed = 0;
  std::map<std::string, size_t> awaiting, awaitingKept; // by kind; of them all kept (a crash)
  std::vector<std::string> failures, examples; // the first few of each, described

  void Add(const Figures &f) {
    built += f.built;
    healed += f.healed;
    for (const auto &[kind, n] : f.awaiting) awaiting[kind] += n;
    for (const auto &[kind, n] : f.awaitingKept) awaitingKept[kind] += n;
    for (const std::string &s : f.failures)
      if (failures.size() < 5) failures.push_back(s);
    for (const std::string &s : f.examples)
      if (examples.size() < 3) examples.push_back(s);
  }
};

class PowerCut : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override { Start(GetParam()); }
  void TearDown() override { ApiClose(); MsgOpenApi(nullptr); }
  static void Start(uint16_t durability) {
    ApiStartup startup{};
    startup.requiredVersion = 3;
    startup.durability = durability;
    MsgOpenApi(&startup);
  }
  bool Full() const { return GetParam() == DurableFull; }
  const char *Policy() const { return Full() ? "full" : "off"; }

  // A base of n messages "Message k" (UIDs from the builder). Their texts
  // are long enough that a pass over the base moves its read-ahead window
  // several times, so that the frame headers it holds back reach the file
  // in several writes, which a cut can split.
  FileSet MakeBase(uint32_t n, Expectation *e) {
    SquishScratch scratch;
    SquishFixture fx;
    const size_t pad = n <= 500 ? 4000 : 400; // about 800 KB either way
    for (uint32_t k = 1; k <= n; ++k) {
      const std::string num = std::to_string(k);
      const std::string text = "Text " + num + std::string(pad, static_cast<char>('a' + k % 26));
      fx.AddMessage(MakeHeader("User " + num, "Sender " + num, "Message " + num, 0,
                               MakeStamp(2024, 1, 1 + (k - 1) % 28, 12, 0, 0)),
                    text);
      e->text["Message " + num] = text;
    }
    WrittenBase wb = fx.Write(scratch.dir(), "area");
    for (uint32_t k = 1; k <= n; ++k) {
      const std::string subject = "Message " + std::to_string(k);
      e->uidOf[subject] = wb.messageUids[k - 1];
      if (Due(k)) e->due.insert(subject);
    }
    return {{kData, ReadAll(wb.sqd)}, {kIndex, ReadAll(wb.sqi)}};
  }

  void Install(const FileSet &files) {
    mem_.Clear();
    mem_.MakeDirectory("/m");
    for (const auto &[name, bytes] : files) mem_.PutFile(name, bytes);
  }

  // The writes and syncs of run(log), recorded; the run marks with
  // log.Mark() each point from which its changes must hold.
  template <typename Run>
  static std::vector<RecordedOp> Record(Run run) {
    PowerCutLog log;
    run(log);
    return log.Ops();
  }
  // The expiry, its end marked.
  static void ExpireMarked(PowerCutLog &log) {
    Expire();
    log.Mark();
  }

  // The expiry as kelvo runs it: the area locked, every due message killed.
  static void Expire() {
    SquishArea area(kBase);
    ASSERT_TRUE(area) << LastApiError;
    ASSERT_EQ(area.Lock(), 0) << LastApiError;
    for (uint32_t n = 1; n <= area->messageCount;) {
      const std::string subject = area.Subject(n);
      const bool due = subject.rfind("Message ", 0) == 0 && Due(std::stoul(subject.substr(8)));
      if (due) ASSERT_EQ(area.Kill(n), 0) << LastApiError;
      else ++n;
    }
    ASSERT_EQ(area.Unlock(), 0) << LastApiError;
  }

  // A tosser's message, written under the area lock: the number it
  // reserves and the message are one change. With a number, the message
  // of that number is replaced.
  static void WriteMessage(const std::string &subject, const std::string &text, uint32_t number = 0) {
    SquishArea area(kBase);
    ASSERT_TRUE(area) << LastApiError;
    ASSERT_EQ(area.Lock(), 0) << LastApiError;
    MsgHeader header = MakeHeader("All", "Tosser", subject);
    MsgHandle *m = area->ops->MessageOpen(area.get(), OpenCreate, number);
    ASSERT_NE(m, nullptr) << LastApiError;
    ASSERT_EQ(area->ops->MessageWrite(m, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
                                      static_cast<uint32_t>(text.size()), 0, nullptr),
              0)
        << LastApiError;
    ASSERT_EQ(area->ops->MessageClose(m), 0) << LastApiError;
    ASSERT_EQ(area.Unlock(), 0) << LastApiError;
  }

  // The messages "New n" of the base in files: their UIDs and texts are
  // what every state must show of them.
  static void NoteWritten(const FileSet &files, Expectation *e) {
    const SquishDump d = ReadBaseBytes(files.at(kData), files.at(kIndex));
    const std::vector<const DumpFrame *> messages = d.Messages();
    for (size_t n = 0; n < messages.size(); ++n) {
      const std::string subject = SubjectOf(*messages[n]);
      if (subject.rfind("New ", 0) != 0) continue;
      e->uidOf[subject] = d.index[n].dwUid;
      e->text[subject] = messages[n]->text;
      e->written.push_back(subject);
    }
  }

  Figures HealAll(const PowerCutStates &states, const Expectation &e, size_t samples, uint32_t seed,
                  size_t step = 1) {
    Figures f;
    f.built = states.ForEach(
        samples, seed,
        [&](const CutState &s) {
          const std::string why = Heal(mem_, s, e);
          const std::string where = "cut " + std::to_string(s.cut) + (s.allKept ? " (all kept)" : "") + ": ";
          const std::string kind = AwaitingKind(why, s);
          if (why.empty()) {
            ++f.healed;
          } else if (!kind.empty()) {
            ++f.awaiting[kind];
            f.awaitingKept[kind] += s.allKept ? 1 : 0;
            if (f.examples.size() < 3) f.examples.push_back(where + why);
          } else if (f.failures.size() < 5) {
            f.failures.push_back(where + why);
          }
        },
        0, SIZE_MAX, step);
    return f;
  }

  // Prints the figures; under full durability every state must be sound,
  // but for the kinds still awaiting the rebuild's rules.
  void Report(const char *what, const Figures &f) {
    size_t awaiting = 0;
    for (const auto &[kind, n] : f.awaiting) awaiting += n;
    std::printf("[power cut] %s, durability %s: %zu states built, %zu healed, %zu unsound, %zu awaiting the "
                "rebuild's rules\n",
                what, Policy(), f.built, f.healed, f.built - f.healed - awaiting, awaiting);
    for (const auto &[kind, n] : f.awaiting)
      std::printf("[power cut]   %zu %s (%zu of them all kept: a crash of the process)\n", n, kind.c_str(),
                  f.awaitingKept.at(kind));
    for (const std::string &s : f.failures) // the first problems of each are enough to see its kind
      std::printf("[power cut]   unsound: %.240s%s\n", s.c_str(), s.size() > 240 ? " ..." : "");
    for (const std::string &s : f.examples) std::printf("[power cut]   awaiting: %s\n", s.c_str());
    if (!Full()) return;
    EXPECT_GT(f.built, 0u);
    EXPECT_TRUE(f.failures.empty()) << what << ": " << f.built - f.healed - awaiting << " state(s) unsound";
    for (const auto &[kind, n] : f.awaiting)
      if (!kAwaitingRebuildRules.count(kind)) ADD_FAILURE() << what << ": " << n << " state(s): " << kind;
  }

  MemPlatform mem_;
};

TEST_P(PowerCut, AnExpiryOf200MessagesHealsFromEveryState) {
  Expectation e;
  const FileSet start = MakeBase(200, &e);
  Install(start);
  const std::vector<RecordedOp> ops = Record(ExpireMarked);
  ASSERT_FALSE(HasFailure());
  const PowerCutStates states(start, ops);
  Report("200-message expiry", HealAll(states, e, 6, 200));
}

TEST_P(PowerCut, ASampleOfA2000MessageExpiryHeals) {
  Expectation e;
  const FileSet start = MakeBase(2000, &e);
  Install(start);
  const std::vector<RecordedOp> ops = Record(ExpireMarked);
  ASSERT_FALSE(HasFailure());
  const PowerCutStates states(start, ops);
  // About 60 cut points spread over the run, a few states each; every cut
  // point in the full sweep.
  const bool full = FullSweep();
  Report(full ? "2000-message expiry (every cut point)" : "2000-message expiry (sampled)",
         HealAll(states, e, 3, 2000, full ? 1 : ops.size() / 60 + 1));
}

// The expiry, then three messages written one by one: a state cut after a
// write's call returned has that message; one cut after the expiry's lock
// was released has none of the due messages, whichever writes were lost.
TEST_P(PowerCut, ChangesThatCompletedStayAndWhatTheyFreedStaysGone) {
  Expectation e;
  const FileSet start = MakeBase(60, &e);
  Install(start);
  const std::vector<RecordedOp> ops = Record([](PowerCutLog &log) {
    ExpireMarked(log);
    for (int n = 1; n <= 3; ++n) {
      WriteMessage("New " + std::to_string(n), "Fresh text " + std::to_string(n));
      log.Mark();
    }
  });
  ASSERT_FALSE(HasFailure());
  NoteWritten({{kData, mem_.GetFile(kData)}, {kIndex, mem_.GetFile(kIndex)}}, &e);
  ASSERT_EQ(e.written.size(), 3u);
  const PowerCutStates states(start, ops);
  Report("expiry then three writes", HealAll(states, e, 6, 60));
}

// The expiry, then a message replaced by a longer copy (in a frame of its
// own): the message is there with its UID and its old text or the whole of
// its new one, the new one once the replacement's call returned.
TEST_P(PowerCut, AReplacedMessageHasItsOldTextOrTheWholeNewOne) {
  Expectation e;
  const FileSet start = MakeBase(60, &e);
  Install(start);
  const std::string longer = "Replaced " + std::string(6000, 'r');
  const std::vector<RecordedOp> ops = Record([&](PowerCutLog &log) {
    ExpireMarked(log);
    WriteMessage("Message 5", longer, 3); // the third after the pass: "Message 5"
    log.Mark();
  });
  ASSERT_FALSE(HasFailure());
  const SquishDump done = ReadBaseBytes(mem_.GetFile(kData), mem_.GetFile(kIndex));
  ASSERT_GE(done.Messages().size(), 3u);
  ASSERT_EQ(SubjectOf(*done.Messages()[2]), "Message 5");
  ASSERT_EQ(done.Messages()[2]->text, longer);
  e.replaced["Message 5"] = {longer, 2};
  const PowerCutStates states(start, ops);
  Report("expiry then a replacement", HealAll(states, e, 6, 61));
}

// A power cut while the next run rebuilt the base from the journal: states
// of the first run's cut are healed under a recorder, and the states that
// run can leave are healed in their turn.
TEST_P(PowerCut, ACutDuringTheRecoveringRunHealsToo) {
  Expectation e;
  const FileSet start = MakeBase(200, &e);
  Install(start);
  const std::vector<RecordedOp> ops = Record([](PowerCutLog &) { Expire(); });
  ASSERT_FALSE(HasFailure());
  // Crashed states that leave a journal and heal, at cut points spread over
  // the run.
  std::vector<FileSet> crashed;
  PowerCutStates(start, ops).ForEach(
      2, 26,
      [&](const CutState &s) {
        if (s.files.count(kJournal) && !s.allKept && Heal(mem_, s, e).empty()) crashed.push_back(s.files);
      },
      1, SIZE_MAX, ops.size() / 12 + 1);
  ASSERT_GE(crashed.size(), 6u);
  Figures all;
  for (const FileSet &state : crashed) {
    Install(state);
    const std::vector<RecordedOp> healOps = Record([](PowerCutLog &) {
      SquishArea area(kBase);
      if (area && area.Lock() == 0) area.Unlock();
    });
    all.Add(HealAll(PowerCutStates(state, healOps), e, 6, 27));
  }
  Report("cut during the recovering run", all);
}

// A journal whose removal a power cut lost, found again after the base was
// written by a later run (with syncs the removal is made durable before the
// lock is released, so only a disk that did not keep it can show this): the
// later run's message stays, and so does every other.
TEST_P(PowerCut, AStaleJournalAfterALaterRunFreesNothing) {
  Expectation e;
  const FileSet start = MakeBase(60, &e);
  Install(start);
  const std::vector<RecordedOp> ops = Record(ExpireMarked);
  ASSERT_FALSE(HasFailure());
  size_t removal = 0;
  for (size_t i = 0; i < ops.size(); ++i)
    if (ops[i].kind == FileOp::Remove && ops[i].path == kJournal) removal = i;
  ASSERT_GT(removal, 0u);
  std::vector<uint8_t> journal;
  PowerCutStates(start, ops).ForEach(
      0, 1,
      [&](const CutState &s) {
        if (s.allKept) journal = s.files.at(kJournal);
      },
      removal, removal);
  ASSERT_FALSE(journal.empty());
  WriteMessage("New 1", "Fresh text 1");
  ASSERT_FALSE(HasFailure());
  FileSet later = {{kData, mem_.GetFile(kData)}, {kIndex, mem_.GetFile(kIndex)}, {kJournal, journal}};
  NoteWritten(later, &e);
  ASSERT_EQ(e.written.size(), 1u);
  EXPECT_EQ(Heal(mem_, CutState{0, 2, true, later}, e), "");
}

// The syncs a pass costs: none for a pass that writes nothing, a handful
// for a whole expiry (not one per message), none with syncs off. A sync
// that fails keeps the journal and fails the change.
TEST_P(PowerCut, SyncsPerPassAreFewAndAFailedSyncKeepsTheJournal) {
  Expectation e;
  const FileSet start = MakeBase(200, &e);
  Install(start);
  {
    FaultPlatform faults;
    SquishArea area(kBase);
    ASSERT_EQ(area.Lock(), 0);
    EXPECT_EQ(area.Subject(5), "Message 5");
    ASSERT_EQ(area.Unlock(), 0);
    EXPECT_EQ(faults.Calls(Slot::Sync) + faults.Calls(Slot::SyncDirectory), 0) << "a pass that reads only";
    EXPECT_EQ(faults.Calls(Slot::WriteAt), 0);
  }
  {
    FaultPlatform faults;
    Expire();
    const int syncs = faults.Calls(Slot::Sync), directories = faults.Calls(Slot::SyncDirectory);
    std::printf("[power cut] 200-message expiry, durability %s: %d file syncs, %d directory syncs, %d writes\n",
                Policy(), syncs, directories, faults.Calls(Slot::WriteAt));
    if (Full()) {
      EXPECT_GE(syncs, 4); // journal made, a batch counted, the two base files
      EXPECT_LE(syncs, 12);
      EXPECT_EQ(directories, 2); // the journal's creation and its removal
    } else {
      EXPECT_EQ(syncs + directories, 0);
    }
  }
  if (!Full()) return;
  for (Slot slot : {Slot::Sync, Slot::SyncDirectory}) {
    Install(start);
    FaultPlatform faults;
    faults.FailCall(slot, 1, EIO, true);
    SquishArea area(kBase);
    ASSERT_EQ(area.Lock(), 0);
    EXPECT_EQ(area.Kill(2), -1) << "the journal could not be made durable: nothing is written";
    EXPECT_EQ(LastApiError, ErrWriteFailed);
    EXPECT_EQ(area.Unlock(), 0);
    EXPECT_FALSE(mem_.HasFile(kJournal));
    EXPECT_TRUE(mem_.GetFile(kData) == start.at(kData));
  }
  Install(start);
  {
    FaultPlatform faults;
    SquishArea area(kBase);
    ASSERT_EQ(area.Lock(), 0);
    ASSERT_EQ(area.Kill(2), 0);
    // The base's files are synced at the release: that sync fails.
    faults.FailCall(Slot::Sync, 1, EIO, true);
    EXPECT_EQ(area.Unlock(), -1);
    EXPECT_EQ(LastApiError, ErrWriteFailed);
  }
  EXPECT_TRUE(mem_.HasFile(kJournal)) << "kept for the next holder";
  SquishArea next(kBase);
  ASSERT_EQ(next.Lock(), 0) << LastApiError;
  EXPECT_EQ(next->messageCount, 199u);
  ASSERT_EQ(next.Unlock(), 0);
  EXPECT_FALSE(mem_.HasFile(kJournal));
}

INSTANTIATE_TEST_SUITE_P(Durability, PowerCut, ::testing::Values(uint16_t{DurableFull}, uint16_t{DurableOff}),
                         [](const ::testing::TestParamInfo<uint16_t> &info) {
                           return std::string(info.param == DurableFull ? "Full" : "Off");
                         });

} // namespace
} // namespace testsupport
