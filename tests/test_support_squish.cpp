// The Squish fixture writer, reader and checker: other tests trust them to
// tell a sound base from a damaged one, so they are checked here against
// hand-computed bytes and against deliberate damage.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/squish_builder.h"

namespace testsupport {
namespace {

// The hash works on the lower-case name. "abc" runs 0x61, then 0x610 + 0x62 = 0x672, then 0x6720 +
// 0x63 = 0x6783, and "ABC" must give the same value.
TEST(SquishSupport, NameHashFollowsItsDefinition) {
  EXPECT_EQ(SqNameHash(""), 0u);
  EXPECT_EQ(SqNameHash("abc"), 0x6783u);
  EXPECT_EQ(SqNameHash("ABC"), 0x6783u);
  // Byte FF adds all ones: h = 0xFFFFFFFF, folded high nibble, top bit cut.
  EXPECT_EQ(SqNameHash("\xFF"), 0x7FFFFFFFu);
  // Long names fold the high nibble back in (bits 28-31 shifted down 24).
  uint32_t h = 0;
  // This is a reference computation over the lower-case spelling of the name checked below. The
  // name is long enough that h reaches the top nibble and triggers the fold.
  for (char c : std::string("sysop of the node")) {
    h = h * 16 + static_cast<unsigned char>(c);
    if (h & 0xF0000000u) h |= (h & 0xF0000000u) >> 24;
  }
  EXPECT_EQ(SqNameHash("Sysop Of The Node"), h & 0x7FFFFFFFu);

  MsgHeader read = MakeHeader("abc", "x", "y", AttrRead);
  // The index hash is the to-name's hash with bit 31 set when the header carries AttrRead. The
  // name hash keeps bit 31 clear, as the masks above show, so the flag never mixes with the name
  // part.
  EXPECT_EQ(SqIndexHash(read), 0x80006783u);
  EXPECT_EQ(SqIndexHash(MakeHeader("abc")), 0x6783u);
}

// DOS packing puts the day in bits 0-4, the month in bits 5-8 and the years since 1980 from bit 9
// (2024 gives 44). Seconds are stored halved in bits 0-4 (10 gives 5), minutes in bits 5-10 and
// hours from bit 11.
TEST(SquishSupport, StampPacksDosDateAndTime) {
  MsgStamp s = MakeStamp(2024, 1, 5, 13, 45, 10);
  EXPECT_EQ(s.date, 5 | (1 << 5) | (44 << 9));
  EXPECT_EQ(s.time, 5 | (45 << 5) | (13 << 11));
}

// With no frames, the .sqd file is only the 256-byte base header and the .sqi file is empty.
// cbBaseHeader is stored low byte first, so 00 01 reads as 256.
TEST(SquishSupport, EmptyBaseIsTheNewBaseLayout) {
  SquishScratch scratch;
  SquishFixture fx;
  WrittenBase wb = fx.Write(scratch.dir(), "empty");
  std::vector<uint8_t> data = ReadAll(wb.sqd);
  ASSERT_EQ(data.size(), 256u);
  EXPECT_EQ(FileLength(wb.sqi), 0u);
  EXPECT_EQ(data[0], 0x00);
  EXPECT_EQ(data[1], 0x01);                  // cbBaseHeader 256
  EXPECT_EQ(GetU32(wb.sqd, sqoff::dwNextUid), 1u);
  EXPECT_EQ(GetU32(wb.sqd, sqoff::foEndOfData), 256u);
  EXPECT_EQ(data[130], 28);                  // cbFrameHeader
  EXPECT_EQ(BaseProblems(wb.path), "");
}

// Messages out of file order, free frames between them, slack and control
// information, and blank and stale index entries past the count.
SquishFixture MixedBase() {
  SquishFixture fx;
  // Frames are laid out in call order, so this message is frame 0. Its control text and 7 slack
  // bytes make its frame length 238 + 9 + 3 + 7.
  size_t m2 = fx.AddMessage(MakeHeader("Bob", "Al", "second", AttrRead), "two", "\x01MSGID: 2", 7);
  fx.AddFree(100);
  size_t m1 = fx.AddMessage(MakeHeader("Carl", "Al", "first"), "one");
  size_t f2 = fx.AddFree(40);
  size_t m3 = fx.AddMessage(MakeHeader("Dora", "Al", "third"), "three", "", 3);
  // Uids are set by hand and rise along the message chain, not along file positions. The reader
  // then reports dwNextUid as 13, one past the largest uid.
  fx.frames[m1].uid = 4;
  fx.frames[m2].uid = 9;
  fx.frames[m3].uid = 12;
  fx.messageChain = std::vector<size_t>{m1, m2, m3};
  // The literal 1 is the frame index of the first AddFree, whose return value is not kept. The
  // free chain runs from frame 3 to frame 1.
  fx.freeChain = std::vector<size_t>{f2, 1};
  fx.header.dwHighWaterMark = 9;
  fx.header.dwMessageLimit = 50;
  fx.header.dwKeepFirst = 2;
  fx.header.szBaseName = "/fido/echo";
  // These are two index entries past the message count: a blank one, and a stale one pointing at
  // offset 256 with uid 3 and hash 77. The checker must accept both.
  fx.extraIndex = {kSqBlankEntry, {256, 3, 77}};
  return fx;
}

TEST(SquishSupport, MixedBaseReadsBackAsBuilt) {
  SquishScratch scratch;
  SquishFixture fx = MixedBase();
  WrittenBase wb = fx.Write(scratch.dir(), "mixed");

  // Raw bytes at the layout's offsets.
  std::vector<uint8_t> data = ReadAll(wb.sqd);
  ASSERT_EQ(data.size(), wb.endOfData);
  const uint32_t first = wb.frameOffsets[0];
  EXPECT_EQ(first, 256u);
  // The first frame starts right after the 256-byte base header and opens with the four frame id
  // bytes.
  EXPECT_EQ(data[first], 0x53);
  EXPECT_EQ(data[first + 1], 0x44);
  EXPECT_EQ(data[first + 2], 0xAE);
  EXPECT_EQ(data[first + 3], 0xAF);
  // Worked offset of frame 1: 256 + 28 frame header + 238 message header + 9 control + 3 text + 7
  // slack = 541.
  EXPECT_EQ(wb.frameOffsets[1], 256u + 28 + 238 + 9 + 3 + 7);

  SquishDump d = ReadBase(wb.path);
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.header.dwMessageCount, 3u);
  // dwHighestNumber was not set on the fixture and comes out equal to the message count.
  EXPECT_EQ(d.header.dwHighestNumber, 3u);
  EXPECT_EQ(d.header.dwNextUid, 13u);
  EXPECT_EQ(d.header.dwHighWaterMark, 9u);
  EXPECT_EQ(d.header.dwMessageLimit, 50u);
  EXPECT_EQ(d.header.dwKeepFirst, 2u);
  EXPECT_EQ(d.header.szBaseName, "/fido/echo");
  EXPECT_TRUE(d.header.reserved2Zero);
  // The chain is in message order, not file order: frame 2, then frame 0, then frame 4.
  EXPECT_EQ(d.MessageChain(), (std::vector<uint32_t>{wb.frameOffsets[2], wb.frameOffsets[0], wb.frameOffsets[4]}));
  EXPECT_EQ(d.FreeChain(), (std::vector<uint32_t>{wb.frameOffsets[3], wb.frameOffsets[1]}));
  EXPECT_EQ(d.Uids(), (std::vector<uint32_t>{4, 9, 12}));
  ASSERT_EQ(d.index.size(), 5u);
  EXPECT_EQ(d.index[3].dwUid, 0xFFFFFFFFu);

  std::vector<const DumpFrame *> msgs = d.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_STREQ(msgs[0]->header.toName, "Carl");
  EXPECT_EQ(msgs[0]->text, "one");
  EXPECT_STREQ(msgs[1]->header.subject, "second");
  EXPECT_EQ(uint32_t{msgs[1]->header.attributes}, AttrRead);
  EXPECT_EQ(msgs[1]->control, "\x01MSGID: 2");
  EXPECT_EQ(msgs[1]->text, "two");
  EXPECT_EQ(msgs[1]->dwFrameLen, 238u + 9 + 3 + 7);
  EXPECT_EQ(msgs[2]->text, "three");
  // The first message in chain order carries the header of fixture frame 2, byte for byte.
  EXPECT_EQ(0, std::memcmp(&msgs[0]->header, &fx.frames[2].header, sizeof(MsgHeader)));
  EXPECT_EQ(d.FrameAt(wb.frameOffsets[1])->dwFrameLen, 100u);

  EXPECT_EQ(BaseProblems(wb.path), "");
}

// Each case writes a fresh MixedBase and confirms it is clean. It then changes one field or length
// and expects a non-empty report. The captureless lambdas convert to Damage's function pointer.
TEST(SquishSupport, CheckerReportsEveryKindOfDamage) {
  struct Damage {
    const char *what;
    void (*apply)(const WrittenBase &);
  };
  // Frame positions in MixedBase: 0 = msg 2, 1 = free (tail), 2 = msg 1,
  // 3 = free (head), 4 = msg 3.
  const Damage cases[] = {
      {"count", [](const WrittenBase &w) { SetU32(w.sqd, sqoff::dwMessageCount, 4); }},
      {"count and highest", [](const WrittenBase &w) {
         // Lowering both header fields together keeps them in step with each other. Only their
         // disagreement with the three-message chain is left to catch.
         SetU32(w.sqd, sqoff::dwMessageCount, 2);
         SetU32(w.sqd, sqoff::dwHighestNumber, 2);
       }},
      {"end of data", [](const WrittenBase &w) { SetU32(w.sqd, sqoff::foEndOfData, w.endOfData - 1); }},
      {"foLast", [](const WrittenBase &w) { SetU32(w.sqd, sqoff::foLast, w.frameOffsets[0]); }},
      {"free tail", [](const WrittenBase &w) { SetU32(w.sqd, sqoff::foFreeTail, w.frameOffsets[3]); }},
      {"prev link", [](const WrittenBase &w) { SetU32(w.sqd, w.frameOffsets[0] + sqoff::foPrevFrame, 0); }},
      {"loop", [](const WrittenBase &w) { SetU32(w.sqd, w.frameOffsets[4] + sqoff::foNextFrame, w.frameOffsets[2]); }},
      {"link to no frame", [](const WrittenBase &w) { SetU32(w.sqd, w.frameOffsets[2] + sqoff::foNextFrame, 300); }},
      {"free frame kind", [](const WrittenBase &w) { SetU16(w.sqd, w.frameOffsets[1] + sqoff::wFrameKind, 0); }},
      {"unknown kind", [](const WrittenBase &w) { SetU16(w.sqd, w.frameOffsets[4] + sqoff::wFrameKind, 2); }},
      {"frame id", [](const WrittenBase &w) { SetByte(w.sqd, w.frameOffsets[3], 0); }},
      {"frame length", [](const WrittenBase &w) { SetU32(w.sqd, w.frameOffsets[4] + sqoff::dwFrameLen, 1000); }},
      {"truncated data", [](const WrittenBase &w) { Truncate(w.sqd, w.endOfData - 2); }},
      {"index frame", [](const WrittenBase &w) { SetU32(w.sqi, 12 + 0, w.frameOffsets[2]); }},
      {"index uid order", [](const WrittenBase &w) { SetU32(w.sqi, 24 + 4, 9); }},
      {"index uid beyond next", [](const WrittenBase &w) { SetU32(w.sqd, sqoff::dwNextUid, 12); }},
      {"index hash", [](const WrittenBase &w) { SetByte(w.sqi, 8, 0x12); }},
      {"index short", [](const WrittenBase &w) { Truncate(w.sqi, 24); }},
      {"index partial entry", [](const WrittenBase &w) { Truncate(w.sqi, 61); }},
      {"frame on no chain", [](const WrittenBase &w) {
         // The free head moves to the tail frame, whose back link is cleared, giving a well-linked
         // one-frame free chain. Frame 3 is then on no chain at all.
         SetU32(w.sqd, sqoff::foFreeHead, w.frameOffsets[1]);
         SetU32(w.sqd, w.frameOffsets[1] + sqoff::foPrevFrame, 0);
       }},
  };
  for (const Damage &c : cases) {
    SCOPED_TRACE(c.what);
    SquishScratch scratch;
    // Each case gets a new scratch directory and a fresh write, so damage never carries over to
    // the next case.
    WrittenBase wb = MixedBase().Write(scratch.dir(), "mixed");
    ASSERT_EQ(BaseProblems(wb.path), "");
    c.apply(wb);
    EXPECT_NE(BaseProblems(wb.path), "");
  }
}

// Header fields set on the fixture replace the computed ones. dwHighestNumber follows the
// overridden count of 1000001, and a frame kind and a next link reach the file as given.
TEST(SquishSupport, OverridesReachTheFile) {
  SquishScratch scratch;
  SquishFixture fx = SimpleBase(2);
  fx.header.dwMessageCount = 1000001;
  fx.header.cbBaseHeader = 1023;
  fx.frames[1].kind = kSqKindUpdating;
  // A zero next link ends the message chain after frame 0, so the reader's walk finds one message.
  fx.frames[0].next = 0;
  WrittenBase wb = fx.Write(scratch.dir(), "over");
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(d.header.dwMessageCount, 1000001u);
  EXPECT_EQ(d.header.dwHighestNumber, 1000001u);
  EXPECT_EQ(d.header.cbBaseHeader, 1023u);
  EXPECT_EQ(d.frames[1].wFrameKind, kSqKindUpdating);
  EXPECT_EQ(d.MessageChain().size(), 1u);
}

} // namespace
} // namespace testsupport
