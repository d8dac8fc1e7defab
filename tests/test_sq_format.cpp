// Squish record codecs and NameHash, checked against files written by the
// independent fixture writer (tests/support/squish_builder).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dovaru/sys/coding.h"
#include "dovaru/sys/sq_format.h"
#include "tests/support/squish_builder.h"

using namespace dovaru;
using namespace testsupport;

namespace {

// A base whose header fields all differ, so a field read from the wrong
// offset cannot pass by accident.
WrittenBase WriteDistinctBase(const SquishScratch &dir) {
  // Builds one message frame followed by one 100-byte free frame; the tests read frameOffsets[0]
  // as the message and frameOffsets[1] as the free frame.
  SquishFixture fx;
  // The written and arrived stamps are rebuilt with the same MakeStamp arguments in
  // StoredMsgHeaderDecodesFieldByField, so both places must change together.
  MsgHeader h = MakeHeader("Recipient Name", "Sender Name", "A subject line", 0x00012345u,
                           MakeStamp(2023, 7, 14, 9, 30, 2));
  h.origin = NetAddress{2, 5020, 1042, 7};
  h.destination = NetAddress{1, 106, 2000, 0};
  h.arrivedAt = MakeStamp(2023, 7, 15, 1, 2, 4);
  h.utcOffset = -120;
  h.replyTo = 0x11223344u;
  // Each reply slot gets its own value, so a slot decoded from a neighbour's offset fails the
  // per-index check.
  for (uint32_t i = 0; i < 10; ++i) h.replies[i] = 0xA0000000u + i;
  std::strcpy(h.asciiDate, "14 Jul 23  09:30:02");
  // The body "body text" is 9 bytes and the control text 21; the trailing 17 shows up in the frame
  // test as dwFrameLen = dwMessageLen + 17.
  fx.AddMessage(h, "body text", "\001MSGID: 2:5020/1042 1", 17);
  fx.AddFree(100);
  // These base header values replace what the fixture would write, each with a different byte
  // pattern; count, highest number and chain offsets stay as the writer computes them.
  fx.header.cbBaseHeader = 300;
  fx.header.reserved1 = 0x0102;
  fx.header.dwKeepFirst = 0x00050006;
  fx.header.dwHighWaterMark = 0x07;
  fx.header.szBaseName = "/var/spool/fido/area";
  fx.header.dwMessageLimit = 0x0A0B0C0D;
  fx.header.wAuxLimit = 0x0E0F;
  fx.header.dwNextUid = 0x01020304;
  return fx.Write(dir.dir(), "distinct");
}

TEST(SquishFormat, BaseHeaderDecodesEveryFieldFromItsOffset) {
  SquishScratch dir;
  WrittenBase base = WriteDistinctBase(dir);
  std::vector<uint8_t> bytes = ReadAll(base.sqd);
  SquishBaseHeader h;
  // DecodeBaseHeader gets only a pointer, so the file read must hold at least kBaseHeaderSize
  // bytes.
  DecodeBaseHeader(bytes.data(), &h);

  EXPECT_EQ(h.cbBaseHeader, 300);
  EXPECT_EQ(h.reserved1, 0x0102);
  EXPECT_EQ(h.dwMessageCount, 1u);
  EXPECT_EQ(h.dwHighestNumber, 1u);
  EXPECT_EQ(h.dwKeepFirst, 0x00050006u);
  EXPECT_EQ(h.dwHighWaterMark, 7u);
  EXPECT_EQ(h.dwNextUid, 0x01020304u);
  EXPECT_STREQ(h.szBaseName, "/var/spool/fido/area");
  // With one message it is both first and last, and the single free frame is both free head and
  // free tail.
  EXPECT_EQ(h.foFirst, base.frameOffsets[0]);
  EXPECT_EQ(h.foLast, base.frameOffsets[0]);
  EXPECT_EQ(h.foFreeHead, base.frameOffsets[1]);
  EXPECT_EQ(h.foFreeTail, base.frameOffsets[1]);
  EXPECT_EQ(h.foEndOfData, base.endOfData);
  EXPECT_EQ(h.dwMessageLimit, 0x0A0B0C0Du);
  EXPECT_EQ(h.wAuxLimit, 0x0E0F);
  EXPECT_EQ(h.cbFrameHeader, 28);

  uint8_t again[kBaseHeaderSize];
  // Re-encoding must reproduce the file byte for byte, which also covers bytes that no EXPECT
  // above reads.
  EncodeBaseHeader(h, again);
  EXPECT_EQ(0, std::memcmp(again, bytes.data(), kBaseHeaderSize));
}

TEST(SquishFormat, FrameHeaderAndIndexEntryRoundTrip) {
  SquishScratch dir;
  WrittenBase base = WriteDistinctBase(dir);
  std::vector<uint8_t> data = ReadAll(base.sqd);
  std::vector<uint8_t> index = ReadAll(base.sqi);

  FrameHeader f;
  DecodeFrameHeader(data.data() + base.frameOffsets[0], &f);
  EXPECT_EQ(f.dwFrameId, ID_FRAME);
  // The only message frame has no neighbours, so both links hold 0.
  EXPECT_EQ(f.foNextFrame, 0u);
  EXPECT_EQ(f.foPrevFrame, 0u);
  const uint32_t control = std::strlen("\001MSGID: 2:5020/1042 1");
  // With 21 bytes of control text and the 9-byte body: 238 + 21 + 9 = 268, and dwFrameLen is then
  // 268 + 17 = 285.
  EXPECT_EQ(f.dwMessageLen, 238 + control + 9);
  EXPECT_EQ(f.dwFrameLen, f.dwMessageLen + 17);
  EXPECT_EQ(f.dwControlLen, control);
  EXPECT_EQ(f.wFrameKind, FRAME_KIND_MESSAGE);
  uint8_t again[kFrameHeaderSize];
  EncodeFrameHeader(f, again);
  EXPECT_EQ(0, std::memcmp(again, data.data() + base.frameOffsets[0], kFrameHeaderSize));

  FrameHeader freed;
  // The free frame is checked only for its kind and the 100-byte length given to AddFree.
  DecodeFrameHeader(data.data() + base.frameOffsets[1], &freed);
  EXPECT_EQ(freed.wFrameKind, FRAME_KIND_FREE);
  EXPECT_EQ(freed.dwFrameLen, 100u);

  // Exactly one 12-byte entry: the free frame gets no index entry.
  ASSERT_EQ(index.size(), 12u);
  IndexEntry e;
  DecodeIndexEntry(index.data(), &e);
  EXPECT_EQ(e.foFrame, base.frameOffsets[0]);
  EXPECT_EQ(e.dwUid, base.messageUids[0]);
  // attributes 0x12345 include AttrRead: bit 31 of the stored hash.
  EXPECT_EQ(e.dwNameHash, SqNameHash("Recipient Name") | 0x80000000u);
  uint8_t entry[kIndexEntrySize];
  EncodeIndexEntry(e, entry);
  EXPECT_EQ(0, std::memcmp(entry, index.data(), kIndexEntrySize));
}

TEST(SquishFormat, StoredMsgHeaderDecodesFieldByField) {
  SquishScratch dir;
  WrittenBase base = WriteDistinctBase(dir);
  std::vector<uint8_t> data = ReadAll(base.sqd);
  // The stored message header starts right after the frame header of the message frame.
  const uint8_t *stored = data.data() + base.frameOffsets[0] + kFrameHeaderSize;

  // MsgHeader is packed: its fields are compared as copies (unary +), never
  // bound by reference.
  MsgHeader m;
  // Filling with 0xCC first makes any field the decoder leaves unwritten show up as a mismatch.
  std::memset(&m, 0xCC, sizeof m);
  DecodeMsgHeader(stored, &m);
  EXPECT_EQ(+m.attributes, 0x00012345u);
  EXPECT_STREQ(m.fromName, "Sender Name");
  EXPECT_STREQ(m.toName, "Recipient Name");
  EXPECT_STREQ(m.subject, "A subject line");
  EXPECT_EQ(+m.origin.zone, 2);
  EXPECT_EQ(+m.origin.net, 5020);
  EXPECT_EQ(+m.origin.node, 1042);
  EXPECT_EQ(+m.origin.point, 7);
  EXPECT_EQ(+m.destination.zone, 1);
  EXPECT_EQ(+m.destination.net, 106);
  EXPECT_EQ(+m.destination.node, 2000);
  EXPECT_EQ(+m.destination.point, 0);
  MsgStamp written = MakeStamp(2023, 7, 14, 9, 30, 2);
  MsgStamp arrived = MakeStamp(2023, 7, 15, 1, 2, 4);
  EXPECT_EQ(+m.writtenAt.date, +written.date);
  EXPECT_EQ(+m.writtenAt.time, +written.time);
  EXPECT_EQ(+m.arrivedAt.date, +arrived.date);
  EXPECT_EQ(+m.arrivedAt.time, +arrived.time);
  // A negative offset checks that the signed field keeps its sign through decoding.
  EXPECT_EQ(+m.utcOffset, -120);
  EXPECT_EQ(+m.replyTo, 0x11223344u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(+m.replies[i], 0xA0000000u + i) << i;
  EXPECT_STREQ(m.asciiDate, "14 Jul 23  09:30:02");

  uint8_t again[kMsgHeaderSize];
  EncodeMsgHeader(m, again);
  EXPECT_EQ(0, std::memcmp(again, stored, kMsgHeaderSize));
}

// Checking single bytes rather than decoded values pins the order in the file, independent of the
// host's own byte order.
TEST(SquishFormat, EncodingIsLittleEndianWhateverTheHost) {
  FrameHeader f{ID_FRAME, 0x01020304u, 0, 0, 0, 0, 0x0506, 0};
  uint8_t raw[kFrameHeaderSize];
  EncodeFrameHeader(f, raw);
  const uint8_t id[4] = {0x53, 0x44, 0xAE, 0xAF};
  EXPECT_EQ(0, std::memcmp(raw, id, 4));
  // 0x01020304 in the second field lands at bytes 4 to 7, lowest byte first: raw[4] is 0x04 and
  // raw[7] is 0x01.
  EXPECT_EQ(raw[4], 0x04);
  EXPECT_EQ(raw[7], 0x01);
  // The 16-bit 0x0506 lands at bytes 24 and 25, low byte first.
  EXPECT_EQ(raw[24], 0x06);
  EXPECT_EQ(raw[25], 0x05);
}

struct HashCase {
  const char *name;
  uint32_t expected;
};

TEST(SquishFormat, NameHashKnownValues) {
  // The empty name hashes to 0, every case variant of "abc" must give one value, and the
  // characters just outside A..Z must pass unchanged.
  const HashCase cases[] = {
      {"", 0},
      {"abc", 0x6783},
      {"ABC", 0x6783},
      {"aBc", 0x6783},
      {"[", '['},            // just past 'Z': not folded
      {"@", '@'},            // just before 'A': not folded
  };
  for (const HashCase &c : cases) EXPECT_EQ(NameHash(c.name), c.expected) << '"' << c.name << '"';
}

TEST(SquishFormat, NameHashAgreesWithTheIndependentDefinition) {
  // Long names push bits into the top nibble (the OR step), 0xFF counts as
  // all ones, and the result keeps 31 bits.
  const std::string names[] = {
      "Sysop",
      "All",
      "A Very Long Recipient Name Of 35 Ch",
      std::string("\xFF"),
      std::string("x\xFFy\xFFz"),
      std::string("\x80\x90\xA0\xB0\xC0\xD0\xE0\xF0\xFE"),
      "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
  };
  for (const std::string &n : names) {
    // NameHash takes a C string and SqNameHash a std::string; none of these names has an embedded
    // NUL, so both see the same bytes.
    uint32_t h = NameHash(n.c_str());
    EXPECT_EQ(h, SqNameHash(n)) << n;
    // The top bit must stay clear, because the index entry sets it separately for read messages,
    // as the round-trip test expects.
    EXPECT_EQ(h & 0x80000000u, 0u) << n;
  }
  EXPECT_EQ(NameHash("SYSOP"), NameHash("sysop"));
}

} // namespace
