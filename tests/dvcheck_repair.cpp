// dvcheck --repair: bases left by a kill stopped after each of its writes
// come back clean with every other message byte for byte and with its UID,
// and never with a freed one; damage of unknown origin (a cut data file,
// broken links, a lost frame id, a missing index) keeps every intact
// message; UIDs are kept or handed out in order; the lock of another holder,
// an unsound cut and a *.MSG area are refused; each repair keeps its own
// backups, and one refused on a full disk leaves none; and over seeded
// damage a repair either refuses and changes nothing or leaves a clean base
// with every message the damage left whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dovaru/sys/platform.h"
#include "dvcheck/base_files.h"
#include "dvcheck/squish_repair.h"
#include "tests/support/dvcheck_run.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_damage.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---- a kill, write by write ------------------------------------------------------------
// What a base holds while an expiry runs under the area lock: the chain as
// the kills so far left it; the index on disk is the one from before them.
struct KillModel {
  WrittenBase w;
  std::vector<uint32_t> chain; // message frames, message 1 first
  std::vector<uint32_t> uids;  // UID of each
  uint32_t freeHead = 0, freeTail = 0;
};

using FileWrite = std::function<void()>;

// The writes that kill message `number`, in the order the library makes
// them: the predecessor's next link, the successor's previous link, the old
// free tail's next link, the killed frame as a free frame, the base header.
// The model is advanced to the state after the kill.
std::vector<FileWrite> KillWrites(KillModel &m, size_t number) {
  const std::string sqd = m.w.sqd;
  const size_t k = number - 1;
  const uint32_t x = m.chain[k], p = k > 0 ? m.chain[k - 1] : 0;
  const uint32_t s = k + 1 < m.chain.size() ? m.chain[k + 1] : 0, t = m.freeTail;
  std::vector<FileWrite> writes;
  if (p != 0) writes.push_back([=] { SetU32(sqd, p + sqoff::foNextFrame, s); });
  if (s != 0) writes.push_back([=] { SetU32(sqd, s + sqoff::foPrevFrame, p); });
  if (t != 0) writes.push_back([=] { SetU32(sqd, t + sqoff::foNextFrame, x); });
  writes.push_back([=] {
    SetU32(sqd, x + sqoff::foNextFrame, 0);
    SetU32(sqd, x + sqoff::foPrevFrame, t);
    SetU32(sqd, x + sqoff::dwMessageLen, 0);
    SetU32(sqd, x + sqoff::dwControlLen, 0);
    SetU16(sqd, x + sqoff::wFrameKind, kSqKindFree);
  });
  m.chain.erase(m.chain.begin() + static_cast<long>(k));
  m.uids.erase(m.uids.begin() + static_cast<long>(k));
  if (t == 0) m.freeHead = x;
  m.freeTail = x;
  const uint32_t count = static_cast<uint32_t>(m.chain.size());
  const uint32_t first = m.chain.empty() ? 0 : m.chain.front(), last = m.chain.empty() ? 0 : m.chain.back();
  const uint32_t head = m.freeHead;
  writes.push_back([=] {
    SetU32(sqd, sqoff::dwMessageCount, count);
    SetU32(sqd, sqoff::dwHighestNumber, count);
    SetU32(sqd, sqoff::foFirst, first);
    SetU32(sqd, sqoff::foLast, last);
    SetU32(sqd, sqoff::foFreeHead, head);
    SetU32(sqd, sqoff::foFreeTail, x);
  });
  return writes;
}

// Six messages, chained out of file order, with gaps in their UIDs, control
// information and slack; optionally one free frame between them.
KillModel SixMessages(const std::string &dir, bool withFree) {
  SquishFixture fx;
  std::vector<size_t> at;
  const char *names[] = {"Alice", "Bob", "Carol", "Dave", "Eve", "Frank"};
  for (int i = 0; i < 6; ++i) {
    if (i == 1 && withFree) fx.AddFree(50);
    at.push_back(fx.AddMessage(MakeHeader(names[i], "Sender", std::string("Subject ") + names[i], i % 2 ? AttrRead : 0),
                               std::string("Text of ") + names[i] + std::string(static_cast<size_t>(i) * 7, '.'),
                               i % 3 == 0 ? std::string("\001MSGID: 2:2/") + std::to_string(i) : std::string(),
                               static_cast<uint32_t>(i) * 5));
  }
  fx.messageChain = std::vector<size_t>{at[0], at[2], at[1], at[3], at[5], at[4]};
  const uint32_t uids[] = {10, 11, 15, 20, 21, 30};
  for (size_t k = 0; k < 6; ++k) fx.frames[(*fx.messageChain)[k]].uid = uids[k];
  fx.header.dwNextUid = 40;
  fx.extraIndex = {kSqBlankEntry};
  KillModel m;
  m.w = fx.Write(dir, "area");
  for (size_t k = 0; k < 6; ++k) {
    m.chain.push_back(m.w.frameOffsets[(*fx.messageChain)[k]]);
    m.uids.push_back(uids[k]);
  }
  if (withFree) m.freeHead = m.freeTail = m.w.frameOffsets[1];
  return m;
}

// The repaired base holds exactly `chain` with `uids`, each message's frame
// header lengths and body as in `original`, and both checkers find it sound.
void ExpectRepairedTo(const WrittenBase &w, const std::vector<uint8_t> &original, const std::vector<uint32_t> &chain,
                      const std::vector<uint32_t> &uids) {
  EXPECT_EQ(BaseProblems(w.path), "");
  ProgramResult check = RunDvcheck({w.path});
  EXPECT_EQ(check.status, 0) << check.output;
  SquishDump dump = ReadBase(w.path);
  EXPECT_EQ(dump.MessageChain(), chain);
  EXPECT_EQ(dump.Uids(), uids);
  EXPECT_EQ(dump.header.dwMessageCount, chain.size());
  const std::vector<uint8_t> now = ReadAll(w.sqd);
  for (uint32_t at : chain) {
    const uint32_t messageLen = GetU32(w.sqd, at + sqoff::dwMessageLen);
    ASSERT_LE(at + 28 + messageLen, original.size());
    EXPECT_TRUE(std::equal(original.begin() + at + 12, original.begin() + at + 24, now.begin() + at + 12))
        << "lengths of frame " << at;
    EXPECT_TRUE(std::equal(original.begin() + at + 28, original.begin() + at + 28 + messageLen, now.begin() + at + 28))
        << "body of frame " << at;
  }
}

struct KillScenario {
  const char *name;
  bool withFree;
  std::vector<size_t> earlier; // message numbers killed completely first
  size_t crashing;             // the message whose kill is stopped
};

const KillScenario kKillScenarios[] = {
    {"a middle message", true, {}, 3},
    {"the first message", true, {}, 1},
    {"the last message", true, {}, 6},
    {"a middle message after an earlier kill", true, {2}, 3},
    {"the first message after earlier kills", true, {1, 1}, 1},
    {"the last message after an earlier kill", true, {5}, 5},
    {"a middle message, no free frames before", false, {}, 2},
    {"the last message, no free frames before", false, {}, 6},
    {"the only message", true, {1, 1, 1, 1, 1}, 1},
};

// Until the free chain's tail links to it, the message being killed is an
// intact message like any other: it is kept in its place with its UID, and
// the repair says that its removal had begun. From that write on it stays
// removed.
TEST(DvcheckRepair, AKillStoppedAfterAnyOfItsWritesKeepsEveryOtherMessageAndNeverAFreedOne) {
  for (const KillScenario &sc : kKillScenarios) {
    SquishScratch probeDir;
    KillModel probe = SixMessages(probeDir.dir(), sc.withFree);
    for (size_t number : sc.earlier) KillWrites(probe, number);
    const size_t neighbourWrites = (sc.crashing > 1 ? 1u : 0u) + (sc.crashing < probe.chain.size() ? 1u : 0u);
    const size_t writeCount = KillWrites(probe, sc.crashing).size();
    for (size_t done = 0; done <= writeCount; ++done) {
      SCOPED_TRACE(std::string(sc.name) + ", stopped after write " + std::to_string(done));
      SquishScratch dir;
      KillModel m = SixMessages(dir.dir(), sc.withFree);
      const std::vector<uint8_t> original = ReadAll(m.w.sqd);
      for (size_t number : sc.earlier)
        for (FileWrite &write : KillWrites(m, number)) write();
      const std::vector<uint32_t> beforeChain = m.chain, beforeUids = m.uids;
      const uint32_t killed = m.chain[sc.crashing - 1];
      std::vector<FileWrite> writes = KillWrites(m, sc.crashing);
      for (size_t i = 0; i < done; ++i) writes[i]();

      ProgramResult r = RunDvcheck({"--repair", m.w.path});
      ASSERT_EQ(r.status, 0) << r.output;
      if (done <= neighbourWrites) {
        ExpectRepairedTo(m.w, original, beforeChain, beforeUids);
        if (done > 0) {
          EXPECT_TRUE(Contains(r.output, "frame " + std::to_string(killed) + " (UID " +
                                             std::to_string(beforeUids[sc.crashing - 1]) + ") kept as message " +
                                             std::to_string(sc.crashing)) &&
                      Contains(r.output, "if it is due, the next expiry run removes it"))
              << r.output;
        }
      } else {
        ExpectRepairedTo(m.w, original, m.chain, m.uids);
        std::vector<uint32_t> chainNow = ReadBase(m.w.path).MessageChain();
        EXPECT_EQ(std::find(chainNow.begin(), chainNow.end(), killed), chainNow.end());
      }
    }
  }
}

// Killing down to nothing when no frame was ever free: the last kill writes
// only the frame and the header.
TEST(DvcheckRepair, TheLastMessageOfABaseWithoutFreeFramesStaysKilled) {
  for (size_t done = 0; done <= 2; ++done) {
    SCOPED_TRACE(done);
    SquishScratch dir;
    SquishFixture fx = SimpleBase(1);
    KillModel m;
    m.w = fx.Write(dir.dir(), "area");
    m.chain = {m.w.frameOffsets[0]};
    m.uids = {1};
    const std::vector<uint8_t> original = ReadAll(m.w.sqd);
    std::vector<FileWrite> writes = KillWrites(m, 1);
    ASSERT_EQ(writes.size(), 2u);
    for (size_t i = 0; i < done; ++i) writes[i]();
    ProgramResult r = RunDvcheck({"--repair", m.w.path});
    ASSERT_EQ(r.status, 0) << r.output;
    if (done == 0) ExpectRepairedTo(m.w, original, {m.w.frameOffsets[0]}, {1});
    else ExpectRepairedTo(m.w, original, {}, {});
  }
}

// ---- other crash leftovers ------------------------------------------------------------
TEST(DvcheckRepair, AFrameBeingAddedWhenTheRunStoppedIsCutOff) {
  SquishScratch dir;
  KillModel m = SixMessages(dir.dir(), true);
  const std::vector<uint8_t> original = ReadAll(m.w.sqd);
  Truncate(m.w.sqd, m.w.endOfData + 400); // the file grown, the frame header never written
  ProgramResult r = RunDvcheck({"--repair", m.w.path});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "cut the 400 byte(s) from offset " + std::to_string(m.w.endOfData))) << r.output;
  ExpectRepairedTo(m.w, original, m.chain, m.uids);
  EXPECT_EQ(FileLength(m.w.sqd), m.w.endOfData);
}

TEST(DvcheckRepair, AnIndexWrittenBackOnlyInPartKeepsEveryUid) {
  SquishScratch dir;
  KillModel m = SixMessages(dir.dir(), true);
  const std::vector<uint8_t> original = ReadAll(m.w.sqd);
  const std::vector<uint8_t> oldIndex = ReadAll(m.w.sqi);
  for (FileWrite &write : KillWrites(m, 2)) write();
  // The write-back of the shifted index stopped after its first three entries.
  std::vector<uint8_t> index = oldIndex;
  std::copy(oldIndex.begin() + 24, oldIndex.begin() + 48, index.begin() + 12);
  WriteAll(m.w.sqi, index);
  ASSERT_EQ(RunDvcheck({m.w.path}).status, 1);
  ASSERT_EQ(RunDvcheck({"--repair", m.w.path}).status, 0);
  ExpectRepairedTo(m.w, original, m.chain, m.uids);
}

TEST(DvcheckRepair, StaleNameHashesAreRecomputed) {
  SquishScratch dir;
  KillModel m = SixMessages(dir.dir(), false);
  const std::vector<uint8_t> original = ReadAll(m.w.sqd);
  SetU32(m.w.sqi, 8, 0x12345678);
  ASSERT_EQ(RunDvcheck({m.w.path}).status, 0);
  ProgramResult r = RunDvcheck({"--repair", m.w.path});
  ASSERT_EQ(r.status, 0) << r.output;
  ExpectRepairedTo(m.w, original, m.chain, m.uids);
}

// ---- damage of unknown origin: every intact message is kept ----------------------------------
// A message as the independent reader sees it.
struct Mail {
  uint32_t frame, uid;
  std::string header, control, text;
  bool operator==(const Mail &o) const {
    return frame == o.frame && uid == o.uid && header == o.header && control == o.control && text == o.text;
  }
};

std::ostream &operator<<(std::ostream &out, const Mail &m) {
  return out << "{frame " << m.frame << ", UID " << m.uid << ", " << m.text << "}";
}

std::string BytesOf(const MsgHeader &h) { return std::string(reinterpret_cast<const char *>(&h), sizeof h); }

// The messages in number order with their UIDs from the index.
std::vector<Mail> MailOf(const SquishDump &d) {
  std::vector<Mail> out;
  const std::vector<const DumpFrame *> frames = d.Messages();
  const std::vector<uint32_t> uids = d.Uids();
  for (size_t k = 0; k < frames.size(); ++k) {
    if (frames[k] == nullptr) continue;
    const DumpFrame &f = *frames[k];
    out.push_back({f.offset, k < uids.size() ? uids[k] : 0, BytesOf(f.header), f.control, f.text});
  }
  return out;
}

// n messages whose frames lie in the file in a scattered order (message k
// at file position k * 37 mod n), a free frame after every seventh, and
// UIDs with gaps: a walk along the chain jumps back and forth in the file.
constexpr uint32_t kScattered = 80;
constexpr uint32_t kScatteredNextUid = 5000;

WrittenBase ScatteredBase(const std::string &dir) {
  SquishFixture fx;
  std::vector<size_t> chain(kScattered);
  for (uint32_t j = 0; j < kScattered; ++j) {
    const uint32_t k = j * 37 % kScattered;
    const std::string num = std::to_string(k + 1);
    chain[k] = fx.AddMessage(MakeHeader("User " + num, "Sender", "Message " + num),
                             "Text of message " + num + std::string(k % 50, '.'),
                             k % 4 == 0 ? "\001MSGID: 2:5020/1 " + num : "", k % 3);
    fx.frames[chain[k]].uid = 10 + 3 * k;
    if (j % 7 == 6) fx.AddFree(60 + j);
  }
  fx.messageChain = chain;
  fx.header.dwNextUid = kScatteredNextUid;
  fx.extraIndex = {kSqBlankEntry, kSqBlankEntry};
  return fx.Write(dir, "area");
}

struct LossCase {
  const char *name;
  // Damages the base; returns whether each message (as it was) is intact.
  std::function<std::function<bool(const Mail &)>(const WrittenBase &, const std::vector<Mail> &)> damage;
  // The UID message k (from 0) of the repaired base gets where no index
  // entry names it any more; nullptr: every message keeps its UID.
  std::function<uint32_t(size_t)> newUid;
  const char *says; // a part of the repair's output
};

auto Every = [](const Mail &) { return true; };

const LossCase kLossCases[] = {
    {"the data file cut in the middle of a frame",
     [](const WrittenBase &w, const std::vector<Mail> &mail) -> std::function<bool(const Mail &)> {
       const uint32_t cutFrame = mail[41].frame, cut = cutFrame + kSqFrameHeaderLen + 100;
       Truncate(w.sqd, cut);
       return [cut, cutFrame](const Mail &m) { return m.frame < cut && m.frame != cutFrame; };
     },
     nullptr, "neither end of the message chain reached it"},
    {"two links broken in the middle of the chain",
     [](const WrittenBase &w, const std::vector<Mail> &mail) -> std::function<bool(const Mail &)> {
       SetU32(w.sqd, mail[19].frame + sqoff::foNextFrame, 7);
       SetU32(w.sqd, mail[49].frame + sqoff::foPrevFrame, 7);
       return Every;
     },
     nullptr, "recovered 29 intact message(s)"},
    {"a message frame's id zeroed",
     [](const WrittenBase &w, const std::vector<Mail> &mail) -> std::function<bool(const Mail &)> {
       SetU32(w.sqd, mail[29].frame + sqoff::dwFrameId, 0);
       return Every;
     },
     nullptr, "dwFrameId 0x00000000 -> 0xafae4453"},
    {"a free frame's id zeroed",
     [](const WrittenBase &w, const std::vector<Mail> &) -> std::function<bool(const Mail &)> {
       SetU32(w.sqd, ReadBase(w.path).FreeChain()[3] + sqoff::dwFrameId, 0);
       return Every;
     },
     nullptr, "dwFrameId 0x00000000 -> 0xafae4453"},
    {"the index file missing",
     [](const WrittenBase &w, const std::vector<Mail> &) -> std::function<bool(const Mail &)> {
       std::remove(w.sqi.c_str());
       return Every;
     },
     [](size_t k) { return kScatteredNextUid + static_cast<uint32_t>(k); },
     "rebuilt the index: 80 entries (there was no index file)"},
    // The piece from foFirst has no UIDs left: it still comes first, and
    // its messages get UIDs from the gap below the next one in use.
    {"the first index entries blank and the chain broken behind them",
     [](const WrittenBase &w, const std::vector<Mail> &mail) -> std::function<bool(const Mail &)> {
       for (uint64_t k = 0; k < 20; ++k)
         for (uint64_t field = 0; field < 12; field += 4) SetU32(w.sqi, k * 12 + field, field == 0 ? 0 : 0xFFFFFFFFu);
       SetU32(w.sqd, mail[19].frame + sqoff::foNextFrame, 7);
       return Every;
     },
     [](size_t k) { return k < 20 ? static_cast<uint32_t>(k + 1) : 10 + 3 * static_cast<uint32_t>(k); },
     "message 1 (frame 256): no index entry names it: new UID 1"},
};

TEST(DvcheckRepair, DamageOfUnknownOriginKeepsEveryIntactMessage) {
  for (const LossCase &c : kLossCases) {
    SCOPED_TRACE(c.name);
    SquishScratch dir;
    WrittenBase w = ScatteredBase(dir.dir());
    const std::vector<Mail> before = MailOf(ReadBase(w.path));
    ASSERT_EQ(before.size(), kScattered);
    const std::vector<uint32_t> freeBefore = ReadBase(w.path).FreeChain();
    const std::function<bool(const Mail &)> intact = c.damage(w, before);
    std::vector<Mail> expected;
    for (const Mail &m : before)
      if (intact(m)) expected.push_back(m);
    ASSERT_GT(expected.size(), 40u);
    if (c.newUid)
      for (size_t k = 0; k < expected.size(); ++k) expected[k].uid = c.newUid(k);
    ASSERT_EQ(RunDvcheck({w.path}).status, 1);

    ProgramResult r = RunDvcheck({"--repair", w.path});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, c.says)) << r.output;
    EXPECT_EQ(BaseProblems(w.path), "");
    EXPECT_EQ(RunDvcheck({w.path}).status, 0);
    const SquishDump after = ReadBase(w.path);
    EXPECT_EQ(MailOf(after), expected);
    // The free frames stay free; the only other frame on the free chain is
    // the one a cut left without its end.
    std::vector<uint32_t> freeAfter = after.FreeChain();
    for (uint32_t f : freeBefore)
      if (f < after.dataLength) {
        EXPECT_NE(std::find(freeAfter.begin(), freeAfter.end(), f), freeAfter.end()) << f;
      }
    EXPECT_EQ(after.header.dwMessageCount + freeAfter.size(), after.frames.size());
  }
}

// ---- UIDs ------------------------------------------------------------------------------------
struct UidCase {
  const char *name;
  std::vector<uint32_t> indexUids; // per message; 0: no entry names the message
  std::vector<size_t> order;       // the messages' chain order after the repair
  std::vector<uint32_t> expected;
  uint32_t nextUidAfter;
};

// No message that has a UID is renumbered: the chain runs in UID order.
const UidCase kUidCases[] = {
    // A message behind every named one gets a UID above all others.
    {"the last message unnamed", {5, 6, 9, 0}, {0, 1, 2, 3}, {5, 6, 9, 50}, 51},
    // Between named ones: from the gap, so no other message loses its UID.
    {"a middle message unnamed", {5, 0, 9, 12}, {0, 1, 2, 3}, {5, 6, 9, 12}, 50},
    // No room in the gap: it goes last with a new UID.
    {"a middle message unnamed, no gap", {5, 0, 6, 7}, {0, 2, 3, 1}, {5, 6, 7, 50}, 51},
    // Out of order: the message moves to its UID's place.
    {"one UID out of order", {5, 40, 7, 8, 9}, {0, 2, 3, 4, 1}, {5, 7, 8, 9, 40}, 50},
    // One UID named twice: the second frame takes one from the gap.
    {"two equal UIDs", {5, 7, 7, 9}, {0, 1, 2, 3}, {5, 7, 8, 9}, 50},
};

TEST(DvcheckRepair, UidsAreKeptWhereTheyCanBeAndHandedOutInOrder) {
  for (const UidCase &c : kUidCases) {
    SCOPED_TRACE(c.name);
    SquishScratch dir;
    SquishFixture fx = SimpleBase(static_cast<uint32_t>(c.indexUids.size()));
    fx.header.dwNextUid = 50;
    fx.header.dwMessageCount = static_cast<uint32_t>(c.indexUids.size());
    WrittenBase w = fx.Write(dir.dir(), "area");
    std::vector<FixtureIndexEntry> index;
    for (size_t k = 0; k < c.indexUids.size(); ++k)
      index.push_back(c.indexUids[k] == 0 ? kSqBlankEntry
                                          : FixtureIndexEntry{w.frameOffsets[k], c.indexUids[k],
                                                              SqIndexHash(fx.frames[k].header)});
    std::vector<uint8_t> bytes(index.size() * 12);
    for (size_t k = 0; k < index.size(); ++k)
      for (int b = 0; b < 4; ++b) {
        bytes[k * 12 + b] = static_cast<uint8_t>(index[k].foFrame >> (8 * b));
        bytes[k * 12 + 4 + b] = static_cast<uint8_t>(index[k].dwUid >> (8 * b));
        bytes[k * 12 + 8 + b] = static_cast<uint8_t>(index[k].dwNameHash >> (8 * b));
      }
    WriteAll(w.sqi, bytes);
    const std::vector<uint8_t> original = ReadAll(w.sqd);
    ProgramResult r = RunDvcheck({"--repair", w.path});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<uint32_t> chain;
    for (size_t k : c.order) chain.push_back(w.frameOffsets[k]);
    ExpectRepairedTo(w, original, chain, c.expected);
    EXPECT_EQ(ReadBase(w.path).header.dwNextUid, c.nextUidAfter);
  }
}

// ---- backups, locks, refusals -----------------------------------------------------------------
// Two repairs in a row: the second takes the next backup names, and the
// first one's copies still hold the files as they were before it.
TEST(DvcheckRepair, EachRepairKeepsItsOwnBackupAndPrintsItsChanges) {
  SquishScratch dir;
  KillModel m = SixMessages(dir.dir(), true);
  const std::string killed = std::to_string(m.chain[3]);
  std::vector<FileWrite> writes = KillWrites(m, 4);
  for (size_t i = 0; i < 3; ++i) writes[i](); // up to the free tail's link to it
  const std::vector<uint8_t> data = ReadAll(m.w.sqd), index = ReadAll(m.w.sqi);
  ProgramResult r = RunDvcheck({"--repair", m.w.path});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const std::string &part :
       {"copied the base to " + m.w.sqd + ".bak and " + m.w.sqi + ".bak",
        "frame " + killed + " (UID 20) taken off the message chain and freed: its removal had begun",
        std::string("base header: dwMessageCount 6 -> 5"), std::string("rebuilt the index: 5 entries"),
        std::string("repaired: 5 message(s); it now checks clean")})
    EXPECT_TRUE(Contains(r.output, m.w.path + ": " + part)) << part << "\n" << r.output;

  const std::vector<uint8_t> repaired = ReadAll(m.w.sqd);
  SetU32(m.w.sqi, 8, 0x12345678u); // a stale name hash
  const std::vector<uint8_t> damagedIndex = ReadAll(m.w.sqi);
  ProgramResult second = RunDvcheck({"--repair", m.w.path});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(Contains(second.output, "copied the base to " + m.w.sqd + ".bak.2 and " + m.w.sqi + ".bak.2"))
      << second.output;
  EXPECT_EQ(ReadAll(m.w.sqd + ".bak"), data);
  EXPECT_EQ(ReadAll(m.w.sqi + ".bak"), index);
  EXPECT_EQ(ReadAll(m.w.sqd + ".bak.2"), repaired);
  EXPECT_EQ(ReadAll(m.w.sqi + ".bak.2"), damagedIndex);
  EXPECT_EQ(ReadBase(m.w.path).Uids(), m.uids);
}

TEST(DvcheckRepair, ACleanBaseIsLeftAlone) {
  SquishScratch dir;
  KillModel m = SixMessages(dir.dir(), true);
  const std::vector<uint8_t> data = ReadAll(m.w.sqd), index = ReadAll(m.w.sqi);
  ProgramResult r = RunDvcheck({"--repair", m.w.path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(OutputLines(r.output), std::vector<std::string>{m.w.path + ": no damage found, nothing to repair"});
  EXPECT_EQ(ReadAll(m.w.sqd), data);
  EXPECT_EQ(ReadAll(m.w.sqi), index);
  EXPECT_TRUE(ReadAll(m.w.sqd + ".bak").empty());
}

// The repair run in this process where the copies cannot be made: on a full
// file system with no room for the copy of the data file, with room for it
// but not for the copy of the index, and where the copy, or the names of the
// copies, cannot be synced to stable storage. Nothing is written to the
// base, and no copy is left.
TEST(DvcheckRepair, ARepairRefusedOnAFullDiskLeavesNoBackupAndChangesNothing) {
  SquishScratch probe;
  const uint64_t dataLength = ReadAll(SixMessages(probe.dir(), true).w.sqd).size();
  struct Case {
    const char *what;
    bool full;
    uint64_t room;
    int error;
    Slot sync;
  } cases[] = {{"no room", true, 0, ENOSPC, Slot::Sync},
               {"room for the data file's copy", true, dataLength + 20, ENOSPC, Slot::Sync},
               {"the sync fails", false, 0, EIO, Slot::Sync},
               {"the sync of the copies' directory fails", false, 0, EIO, Slot::SyncDirectory}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SquishScratch dir;
    KillModel m = SixMessages(dir.dir(), true);
    std::vector<FileWrite> writes = KillWrites(m, 4);
    for (size_t i = 0; i < 3; ++i) writes[i]();
    const std::vector<uint8_t> data = ReadAll(m.w.sqd), index = ReadAll(m.w.sqi);
    dvcheck::BaseNames names;
    std::string missing;
    ASSERT_TRUE(dvcheck::ResolveBaseNames(m.w.path, &names, &missing));

    int status = -1;
    testing::internal::CaptureStdout();
    {
      FaultPlatform faults;
      if (c.full) faults.FillDisk(c.room);
      else faults.FailCall(c.sync, 1, c.error, true);
      status = dvcheck::RepairSquishBase(m.w.path, names);
    }
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(Contains(output, m.w.path + ": cannot make the backup: ") &&
                Contains(output, std::strerror(c.error)) && Contains(output, "; nothing was changed"))
        << output;
    EXPECT_EQ(ReadAll(m.w.sqd), data);
    EXPECT_EQ(ReadAll(m.w.sqi), index);
    EXPECT_EQ(FilesIn(dir.dir()), (std::vector<std::string>{"area.sqd", "area.sqi"}));
  }
}

TEST(DvcheckRepair, RefusedWhileAnotherProgramHoldsTheLock) {
  SquishScratch dir;
  KillModel m = SixMessages(dir.dir(), true);
  KillWrites(m, 2)[0]();
  const std::vector<uint8_t> data = ReadAll(m.w.sqd), index = ReadAll(m.w.sqi);
  const dovaru::PlatformOps &os = dovaru::PosixPlatform();
  int fd = os.Open(m.w.sqd.c_str(), dovaru::PlatReadWrite);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(os.LockByte0(fd), dovaru::PlatLockTaken);
  ProgramResult r = RunDvcheck({"--repair", m.w.path});
  os.UnlockByte0(fd);
  os.Close(fd);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Contains(r.output, m.w.path + ": the base is in use: another program holds its lock")) << r.output;
  EXPECT_EQ(ReadAll(m.w.sqd), data);
  EXPECT_EQ(ReadAll(m.w.sqi), index);
  EXPECT_TRUE(ReadAll(m.w.sqd + ".bak").empty());
}

TEST(DvcheckRepair, RefusedWhereACutWouldLoseFramesAndForMsgAreas) {
  SquishScratch dir;
  KillModel m = SixMessages(dir.dir(), true);
  SetU32(m.w.sqd, m.w.frameOffsets[3] + sqoff::dwFrameLen, 3); // frames follow the break
  const std::vector<uint8_t> data = ReadAll(m.w.sqd);
  ProgramResult r = RunDvcheck({"--repair", m.w.path});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.output, "cannot repair: the frames stop tiling the data file at offset " +
                                     std::to_string(m.w.frameOffsets[3] + 31)))
      << r.output;
  EXPECT_EQ(ReadAll(m.w.sqd), data);

  ProgramResult msgArea = RunDvcheck({"--repair", dir.dir()});
  EXPECT_EQ(msgArea.status, 2);
  EXPECT_TRUE(Contains(msgArea.output, "a *.MSG area is only checked, never repaired")) << msgArea.output;
}

// ---- seeded damage ----------------------------------------------------------------------------------
// Problems the tests' checker reports that are not damage to dvcheck: a
// frame header longer than 28 bytes is legal, a stale name hash a warning.
bool OnlyTolerated(const std::vector<std::string> &problems) {
  for (const std::string &p : problems)
    if (!Contains(p, "cbFrameHeader ") && !Contains(p, " hash ")) return false;
  return true;
}

bool SameBytes(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t from, size_t to) {
  return to <= a.size() && to <= b.size() && std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
}

// The same 32-bit field at `at` in both.
bool SameField(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t at) {
  return SameBytes(a, b, at, at + 4);
}

// The messages of the sound base that the damage left whole and that a walk
// over the damaged data file still reaches: the frame's bytes, the frame
// header length in the base header, and the id and length of every frame
// before it are as they were. The one a free chain's tail (as the damaged
// header names it) links to may be taken for a message being freed.
std::vector<Mail> LeftWhole(const BaseFiles &sound, const BaseFiles &damaged) {
  SquishScratch dir;
  WriteAll(dir.Path("a.sqd"), sound.data);
  WriteAll(dir.Path("a.sqi"), sound.index);
  const SquishDump dump = ReadBase(dir.Path("a"));
  std::vector<Mail> out;
  if (!SameBytes(sound.data, damaged.data, sqoff::cbFrameHeader, sqoff::cbFrameHeader + 2)) return out;
  const uint32_t tail = Get32At(damaged.data, sqoff::foFreeTail);
  const bool tailFree = tail >= kSqBaseHeaderLen && tail + kSqFrameHeaderLen <= damaged.data.size() &&
                        (Get32At(damaged.data, tail + sqoff::wFrameKind) & 0xFFFF) == kSqKindFree;
  for (const Mail &m : MailOf(dump)) {
    const DumpFrame *f = dump.FrameAt(m.frame);
    if (!SameBytes(sound.data, damaged.data, f->offset, f->offset + kSqFrameHeaderLen + f->dwFrameLen)) continue;
    if (tailFree && Get32At(damaged.data, tail + sqoff::foNextFrame) == m.frame) continue;
    bool reached = true;
    for (const DumpFrame &g : dump.frames)
      if (g.offset < f->offset)
        reached = reached && SameField(sound.data, damaged.data, g.offset + sqoff::dwFrameId) &&
                  SameField(sound.data, damaged.data, g.offset + sqoff::dwFrameLen);
    if (reached) out.push_back(m);
  }
  return out;
}

TEST(DvcheckRepair, OverSeededDamageARepairRefusesUntouchedOrKeepsEveryMessageLeftWhole) {
  const std::vector<BaseFiles> templates = DamageTemplates();
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    BaseFiles base = templates[seed % templates.size()];
    std::string what;
    Damager(seed).Damage(base, &what);
    SCOPED_TRACE("seed " + std::to_string(seed) + ":" + what);
    SquishScratch dir;
    const std::string path = dir.Path("area");
    WriteAll(path + ".sqd", base.data);
    WriteAll(path + ".sqi", base.index);

    ProgramResult check = RunDvcheck({path});
    ASSERT_TRUE(check.status == 0 || check.status == 1) << check.output;
    if (check.status == 0) {
      EXPECT_TRUE(OnlyTolerated(CheckConsistency(ReadBase(path)))) << check.output;
    }

    ProgramResult repair = RunDvcheck({"--repair", path});
    ASSERT_TRUE(repair.status == 0 || repair.status == 1) << repair.output;
    if (repair.status == 1) {
      EXPECT_TRUE(Contains(repair.output, "cannot repair: ")) << repair.output;
      EXPECT_EQ(ReadAll(path + ".sqd"), base.data);
      EXPECT_EQ(ReadAll(path + ".sqi"), base.index);
      continue;
    }
    EXPECT_EQ(RunDvcheck({path}).status, 0);
    const SquishDump after = ReadBase(path);
    std::vector<std::string> left = CheckConsistency(after);
    for (const std::string &p : left) EXPECT_TRUE(Contains(p, "cbFrameHeader ")) << p << "\n" << repair.output;
    const std::vector<Mail> kept = MailOf(after);
    for (const Mail &m : LeftWhole(templates[seed % templates.size()], base)) {
      auto it = std::find_if(kept.begin(), kept.end(), [&](const Mail &k) { return k.frame == m.frame; });
      ASSERT_NE(it, kept.end()) << "lost " << m << "\n" << repair.output;
      EXPECT_TRUE(it->header == m.header && it->control == m.control && it->text == m.text) << m;
    }
  }
}

} // namespace
