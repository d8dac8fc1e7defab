// dvcheck --repair: bases left by a kill stopped after each of its writes
// come back clean with every other message byte for byte and with its UID,
// and without the message being killed; UIDs are kept or handed out in
// order; the lock of another holder, an unsound cut and a *.MSG area are
// refused; the backups hold the files as they were; and over seeded damage
// a repair either refuses and changes nothing or leaves a clean base.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dovaru/platform.h"
#include "tests/support/dvcheck_run.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_damage.h"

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

TEST(DvcheckRepair, AKillStoppedAfterAnyOfItsWritesIsRepairedWithoutTheKilledMessage) {
  for (const KillScenario &sc : kKillScenarios) {
    SquishScratch probeDir;
    KillModel probe = SixMessages(probeDir.dir(), sc.withFree);
    for (size_t number : sc.earlier) KillWrites(probe, number);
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
      if (done == 0) {
        ExpectRepairedTo(m.w, original, beforeChain, beforeUids);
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

// ---- UIDs ------------------------------------------------------------------------------------
struct UidCase {
  const char *name;
  std::vector<uint32_t> indexUids; // per message; 0: no entry names the message
  std::vector<uint32_t> expected;
  uint32_t nextUidAfter;
};

const UidCase kUidCases[] = {
    // A message behind every named one gets a UID above all others.
    {"the last message unnamed", {5, 6, 9, 0}, {5, 6, 9, 50}, 51},
    // Between named ones: from the gap, so no other message loses its UID.
    {"a middle message unnamed", {5, 0, 9, 12}, {5, 6, 9, 12}, 50},
    // No room in the gap: it and every message behind it get new UIDs.
    {"a middle message unnamed, no gap", {5, 0, 6, 7}, {5, 50, 51, 52}, 53},
    // Out of order: the longest increasing run keeps its UIDs.
    {"one UID out of order", {5, 40, 7, 8, 9}, {5, 6, 7, 8, 9}, 50},
    {"two equal UIDs", {5, 7, 7, 9}, {5, 6, 7, 9}, 50},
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
    std::vector<uint32_t> chain(w.frameOffsets.begin(), w.frameOffsets.end());
    ExpectRepairedTo(w, original, chain, c.expected);
    EXPECT_EQ(ReadBase(w.path).header.dwNextUid, c.nextUidAfter);
  }
}

// ---- backups, locks, refusals -----------------------------------------------------------------
TEST(DvcheckRepair, BackupsHoldTheFilesAsTheyWereAndChangesArePrinted) {
  SquishScratch dir;
  KillModel m = SixMessages(dir.dir(), true);
  const std::string killed = std::to_string(m.chain[3]);
  KillWrites(m, 4)[0]();
  const std::vector<uint8_t> data = ReadAll(m.w.sqd), index = ReadAll(m.w.sqi);
  ProgramResult r = RunDvcheck({"--repair", m.w.path});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadAll(m.w.sqd + ".bak"), data);
  EXPECT_EQ(ReadAll(m.w.sqi + ".bak"), index);
  for (const std::string &part :
       {"copied the base to " + m.w.sqd + ".bak and " + m.w.sqi + ".bak",
        "frame " + killed + " (UID 20) taken off the message chain and freed: its removal had begun",
        std::string("base header: dwMessageCount 6 -> 5"), std::string("rebuilt the index: 5 entries"),
        std::string("repaired: 5 message(s); it now checks clean")})
    EXPECT_TRUE(Contains(r.output, m.w.path + ": " + part)) << part << "\n" << r.output;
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

TEST(DvcheckRepair, OverSeededDamageARepairRefusesUntouchedOrLeavesACleanBase) {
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
    std::vector<std::string> left = CheckConsistency(ReadBase(path));
    for (const std::string &p : left) EXPECT_TRUE(Contains(p, "cbFrameHeader ")) << p << "\n" << repair.output;
  }
}

} // namespace
