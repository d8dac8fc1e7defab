// Damaged Squish bases: seeded, repeatable damage to valid bases (fields of
// the base header, frame headers and index entries overwritten with telling
// values, random bytes flipped, files cut short), each run through the whole
// read path of the expiry walk on the in-memory platform. Whatever the
// damage, the library must answer with its failure values and a code in
// 1..12, never crash (the sanitizer build finds memory errors), never loop,
// never write the data file while only reading, and give back every block and
// descriptor at close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/mem_platform.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_damage.h"

using namespace testsupport;

namespace {

constexpr const char *kArea = "/mail/fuzz";
constexpr const char *kData = "/mail/fuzz.sqd";
constexpr const char *kIndex = "/mail/fuzz.sqi";
// Messages read per pass: a damaged count may claim up to a million.
constexpr uint32_t kMostNumbersRead = 40;

// A failure result must come with a code the library defines.
void ExpectFailureCode(const std::string &what) {
  EXPECT_TRUE(LastApiError >= 1 && LastApiError <= 12) << what << " code " << LastApiError;
}

// Opens, reads and closes one message; reading goes through buffers of the
// exact size asked for, so the sanitizer sees any byte written past them.
int g_messagesOpened = 0;

void ReadOneMessage(MsgArea *area, uint32_t number, std::mt19937 &rng) {
  MsgHandle *m = area->ops->MessageOpen(area, OpenRead, number);
  if (m == nullptr) {
    ExpectFailureCode("open " + std::to_string(number));
    return;
  }
  ++g_messagesOpened;
  const uint32_t sizes[] = {0, 1, 7, 300, 5000};
  uint32_t textSize = sizes[rng() % 5], controlSize = sizes[rng() % 5];
  std::vector<char> text(textSize), control(controlSize);
  auto header = std::make_unique<MsgHeader>();
  uint32_t got = area->ops->MessageRead(m, header.get(), 0, textSize, text.data(), controlSize,
                                        control.data());
  if (got == 0xFFFFFFFFu)
    ExpectFailureCode("read " + std::to_string(number));
  else
    EXPECT_LE(got, textSize);
  // A second read from a wild offset.
  uint32_t offset = static_cast<uint32_t>(rng());
  got = area->ops->MessageRead(m, nullptr, offset % 2000, textSize, text.data(), 0, nullptr);
  if (got == 0xFFFFFFFFu)
    ExpectFailureCode("reread " + std::to_string(number));
  else
    EXPECT_LE(got, textSize);
  EXPECT_EQ(area->ops->MessageClose(m), 0) << LastApiError;
}

// The expiry walk's read path over an open area. Reads every number up to
// a bound, the special numbers, and a few UID conversions.
void ReadPass(MsgArea *area, std::mt19937 &rng) {
  bool locked = area->ops->AreaLock(area) == 0;
  if (!locked) ExpectFailureCode("lock");
  uint32_t highest = area->highestNumber;
  uint32_t last = std::min(highest, kMostNumbersRead);
  for (uint32_t n = 1; n <= last; ++n) ReadOneMessage(area, n, rng);
  for (uint32_t n : {highest, highest + 1, 0u, uint32_t(NextMessage), uint32_t(PreviousMessage),
                     uint32_t(CurrentMessage)})
    ReadOneMessage(area, n, rng);
  for (uint32_t uid : {0u, 1u, 3u, 0x7FFFFFFFu, 0xFFFFFFFFu, static_cast<uint32_t>(rng())}) {
    for (int kind : {UidExact, UidAtOrAbove, UidAtOrBelow}) {
      uint32_t number = area->ops->UidToNumber(area, uid, static_cast<uint16_t>(kind));
      if (number == 0)
        ExpectFailureCode("uid " + std::to_string(uid));
      else
        EXPECT_LE(number, area->highestNumber);
    }
  }
  if (locked) {
    EXPECT_EQ(area->ops->AreaUnlock(area), 0) << LastApiError;
  }
}

class SquishFuzz : public ::testing::Test {
 protected:
  void Install(const BaseFiles &base) {
    mem_.Clear();
    mem_.PutFile(kData, base.data);
    mem_.PutFile(kIndex, base.index);
  }
  void ExpectNothingLeft(const std::string &what) {
    EXPECT_EQ(hooks_.Outstanding(), 0u) << what;
    EXPECT_EQ(hooks_.LargeOutstanding(), 0u) << what;
    EXPECT_EQ(hooks_.ForeignFrees(), 0u) << what;
    EXPECT_EQ(mem_.OpenDescriptors(), 0u) << what;
  }

  MemPlatform mem_;
  CountingHooks hooks_;
};

// The memory platform itself must give the engine the same answers as the
// disk: a valid base reads alike through both.
TEST_F(SquishFuzz, ValidBasesReadTheSameInMemoryAsOnDisk) {
  for (const BaseFiles &base : DamageTemplates()) {
    Install(base);
    MsgArea *area = AreaOpen(kArea, AreaOpenExisting, KindSquish);
    ASSERT_NE(area, nullptr) << LastApiError;
    SquishScratch disk;
    WriteAll(disk.Path("d.sqd"), base.data);
    WriteAll(disk.Path("d.sqi"), base.index);
    // Each area keeps the table it was opened under: only the open of the
    // disk's base needs the POSIX default.
    dovaru::SetPlatform(nullptr);
    MsgArea *onDisk = AreaOpen(disk.Path("d").c_str(), AreaOpenExisting, KindSquish);
    dovaru::SetPlatform(&mem_.ops());
    ASSERT_NE(onDisk, nullptr) << LastApiError;
    ASSERT_EQ(area->highestNumber, onDisk->highestNumber);
    for (uint32_t n = 1; n <= area->highestNumber; ++n) {
      std::string texts[2];
      MsgHeader headers[2];
      int i = 0;
      for (MsgArea *a : {area, onDisk}) {
        MsgHandle *m = a->ops->MessageOpen(a, OpenRead, n);
        ASSERT_NE(m, nullptr) << n << " " << LastApiError;
        char text[2000];
        uint32_t got = a->ops->MessageRead(m, &headers[i], 0, sizeof text, text, 0, nullptr);
        ASSERT_NE(got, 0xFFFFFFFFu);
        texts[i++].assign(text, got);
        EXPECT_EQ(a->ops->MessageClose(m), 0);
      }
      EXPECT_EQ(texts[0], texts[1]);
      EXPECT_EQ(std::memcmp(&headers[0], &headers[1], sizeof(MsgHeader)), 0);
    }
    EXPECT_EQ(onDisk->ops->AreaClose(onDisk), 0);
    EXPECT_EQ(area->ops->AreaClose(area), 0);
    ExpectNothingLeft("valid base");
  }
}

// Reading a damaged base fails cleanly or succeeds, releases everything, and
// never changes the data file.
TEST_F(SquishFuzz, DamagedBasesReadWithoutHarm) {
  const std::vector<BaseFiles> templates = DamageTemplates();
  int opened = 0, refused = 0;
  for (uint32_t seed = 1; seed <= 4000; ++seed) {
    Damager damager(seed);
    BaseFiles base = templates[seed % templates.size()];
    std::string what = "seed " + std::to_string(seed) + ":";
    damager.Damage(base, &what);
    Install(base);
    std::mt19937 rng(seed);
    MsgArea *area = AreaOpen(kArea, AreaOpenExisting, KindSquish);
    if (area == nullptr) {
      ++refused;
      ExpectFailureCode(what);
    } else {
      ++opened;
      ReadPass(area, rng);
      EXPECT_EQ(area->ops->AreaClose(area), 0) << what << " " << LastApiError;
    }
    EXPECT_TRUE(mem_.GetFile(kData) == base.data) << what << ": the data file was changed";
    ExpectNothingLeft(what);
    if (HasFailure()) break; // one case at a time is enough to debug
  }
  // Both outcomes must be exercised, or the damage misses its aim.
  std::printf("%d damaged bases opened, %d refused, %d messages opened\n", opened, refused,
              g_messagesOpened);
  EXPECT_GT(opened, 1000);
  EXPECT_GT(g_messagesOpened, 5000);
  EXPECT_GT(refused, 500);
}

// A new message and a replacement in a damaged base: each succeeds or fails
// with a code. A write that failed after it had changed the base leaves the
// base to be rebuilt by the next holder of its lock, which refuses damage
// that is not ours: giving the number back at close may then fail too.
void WriteSome(MsgArea *area, std::mt19937 &rng, const std::string &what) {
  const MsgHeader header = MakeHeader("Writer", "Fuzz", "New");
  const std::string text(rng() % 700, 'w');
  for (uint32_t number : {0u, 1u + static_cast<uint32_t>(rng() % (area->highestNumber + 1))}) {
    MsgHandle *m = area->ops->MessageOpen(area, OpenCreate, number);
    if (m == nullptr) {
      ExpectFailureCode(what + " create " + std::to_string(number));
      continue;
    }
    if (area->ops->MessageWrite(m, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
                                static_cast<uint32_t>(text.size()), 4, "\001ID") != 0)
      ExpectFailureCode(what + " write " + std::to_string(number));
    if (area->ops->MessageClose(m) != 0) ExpectFailureCode(what + " close " + std::to_string(number));
  }
}

// Chain ends taken from a damaged file that disagree with the base header:
// a frame in the middle that claims to be first or last, or a header whose
// last frame is missing while its first is set. Writing there must fail as
// a damaged base does, not end the program.
TEST_F(SquishFuzz, ChainEndsThatDisagreeWithTheHeaderFailTheWrite) {
  SquishScratch scratch;
  WrittenBase written = SimpleBase(3).Write(scratch.dir(), "ends");
  const BaseFiles sound{ReadAll(written.sqd), ReadAll(written.sqi), written.frameOffsets};
  struct Case {
    const char *name;
    uint32_t offset; // in the .sqd, set to 0
    uint32_t number; // message to replace, 0 for a new one
  };
  const Case cases[] = {
      {"middle frame without predecessor", written.frameOffsets[1] + sqoff::foPrevFrame, 2},
      {"middle frame without successor", written.frameOffsets[1] + sqoff::foNextFrame, 2},
      {"no last frame but a first", sqoff::foLast, 0},
  };
  const MsgHeader header = MakeHeader("Writer");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BaseFiles base = sound;
    PutU32(base.data, c.offset, 0);
    Install(base);
    MsgArea *area = AreaOpen(kArea, AreaOpenExisting, KindSquish);
    ASSERT_NE(area, nullptr) << LastApiError;
    MsgHandle *m = area->ops->MessageOpen(area, OpenCreate, c.number);
    ASSERT_NE(m, nullptr) << LastApiError;
    EXPECT_EQ(area->ops->MessageWrite(m, 0, &header, "text", 4, 4, 0, nullptr), -1);
    EXPECT_EQ(LastApiError, ErrBadFile);
    EXPECT_EQ(area->ops->MessageClose(m), 0);
    EXPECT_EQ(area->ops->AreaClose(area), 0);
    ExpectNothingLeft(c.name);
  }
}

// A base header whose end of data lies far past the real end of the data
// file must not make a new message land there: the engine would write a
// byte near 2 GiB and leave a huge sparse file behind. The write fails as
// for a damaged base and the file keeps its length.
TEST_F(SquishFuzz, EndOfDataPastTheFileIsNotWrittenTo) {
  for (uint32_t end : {0x7FF00000u, 0x00100000u}) {
    BaseFiles base = DamageTemplates()[0];
    PutU32(base.data, sqoff::foEndOfData, end);
    Install(base);
    MsgArea *area = AreaOpen(kArea, AreaOpenExisting, KindSquish);
    ASSERT_NE(area, nullptr) << LastApiError;
    MsgHandle *m = area->ops->MessageOpen(area, OpenCreate, 0);
    ASSERT_NE(m, nullptr) << LastApiError;
    const MsgHeader header = MakeHeader("Writer");
    EXPECT_EQ(area->ops->MessageWrite(m, 0, &header, "text", 4, 4, 0, nullptr), -1) << end;
    EXPECT_EQ(LastApiError, ErrBadFile) << end;
    EXPECT_EQ(area->ops->MessageClose(m), 0);
    EXPECT_EQ(area->ops->AreaClose(area), 0);
    EXPECT_EQ(mem_.GetFile(kData).size(), base.data.size()) << end;
    EXPECT_EQ(mem_.FileLimitHits(), 0u) << end;
    ExpectNothingLeft("end of data " + std::to_string(end));
  }
}

// Rebuilds of a base that a change left half done, as the library reports
// them.
int g_rebuilds = 0;
void CountRebuild(void *, const char *, const char *) { ++g_rebuilds; }

// Kills in a damaged base either succeed (one message fewer, unless the
// base a failed change left behind was rebuilt first) or fail with a code;
// the data file never grows (a kill only rewrites frames it has read and
// the base header), and the base can be opened again or is refused cleanly.
TEST_F(SquishFuzz, DamagedBasesKillWithoutHarm) {
  const std::vector<BaseFiles> templates = DamageTemplates();
  int killed = 0, refusedKills = 0;
  ApiStartup startup{};
  startup.requiredVersion = 2;
  startup.noticeHook = CountRebuild;
  MsgOpenApi(&startup);
  for (uint32_t seed = 1; seed <= 2500; ++seed) {
    Damager damager(seed * 7919);
    BaseFiles base = templates[seed % templates.size()];
    std::string what = "seed " + std::to_string(seed) + ":";
    damager.Damage(base, &what);
    Install(base);
    std::mt19937 rng(seed);
    MsgArea *area = AreaOpen(kArea, AreaOpenExisting, KindSquish);
    if (area == nullptr) {
      ExpectFailureCode(what);
      continue;
    }
    bool locked = rng() % 2 == 0 && area->ops->AreaLock(area) == 0;
    for (int k = 0; k < 3; ++k) {
      uint32_t before = area->messageCount;
      const int rebuilds = g_rebuilds;
      uint32_t number = static_cast<uint32_t>(rng() % (std::min(before, 50u) + 2));
      if (area->ops->MessageKill(area, number) == 0) {
        ++killed;
        if (g_rebuilds == rebuilds) {
          EXPECT_EQ(area->messageCount, before - 1) << what << " kill " << number;
        }
      } else {
        ++refusedKills;
        ExpectFailureCode(what + " kill " + std::to_string(number));
      }
    }
    if (locked) {
      EXPECT_EQ(area->ops->AreaUnlock(area), 0) << what << " " << LastApiError;
    }
    EXPECT_EQ(area->ops->AreaClose(area), 0) << what << " " << LastApiError;
    EXPECT_LE(mem_.GetFile(kData).size(), base.data.size()) << what << ": the data file grew";
    EXPECT_EQ(mem_.FileLimitHits(), 0u) << what;
    ExpectNothingLeft(what);

    area = AreaOpen(kArea, AreaOpenExisting, KindSquish);
    if (area == nullptr) {
      ExpectFailureCode(what + " reopen");
    } else {
      WriteSome(area, rng, what);
      ReadPass(area, rng);
      // Closing releases the area whatever failed; a failure has its code.
      if (area->ops->AreaClose(area) != 0) ExpectFailureCode(what + " close");
    }
    EXPECT_EQ(mem_.FileLimitHits(), 0u) << what << ": a write went far past the files";
    ExpectNothingLeft(what + " reopen");
    if (HasFailure()) break;
  }
  MsgOpenApi(nullptr);
  std::printf("%d kills done, %d refused\n", killed, refusedKills);
  EXPECT_GT(killed, 1000);
  EXPECT_GT(refusedKills, 500);
}

} // namespace
