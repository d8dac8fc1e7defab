// Writing Squish messages: new messages (reused free frame or a new frame at
// the end of the data file), appends, rewrites in place, replacements; the
// files are read back with the independent reader.
#include <gtest/gtest.h>

#include "squish/sq_internal.h"
#include "tests/support/fault_platform.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_probe.h"
#include "tests/support/squish_session.h"
#include "tests/support/squish_setup.h"

namespace testsupport {
namespace {

std::string TextOf(const DumpFrame *f) { return f ? f->text : "<none>"; }

// Opens a new message, writes it in one call and closes it.
int16_t WriteNew(SquishArea &area, const MsgHeader &h, const std::string &text,
                 const std::string &control = "") {
  MsgHandle *m = area.ops().MessageOpen(area.get(), OpenCreate, 0);
  if (!m) return -1;
  int16_t r = area.ops().MessageWrite(m, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                                      static_cast<uint32_t>(text.size()),
                                      static_cast<uint32_t>(control.size()),
                                      control.empty() ? nullptr : control.data());
  if (area.ops().MessageClose(m) != 0) return -1;
  return r;
}

TEST(SquishWrite, NewMessageGrowsTheFileByExactlyItsFrame) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx = ShuffledBase(2);
  fx.freeChain->push_back(fx.AddFree(300)); // too small for 358
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  const uint32_t oldEnd = wb.endOfData;
  MsgHeader h = MakeHeader("Zed Reader", "Writer", "New one", AttrRead | AttrPrivate);
  ASSERT_EQ(WriteNew(area, h, std::string(100, 'x'), std::string(20, 'c')), 0) << LastApiError;

  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  ASSERT_EQ(d.header.dwMessageCount, 3u);
  EXPECT_EQ(d.header.foLast, oldEnd);
  EXPECT_EQ(d.header.foEndOfData, oldEnd + 386);
  const DumpFrame *f = d.FrameAt(oldEnd);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->dwFrameLen, 358u);
  EXPECT_EQ(f->dwMessageLen, 358u);
  EXPECT_EQ(f->dwControlLen, 20u);
  EXPECT_EQ(f->text, std::string(100, 'x'));
  EXPECT_EQ(f->control, std::string(20, 'c'));
  // The stored header carries the UID; the caller's copy never shows it.
  const uint32_t uid = d.index[2].dwUid;
  EXPECT_EQ(uid, 3u);
  EXPECT_EQ(uint32_t{f->header.attributes}, AttrRead | AttrPrivate | AttrUidCarried);
  EXPECT_EQ(uint32_t{f->header.replies[9]}, uid);
  EXPECT_EQ(d.index[2].foFrame, oldEnd);
  EXPECT_EQ(d.index[2].dwNameHash, SqNameHash("zed reader") | 0x80000000u);

  MsgHandle *m = area.ops().MessageOpen(area.get(), OpenRead, 3);
  ASSERT_NE(m, nullptr);
  MsgHeader back{};
  ASSERT_NE(area.ops().MessageRead(m, &back, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(uint32_t{back.attributes}, AttrRead | AttrPrivate);
  EXPECT_EQ(uint32_t{back.replies[9]}, 0u);
  EXPECT_STREQ(back.subject, "New one");
  area.ops().MessageClose(m);
}

TEST(SquishWrite, NewMessageReusesTheFirstFreeFrameThatFits) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx = SimpleBase(2);
  size_t small = fx.AddFree(50);
  size_t big = fx.AddFree(500);
  size_t mid = fx.AddFree(400);
  fx.freeChain = std::vector<size_t>{small, big, mid};
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  ASSERT_EQ(WriteNew(area, MakeHeader("A"), std::string(100, 'y'), std::string(20, 'c')), 0);
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(d.dataLength, wb.endOfData); // nothing grew
  EXPECT_EQ(d.header.foLast, wb.frameOffsets[big]);
  const DumpFrame *f = d.FrameAt(wb.frameOffsets[big]);
  EXPECT_EQ(f->dwFrameLen, 500u);
  EXPECT_EQ(f->dwMessageLen, 358u);
  EXPECT_EQ(f->text, std::string(100, 'y'));
  EXPECT_EQ(d.FreeChain(), (std::vector<uint32_t>{wb.frameOffsets[small], wb.frameOffsets[mid]}));
  EXPECT_EQ(Subjects(d).size(), 3u);
}

TEST(SquishWrite, TextPiecesAppendOrRestartAndNeverLeaveTheFrame) {
  SquishSetup setup(SimpleBase(0));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  const AreaOps &ops = area.ops();
  const MsgHeader h = MakeHeader("A");
  const std::string a(60, 'a'), b(40, 'b'), c(60, 'c'), z(30, 'z');

  struct Step {
    uint16_t append;
    const std::string *text;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::string expected;
  };
  const Case cases[] = {
      {"60 then 40 appended", {{0, &a}, {1, &b}}, a + b},
      {"second without append restarts", {{0, &a}, {0, &b}}, b + a.substr(40) + std::string(40, '\0')},
      {"beyond the total is dropped", {{0, &a}, {1, &a}}, a + a.substr(0, 40)},
      // Unappended writes count too: 60 + 60 pass the 100-byte room, so the
      // append after them has no room left and must not run past the frame.
      {"append after the room is used up", {{0, &a}, {0, &c}, {1, &z}}, c + std::string(40, '\0')},
      // Closed short of the total it was opened for: what was written is
      // the message.
      {"closed short of the total", {{0, &a}}, a + std::string(40, '\0')},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    MsgHandle *m = ops.MessageOpen(area.get(), OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    bool first = true;
    for (const Step &s : k.steps) {
      EXPECT_EQ(ops.MessageWrite(m, s.append, first ? &h : nullptr, s.text->data(),
                                 static_cast<uint32_t>(s.text->size()), 100, 0, nullptr),
                0);
      first = false;
    }
    ASSERT_EQ(ops.MessageClose(m), 0);
  }
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  std::vector<const DumpFrame *> msgs = d.Messages();
  ASSERT_EQ(msgs.size(), std::size(cases));
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(TextOf(msgs[i]), cases[i].expected) << cases[i].name;
    // Its stored header carries its UID, however the text was written.
    EXPECT_EQ(uint32_t{msgs[i]->header.attributes} & AttrUidCarried, uint32_t{AttrUidCarried}) << cases[i].name;
    EXPECT_EQ(uint32_t{msgs[i]->header.replies[9]}, d.index[i].dwUid) << cases[i].name;
  }
  for (const DumpFrame *f : msgs) EXPECT_EQ(f->dwFrameLen, 338u);
}

TEST(SquishWrite, ControlInformationIsStoredByTheFirstWriteOnly) {
  SquishSetup setup(SimpleBase(0));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  const AreaOps &ops = area.ops();
  MsgHeader h = MakeHeader("A");
  MsgHandle *m = ops.MessageOpen(area.get(), OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(ops.MessageWrite(m, 0, &h, "hi", 2, 2, 5, "\x01" "ABCD"), 0);
  ASSERT_EQ(ops.MessageWrite(m, 0, nullptr, nullptr, 0, 0, 5, "\x01" "WXYZ"), 0);
  ASSERT_EQ(ops.MessageClose(m), 0);
  SquishDump d = ReadBase(wb.path);
  ASSERT_EQ(d.Messages().size(), 1u);
  EXPECT_EQ(d.Messages()[0]->control, "\x01" "ABCD");
  EXPECT_EQ(d.Messages()[0]->text, "hi");
}

TEST(SquishWrite, RefusedWritesPlaceNothing) {
  SquishSetup setup(SimpleBase(2));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  const AreaOps &ops = area.ops();
  MsgHeader h = MakeHeader("A");
  std::vector<uint8_t> before = ReadAll(wb.sqd);

  MsgHandle *m = ops.MessageOpen(area.get(), OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  before = ReadAll(wb.sqd); // the open itself wrote the new count and UID
  LastApiError = 0;
  EXPECT_EQ(ops.MessageWrite(m, 0, nullptr, "x", 1, 1, 0, nullptr), -1);
  EXPECT_EQ(LastApiError, ErrBadArgument);
  // A total that cannot be described by a frame is refused before anything
  // is placed (T + CL + 238 would wrap to a tiny frame).
  LastApiError = 0;
  EXPECT_EQ(ops.MessageWrite(m, 0, &h, "x", 1, 0xFFFFFFFFu - 100, 0, nullptr), -1);
  EXPECT_EQ(LastApiError, ErrBadArgument);
  EXPECT_EQ(ReadAll(wb.sqd), before);
  ASSERT_EQ(ops.MessageClose(m), 0);

  MsgHandle *r = ops.MessageOpen(area.get(), OpenRead, 1);
  ASSERT_NE(r, nullptr);
  LastApiError = 0;
  EXPECT_EQ(ops.MessageWrite(r, 0, &h, "x", 1, 1, 0, nullptr), -1);
  EXPECT_EQ(LastApiError, ErrWrongMode);
  ASSERT_EQ(ops.MessageClose(r), 0);
  EXPECT_EQ(ops.MessageWrite(nullptr, 0, &h, "x", 1, 1, 0, nullptr), -1);
  EXPECT_EQ(LastApiError, ErrBadHandle);
  EXPECT_EQ(BaseProblems(wb.path), "");
}

TEST(SquishWrite, RewriteInPlaceKeepsTheStoredLengths) {
  for (uint16_t mode : {OpenChange, OpenReadChange}) {
    SCOPED_TRACE(mode);
    SquishScratch scratch;
    ApiSession api;
    SquishFixture fx = ShuffledBase(3);
    std::vector<size_t> chain = *fx.messageChain;
    fx.frames[chain[1]].text = std::string(50, 'o');
    fx.frames[chain[1]].control = "\x01" "KL";
    WrittenBase wb = fx.Write(scratch.dir(), "area");
    SquishArea area(wb.path);
    const AreaOps &ops = area.ops();
    const uint32_t frame2 = wb.frameOffsets[chain[1]];

    MsgHandle *m = ops.MessageOpen(area.get(), mode, 2);
    ASSERT_NE(m, nullptr);
    MsgHeader h = MakeHeader("New Addressee", "x", "Rewritten", AttrRead);
    LastApiError = 0;
    EXPECT_EQ(ops.MessageWrite(m, 0, &h, "t", 1, 51, 3, nullptr), -1); // 51+3+238 > 291
    EXPECT_EQ(LastApiError, ErrTooBig);
    ASSERT_EQ(ops.MessageWrite(m, 0, &h, "short", 5, 10, 3, nullptr), 0);
    if (mode == OpenReadChange) {
      MsgHeader back{};
      ASSERT_NE(ops.MessageRead(m, &back, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
      EXPECT_STREQ(back.subject, "Rewritten"); // not the header as it was at open
    }
    ASSERT_EQ(ops.MessageClose(m), 0);

    SquishDump d = ReadBase(wb.path);
    EXPECT_EQ(Problems(d), "");
    const DumpFrame *f = d.FrameAt(frame2);
    EXPECT_EQ(d.MessageChain()[1], frame2);
    EXPECT_EQ(f->dwMessageLen, 238u + 3 + 50);
    EXPECT_EQ(f->control, "\x01" "KL");
    EXPECT_EQ(f->text, "short" + std::string(45, 'o'));
    EXPECT_STREQ(f->header.subject, "Rewritten");
    EXPECT_EQ(d.index[1].dwNameHash, SqNameHash("new addressee") | 0x80000000u);
    EXPECT_EQ(d.index[1].dwUid, 2u);
    EXPECT_EQ(uint32_t{f->header.replies[9]}, 2u);
  }
}

struct ReplaceCase {
  uint32_t count, number;
};

TEST(SquishWrite, ReplacementKeepsNumberUidAndPlaceInTheChain) {
  const ReplaceCase cases[] = {{4, 1}, {4, 4}, {4, 2}, {1, 1}};
  for (const ReplaceCase &c : cases) {
    SCOPED_TRACE("message " + std::to_string(c.number) + " of " + std::to_string(c.count));
    SquishScratch scratch;
    ApiSession api;
    WrittenBase wb = ShuffledBase(c.count).Write(scratch.dir(), "area");
    SquishDump before = ReadBase(wb.path);
    const uint32_t oldFrame = before.MessageChain()[c.number - 1];
    SquishArea area(wb.path);
    const AreaOps &ops = area.ops();
    const uint32_t uid = ops.NumberToUid(area.get(), c.number);

    MsgHandle *m = ops.MessageOpen(area.get(), OpenCreate, c.number);
    ASSERT_NE(m, nullptr) << LastApiError;
    MsgHeader h = MakeHeader("B", "A", "Replacement");
    std::string text(400, 'r'); // larger than any frame of the base
    ASSERT_EQ(ops.MessageWrite(m, 0, &h, text.data(), 400, 400, 0, nullptr), 0) << LastApiError;
    ASSERT_EQ(ops.MessageClose(m), 0);

    SquishDump d = ReadBase(wb.path);
    EXPECT_EQ(Problems(d), "");
    std::vector<std::string> expected = SubjectRange(1, c.count);
    expected[c.number - 1] = "Replacement";
    EXPECT_EQ(Subjects(d), expected);
    EXPECT_EQ(d.Uids(), before.Uids());
    EXPECT_EQ(ops.NumberToUid(area.get(), c.number), uid);
    const uint32_t newFrame = d.MessageChain()[c.number - 1];
    EXPECT_EQ(newFrame, before.dataLength); // grown at the end
    EXPECT_EQ(d.header.foFreeTail, oldFrame);
    if (c.number == 1) { EXPECT_EQ(d.header.foFirst, newFrame); }
    if (c.number == c.count) { EXPECT_EQ(d.header.foLast, newFrame); }
    EXPECT_EQ(area.Subject(c.number), "Replacement");
  }
}

// A replacement small enough for its own old frame takes that frame back
// (it is the first free frame that fits once freed).
TEST(SquishWrite, SmallReplacementReusesItsOwnFrame) {
  SquishSetup setup(SimpleBase(3));
  WrittenBase &wb = setup.wb;
  SquishArea &area = setup.area;
  const AreaOps &ops = area.ops();
  MsgHandle *m = ops.MessageOpen(area.get(), OpenCreate, 2);
  ASSERT_NE(m, nullptr);
  MsgHeader h = MakeHeader("B", "A", "Again");
  ASSERT_EQ(ops.MessageWrite(m, 0, &h, "T", 1, 1, 0, nullptr), 0);
  ASSERT_EQ(ops.MessageClose(m), 0);
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(d.dataLength, wb.endOfData);
  EXPECT_EQ(d.MessageChain()[1], wb.frameOffsets[1]);
  EXPECT_EQ(Subjects(d), (std::vector<std::string>{"Message 1", "Again", "Message 3"}));
}

// The message chain walked backwards from foLast, returned in forward order.
std::vector<uint32_t> BackwardChain(const SquishDump &d) {
  std::vector<uint32_t> chain;
  for (uint32_t at = d.header.foLast; at != 0 && chain.size() <= d.frames.size();) {
    chain.insert(chain.begin(), at);
    const DumpFrame *f = d.FrameAt(at);
    if (!f) break;
    at = f->foPrevFrame;
  }
  return chain;
}

// Placing a new message that fails at any of its writes (growing the file,
// the new frame's header, the old last frame's link) leaves the message
// chain exactly as it was, in both directions: no old frame and no chain end
// names the frame that was being placed.
TEST(SquishWrite, FailedPlacingOfANewMessageLeavesTheChainAsItWas) {
  struct Case { bool reuse; int nth; };
  const Case cases[] = {{false, 1}, {false, 2}, {false, 3}, {true, 1}, {true, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.reuse ? "reused" : "grown") + " frame, write " + std::to_string(c.nth));
    SquishScratch scratch;
    ApiSession api;
    SquishFixture fx = SimpleBase(3);
    if (c.reuse) {
      size_t free = fx.AddFree(500);
      fx.freeChain.emplace({free});
    }
    WrittenBase wb = fx.Write(scratch.dir(), "area");
    SquishDump before = ReadBase(wb.path);
    FaultPlatform faults; // the area writes through the table it is opened under
    SquishArea area(wb.path);
    const AreaOps &ops = area.ops();
    MsgHandle *m = ops.MessageOpen(area.get(), OpenCreate, 0);
    ASSERT_NE(m, nullptr) << LastApiError;
    MsgHeader h = MakeHeader("B", "A", "New");
    std::string text(100, 'n');
    faults.FailWriteAt(c.nth);
    EXPECT_EQ(ops.MessageWrite(m, 0, &h, text.data(), 100, 100, 0, nullptr), -1);
    faults.ResetCounts();
    ASSERT_EQ(ops.MessageClose(m), 0);

    SquishDump d = ReadBase(wb.path);
    EXPECT_EQ(d.header.dwMessageCount, 3u);
    EXPECT_EQ(d.header.foFirst, before.header.foFirst);
    EXPECT_EQ(d.header.foLast, before.header.foLast);
    EXPECT_EQ(d.MessageChain(), before.MessageChain());
    EXPECT_EQ(BackwardChain(d), before.MessageChain());
    EXPECT_EQ(Subjects(d), SubjectRange(1, 3));
  }
}

// A replacement whose write fails after its old frame went to the free
// chain must not leave the message chain running through that free frame
// (the messages behind it would be lost to every walk of the chain), nor
// lose the message: the change is completed by the next holder of byte 0,
// which gives the old copy back under its number and UID (the journal holds
// its lengths), and every other message stays on the chain, both ways,
// under its own number and UID. Without the area lock the placing is one
// change: the old copy's lengths into the journal (its records, then its
// slot: writes 1 to 3), the old frame freed (4), the file grown (5), then
// the new frame's header and the links of its two neighbours (6 to 8);
// under the lock every write of the whole replacement, up to the unlock.
TEST(SquishWrite, FailedReplacementKeepsEveryMessage) {
  const MsgHeader h = MakeHeader("B", "A", "Replacement");
  const std::string text(400, 'r'); // larger than the old frame: the file grows
  for (bool locked : {false, true}) {
    int writes = 8; // locked: counted by the first round (nth 0: none fails)
    for (int nth = locked ? 0 : 4; nth <= writes; ++nth) {
      SCOPED_TRACE(std::string(locked ? "locked" : "unlocked") + ", write " + std::to_string(nth));
      SquishScratch scratch;
      ApiSession api;
      WrittenBase wb = SimpleBase(3).Write(scratch.dir(), "area");
      SquishDump before = ReadBase(wb.path);
      int16_t written = -1;
      {
        FaultPlatform faults; // the area writes through the table it is opened under
        SquishArea area(wb.path);
        const AreaOps &ops = area.ops();
        if (locked) {
          ASSERT_EQ(area.Lock(), 0) << LastApiError;
        }
        MsgHandle *m = ops.MessageOpen(area.get(), OpenCreate, 2);
        ASSERT_NE(m, nullptr) << LastApiError;
        faults.ResetCounts();
        if (nth > 0) faults.FailWriteAt(nth);
        written = ops.MessageWrite(m, 0, &h, text.data(), 400, 400, 0, nullptr);
        if (!locked) {
          EXPECT_EQ(written, -1);
        }
        ASSERT_EQ(ops.MessageClose(m), 0);
        if (locked) area.Unlock();
        if (nth == 0) writes = faults.Calls(Slot::WriteAt);
      }
      {
        SquishArea next(wb.path); // completes what the cut left
        ASSERT_EQ(next.Lock(), 0) << LastApiError;
        ASSERT_EQ(next.Unlock(), 0);
      }
      SquishDump d = ReadBase(wb.path);
      EXPECT_EQ(Problems(d), "");
      EXPECT_EQ(BackwardChain(d), d.MessageChain());
      EXPECT_EQ(d.Uids(), before.Uids());
      std::vector<std::string> texts;
      for (const DumpFrame *f : d.Messages()) texts.push_back(f->text);
      ASSERT_EQ(texts.size(), 3u);
      EXPECT_EQ(texts[0], "Text 1");
      EXPECT_EQ(texts[1], written == 0 ? text : "Text 2");
      EXPECT_EQ(texts[2], "Text 3");
    }
    if (locked) {
      EXPECT_GT(writes, 8);
    }
  }
}

// Message numbers move down when an earlier message is killed, but a UID
// never changes: a message opened for creation or replacement and written
// after such a kill is placed and indexed as the message it reserved, with
// the links its frame has now, and no other message's index entry or frame
// is touched.
TEST(SquishWrite, WriteAfterAnEarlierKillFindsItsReservedMessageByUid) {
  struct Case { const char *name; uint32_t open; bool locked; };
  const Case cases[] = {{"new, unlocked", 0, false}, {"new, locked", 0, true},
                        {"replacement, unlocked", 3, false}, {"replacement, locked", 3, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SquishScratch scratch;
    ApiSession api;
    WrittenBase wb = SimpleBase(4).Write(scratch.dir(), "area");
    SquishDump before = ReadBase(wb.path);
    SquishArea area(wb.path);
    const AreaOps &ops = area.ops();
    if (c.locked) { ASSERT_EQ(area.Lock(), 0); }
    MsgHandle *m = ops.MessageOpen(area.get(), OpenCreate, c.open);
    ASSERT_NE(m, nullptr) << LastApiError;
    ASSERT_EQ(area.Kill(2), 0) << LastApiError;
    MsgHeader h = MakeHeader("B", "A", "Written");
    std::string text(400, 'w');
    ASSERT_EQ(ops.MessageWrite(m, 0, &h, text.data(), 400, 400, 0, nullptr), 0) << LastApiError;
    ASSERT_EQ(ops.MessageClose(m), 0);
    if (c.locked) { ASSERT_EQ(area.Unlock(), 0); }

    SquishDump d = ReadBase(wb.path);
    EXPECT_EQ(Problems(d), "");
    std::vector<uint32_t> uids = {before.index[0].dwUid, before.index[2].dwUid,
                                  before.index[3].dwUid};
    std::vector<std::string> subjects = {"Message 1", "Message 3", "Message 4"};
    if (c.open == 0) {
      uids.push_back(5);
      subjects.push_back("Written");
    } else {
      subjects[1] = "Written";
    }
    EXPECT_EQ(Subjects(d), subjects);
    EXPECT_EQ(d.Uids(), uids);
    EXPECT_EQ(BackwardChain(d), d.MessageChain());
    for (uint32_t n = 1; n <= subjects.size(); ++n) EXPECT_EQ(area.Subject(n), subjects[n - 1]);
  }
}

// Closing an unwritten create-mode handle after an earlier message was
// killed still gives back what it reserved: the new message's number, or the
// replaced message as it was.
TEST(SquishWrite, UnwrittenCreateHandleGivesItsReservationBackAfterAnEarlierKill) {
  for (uint32_t open : {0u, 3u}) {
    SCOPED_TRACE("opened " + std::to_string(open));
    SquishSetup setup(SimpleBase(4));
    WrittenBase &wb = setup.wb;
    SquishArea &area = setup.area;
    const AreaOps &ops = area.ops();
    MsgHandle *m = ops.MessageOpen(area.get(), OpenCreate, open);
    ASSERT_NE(m, nullptr) << LastApiError;
    ASSERT_EQ(area.Kill(2), 0) << LastApiError;
    ASSERT_EQ(ops.MessageClose(m), 0) << LastApiError;

    SquishDump d = ReadBase(wb.path);
    EXPECT_EQ(Problems(d), "");
    EXPECT_EQ(d.header.dwMessageCount, 3u);
    EXPECT_EQ(Subjects(d), (std::vector<std::string>{"Message 1", "Message 3", "Message 4"}));
    EXPECT_EQ(area.Subject(2), "Message 3");
  }
}

// A rewrite in place through a handle opened before an earlier message was
// killed updates the index entry that names its own frame, and carries its
// own UID: the message that now holds the handle's old number keeps its
// entry.
TEST(SquishWrite, RewriteInPlaceAfterAnEarlierKillUpdatesItsOwnEntry) {
  SquishScratch scratch;
  ApiSession api;
  WrittenBase wb = SimpleBase(4).Write(scratch.dir(), "area");
  SquishDump before = ReadBase(wb.path);
  SquishArea area(wb.path);
  const AreaOps &ops = area.ops();
  MsgHandle *m = ops.MessageOpen(area.get(), OpenChange, 3);
  ASSERT_NE(m, nullptr) << LastApiError;
  ASSERT_EQ(area.Kill(1), 0) << LastApiError;
  MsgHeader h = MakeHeader("Someone Else", "A", "Message 3");
  ASSERT_EQ(ops.MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0) << LastApiError;
  ASSERT_EQ(ops.MessageClose(m), 0);

  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), (std::vector<std::string>{"Message 2", "Message 3", "Message 4"}));
  EXPECT_EQ(d.Uids(), (std::vector<uint32_t>{before.index[1].dwUid, before.index[2].dwUid,
                                             before.index[3].dwUid}));
  ASSERT_EQ(d.index.size() >= 3, true);
  EXPECT_EQ(d.index[1].foFrame, before.index[2].foFrame);
  EXPECT_EQ(d.index[1].dwNameHash, SqNameHash("someone else"));
  EXPECT_EQ(d.index[2].foFrame, before.index[3].foFrame);
  const DumpFrame *f = d.FrameAt(before.index[2].foFrame);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(uint32_t{f->header.replies[9]}, before.index[2].dwUid);
  EXPECT_EQ(area.Subject(3), "Message 4");
}

TEST(SquishWrite, ManyNewMessagesInALockedArea) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx = ShuffledBase(5);
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  ASSERT_EQ(area.Lock(), 0);
  std::vector<std::string> expected = SubjectRange(1, 5);
  for (int i = 0; i < 150; ++i) {
    std::string subject = "New " + std::to_string(i);
    ASSERT_EQ(WriteNew(area, MakeHeader("R", "W", subject), "body " + std::to_string(i)), 0) << i;
    expected.push_back(subject);
  }
  SquishDump locked = ReadLockedBase(wb.path, area.get());
  EXPECT_EQ(Problems(locked), "");
  ASSERT_EQ(area.Unlock(), 0);
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), expected);
  EXPECT_EQ(d.FreeChain().size(), 1u); // its one free frame is too small to reuse
}

} // namespace
} // namespace testsupport

namespace testsupport {
namespace {

// A new message in an area at its limit first trims the oldest unprotected
// messages, so that the new one brings the area back to the limit.
TEST(SquishWrite, NewMessageInAFullAreaTrimsToTheLimitFirst) {
  SquishScratch scratch;
  ApiSession api;
  SquishFixture fx = ShuffledBase(6);
  fx.header.dwMessageLimit = 5;
  fx.header.dwKeepFirst = 2;
  WrittenBase wb = fx.Write(scratch.dir(), "area");
  SquishArea area(wb.path);
  ASSERT_EQ(WriteNew(area, MakeHeader("R", "W", "Newest"), "n"), 0) << LastApiError;
  SquishDump d = ReadBase(wb.path);
  EXPECT_EQ(Problems(d), "");
  EXPECT_EQ(Subjects(d), (std::vector<std::string>{"Message 1", "Message 2", "Message 5",
                                                   "Message 6", "Newest"}));
  EXPECT_EQ(d.Uids(), (std::vector<uint32_t>{1, 2, 5, 6, 7}));
}

} // namespace
} // namespace testsupport
