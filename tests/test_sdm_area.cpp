// *.MSG areas: opening, the directory scan, the high-water message, close.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/fault_platform.h"
#include "tests/support/msg_builder.h"
#include "tests/support/temp_dir.h"

using testsupport::DecodeMsgFile;
using testsupport::EncodeMsgFile;
using testsupport::MsgFile;
using testsupport::SimpleMsg;
using testsupport::TempDir;

namespace {

// Compared with the sender and receiver names of the message-one file that HighWaterSet writes,
// and used to build such a file.
const std::string kHighWaterName = "-=|\xFFSquishMail\xFF|=-";

// Each test starts the library afresh with this default zone, 2 unless a caller passes another.
// Whether a written message needs an INTL line is judged against it.
void StartLibrary(uint16_t zone = 2) {
  ApiStartup startup{};
  startup.requiredVersion = 1;
  startup.defaultZone = zone;
  MsgOpenApi(&startup);
}

// Every message number of the area, walked as the expiry tool walks gaps.
std::vector<uint32_t> Walk(MsgArea *area) {
  // Asking for the number at or above 0 gives the lowest listed number. Each later step asks at or
  // above n + 1, and 0 ends the walk. For a list {1, 3, 20} the queries run 0→1, 2→3, 4→20, 21→0.
  std::vector<uint32_t> numbers;
  for (uint32_t n = area->ops->UidToNumber(area, 0, UidAtOrAbove); n != 0;
       n = area->ops->UidToNumber(area, n + 1, UidAtOrAbove))
    numbers.push_back(n);
  // The walk must end because no number was left (ErrNotFound), not because of some other error
  // that also returns 0.
  EXPECT_EQ(LastApiError, ErrNotFound);
  return numbers;
}

// Every test gets a fresh temporary directory with an empty "area" subdirectory. Open uses
// AreaOpenExisting, so that subdirectory must exist before Open is called.
class MsgArea_ : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLibrary();
    dir.MakeDir("area");
  }
  std::string AreaPath() const { return dir.Path("area"); }
  void Put(const std::string &name, const MsgFile &m) const { dir.WriteFile("area/" + name, EncodeMsgFile(m)); }
  // A failed open is recorded as a test failure with the API error. It still returns nullptr, so
  // callers ASSERT before they use the area.
  MsgArea *Open(uint16_t kind = KindMsgDirectory) {
    MsgArea *area = AreaOpen(AreaPath().c_str(), AreaOpenExisting, kind);
    EXPECT_NE(area, nullptr) << "LastApiError " << LastApiError;
    return area;
  }
  TempDir dir;
};

// Files are written out of order (3, 1, 20), and the walk must still come back ascending. Only 1,
// 3 and 20 qualify: the other names are not plain message numbers, one file is too short, and one
// entry is a directory.
TEST_F(MsgArea_, ScanListsNumberedFilesOfAtLeastAHeaderInOrder) {
  Put("3.msg", SimpleMsg("three"));
  Put("1.msg", SimpleMsg("one"));
  Put("20.msg", SimpleMsg("twenty"));
  Put("notes.msg", SimpleMsg("notes"));
  dir.WriteFile("area/7.msg", std::string(100, 'x')); // shorter than a header
  // Names that no message number spells: each would otherwise alias a real
  // number or one that cannot be opened.
  for (const char *name : {"007.msg", "5abc.msg", "70000.msg", "0.msg", "4.txt", "8.msg.bak"})
    Put(name, SimpleMsg("stray"));
  // A directory with a message name is not a message and is not counted.
  dir.MakeDir("area/9.msg");

  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  // The count and the highest number come from the scan alone; no message has been opened, so the
  // current number is still 0.
  EXPECT_EQ(area->messageCount, 3u);
  EXPECT_EQ(area->highestNumber, 20u);
  EXPECT_EQ(area->currentNumber, 0u);
  // All ones means the mark has not been read. Opening does not read message one.
  EXPECT_EQ(area->highWater, 0xFFFFFFFFu);
  EXPECT_EQ(area->headerSize, 238);
  EXPECT_EQ(area->kind, KindMsgDirectory);
  // The kind has no KindEcho bit, so the area is not an echo area.
  EXPECT_EQ(area->isEcho, 0);
  EXPECT_EQ(Walk(area), (std::vector<uint32_t>{1, 3, 20}));
  EXPECT_EQ(area->ops->AreaClose(area), 0);
}

TEST_F(MsgArea_, ScanGrowsPastTwoHundredFiftySixFiles) {
  std::vector<uint32_t> expected;
  // Numbers run from 700 down to 1 and skip every multiple of 7, which gives 600 files. The
  // highest is 699 because 700 is skipped. Inserting at the front keeps the expected list
  // ascending while the files are written in descending order.
  for (uint32_t n = 700; n >= 1; n -= 1) {
    if (n % 7 == 0) continue; // gaps
    Put(std::to_string(n) + ".msg", SimpleMsg("m"));
    expected.insert(expected.begin(), n);
  }
  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->messageCount, expected.size());
  EXPECT_EQ(area->highestNumber, 699u);
  EXPECT_EQ(Walk(area), expected);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
}

// On a case-sensitive file system 5.msg and 5.MSG are two files; the scan must list number 5 once,
// so the count is 4 and not 5.
TEST_F(MsgArea_, FileNamesAreFoundInAnyLetterCase) {
  Put("1.MSG", SimpleMsg("upper"));
  Put("2.Msg", SimpleMsg("mixed"));
  Put("3.msg", SimpleMsg("lower"));
  Put("5.msg", SimpleMsg("lower five"));
  Put("5.MSG", SimpleMsg("upper five")); // one number, two spellings: counted once
  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(Walk(area), (std::vector<uint32_t>{1, 2, 3, 5}));
  EXPECT_EQ(area->messageCount, 4u);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
}

// Opening an existing area that is missing fails, and it must not create the directory as a side
// effect.
TEST_F(MsgArea_, OpenModesAndMissingDirectories) {
  std::string missing = dir.Path("missing");
  EXPECT_EQ(AreaOpen(missing.c_str(), AreaOpenExisting, KindMsgDirectory), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_FALSE(dir.Exists("missing"));

  // Each mode gets its own directory, named after the mode's number. Both creating modes make the
  // directory. The KindEcho bit is split off: kind reports just the directory type, and isEcho is
  // set.
  for (uint16_t mode : {AreaCreate, AreaOpenOrCreate}) {
    std::string path = dir.Path("made" + std::to_string(mode));
    MsgArea *area = AreaOpen(path.c_str(), mode, KindMsgDirectory | KindEcho);
    ASSERT_NE(area, nullptr) << "mode " << mode;
    EXPECT_TRUE(dir.Exists("made" + std::to_string(mode)));
    EXPECT_EQ(area->messageCount, 0u);
    EXPECT_EQ(area->kind, KindMsgDirectory);
    EXPECT_EQ(area->isEcho, 1);
    EXPECT_EQ(AreaExists(KindMsgDirectory, path.c_str()), 1);
    EXPECT_EQ(area->ops->AreaClose(area), 0);
  }

  // A trailing '/' names the same directory.
  Put("4.msg", SimpleMsg("four"));
  // A kind of 0 with AreaOpenExisting still opens the directory as a *.MSG area.
  MsgArea *area = AreaOpen((AreaPath() + "/").c_str(), AreaOpenExisting, 0);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(Walk(area), std::vector<uint32_t>{4});
  EXPECT_EQ(area->ops->AreaClose(area), 0);

  // An ordinary file is no area and cannot be made one.
  dir.WriteFile("plain", "x");
  // A create request on a path that is a plain file fails with the same ErrNotFound as a missing
  // directory, and AreaExists reports 0 for both.
  EXPECT_EQ(AreaOpen(dir.Path("plain").c_str(), AreaCreate, KindMsgDirectory), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_EQ(AreaExists(KindMsgDirectory, dir.Path("plain").c_str()), 0);
  EXPECT_EQ(AreaExists(KindMsgDirectory, missing.c_str()), 0);
}

// What a failed open leaves to tell the sysop why: the system's reason and
// what exists of the area. A directory the tosser has not made yet is
// missing; a file in its place is not.
TEST_F(MsgArea_, FailedOpenTellsTheSystemsReasonAndWhatExists) {
  // Each case pairs a path with the system error it must leave and the presence that AreaPresence
  // reports. A missing directory, or one whose parent is missing, gives ENOENT and AreaMissing. A
  // plain file gives ENOTDIR and AreaIncomplete.
  dir.WriteFile("plain", "x");
  struct Case {
    std::string path;
    int systemError;
    int16_t presence;
  } cases[] = {
      {dir.Path("missing"), ENOENT, AreaMissing},
      {dir.Path("missing/below"), ENOENT, AreaMissing},
      {dir.Path("plain"), ENOTDIR, AreaIncomplete},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(AreaOpen(c.path.c_str(), AreaOpenExisting, KindMsgDirectory), nullptr) << c.path;
    EXPECT_EQ(LastApiError, ErrNotFound) << c.path;
    EXPECT_EQ(LastSystemError, c.systemError) << c.path;
    EXPECT_EQ(AreaPresence(KindMsgDirectory, c.path.c_str()), c.presence) << c.path;
  }
  {
    // The injected fault lasts only for this scope. The directory exists but cannot be listed, so
    // the open reports ErrBadFile rather than ErrNotFound, and it keeps EACCES as the system
    // reason.
    testsupport::FaultPlatform faults;
    faults.FailCall(testsupport::Slot::OpenDir, 1, EACCES, true);
    EXPECT_EQ(AreaOpen(AreaPath().c_str(), AreaOpenExisting, KindMsgDirectory), nullptr);
    EXPECT_EQ(LastApiError, ErrBadFile);
    EXPECT_EQ(LastSystemError, EACCES);
  }
  // With the fault gone, the real directory counts as complete, with or without a trailing '/'.
  // The empty path counts as missing.
  EXPECT_EQ(AreaPresence(KindMsgDirectory, AreaPath().c_str()), AreaComplete);
  EXPECT_EQ(AreaPresence(KindMsgDirectory, (AreaPath() + "/").c_str()), AreaComplete);
  EXPECT_EQ(AreaPresence(KindMsgDirectory, ""), AreaMissing);
}

// Read-only: the messages read as always; nothing is created, written or
// removed, and the directory of a missing area is not made.
TEST_F(MsgArea_, ReadOnlyOpenReadsAndRefusesEveryChange) {
  Put("2.msg", SimpleMsg("two"));
  Put("5.msg", SimpleMsg("five"));
  MsgArea *area = AreaOpen(AreaPath().c_str(), AreaOpenReadOnly, KindMsgDirectory);
  ASSERT_NE(area, nullptr) << LastApiError;
  // The read-only open lists the numbers and opens message 5 for reading exactly as a normal open
  // would.
  EXPECT_EQ(Walk(area), (std::vector<uint32_t>{2, 5}));
  MsgHandle *msg = area->ops->MessageOpen(area, OpenRead, 5);
  ASSERT_NE(msg, nullptr);
  MsgHeader header{};
  // All ones is the read's failure value; a header-only read must return anything else.
  EXPECT_NE(area->ops->MessageRead(msg, &header, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_STREQ(header.fromName, "five");
  EXPECT_EQ(area->ops->MessageClose(msg), 0);
  for (uint16_t mode : {OpenCreate, OpenChange, OpenReadChange}) {
    // The error is cleared on each pass, so the ErrWrongMode that follows must come from this
    // mode's refusal.
    LastApiError = 0;
    // OpenCreate asks for a new number with 0; the two change modes name listed message 2.
    EXPECT_EQ(area->ops->MessageOpen(area, mode, mode == OpenCreate ? 0 : 2), nullptr) << mode;
    EXPECT_EQ(LastApiError, ErrWrongMode) << mode;
  }
  EXPECT_EQ(area->ops->MessageKill(area, 2), -1);
  EXPECT_EQ(LastApiError, ErrWrongMode);
  EXPECT_EQ(area->ops->HighWaterSet(area, 5), -1);
  EXPECT_EQ(LastApiError, ErrWrongMode);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
  EXPECT_TRUE(dir.Exists("area/2.msg"));
  // HighWaterSet was refused, so closing writes no message one.
  EXPECT_FALSE(dir.Exists("area/1.msg")); // no high-water message written
  EXPECT_FALSE(dir.Exists("area/6.msg"));

  EXPECT_EQ(AreaOpen(dir.Path("missing").c_str(), AreaOpenReadOnly, KindMsgDirectory), nullptr);
  EXPECT_EQ(LastApiError, ErrNotFound);
  EXPECT_FALSE(dir.Exists("missing"));
}

// Every open mode treats "" as no area, the creating modes included.
TEST_F(MsgArea_, EmptyPathIsNoAreaInAnyMode) {
  for (uint16_t mode : {AreaOpenExisting, AreaCreate, AreaOpenOrCreate}) {
    LastApiError = 0;
    EXPECT_EQ(AreaOpen("", mode, KindMsgDirectory), nullptr) << "mode " << mode;
    EXPECT_EQ(LastApiError, ErrNotFound);
  }
  // Presetting 7 shows that AreaExists sets the error to ErrNone itself, instead of leaving the
  // old value in place.
  LastApiError = 7;
  EXPECT_EQ(AreaExists(KindMsgDirectory, ""), 0);
  EXPECT_EQ(LastApiError, ErrNone);
}

TEST_F(MsgArea_, FailedAllocationsLeaveNothingBehind) {
  // 300 files, so the scan has to hold a longer list than 256.
  for (int n = 0; n < 300; ++n) Put(std::to_string(n + 1) + ".msg", SimpleMsg("m"));
  // Allocation nth fails on each pass, with nth rising until an open succeeds. Every failed open
  // must still release everything it allocated. The cap of 50 keeps the loop bounded if the open
  // never succeeds.
  for (uint64_t nth = 1;; ++nth) {
    testsupport::CountingHooks hooks;
    hooks.FailAllocation(nth);
    MsgArea *area = AreaOpen(AreaPath().c_str(), AreaOpenExisting, KindMsgDirectory);
    if (area != nullptr) {
      // Once an open succeeds, it must list all 300 messages and free everything on close.
      EXPECT_EQ(area->messageCount, 300u);
      EXPECT_EQ(area->ops->AreaClose(area), 0);
      EXPECT_EQ(hooks.Outstanding(), 0u);
      break;
    }
    // The directory test itself needs memory; without it the directory
    // counts as missing, and the reason given is the memory.
    EXPECT_TRUE(LastApiError == ErrNoMemory || (LastApiError == ErrNotFound && LastSystemError == ENOMEM))
        << "allocation " << nth << ": " << LastApiError << ", " << LastSystemError;
    EXPECT_EQ(hooks.Outstanding(), 0u) << "allocation " << nth;
    ASSERT_LT(nth, 50u);
  }
}

TEST_F(MsgArea_, AListingThatFailsIsAnErrorNotAnEmptyArea) {
  for (int n = 1; n <= 5; ++n) Put(std::to_string(n) + ".msg", SimpleMsg("m"));
  // The directory open and the first directory read each fail in turn. Either way the open returns
  // nullptr with ErrBadFile and not an area with no messages.
  for (testsupport::Slot slot : {testsupport::Slot::OpenDir, testsupport::Slot::ReadDir}) {
    testsupport::FaultPlatform faults;
    faults.FailCall(slot, 1, EIO, true);
    EXPECT_EQ(AreaOpen(AreaPath().c_str(), AreaOpenExisting, KindMsgDirectory), nullptr);
    EXPECT_EQ(LastApiError, ErrBadFile);
  }
  {
    testsupport::FaultPlatform faults;
    // The third directory read fails after some entries were already read. The open must still
    // fail rather than keep a partial list.
    faults.FailCall(testsupport::Slot::ReadDir, 3, EIO);
    EXPECT_EQ(AreaOpen(AreaPath().c_str(), AreaOpenExisting, KindMsgDirectory), nullptr);
    EXPECT_EQ(LastApiError, ErrBadFile);
  }

  // The rescan before a new message: its failure fails the open and keeps
  // the list the area had.
  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  Put("6.msg", SimpleMsg("another program's"));
  {
    testsupport::FaultPlatform faults;
    faults.FailCall(testsupport::Slot::ReadDir, 1, EIO, true);
    // Creating a message rescans the directory. When that rescan fails, the create fails and the
    // area keeps its old list of 1 to 5.
    EXPECT_EQ(area->ops->MessageOpen(area, OpenCreate, 0), nullptr);
    EXPECT_EQ(LastApiError, ErrBadFile);
  }
  EXPECT_EQ(Walk(area), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // The file from the other program is left unchanged by the failed create.
  EXPECT_EQ(DecodeMsgFile(dir.ReadFile("area/6.msg")).from, "another program's");
  // This create's rescan succeeds and sees 6.msg, so the new message takes 7.
  MsgHandle *msg = area->ops->MessageOpen(area, OpenCreate, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->currentNumber, 7u);
  EXPECT_EQ(area->ops->MessageClose(msg), 0);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
}

// ---- the high-water message -------------------------------------------------

TEST_F(MsgArea_, HighWaterIsZeroWithoutAHighWaterMessage) {
  // Without a message one there is nothing to read, so the mark reads as 0.
  Put("2.msg", SimpleMsg("two"));
  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->HighWaterGet(area), 0u);
  EXPECT_EQ(area->highWater, 0xFFFFFFFFu); // not read: tried again next time
  area->ops->AreaClose(area);

  // A message one from an ordinary sender holds no mark. Its 0 is kept in highWater, unlike the
  // missing-file case above.
  Put("1.msg", SimpleMsg("ordinary"));
  area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->HighWaterGet(area), 0u);
  EXPECT_EQ(area->highWater, 0u);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
}

TEST_F(MsgArea_, HighWaterRoundTripThroughMessageOne) {
  // An echo area, so the mark is kept in message one.
  MsgArea *area = AreaOpen(AreaPath().c_str(), AreaOpenExisting, KindMsgDirectory | KindEcho);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->HighWaterSet(area, 7), 0);
  // The value that was set is returned at once, before anything is written.
  EXPECT_EQ(area->ops->HighWaterGet(area), 7u);
  EXPECT_EQ(area->ops->AreaClose(area), 0);

  // Message one exists only after the close, so the mark is written to the file at close.
  ASSERT_TRUE(dir.Exists("area/1.msg"));
  std::string bytes = dir.ReadFile("area/1.msg");
  MsgFile hw = DecodeMsgFile(bytes);
  EXPECT_EQ(hw.from, kHighWaterName);
  EXPECT_EQ(hw.to, kHighWaterName);
  EXPECT_EQ(hw.subject, "High wadda' mark");
  EXPECT_EQ(hw.replyTo, 7);
  EXPECT_EQ(hw.attributes, 0x010D);
  // Every address field, the point and the cost are zero.
  EXPECT_EQ(hw.origNet | hw.origNode | hw.destNet | hw.destNode | hw.origPoint | hw.cost, 0);
  EXPECT_NE(hw.writtenDate, 0);
  EXPECT_EQ(hw.writtenDate, hw.arrivedDate);
  EXPECT_EQ(hw.date.size(), 19u); // made from the written stamp
  // The text: NOECHO, an empty line, two lines of explanation, 26 empty
  // lines, a remark, two empty lines; CR alone ends each; one NUL closes it.
  const std::string &body = hw.body;
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\0');
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t cr; (cr = body.find('\r', start)) != std::string::npos; start = cr + 1)
    lines.push_back(body.substr(start, cr - start));
  EXPECT_EQ(body.substr(start), std::string(1, '\0'));
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], "NOECHO");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Please ignore.  This message is only used by the SquishMail system to store");
  EXPECT_EQ(lines[3], "the high water mark for each conference area.");
  for (int i = 4; i < 30; ++i) EXPECT_EQ(lines[i], "") << i;
  EXPECT_FALSE(lines[30].empty());
  EXPECT_EQ(lines[31], "");
  EXPECT_EQ(lines[32], "");
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_EQ(body.find('\x01'), std::string::npos); // default zone: no INTL

  // A fresh open reads the mark back from the file.
  area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->HighWaterGet(area), 7u);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
}

TEST_F(MsgArea_, HighWaterSetToTheSameValueWritesNothing) {
  // A message one from the high-water sender name, with its mark of 9 in the reply link.
  MsgFile hw = SimpleMsg(kHighWaterName, "old text\r");
  hw.replyTo = 9;
  Put("1.msg", hw);
  std::string before = dir.ReadFile("area/1.msg");
  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->HighWaterGet(area), 9u);
  EXPECT_EQ(area->ops->HighWaterSet(area, 9), 0);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
  // Setting the value already stored leaves the file byte for byte as it was.
  EXPECT_EQ(dir.ReadFile("area/1.msg"), before);

  area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->HighWaterSet(area, 12), 0);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
  // A different value rewrites the file, and the reply link now holds 12.
  EXPECT_EQ(DecodeMsgFile(dir.ReadFile("area/1.msg")).replyTo, 12);
}

TEST_F(MsgArea_, HighWaterNeverOverwritesAnOrdinaryMessageOne) {
  Put("1.msg", SimpleMsg("Joe", "keep me\r"));
  std::string before = dir.ReadFile("area/1.msg");
  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  // The call still reports success, but the ordinary message one is left untouched.
  EXPECT_EQ(area->ops->HighWaterSet(area, 5), 0);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
  EXPECT_EQ(dir.ReadFile("area/1.msg"), before);
}

TEST_F(MsgArea_, HighWaterAboveSixteenBitsIsRefused) {
  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  // 65539 does not fit the 16-bit reply link of message one and is refused. 65535 is the largest
  // value stored.
  EXPECT_EQ(area->ops->HighWaterSet(area, 65536 + 3), -1);
  EXPECT_EQ(LastApiError, ErrBadArgument);
  EXPECT_EQ(area->ops->HighWaterSet(area, 65535), 0);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
  EXPECT_EQ(DecodeMsgFile(dir.ReadFile("area/1.msg")).replyTo, 65535);
}

// ---- close and handles --------------------------------------------------------

TEST_F(MsgArea_, CloseRefusesWhileMessagesAreOpen) {
  Put("3.msg", SimpleMsg("three"));
  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  // The echo bit is not set here, yet setting the mark still leads to message one being written.
  area->ops->HighWaterSet(area, 3);
  MsgHandle *msg = area->ops->MessageOpen(area, OpenRead, 3);
  ASSERT_NE(msg, nullptr);
  // The close is refused while a message handle is open. The magic value is unchanged, so the area
  // stays usable.
  EXPECT_EQ(area->ops->AreaClose(area), -1);
  EXPECT_EQ(LastApiError, ErrMessagesOpen);
  EXPECT_EQ(area->magic, AREA_MAGIC);
  EXPECT_TRUE(dir.Exists("area/1.msg")); // the mark is written all the same
  EXPECT_EQ(area->ops->MessageClose(msg), 0);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
  EXPECT_EQ(DecodeMsgFile(dir.ReadFile("area/1.msg")).replyTo, 3);
}

TEST_F(MsgArea_, ApiCloseLeavesMsgAreasOpen) {
  Put("2.msg", SimpleMsg("two"));
  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  // ApiClose does not invalidate areas that are still open; the area still passes the handle
  // check, and messages can be opened.
  EXPECT_EQ(ApiClose(), 0);
  EXPECT_EQ(AreaHandleCheck(area), 0);
  MsgHandle *msg = area->ops->MessageOpen(area, OpenRead, 2);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->ops->MessageClose(msg), 0);
  EXPECT_EQ(area->ops->AreaClose(area), 0);
}

TEST_F(MsgArea_, SlotsCheckTheirAreaAndNumbersAreUids) {
  Put("2.msg", SimpleMsg("two"));
  MsgArea *area = Open();
  ASSERT_NE(area, nullptr);
  // The operation table is copied now, because the area used below is zero-filled and has no table
  // of its own.
  AreaOps ops = *area->ops;
  EXPECT_EQ(ops.NumberToUid(area, 2), 2u);
  // The number is passed straight through: 40000 is not listed, yet it maps to itself.
  EXPECT_EQ(ops.NumberToUid(area, 40000), 40000u); // unchecked
  EXPECT_EQ(ops.NextUid(area), 0u);
  EXPECT_EQ(LastApiError, ErrNotLocked);
  EXPECT_EQ(ops.AreaLock(area), 0);
  EXPECT_EQ(ops.AreaUnlock(area), 0);
  // Even between a lock and an unlock, NextUid still gives 0.
  EXPECT_EQ(ops.NextUid(area), 0u); // the lock slots hold nothing
  EXPECT_EQ(ops.AreaClose(area), 0);

  // A closed area (here a stand-in whose magic is cleared, as close leaves
  // it) is refused by every slot, and so are missing message handles.
  MsgArea closed{};
  // A zero-filled area has its magic cleared, which is how close leaves an area.
  area = &closed;
  struct Check {
    const char *slot;
    bool (*failed)(const AreaOps &, MsgArea *);
  };
  const Check checks[] = {
      {"AreaClose", [](const AreaOps &o, MsgArea *a) { return o.AreaClose(a) == -1; }},
      {"MessageOpen", [](const AreaOps &o, MsgArea *a) { return o.MessageOpen(a, OpenRead, 2) == nullptr; }},
      {"MessageKill", [](const AreaOps &o, MsgArea *a) { return o.MessageKill(a, 2) == -1; }},
      {"AreaLock", [](const AreaOps &o, MsgArea *a) { return o.AreaLock(a) == -1; }},
      {"AreaUnlock", [](const AreaOps &o, MsgArea *a) { return o.AreaUnlock(a) == -1; }},
      {"NumberToUid", [](const AreaOps &o, MsgArea *a) { return o.NumberToUid(a, 2) == 0xFFFFFFFFu; }},
      {"UidToNumber", [](const AreaOps &o, MsgArea *a) { return o.UidToNumber(a, 2, UidExact) == 0xFFFFFFFFu; }},
      {"HighWaterGet", [](const AreaOps &o, MsgArea *a) { return o.HighWaterGet(a) == 0xFFFFFFFFu; }},
      {"HighWaterSet", [](const AreaOps &o, MsgArea *a) { return o.HighWaterSet(a, 1) == -1; }},
      {"NextUid", [](const AreaOps &o, MsgArea *a) { return o.NextUid(a) == 0; }},
      {"MessageClose", [](const AreaOps &o, MsgArea *) { return o.MessageClose(nullptr) == -1; }},
      {"MessageRead", [](const AreaOps &o, MsgArea *) {
         return o.MessageRead(nullptr, nullptr, 0, 0, nullptr, 0, nullptr) == 0xFFFFFFFFu; }},
      {"MessageWrite", [](const AreaOps &o, MsgArea *) {
         return o.MessageWrite(nullptr, 0, nullptr, "x", 1, 1, 0, nullptr) == -1; }},
      {"PositionSet", [](const AreaOps &o, MsgArea *) { return o.PositionSet(nullptr, 1) == -1; }},
      {"PositionGet", [](const AreaOps &o, MsgArea *) { return o.PositionGet(nullptr) == 0xFFFFFFFFu; }},
      {"TextLength", [](const AreaOps &o, MsgArea *) { return o.TextLength(nullptr) == 0xFFFFFFFFu; }},
      {"ControlLength", [](const AreaOps &o, MsgArea *) { return o.ControlLength(nullptr) == 0xFFFFFFFFu; }},
  };
  // The error is reset before each slot, so the ErrBadHandle that follows must come from that
  // slot's own check. The message-handle slots are given nullptr.
  for (const Check &c : checks) {
    LastApiError = 0;
    EXPECT_TRUE(c.failed(ops, area)) << c.slot;
    EXPECT_EQ(LastApiError, ErrBadHandle) << c.slot;
  }
}

} // namespace
