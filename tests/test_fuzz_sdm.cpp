// *.MSG directories full of garbage: random bytes of the lengths around the
// 190-byte stored header and the 513-byte read buffer, name fields without
// their NUL, kludge blocks longer than the scanner's reach, control bytes
// everywhere, and names that are not message numbers. Each seeded case opens
// the area on the in-memory platform, reads every message through buffers of
// the exact size asked for (so the sanitizer sees any overrun), kills some,
// and closes. Every failure must carry a code in 1..12, every block and
// descriptor must come back, and no file but the killed ones may change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/mem_platform.h"
#include "tests/support/msg_builder.h"

using namespace testsupport;

namespace {

constexpr const char *kDir = "/mail/net";

void ExpectFailureCode(const std::string &what) {
  EXPECT_TRUE(LastApiError >= 1 && LastApiError <= 12) << what << " code " << LastApiError;
}

class GarbageArea {
 public:
  explicit GarbageArea(uint32_t seed) : rng_(seed) {}

  // name -> bytes of every file in the area directory.
  std::map<std::string, std::string> Make() {
    std::map<std::string, std::string> files;
    for (uint32_t n = 1 + Pick(12); n > 0; --n) files[Name()] = Contents();
    return files;
  }

 private:
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  std::string RandomBytes(size_t length) {
    std::string bytes(length, '\0');
    for (char &c : bytes) c = static_cast<char>(rng_());
    return bytes;
  }

  std::string Name() {
    static const char *const odd[] = {"abc.msg", "12x.msg", ".msg",    "99999999999.msg",
                                      "65536.msg", "65535.msg", "0.msg", "-1.msg",
                                      "007.msg", "1.MSG",    "2.Msg",   "3.msg.bak",
                                      " 4.msg",  "5 .msg"};
    if (Pick(4) == 0) return odd[Pick(sizeof odd / sizeof odd[0])];
    return std::to_string(1 + Pick(Pick(5) == 0 ? 400 : 20)) + ".msg";
  }

  std::string KludgeBlock(size_t bytes) {
    std::string block;
    while (block.size() < bytes)
      block += "\001MSGID: 2:5020/" + std::to_string(rng_()) + (Pick(3) == 0 ? "" : "\r");
    return block;
  }

  std::string Contents() {
    static const size_t lengths[] = {0, 189, 190, 191, 513, 4000};
    switch (Pick(6)) {
    case 0:
      return RandomBytes(lengths[Pick(6)]);
    case 1: { // every text field full: no NUL anywhere in them
      MsgFile m = SimpleMsg(std::string(40, 'F'), RandomBytes(Pick(600)));
      m.to = std::string(36, 'T');
      m.subject = std::string(72, 'S');
      m.date = std::string(20, 'D');
      return EncodeMsgFile(m);
    }
    case 2: { // a kludge block longer than a scan reaches, or an unended one
      MsgFile m = SimpleMsg("Kludger", KludgeBlock(Pick(2) == 0 ? 70000 : 600) + "Body\r");
      if (Pick(2) == 0) m.body = "\001INTL " + std::string(Pick(700), '1');
      return EncodeMsgFile(m);
    }
    case 3: { // control bytes in the names and body, wild addresses and stamps
      MsgFile m = SimpleMsg(RandomBytes(30), "\001FMPT " + RandomBytes(8) + "\r\001TOPT\r" + RandomBytes(Pick(300)));
      m.to = RandomBytes(36);
      m.subject = RandomBytes(72);
      m.date = RandomBytes(20);
      m.origNet = static_cast<uint16_t>(rng_());
      m.writtenDate = static_cast<uint16_t>(rng_());
      m.writtenTime = static_cast<uint16_t>(rng_());
      m.replyTo = static_cast<uint16_t>(rng_());
      return EncodeMsgFile(m);
    }
    case 4: { // a valid message cut anywhere
      std::string bytes = EncodeMsgFile(SimpleMsg("Cut", "\001PID: x\rHello world\r"));
      bytes.resize(Pick(static_cast<uint32_t>(bytes.size()) + 1));
      return bytes;
    }
    default:
      return EncodeMsgFile(SimpleMsg("Plain", "\001MSGID: 1:2/3 4\rText " + RandomBytes(Pick(40)) + "\r"));
    }
  }

  std::mt19937 rng_;
};

class SdmFuzz : public ::testing::Test {
 protected:
  void ExpectNothingLeft(const std::string &what) {
    EXPECT_EQ(hooks_.Outstanding(), 0u) << what;
    EXPECT_EQ(hooks_.LargeOutstanding(), 0u) << what;
    EXPECT_EQ(hooks_.ForeignFrees(), 0u) << what;
    EXPECT_EQ(mem_.OpenDescriptors(), 0u) << what;
    EXPECT_EQ(mem_.OpenDirectoryCursors(), 0u) << what;
  }

  // Opens, reads (header, control, text) and closes one message.
  void ReadOne(MsgArea *area, MsgHandle *m, std::mt19937 &rng, const std::string &where) {
    const uint32_t sizes[] = {0, 1, 100, 511, 512, 513, 9000};
    for (int pass = 0; pass < 2; ++pass) {
      uint32_t textSize = sizes[rng() % 7], controlSize = sizes[rng() % 7];
      std::vector<char> text(textSize), control(controlSize);
      auto header = std::make_unique<MsgHeader>();
      uint32_t offset = pass == 0 ? 0 : static_cast<uint32_t>(rng() % 5000);
      uint32_t got = area->ops->MessageRead(m, header.get(), offset, textSize, text.data(),
                                            controlSize, control.data());
      if (got == 0xFFFFFFFFu) {
        ExpectFailureCode(where + " read");
      } else {
        EXPECT_LE(got, textSize) << where;
        // The names come back terminated within their fields.
        EXPECT_NE(std::memchr(header->fromName, 0, sizeof header->fromName), nullptr) << where;
        EXPECT_NE(std::memchr(header->toName, 0, sizeof header->toName), nullptr) << where;
        EXPECT_NE(std::memchr(header->subject, 0, sizeof header->subject), nullptr) << where;
      }
    }
    area->ops->TextLength(m);
    area->ops->ControlLength(m);
  }

  MemPlatform mem_;
  CountingHooks hooks_;
};

TEST_F(SdmFuzz, GarbageAreasReadAndKillWithoutHarm) {
  int messagesRead = 0, kills = 0, refusedKills = 0;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    const std::string what = "seed " + std::to_string(seed);
    GarbageArea maker(seed);
    std::map<std::string, std::string> files = maker.Make();
    mem_.Clear();
    mem_.MakeDirectory(kDir);
    if (seed % 7 == 0) mem_.MakeDirectory(std::string(kDir) + "/6.msg"); // a directory, not a message
    for (const auto &[name, bytes] : files) mem_.PutFile(std::string(kDir) + "/" + name, bytes);
    std::mt19937 rng(seed);

    MsgArea *area = AreaOpen(kDir, AreaOpenExisting, KindMsgDirectory);
    ASSERT_NE(area, nullptr) << what << " " << LastApiError;
    // Walk the area as a reader does: NextMessage until there is none. Each
    // step must move forward, so the walk ends.
    std::vector<uint32_t> numbers;
    for (uint32_t guard = 0; guard <= area->messageCount; ++guard) {
      MsgHandle *m = area->ops->MessageOpen(area, OpenRead, NextMessage);
      if (m == nullptr) {
        ExpectFailureCode(what + " next");
        if (LastApiError != ErrNotFound && LastApiError != ErrBadFile) break;
        if (area->currentNumber == (numbers.empty() ? 0 : numbers.back())) break; // the end
        numbers.push_back(area->currentNumber);
        continue;
      }
      ASSERT_TRUE(numbers.empty() || area->currentNumber > numbers.back()) << what;
      numbers.push_back(area->currentNumber);
      ++messagesRead;
      ReadOne(area, m, rng, what + " message " + std::to_string(area->currentNumber));
      EXPECT_EQ(area->ops->MessageClose(m), 0) << what;
    }
    EXPECT_LE(numbers.size(), area->messageCount) << what;
    if (area->ops->HighWaterGet(area) == 0xFFFFFFFFu) ExpectFailureCode(what + " high water");

    // Kill a few: a listed number, then one that is surely not there.
    std::set<std::string> killedNames;
    for (int k = 0; k < 2 && !numbers.empty(); ++k) {
      uint32_t n = numbers[rng() % numbers.size()];
      std::set<std::string> before;
      for (const std::string &f : mem_.FileNames()) before.insert(f);
      if (area->ops->MessageKill(area, n) == 0) {
        ++kills;
        // Exactly the one file of that number is gone.
        int vanished = 0;
        for (const std::string &f : before) {
          if (mem_.HasFile(f)) continue;
          ++vanished;
          killedNames.insert(f);
          EXPECT_EQ(std::strtoul(f.c_str() + std::strlen(kDir) + 1, nullptr, 10), n) << what << " " << f;
        }
        EXPECT_EQ(vanished, 1) << what << " kill " << n;
      } else {
        ++refusedKills;
        ExpectFailureCode(what + " kill " + std::to_string(n));
      }
    }
    EXPECT_EQ(area->ops->MessageKill(area, 70000), -1) << what;
    EXPECT_EQ(LastApiError, ErrNotFound) << what;
    EXPECT_EQ(area->ops->AreaClose(area), 0) << what << " " << LastApiError;
    ExpectNothingLeft(what);

    // Nothing but the killed files changed, and nothing was added.
    for (const auto &[name, bytes] : files) {
      std::string path = std::string(kDir) + "/" + name;
      if (killedNames.count(path) != 0) continue;
      EXPECT_TRUE(mem_.HasFile(path)) << what << ": " << name << " vanished";
      EXPECT_TRUE(mem_.GetFile(path) == std::vector<uint8_t>(bytes.begin(), bytes.end()))
          << what << ": " << name << " changed";
    }
    EXPECT_LE(mem_.FileNames().size(), files.size()) << what;
    if (HasFailure()) break;
  }
  std::printf("%d messages read, %d kills, %d refused\n", messagesRead, kills, refusedKills);
  EXPECT_GT(messagesRead, 1000);
  EXPECT_GT(kills, 300);
}

} // namespace
