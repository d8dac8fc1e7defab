// *.MSG messages: open with the special numbers and new numbers, read with
// the kludge block moved into the header, write, kill, number lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/fault_platform.h"
#include "tests/support/msg_builder.h"
#include "tests/support/temp_dir.h"

using testsupport::DecodeMsgFile;
using testsupport::EncodeMsgFile;
using testsupport::FaultPlatform;
using testsupport::MsgFile;
using testsupport::SimpleMsg;
using testsupport::Slot;
using testsupport::TempDir;

namespace {

// Sender name of the high-water message, used here to build message-one files that carry a mark.
const std::string kHighWaterName = "-=|\xFFSquishMail\xFF|=-";
const std::string kIntlBody = "\x01INTL 2:200/1 2:100/1\r\x01" "FMPT 3\rHello";

// Same walk as in the area tests, from the lowest number upward, without checking the final error.
std::vector<uint32_t> Walk(MsgArea *area) {
  std::vector<uint32_t> numbers;
  for (uint32_t n = area->ops->UidToNumber(area, 0, UidAtOrAbove); n != 0;
       n = area->ops->UidToNumber(area, n + 1, UidAtOrAbove))
    numbers.push_back(n);
  return numbers;
}

class MsgFixture : public ::testing::Test {
 protected:
  // Unlike the area tests, the default zone here is 1, so the zone-2 addresses below are outside
  // it.
  void SetUp() override {
    Start(1);
    dir.MakeDir("area");
  }
  // Tests that closed the area themselves set area_ to nullptr, and so are skipped here.
  void TearDown() override {
    if (area_ != nullptr) {
      EXPECT_EQ(area_->ops->AreaClose(area_), 0) << LastApiError;
    }
  }
  void Start(uint16_t zone) {
    ApiStartup startup{};
    startup.requiredVersion = 1;
    startup.defaultZone = zone;
    MsgOpenApi(&startup);
  }
  void Put(const std::string &name, const MsgFile &m) const {
    dir.WriteFile("area/" + name, EncodeMsgFile(m));
  }
  MsgFile Get(const std::string &name) const { return DecodeMsgFile(dir.ReadFile("area/" + name)); }
  // Closes the area now, while a table it was opened under is still there.
  void CloseArea() {
    EXPECT_EQ(area_->ops->AreaClose(area_), 0) << LastApiError;
    area_ = nullptr;
  }
  // The area is kept in area_ so that TearDown can close it.
  MsgArea *Open(uint16_t kind = KindMsgDirectory) {
    area_ = AreaOpen(dir.Path("area").c_str(), AreaOpenExisting, kind);
    EXPECT_NE(area_, nullptr) << LastApiError;
    return area_;
  }
  MsgHandle *OpenMsg(uint16_t mode, uint32_t number) {
    return area_->ops->MessageOpen(area_, mode, number);
  }
  uint32_t Read(MsgHandle *m, MsgHeader *header, uint32_t offset, uint32_t textSize, char *text,
                uint32_t controlSize = 0, char *control = nullptr) {
    return area_->ops->MessageRead(m, header, offset, textSize, text, controlSize, control);
  }
  int16_t Close(MsgHandle *m) { return area_->ops->MessageClose(m); }
  // Header, text and control of a whole message, read at once.
  struct Whole {
    MsgHeader header;
    std::string text;
    std::string control;
  };
  // Header, up to 4096 text bytes and up to 512 control bytes come from a single read. The control
  // buffer is zero-filled, so a shorter copy still ends in a NUL. On an open failure an empty
  // Whole is returned.
  Whole ReadWhole(uint32_t number) {
    Whole w{};
    MsgHandle *m = OpenMsg(OpenRead, number);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return w;
    std::vector<char> text(4096), control(512, '\0');
    uint32_t n = Read(m, &w.header, 0, text.size(), text.data(), control.size(), control.data());
    EXPECT_NE(n, 0xFFFFFFFFu);
    w.text.assign(text.data(), n);
    w.control = control.data();
    Close(m);
    return w;
  }

  TempDir dir;
  MsgArea *area_ = nullptr;
};

// ---- open: special numbers and new numbers ------------------------------------

TEST_F(MsgFixture, PreviousAndNextWalkTheListedNumbers) {
  // Each file's own name is its sender name, so a header read shows which file was opened.
  for (const char *name : {"1.msg", "3.msg", "20.msg"}) Put(name, SimpleMsg(name));
  Open();
  MsgHandle *m = OpenMsg(OpenRead, 3);
  ASSERT_NE(m, nullptr);
  // Opening by number makes that number current.
  EXPECT_EQ(area_->currentNumber, 3u);
  Close(m);

  // PreviousMessage moves from 3 to the next listed number below it, which is 1. From 1 there is
  // none, so it fails with ErrNotFound.
  m = OpenMsg(OpenRead, PreviousMessage);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area_->currentNumber, 1u);
  Close(m);
  EXPECT_EQ(OpenMsg(OpenRead, PreviousMessage), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);

  // CurrentMessage reopens message 1, as the failed PreviousMessage left it current.
  m = OpenMsg(OpenRead, CurrentMessage);
  ASSERT_NE(m, nullptr);
  MsgHeader header;
  Read(m, &header, 0, 0, nullptr);
  EXPECT_STREQ(header.fromName, "1.msg");
  Close(m);

  // NextMessage from 3 skips the gap to 20. From 20 it fails, and the current number stays 20.
  area_->currentNumber = 3;
  m = OpenMsg(OpenRead, NextMessage);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area_->currentNumber, 20u);
  Close(m);
  EXPECT_EQ(OpenMsg(OpenRead, NextMessage), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_EQ(area_->currentNumber, 20u);
}

TEST_F(MsgFixture, OpenByNumberNeedsAListedMessageExceptToCreate) {
  for (const char *name : {"1.msg", "3.msg", "20.msg"}) Put(name, SimpleMsg(name));
  Open();
  for (uint16_t mode : {OpenRead, OpenChange, OpenReadChange}) {
    EXPECT_EQ(OpenMsg(mode, 5), nullptr);
    EXPECT_EQ(LastApiError, ErrNotFound);
  }
  // 65539 truncated to 16 bits would be 3; the lookup must fail instead.
  EXPECT_EQ(OpenMsg(OpenRead, 65536 + 3), nullptr); // never wraps onto 3
  EXPECT_EQ(LastApiError, ErrNotFound);

  // Only OpenCreate accepts an unlisted number. It makes 5.msg and puts 5 in order between 3 and
  // 20.
  MsgHandle *m = OpenMsg(OpenCreate, 5);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area_->currentNumber, 5u);
  Close(m);
  EXPECT_TRUE(dir.Exists("area/5.msg"));
  EXPECT_EQ(Walk(area_), (std::vector<uint32_t>{1, 3, 5, 20}));
  EXPECT_EQ(area_->messageCount, 4u);
  EXPECT_EQ(area_->highestNumber, 20u);

  // A given number above the highest raises it: a walk up to highestNumber
  // reaches it, and the next new message comes after it.
  m = OpenMsg(OpenCreate, 40);
  // Creating 40 above the highest raises highestNumber to 40, so the next new number (0) becomes
  // 41.
  ASSERT_NE(m, nullptr);
  Close(m);
  EXPECT_EQ(area_->highestNumber, 40u);
  m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area_->currentNumber, 41u);
  Close(m);
  EXPECT_EQ(Walk(area_), (std::vector<uint32_t>{1, 3, 5, 20, 40, 41}));

  // 65536 is past the 16-bit range and is refused as a bad argument, not as not-found.
  EXPECT_EQ(OpenMsg(OpenCreate, 65536), nullptr);
  EXPECT_EQ(LastApiError, ErrBadArgument);
}

TEST_F(MsgFixture, NewMessagesInEchoAreasKeepNumberOneFree) {
  // In an echo area an empty directory still gives a first new number of 2, keeping number one for
  // the mark.
  Open(KindMsgDirectory | KindEcho);
  MsgHandle *m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area_->currentNumber, 2u);
  EXPECT_EQ(area_->highestNumber, 2u);
  Close(m);
  EXPECT_TRUE(dir.Exists("area/2.msg"));
  EXPECT_FALSE(dir.Exists("area/1.msg"));
}

TEST_F(MsgFixture, NewMessageNoticesFilesOfOtherPrograms) {
  Put("1.msg", SimpleMsg("one"));
  Open();
  // Another program writes 2.MSG and 3.msg, and is still writing 4.msg.
  Put("2.MSG", SimpleMsg("other", "theirs\r"));
  // 4.msg is too short to list. Even so, the new message takes 5 and not 4, so the partly written
  // file is neither listed nor overwritten.
  Put("3.msg", SimpleMsg("other"));
  dir.WriteFile("area/4.msg", "partial");
  MsgHandle *m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area_->currentNumber, 5u);
  Close(m);
  EXPECT_FALSE(dir.Exists("area/2.msg")); // no second file beside 2.MSG
  EXPECT_EQ(Get("2.MSG").body, "theirs\r");
  EXPECT_EQ(dir.ReadFile("area/4.msg"), "partial");
  EXPECT_EQ(Walk(area_), (std::vector<uint32_t>{1, 2, 3, 5}));
}

TEST_F(MsgFixture, MixedCaseFilesAreReadWrittenAndKilledByTheirOwnName) {
  Put("1.MSG", SimpleMsg("upper", "one\r"));
  Put("2.mSg", SimpleMsg("mixed", "two\r"));
  Open();
  EXPECT_EQ(ReadWhole(1).text, "one\r");
  EXPECT_STREQ(ReadWhole(2).header.fromName, "mixed");

  MsgHandle *m = OpenMsg(OpenCreate, 1); // replace: the same file, emptied
  ASSERT_NE(m, nullptr);
  MsgHeader header{};
  std::strcpy(header.fromName, "new");
  // A new sender and one byte of text are written into the emptied file.
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &header, "x", 1, 1, 0, nullptr), 0);
  Close(m);
  // The replacement went into 1.MSG itself; no lower-case twin was made.
  EXPECT_FALSE(dir.Exists("area/1.msg"));
  EXPECT_EQ(Get("1.MSG").from, "new");

  // The kill removes 2.mSg by its own spelling.
  EXPECT_EQ(area_->ops->MessageKill(area_, 2), 0);
  EXPECT_FALSE(dir.Exists("area/2.mSg"));
  EXPECT_EQ(Walk(area_), std::vector<uint32_t>{1});
}

// ---- read -------------------------------------------------------------------

TEST_F(MsgFixture, FirstReadMovesIntlAndFmptIntoTheHeader) {
  Put("4.msg", SimpleMsg("Joe", kIntlBody));
  Open();
  MsgHandle *m = OpenMsg(OpenRead, 4);
  ASSERT_NE(m, nullptr);
  MsgHeader header;
  char text[1000];
  char control[100];
  std::memset(control, 'z', sizeof control);
  // With the header read in the same call, the kludges end up in the header: the text is just
  // "Hello" and the control buffer is empty.
  EXPECT_EQ(Read(m, &header, 0, sizeof text, text, sizeof control, control), 5u);
  EXPECT_EQ(std::string(text, 5), "Hello");
  // The position stands after the text that was returned.
  EXPECT_EQ(area_->ops->PositionGet(m), 5u);
  // Origin 2:100/1.3 combines the second INTL address with the FMPT point. Destination 2:200/1.0
  // is the first INTL address, which has no point.
  EXPECT_EQ((std::vector<uint16_t>{header.origin.zone, header.origin.net, header.origin.node,
                                   header.origin.point}),
            (std::vector<uint16_t>{2, 100, 1, 3}));
  EXPECT_EQ((std::vector<uint16_t>{header.destination.zone, header.destination.net,
                                   header.destination.node, header.destination.point}),
            (std::vector<uint16_t>{2, 200, 1, 0}));
  EXPECT_STREQ(control, "");
  EXPECT_EQ(area_->ops->TextLength(m), 5u);
  // The kludges are still counted as control text, even though this read moved them into the
  // header.
  EXPECT_EQ(area_->ops->ControlLength(m), 29u); // as cut, with its NUL

  // A second header read through the handle gives the same addresses.
  MsgHeader again;
  // A header-only read through the same handle returns 0 text bytes and repeats the addresses.
  EXPECT_EQ(Read(m, &again, 0, 0, nullptr), 0u);
  EXPECT_EQ(std::memcmp(&again.origin, &header.origin, sizeof header.origin), 0);
  EXPECT_EQ(std::memcmp(&again.destination, &header.destination, sizeof header.destination), 0);
  Close(m);
}

TEST_F(MsgFixture, HeaderOnlyReadStillCarriesTheKludgeAddresses) {
  Put("4.msg", SimpleMsg("Joe", kIntlBody));
  Open();
  MsgHandle *m = OpenMsg(OpenRead, 4);
  ASSERT_NE(m, nullptr);
  MsgHeader header;
  EXPECT_EQ(Read(m, &header, 0, 0, nullptr), 0u);
  EXPECT_EQ(header.origin.zone, 2);
  EXPECT_EQ(header.origin.point, 3);
  EXPECT_EQ(header.destination.zone, 2);
  Close(m);
}

TEST_F(MsgFixture, KludgesLeaveControlOnlyAtTheFirstHeaderRead) {
  Put("4.msg", SimpleMsg("Joe", kIntlBody));
  Open();
  MsgHandle *m = OpenMsg(OpenRead, 4);
  ASSERT_NE(m, nullptr);
  char control[100] = {};
  // With no header asked for, the kludges go to the control buffer, each starting with \x01 and
  // without its CR.
  EXPECT_EQ(Read(m, nullptr, 0, 0, nullptr, sizeof control, control), 0u);
  EXPECT_STREQ(control, "\x01INTL 2:200/1 2:100/1\x01" "FMPT 3");
  MsgHeader header;
  std::memset(control, 0, sizeof control);
  Read(m, &header, 0, 0, nullptr, sizeof control, control);
  // The second read asks for the header, so the kludges go into it and the control buffer stays
  // empty, while the point still reads 3.
  EXPECT_STREQ(control, "");
  EXPECT_EQ(header.origin.point, 3);
  // A short control buffer receives a cut copy.
  char small[4] = {'a', 'b', 'c', 'd'};
  Close(m);
  m = OpenMsg(OpenRead, 4);
  // A 3-byte buffer gets "\x01IN" and no NUL. The fourth byte, 'd', is left alone, so nothing is
  // written past the size given.
  Read(m, nullptr, 0, 0, nullptr, 3, small);
  EXPECT_EQ(std::string(small, 4), "\x01IN" "d");
  Close(m);
}

TEST_F(MsgFixture, SmallFirstReadGoesThroughTheFirstReadBuffer) {
  // The block is the 12-byte MSGID line; the text is the 18 bytes after it.
  Put("4.msg", SimpleMsg("Joe", "\x01MSGID: 1 2\rfirst line\rsecond\r"));
  Open();
  MsgHandle *m = OpenMsg(OpenRead, 4);
  ASSERT_NE(m, nullptr);
  char text[100];
  // Unlike the 1000-byte first read of the next test, this 100-byte first read returns no text,
  // and the position stays 0.
  EXPECT_EQ(Read(m, nullptr, 0, sizeof text, text), 0u); // the block is read instead
  EXPECT_EQ(area_->ops->PositionGet(m), 0u);
  EXPECT_EQ(Read(m, nullptr, 0, sizeof text, text), 18u);
  EXPECT_EQ(std::string(text, 18), "first line\rsecond\r");
  // Offset 6 skips "first " in the text, so the block is not counted. The position then stands at
  // 6 + 4 = 10.
  EXPECT_EQ(Read(m, nullptr, 6, 4, text), 4u); // offsets count behind the block
  EXPECT_EQ(std::string(text, 4), "line");
  EXPECT_EQ(area_->ops->PositionGet(m), 10u);
  EXPECT_EQ(area_->ops->PositionSet(m, 2), 0);
  EXPECT_EQ(area_->ops->PositionGet(m), 2u);
  Close(m);
}

TEST_F(MsgFixture, LongFirstReadCutsTheBlockFromTheCallersBuffer) {
  std::string text(3000, 't');
  // The block is "AREA:FOO\r" (9 bytes) plus "\x01PID: x\r" (8 bytes), which is 17.
  Put("4.msg", SimpleMsg("Joe", "AREA:FOO\r\x01PID: x\r" + text));
  Open();
  MsgHandle *m = OpenMsg(OpenRead, 4);
  ASSERT_NE(m, nullptr);
  std::vector<char> buffer(1000);
  uint32_t n = Read(m, nullptr, 0, buffer.size(), buffer.data());
  // The caller's buffer is filled from the file, and the 17-byte block is cut from its front,
  // leaving 983 text bytes.
  EXPECT_EQ(n, 1000u - 17u);
  EXPECT_EQ(std::string(buffer.data(), n), text.substr(0, n));
  // The next read at offset 983 fills the whole buffer, since 3000 bytes of text remain to draw
  // on.
  EXPECT_EQ(Read(m, nullptr, n, buffer.size(), buffer.data()), 1000u);
  EXPECT_EQ(area_->ops->TextLength(m), 3000u);
  // Stored as "\x01AREA:FOO" (9) plus "\x01PID: x" (7) plus a NUL, the cut block also counts 17.
  EXPECT_EQ(area_->ops->ControlLength(m), 17u);
  Close(m);
}

TEST_F(MsgFixture, StoredHeaderConversion) {
  MsgFile f;
  // The tab and the \x01 each become a space when read.
  f.from = "Name\twith\x01" "controls";
  f.to = std::string(40, 'T'); // no NUL in its field
  f.subject = "Re: things";
  f.date = "05 Jan 95  13:45:10";
  f.origNet = 100, f.origNode = 7, f.destNet = 200, f.destNode = 9;
  // Point 4 is stored with the cost word holding its complement ~4.
  f.origPoint = 4, f.cost = static_cast<uint16_t>(~4);
  f.arrivedDate = static_cast<uint16_t>((2001 - 1980) << 9 | 2 << 5 | 3);
  f.arrivedTime = static_cast<uint16_t>(4 << 11 | 5 << 5 | 3);
  f.replyTo = 3, f.nextReply = 9, f.attributes = 0x8105;
  f.body = "text\r";
  Put("4.msg", f);
  f.origPoint = 4, f.cost = 0; // the times-read word without its complement
  Put("5.msg", f);
  Open();
  Whole w = ReadWhole(4);
  MsgHeader &h = w.header;
  // The tab and the \x01 are each replaced by a space.
  EXPECT_STREQ(h.fromName, "Name with controls");
  // The 40 characters with no NUL are cut to 35.
  EXPECT_EQ(std::string(h.toName), std::string(35, 'T'));
  EXPECT_STREQ(h.subject, "Re: things");
  EXPECT_STREQ(h.asciiDate, "05 Jan 95  13:45:10");
  // Written stamp 0: from the date text. Arrived: the stored stamp.
  EXPECT_EQ(h.writtenAt.date, (1995 - 1980) << 9 | 1 << 5 | 5);
  // "05 Jan 95  13:45:10" gives date 15<<9 | 1<<5 | 5 and time 13<<11 | 45<<5 | 5; the seconds are
  // stored in two-second units, so 10 becomes 5.
  EXPECT_EQ(h.writtenAt.time, 13 << 11 | 45 << 5 | 5);
  EXPECT_EQ(h.arrivedAt.date, f.arrivedDate);
  EXPECT_EQ(h.arrivedAt.time, f.arrivedTime);
  // Without an INTL line both zones are the default zone 1.
  EXPECT_EQ((std::vector<uint16_t>{h.origin.zone, h.origin.net, h.origin.node, h.origin.point}),
            (std::vector<uint16_t>{1, 100, 7, 4}));
  EXPECT_EQ((std::vector<uint16_t>{h.destination.zone, h.destination.net, h.destination.node,
                                   h.destination.point}),
            (std::vector<uint16_t>{1, 200, 9, 0}));
  EXPECT_EQ(uint32_t{h.replyTo}, 3u); // packed fields are copied, not bound
  EXPECT_EQ(uint32_t{h.replies[0]}, 9u);
  EXPECT_EQ(h.attributes, 0x8105u);
  EXPECT_EQ(h.utcOffset, 0);
  // With a cost of 0 the point word is not taken, so message 5 reads with point 0.
  EXPECT_EQ(ReadWhole(5).header.origin.point, 0);
}

TEST_F(MsgFixture, EmptyBodyHasNoControlInformation) {
  Put("4.msg", SimpleMsg("Joe", ""));
  Open();
  MsgHandle *m = OpenMsg(OpenRead, 4);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area_->ops->TextLength(m), 0u);
  // An empty body has no control block at all, so the control length is the all-ones failure value
  // and not 0.
  EXPECT_EQ(area_->ops->ControlLength(m), 0xFFFFFFFFu);
  char text[600];
  EXPECT_EQ(Read(m, nullptr, 0, sizeof text, text), 0u);
  Close(m);
}

TEST_F(MsgFixture, ShortHeaderAndFailedReadsAreBadFiles) {
  Put("4.msg", SimpleMsg("Joe"));
  FaultPlatform faults; // the area reads through the table it is opened under
  Open();
  // The scan listed the full file, so the open succeeds; only the header read finds the file too
  // short.
  dir.WriteFile("area/4.msg", std::string(100, 'x')); // shrunk after the scan
  MsgHandle *m = OpenMsg(OpenRead, 4);
  ASSERT_NE(m, nullptr);
  MsgHeader header;
  EXPECT_EQ(Read(m, &header, 0, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(LastApiError, ErrBadFile);
  Close(m);

  Put("4.msg", SimpleMsg("Joe"));
  m = OpenMsg(OpenRead, 4);
  ASSERT_NE(m, nullptr);
  // The next file read fails, and the text read reports a bad file.
  faults.FailReadAt(1);
  char text[600];
  EXPECT_EQ(Read(m, nullptr, 0, sizeof text, text), 0xFFFFFFFFu);
  EXPECT_EQ(LastApiError, ErrBadFile);
  Close(m);
  // The area is closed here, while the fault table it was opened under is still in scope.
  CloseArea();
}

// ---- write ------------------------------------------------------------------

MsgHeader HeaderFor(NetAddress origin, NetAddress destination) {
  MsgHeader h{};
  std::strcpy(h.fromName, "Sender");
  std::strcpy(h.toName, "Receiver");
  std::strcpy(h.subject, "Subject");
  h.origin = origin;
  h.destination = destination;
  h.writtenAt = MsgStamp{static_cast<uint16_t>(15 << 9 | 1 << 5 | 5), static_cast<uint16_t>(13 << 11)};
  h.arrivedAt = h.writtenAt;
  h.attributes = AttrLocal | AttrScanned;
  return h;
}

TEST_F(MsgFixture, WriteInTheDefaultZoneAddsNoKludges) {
  Open();
  // Zone 1 on both ends matches the default zone, so no INTL or FMPT line is added.
  MsgHandle *m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  MsgHeader h = HeaderFor({1, 100, 1, 0}, {1, 200, 2, 0});
  h.replyTo = 7;
  h.replies[0] = 8;
  // The number 0 here and in the other writes starts the text from the beginning; a 1 appends.
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, "Hi\r", 3, 3, 0, nullptr), 0);
  Close(m);
  MsgFile f = Get("1.msg");
  EXPECT_EQ(f.body, "Hi\r");
  EXPECT_EQ(f.from, "Sender");
  EXPECT_EQ(f.date, "05 Jan 95  13:00:00"); // made from the written stamp
  EXPECT_EQ(f.origNet, 100);
  EXPECT_EQ(f.destNode, 2);
  EXPECT_EQ(f.origPoint | f.cost, 0);
  EXPECT_EQ(f.writtenDate, h.writtenAt.date);
  EXPECT_EQ(f.replyTo, 7);
  EXPECT_EQ(f.nextReply, 8);
  EXPECT_EQ(f.attributes, AttrLocal); // 16 bits only
}

// The origin in zone 2 is outside the default zone 1, so the body starts with INTL (destination
// first) and with FMPT for point 3.
TEST_F(MsgFixture, WriteOutsideTheDefaultZoneAddsIntlOnce) {
  Open();
  MsgHandle *m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  MsgHeader h = HeaderFor({2, 100, 1, 3}, {1, 200, 2, 0});
  std::strcpy(h.asciiDate, "01 Feb 03  04:05:06");
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  // Writing the same header twice still puts the INTL and FMPT lines into the body once.
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  const char control[] = "\x01MSGID: 2:100/1.3 1\x01" "AREA:FOO";
  // Each control kludge becomes a CR-ended line before the text. AREA:FOO is written without its
  // \x01.
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, nullptr, "Body\r", 5, 5, sizeof control, control), 0);
  Close(m);
  MsgFile f = Get("1.msg");
  EXPECT_EQ(f.body, "\x01INTL 1:200/2 2:100/1\r\x01" "FMPT 3\r\x01MSGID: 2:100/1.3 1\rAREA:FOO\rBody\r");
  EXPECT_EQ(f.origPoint, 3);
  // Point 3 is also stored in the header, with its complement in the cost word.
  EXPECT_EQ(f.cost, static_cast<uint16_t>(~3));
  // A date text given by the caller is kept instead of one made from the stamp.
  EXPECT_EQ(f.date, "01 Feb 03  04:05:06");

  // What was written reads back as it was given.
  Whole w = ReadWhole(1);
  // Reading it back restores the addresses and returns AREA:FOO with its \x01 again.
  EXPECT_EQ(std::memcmp(&w.header.origin, &h.origin, sizeof h.origin), 0);
  EXPECT_EQ(std::memcmp(&w.header.destination, &h.destination, sizeof h.destination), 0);
  EXPECT_EQ(w.text, "Body\r");
  EXPECT_EQ(w.control, "\x01MSGID: 2:100/1.3 1\x01" "AREA:FOO");
}

// A header written first on its own, then again with the body: the body
// goes behind the address lines the first write put there, not over them.
TEST_F(MsgFixture, BodyWrittenWithALaterHeaderKeepsTheAddressLines) {
  Open();
  MsgHandle *m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  MsgHeader h = HeaderFor({2, 100, 1, 3}, {1, 200, 2, 0});
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  const char control[] = "\x01MSGID: 2:100/1.3 1";
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, "Body\r", 5, 5, sizeof control, control), 0);
  Close(m);
  EXPECT_EQ(Get("1.msg").body, "\x01INTL 1:200/2 2:100/1\r\x01" "FMPT 3\r\x01MSGID: 2:100/1.3 1\rBody\r");

  // Second message: a header first, then a body with no control part. The text still follows the
  // address lines.
  m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, "Text only\r", 10, 10, 0, nullptr), 0);
  Close(m);
  EXPECT_EQ(Get("2.msg").body, "\x01INTL 1:200/2 2:100/1\r\x01" "FMPT 3\rText only\r");
}

TEST_F(MsgFixture, AppendedTextGoesToTheEnd) {
  Open();
  MsgHandle *m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  MsgHeader h = HeaderFor({1, 100, 1, 0}, {1, 200, 2, 0});
  // The total of 12 is the whole text, 4 + 4 + 4; the two later calls pass 1 to append.
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, "one ", 4, 12, 0, nullptr), 0);
  EXPECT_EQ(area_->ops->MessageWrite(m, 1, nullptr, "two ", 4, 12, 0, nullptr), 0);
  EXPECT_EQ(area_->ops->MessageWrite(m, 1, nullptr, "end\r", 4, 12, 0, nullptr), 0);
  Close(m);
  EXPECT_EQ(Get("1.msg").body, "one two end\r");
}

TEST_F(MsgFixture, HeaderRewriteLeavesTheBodyAlone) {
  MsgFile f = SimpleMsg("Joe", "\x01MSGID: 1\rOriginal text\r");
  Put("3.msg", f);
  Open();
  // A header from elsewhere, outside the default zone, written alone.
  MsgHandle *m = OpenMsg(OpenChange, 3);
  // Writing only a header in change mode leaves the body as it was: no INTL line is added, even
  // though the new addresses are in zone 2.
  ASSERT_NE(m, nullptr);
  MsgHeader h = HeaderFor({2, 100, 1, 4}, {2, 200, 1, 0});
  h.attributes |= AttrRead;
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  Close(m);
  MsgFile after = Get("3.msg");
  EXPECT_EQ(after.body, f.body);
  EXPECT_EQ(after.attributes & AttrRead, AttrRead);

  // Read, change, write back: the usual way to mark a message read.
  m = OpenMsg(OpenReadChange, 3);
  // The same holds in read-change mode after a header read.
  ASSERT_NE(m, nullptr);
  MsgHeader read;
  Read(m, &read, 0, 0, nullptr);
  read.attributes |= AttrSent;
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &read, nullptr, 0, 0, 0, nullptr), 0);
  Close(m);
  EXPECT_EQ(Get("3.msg").body, f.body);
}

// Links that do not fit 16 bits are stored as 0; 65535 still fits.
TEST_F(MsgFixture, LinksThatDoNotFitSixteenBitsAreStoredAsNone) {
  Open();
  MsgHandle *m = OpenMsg(OpenCreate, 0);
  ASSERT_NE(m, nullptr);
  MsgHeader h = HeaderFor({1, 100, 1, 0}, {1, 200, 2, 0});
  h.replyTo = 65536 + 5;
  h.replies[0] = 65535;
  EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  Close(m);
  MsgFile f = Get("1.msg");
  EXPECT_EQ(f.replyTo, 0);
  EXPECT_EQ(f.nextReply, 65535);
}

TEST_F(MsgFixture, ShortWritesFail) {
  // Faults are set before Open, since the area reads and writes through the table it is opened
  // under.
  FaultPlatform faults;
  Open();
  MsgHeader h = HeaderFor({2, 100, 1, 0}, {2, 200, 2, 0});
  // Zone 2 against the default zone 1 makes three writes: the header, the INTL line and the text.
  // Each run makes a different one of them fail for lack of space.
  for (int nth : {1, 2, 3}) { // header, INTL line, text
    MsgHandle *m = OpenMsg(OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    faults.FailWriteAt(nth, testsupport::WriteFault::NoSpace);
    EXPECT_EQ(area_->ops->MessageWrite(m, 0, &h, "text", 4, 4, 0, nullptr), -1) << nth;
    EXPECT_EQ(LastApiError, ErrWriteFailed) << nth;
    faults.ResetCounts(); // the fault, if it was not reached, goes
    Close(m);
  }
  CloseArea();
}

// ---- kill -------------------------------------------------------------------

TEST_F(MsgFixture, KillRemovesTheFileAndLowersTheHighest) {
  // Current is set to 3 so the test can see that a kill does not move it.
  for (const char *name : {"2.msg", "3.msg", "20.msg"}) Put(name, SimpleMsg(name));
  Open();
  area_->currentNumber = 3;
  // Killing the highest, 20, lowers highestNumber to the next listed number, 3.
  EXPECT_EQ(area_->ops->MessageKill(area_, 20), 0);
  EXPECT_FALSE(dir.Exists("area/20.msg"));
  EXPECT_EQ(area_->highestNumber, 3u);
  EXPECT_EQ(area_->messageCount, 2u);
  EXPECT_EQ(area_->currentNumber, 3u);
  EXPECT_EQ(area_->ops->MessageKill(area_, 20), -1);
  EXPECT_EQ(LastApiError, ErrNotFound);
  // 65538 truncated to 16 bits would be 2; the kill must fail, and 2.msg stays.
  EXPECT_EQ(area_->ops->MessageKill(area_, 65536 + 2), -1); // never wraps onto 2
  EXPECT_TRUE(dir.Exists("area/2.msg"));

  // A file another program removed first: the kill fails and the list stays.
  std::remove(dir.Path("area/3.msg").c_str());
  // The file is already gone, so the kill fails and the count stays 2.
  EXPECT_EQ(area_->ops->MessageKill(area_, 3), -1);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_EQ(area_->messageCount, 2u);

  EXPECT_EQ(area_->ops->MessageKill(area_, 2), 0);
  // Killing 2 leaves 3 listed, so the highest stays 3.
  EXPECT_EQ(area_->highestNumber, 3u); // 3 is still listed
}

TEST_F(MsgFixture, KillingTheMarkedMessageLowersTheMark) {
  MsgFile hw = SimpleMsg(kHighWaterName);
  hw.replyTo = 5;
  // Message one holds the mark 5.
  Put("1.msg", hw);
  for (const char *name : {"4.msg", "5.msg", "6.msg"}) Put(name, SimpleMsg(name));
  Open(KindMsgDirectory | KindEcho);
  area_->currentNumber = 6;
  // Killing the marked message 5 lowers the mark to the next listed number below it, 4.
  EXPECT_EQ(area_->ops->MessageKill(area_, 5), 0);
  EXPECT_EQ(area_->ops->HighWaterGet(area_), 4u);
  EXPECT_EQ(area_->currentNumber, 6u); // reading the mark moved nothing
  // Killing 6, above the mark, leaves the mark at 4.
  EXPECT_EQ(area_->ops->MessageKill(area_, 6), 0);
  EXPECT_EQ(area_->ops->HighWaterGet(area_), 4u);
  EXPECT_EQ(area_->ops->AreaClose(area_), 0);
  area_ = nullptr;
  // The close writes the lowered mark of 4 into message one.
  EXPECT_EQ(Get("1.msg").replyTo, 4);
}

TEST_F(MsgFixture, KillingTheHighWaterMessageItself) {
  MsgFile hw = SimpleMsg(kHighWaterName);
  hw.replyTo = 1;
  Put("1.msg", hw);
  Put("2.msg", SimpleMsg("two"));
  Open(KindMsgDirectory | KindEcho);
  area_->currentNumber = 2;
  // Killing message one removes the mark file, so the mark reads 0 and only 2 is listed.
  EXPECT_EQ(area_->ops->MessageKill(area_, 1), 0);
  EXPECT_FALSE(dir.Exists("area/1.msg"));
  EXPECT_EQ(area_->currentNumber, 2u);
  EXPECT_EQ(area_->ops->HighWaterGet(area_), 0u);
  EXPECT_EQ(Walk(area_), std::vector<uint32_t>{2});
}

// ---- numbers and UIDs --------------------------------------------------------

TEST_F(MsgFixture, UidToNumberFindsExistingNumbersAcrossGaps) {
  for (const char *name : {"1.msg", "3.msg", "20.msg"}) Put(name, SimpleMsg(name));
  Open();
  struct Case {
    uint32_t uid;
    uint16_t kind;
    // Cases cover exact hits and misses, the at-or-above and at-or-below directions across the
    // gaps, 0 and all-ones, and 65537 and 65539, which must not wrap onto 1 or 3.
    uint32_t want; // 0 = none (ErrNotFound)
  };
  const Case cases[] = {
      {3, UidExact, 3},          {4, UidExact, 0},         {0, UidExact, 0},
      {0, UidAtOrAbove, 1},      {2, UidAtOrAbove, 3},     {4, UidAtOrAbove, 20},
      {20, UidAtOrAbove, 20},    {21, UidAtOrAbove, 0},    {65536 + 1, UidAtOrAbove, 0},
      {65536 + 3, UidExact, 0},  {2, UidAtOrBelow, 1},     {19, UidAtOrBelow, 3},
      {0, UidAtOrBelow, 0},      {1000, UidAtOrBelow, 20}, {0xFFFFFFFFu, UidAtOrBelow, 20},
  };
  for (const Case &c : cases) {
    // The 99 is overwritten both on success (ErrNone) and on failure (ErrNotFound).
    LastApiError = 99;
    EXPECT_EQ(area_->ops->UidToNumber(area_, c.uid, c.kind), c.want) << c.uid << " kind " << c.kind;
    EXPECT_EQ(LastApiError, c.want != 0 ? ErrNone : ErrNotFound) << c.uid << " kind " << c.kind;
  }
  EXPECT_EQ(area_->ops->NumberToUid(area_, 7), 7u);
  EXPECT_EQ(area_->ops->NextUid(area_), 0u);
  EXPECT_EQ(LastApiError, ErrNotLocked);
}

// ---- out of memory -------------------------------------------------------------

TEST_F(MsgFixture, FailedAllocationsFailCleanlyAndLeakNothing) {
  // 255 files fill the list, so the first new message must grow it.
  for (int n = 1; n <= 255; ++n) Put(std::to_string(n) + ".msg", SimpleMsg("m", kIntlBody));
  // The hooks are installed before Open, so every allocation the area makes is counted and
  // checked.
  testsupport::CountingHooks hooks;
  Open();
  MsgHeader h = HeaderFor({2, 100, 1, 0}, {2, 200, 2, 0});
  const char control[] = "\x01MSGID: 1";
  uint64_t nth = 1;
  for (;; ++nth) {
    ASSERT_LT(nth, 20u);
    uint64_t failedBefore = hooks.FailedAllocations();
    // Allocation nth of this pass fails. Each pass creates, writes and reads back one message, so
    // successful passes add messages as nth rises.
    hooks.FailAllocation(nth);
    // A new message (the full list must grow), written with control
    // information, then read back.
    MsgHandle *m = OpenMsg(OpenCreate, 0);
    bool done = m != nullptr &&
                area_->ops->MessageWrite(m, 0, &h, "Hi", 2, 2, sizeof control, control) == 0;
    if (!done) {
      EXPECT_EQ(LastApiError, ErrNoMemory) << "allocation " << nth;
    }
    if (m != nullptr) Close(m);
    if (done) {
      m = OpenMsg(OpenRead, area_->currentNumber);
      MsgHeader back;
      char text[10];
      done = m != nullptr && Read(m, &back, 0, sizeof text, text) != 0xFFFFFFFFu;
      if (!done) {
        EXPECT_EQ(LastApiError, ErrNoMemory) << "allocation " << nth;
      }
      if (m != nullptr) Close(m);
    }
    hooks.StopFailing();
    // The loop ends at the first pass that completed with no allocation failed, meaning nth was
    // past every allocation on the path.
    if (done && hooks.FailedAllocations() == failedBefore) break;
  }
  EXPECT_GE(nth, 5u); // handle, list growth, control copy and text, first-read buffer
  // Every failed attempt left a consistent, sorted list behind.
  std::vector<uint32_t> numbers = Walk(area_);
  // After every failed attempt the list must still match the count and stay in ascending order.
  EXPECT_EQ(numbers.size(), area_->messageCount);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(area_->ops->AreaClose(area_), 0);
  area_ = nullptr;
  // Nothing stays allocated, and nothing was freed that these hooks did not allocate.
  EXPECT_EQ(hooks.Outstanding(), 0u);
  EXPECT_EQ(hooks.ForeignFrees(), 0u);
}

// ---- the expiry walk's cost --------------------------------------------------

TEST_F(MsgFixture, ExaminingAMessageTakesOneOpenTwoReadsOneClose) {
  // No message 1: reading the mark for a kill then costs no file access.
  for (int n = 2; n <= 51; ++n) Put(std::to_string(n) + (n % 2 ? ".msg" : ".MSG"), SimpleMsg("m"));
  // Even numbers are named .MSG and odd ones .msg. The open count below shows that each file is
  // opened once under its own spelling.
  FaultPlatform faults;
  Open();
  // The counts are reset after the scan, so only the walk below is counted.
  faults.ResetCounts();
  int kills = 0;
  for (uint32_t n = area_->ops->UidToNumber(area_, 0, UidAtOrAbove); n != 0;
       n = area_->ops->UidToNumber(area_, n + 1, UidAtOrAbove)) {
    MsgHandle *m = OpenMsg(OpenRead, n);
    ASSERT_NE(m, nullptr);
    MsgHeader header;
    ASSERT_EQ(Read(m, &header, 0, 0, nullptr), 0u);
    Close(m);
    if (n % 3 == 0) {
      ASSERT_EQ(area_->ops->MessageKill(area_, n), 0);
      ++kills;
    }
  }
  // Fifty messages cost exactly one open, two reads and one close each.
  EXPECT_EQ(faults.Calls(Slot::Open), 50);
  EXPECT_EQ(faults.Calls(Slot::ReadAt), 100);
  EXPECT_EQ(faults.Calls(Slot::Close), 50);
  // Multiples of 3 from 3 to 51 give 17 kills, one removal each.
  EXPECT_EQ(faults.Calls(Slot::Remove), kills);
  CloseArea();
}

} // namespace
