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

using namespace testsupport;

namespace {

constexpr const char *kArea = "/mail/fuzz";
constexpr const char *kData = "/mail/fuzz.sqd";
constexpr const char *kIndex = "/mail/fuzz.sqi";
// Messages read per pass: a damaged count may claim up to a million.
constexpr uint32_t kMostNumbersRead = 40;

struct BaseFiles {
  std::vector<uint8_t> data, index;
  std::vector<uint32_t> frames; // frame offsets in file order
};

// Chain order differs from file order, free frames lie between messages,
// slack follows messages, the index carries entries past the count.
SquishFixture MixedLayout() {
  SquishFixture fx;
  size_t a = fx.AddMessage(MakeHeader("Alice"), "alpha text", "\001PID: a\001MSGID: 1", 40);
  fx.AddFree(64);
  size_t b = fx.AddMessage(MakeHeader("Bob"), "", "", 0);
  fx.AddFree(300);
  size_t c = fx.AddMessage(MakeHeader("Carol"), std::string(1000, 'c'), "", 3);
  size_t d = fx.AddMessage(MakeHeader("Dave"), "dave", "\001X", 0);
  fx.messageChain = std::vector<size_t>{c, a, d, b};
  fx.extraIndex = {{700, 90, 5}, kSqBlankEntry};
  return fx;
}

std::vector<BaseFiles> Templates() {
  SquishScratch scratch;
  std::vector<BaseFiles> out;
  const SquishFixture fixtures[] = {SimpleBase(6), MixedLayout(), SquishFixture{}};
  int i = 0;
  for (const SquishFixture &fx : fixtures) {
    WrittenBase w = fx.Write(scratch.dir(), "t" + std::to_string(i++));
    out.push_back({ReadAll(w.sqd), ReadAll(w.sqi), w.frameOffsets});
  }
  return out;
}

void PutU32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4 && offset + i < bytes.size(); ++i)
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutU16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value) {
  for (int i = 0; i < 2 && offset + i < bytes.size(); ++i)
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Damages one template; describes what it did in *what.
class Damager {
 public:
  explicit Damager(uint32_t seed) : rng_(seed) {}

  void Damage(BaseFiles &base, std::string *what) {
    int damages = Pick(4) == 0 ? 2 + Pick(2) : 1;
    for (int i = 0; i < damages; ++i) DamageOnce(base, what);
  }

 private:
  uint32_t Pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  // Values that sit on the edges the engine must check.
  uint32_t Telling(const BaseFiles &base) {
    const uint32_t length = static_cast<uint32_t>(base.data.size());
    uint32_t frame = base.frames.empty() ? 256 : base.frames[Pick(base.frames.size())];
    const uint32_t values[] = {0,          1,           2,          12,        27,
                               28,         255,         256,        257,       1023,
                               1024,       length - 1,  length,     length + 1, frame,
                               frame + 1,  frame - 1,   frame + 28, 999999,    1000000,
                               1000001,    0x7FFFFFFF,  0x80000000, 0xFFFFFFFE, 0xFFFFFFFF,
                               static_cast<uint32_t>(rng_())};
    return values[Pick(sizeof values / sizeof values[0])];
  }

  void DamageOnce(BaseFiles &base, std::string *what) {
    switch (Pick(7)) {
    case 0: { // a base header field
      static const uint32_t fields[] = {sqoff::dwMessageCount, sqoff::dwHighestNumber,
                                        sqoff::dwHighWaterMark, sqoff::dwNextUid,
                                        sqoff::foFirst, sqoff::foLast, sqoff::foFreeHead,
                                        sqoff::foFreeTail, sqoff::foEndOfData,
                                        sqoff::dwMessageLimit};
      uint32_t field = fields[Pick(sizeof fields / sizeof fields[0])];
      uint32_t value = Telling(base);
      PutU32(base.data, field, value);
      // Count and highest number travel together, or the base is refused
      // at once and the deeper paths are never reached.
      if (field == sqoff::dwMessageCount && Pick(2) == 0) PutU32(base.data, sqoff::dwHighestNumber, value);
      *what += " header@" + std::to_string(field) + "=" + std::to_string(value);
      break;
    }
    case 1: { // the two 16-bit lengths
      uint32_t field = Pick(2) == 0 ? sqoff::cbBaseHeader : sqoff::cbFrameHeader;
      static const uint16_t values[] = {0, 1, 27, 28, 29, 255, 256, 512, 1023, 1024, 0xFFFF};
      uint16_t value = values[Pick(sizeof values / sizeof values[0])];
      PutU16(base.data, field, value);
      *what += " header16@" + std::to_string(field) + "=" + std::to_string(value);
      break;
    }
    case 2: { // a frame header field
      if (base.frames.empty()) return DamageBytes(base.data, what);
      uint32_t frame = base.frames[Pick(base.frames.size())];
      static const uint32_t fields[] = {sqoff::dwFrameId,   sqoff::foNextFrame,  sqoff::foPrevFrame,
                                        sqoff::dwFrameLen,  sqoff::dwMessageLen, sqoff::dwControlLen};
      if (Pick(4) == 0) {
        uint16_t kind = static_cast<uint16_t>(Pick(2) == 0 ? Pick(5) : 0xFFFF);
        PutU16(base.data, frame + sqoff::wFrameKind, kind);
        *what += " kind@" + std::to_string(frame) + "=" + std::to_string(kind);
      } else {
        uint32_t field = fields[Pick(sizeof fields / sizeof fields[0])];
        uint32_t value = Telling(base);
        PutU32(base.data, frame + field, value);
        *what += " frame@" + std::to_string(frame) + "+" + std::to_string(field) + "=" +
                 std::to_string(value);
      }
      break;
    }
    case 3: { // an index entry field
      if (base.index.size() < 12) return DamageBytes(base.data, what);
      uint32_t entry = Pick(static_cast<uint32_t>(base.index.size() / 12));
      uint32_t field = 4 * Pick(3);
      uint32_t value = Telling(base);
      PutU32(base.index, entry * 12 + field, value);
      *what += " index#" + std::to_string(entry) + "+" + std::to_string(field) + "=" +
               std::to_string(value);
      break;
    }
    case 4: { // a file cut short
      std::vector<uint8_t> &file = Pick(3) == 0 ? base.index : base.data;
      size_t keep = Pick(static_cast<uint32_t>(file.size()) + 1);
      file.resize(keep);
      *what += std::string(&file == &base.index ? " sqi" : " sqd") + " cut to " + std::to_string(keep);
      break;
    }
    case 5: // garbage behind the index
      for (uint32_t n = 1 + Pick(30); n > 0; --n) base.index.push_back(static_cast<uint8_t>(rng_()));
      *what += " sqi garbage tail";
      break;
    default:
      DamageBytes(Pick(4) == 0 ? base.index : base.data, what);
      break;
    }
  }

  void DamageBytes(std::vector<uint8_t> &file, std::string *what) {
    if (file.empty()) return;
    for (uint32_t n = 1 + Pick(6); n > 0; --n) {
      size_t at = Pick(static_cast<uint32_t>(file.size()));
      file[at] = static_cast<uint8_t>(rng_());
      *what += " byte@" + std::to_string(at);
    }
  }

  std::mt19937 rng_;
};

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
  for (const BaseFiles &base : Templates()) {
    Install(base);
    MsgArea *area = AreaOpen(kArea, AreaOpenExisting, KindSquish);
    ASSERT_NE(area, nullptr) << LastApiError;
    SquishScratch disk;
    WriteAll(disk.Path("d.sqd"), base.data);
    WriteAll(disk.Path("d.sqi"), base.index);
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
        dovaru::SetPlatform(a == onDisk ? nullptr : &mem_.ops());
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
    dovaru::SetPlatform(nullptr);
    EXPECT_EQ(onDisk->ops->AreaClose(onDisk), 0);
    dovaru::SetPlatform(&mem_.ops());
    EXPECT_EQ(area->ops->AreaClose(area), 0);
    ExpectNothingLeft("valid base");
  }
}

// Reading a damaged base fails cleanly or succeeds, releases everything, and
// never changes the data file.
TEST_F(SquishFuzz, DamagedBasesReadWithoutHarm) {
  const std::vector<BaseFiles> templates = Templates();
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
// with a code.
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
    EXPECT_EQ(area->ops->MessageClose(m), 0) << what << " " << LastApiError;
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

// Kills in a damaged base either succeed (one message fewer) or fail with a
// code; the data file never grows (a kill only rewrites frames it has read
// and the base header), and the base can be opened again or is refused
// cleanly.
TEST_F(SquishFuzz, DamagedBasesKillWithoutHarm) {
  const std::vector<BaseFiles> templates = Templates();
  int killed = 0, refusedKills = 0;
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
      uint32_t number = static_cast<uint32_t>(rng() % (std::min(before, 50u) + 2));
      if (area->ops->MessageKill(area, number) == 0) {
        ++killed;
        EXPECT_EQ(area->messageCount, before - 1) << what << " kill " << number;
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
      EXPECT_EQ(area->ops->AreaClose(area), 0) << what << " " << LastApiError;
    }
    EXPECT_EQ(mem_.FileLimitHits(), 0u) << what << ": a write went far past the files";
    ExpectNothingLeft(what + " reopen");
    if (HasFailure()) break;
  }
  std::printf("%d kills done, %d refused\n", killed, refusedKills);
  EXPECT_GT(killed, 1000);
  EXPECT_GT(refusedKills, 500);
}

} // namespace
