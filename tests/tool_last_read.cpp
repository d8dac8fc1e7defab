// Tests of the last-read file reader and of the pass started with -l.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/fake_area.h"
#include "tests/support/tool_fixture.h"
#include "tool/last_read.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

class LastReadTest : public ToolTest {
protected:
  void SetUp() override {
    ToolTest::SetUp();
    dir_ = fs::temp_directory_path() /
           ("kelvo_lastread_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string &leaf) const { return (dir_ / leaf).string(); }
  void WriteFile(const std::string &leaf, const std::string &bytes) const {
    std::ofstream(dir_ / leaf, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

const std::string kTwoEntries("\x03\x02\x01\x00\xFF\xEE\xDD\xCC", 8);

TEST_F(LastReadTest, EntriesAreLittleEndianAndEntryZeroIsEntryOne) {
  WriteFile("AREA.SQL", kTwoEntries);
  uint32_t value = 0;
  EXPECT_TRUE(ReadLastReadEntry(Path("AREA").c_str(), 0, &value));
  EXPECT_EQ(value, 0x00010203u);
  EXPECT_EQ(ReadLastRead(Path("AREA").c_str(), 1), 0x00010203u);
  EXPECT_EQ(ReadLastRead(Path("AREA").c_str(), 2), 0xCCDDEEFFu);
  // The file is only read.
  std::ifstream in(Path("AREA.SQL"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kTwoEntries);
}

TEST_F(LastReadTest, NameIsFoundWithoutRegardToCase) {
  WriteFile("Area.sql", kTwoEntries);
  EXPECT_EQ(ReadLastRead(Path("Area").c_str(), 0), 0x00010203u);
}

TEST_F(LastReadTest, FailuresPrintTheirLine) {
  WriteFile("SHORT.SQL", std::string("\x01\x02", 2));
  WriteFile("ONE.SQL", std::string("\x01\x02\x03\x04", 4));
  struct Case {
    std::string leaf;
    ToolInt entry;
    std::string line;
  } cases[] = {
      {"MISSING", 0, "kelvorn: can't open " + Path("MISSING") + ".SQL: no such file\n"},
      {"SHORT", 0, "kelvorn: can't read entry #1\n"},
      {"ONE", 2, "kelvorn: can't read entry #2\n"},
  };
  for (const Case &c : cases) {
    uint32_t value = 7;
    bool ok = true;
    EXPECT_EQ(Captured([&] { ok = ReadLastReadEntry(Path(c.leaf).c_str(), c.entry, &value); }),
              c.line);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadLastRead(Path(c.leaf).c_str(), c.entry), kLastReadFailed);
  }
}

// Areas keyed by UID 0x00010203 (message 3) as the last-read file says.
void FillByUid(FakeArea &area) {
  for (uint32_t uid : {0x00010201u, 0x00010202u, 0x00010203u, 0x00010204u})
    area.Add(MessageAt(AttrRead, Utc(2001, 2, 3)), uid);
}

TEST_F(LastReadTest, PassStartsAtTheLastReadMessage) {
  WriteFile("ECHO.SQL", kTwoEntries);
  FakeArea area;
  FillByUid(area);
  fakelib::Register(Path("ECHO"), &area);
  RunOptions options = OptionsFor(7);
  options.startAtLastRead = true;
  options.dumpMode = true;
  std::string out =
      Captured([&] { EXPECT_TRUE(ExpireArea(options, Path("ECHO").c_str(), KindSquish)); });
  EXPECT_NE(out.find("\nMsgNr of last read msg is <3>\n#0003"), std::string::npos) << out;
  EXPECT_EQ(ShownNumbers(out), (std::vector<uint32_t>{3, 4}));
  EXPECT_TRUE(out.ends_with(": 2 of 4 message(s) were expired.\n")) << out;
  for (const std::string &call : area.Log()) {
    EXPECT_NE(call, "open 1");
    EXPECT_NE(call, "open 2");
  }
  EXPECT_EQ(RunFailureStatus(), ExitOk);
}

// An id that is not in the area (here all ones, which is a stored value and
// not a failure) gives number 0, which cannot be opened. A reader's
// position in mail since expired is no failure of the run.
TEST_F(LastReadTest, IdNotInTheAreaEndsThePassAtMessageZero) {
  for (const std::string &stored :
       {std::string("\x09\x09\x09\x09", 4), std::string("\xFF\xFF\xFF\xFF", 4)}) {
    WriteFile("ECHO.SQL", stored);
    FakeArea area;
    FillByUid(area);
    fakelib::Register(Path("ECHO"), &area);
    RunOptions options = OptionsFor(7);
    options.startAtLastRead = true;
    options.verbose = true;
    bool goOn = false;
    std::string out = Captured([&] { goOn = ExpireArea(options, Path("ECHO").c_str(), KindSquish); });
    EXPECT_EQ(out, "MsgNr of last read msg is <0>\n"
                   "kelvorn: can't open msg #0 (5)!\n" +
                       Path("ECHO") + ": 0 of 4 message(s) were expired.\n");
    EXPECT_TRUE(goOn);
    EXPECT_EQ(area.Messages().size(), 4u);
  }
  EXPECT_EQ(RunFailureStatus(), ExitOk);
}

// Without a position to start from the area is left closed. A missing file
// (no reader has used the area; a *.MSG area never has one) is no failure;
// a file that is there but cannot be used is.
TEST_F(LastReadTest, UnusableFileLeavesTheAreaClosed) {
  WriteFile("SHORT.SQL", std::string("\x01\x02", 2));
  for (const char *leaf : {"MISSING", "SHORT"}) {
    FakeArea area;
    FillByUid(area);
    fakelib::Register(Path(leaf), &area);
    RunOptions options = OptionsFor(7);
    options.startAtLastRead = true;
    bool goOn = true;
    std::string out = Captured([&] { goOn = ExpireArea(options, Path(leaf).c_str(), KindSquish); });
    EXPECT_TRUE(out.starts_with("kelvorn: can't ")) << out;
    EXPECT_EQ(Lines(out).size(), 1u) << out;
    EXPECT_TRUE(goOn) << "the next area is still expired";
    EXPECT_EQ(RunFailureStatus(), std::string(leaf) == "MISSING" ? ExitOk : ExitAreaFailed) << leaf;
  }
  EXPECT_TRUE(fakelib::OpenedPaths().empty());
}

// In a *.MSG area the UID is the file number.
TEST_F(LastReadTest, MessageDirectoryStartsAtTheFileNumber) {
  WriteFile("MAIL.SQL", std::string("\x07\x00\x00\x00", 4));
  FakeArea area(FakeArea::Numbering::FileNumbers);
  for (uint32_t n : {2u, 5u, 7u, 11u}) area.Add(MessageAt(AttrRead, Utc(2001, 2, 3)), n);
  fakelib::Register(Path("MAIL"), &area);
  RunOptions options = OptionsFor(7);
  options.startAtLastRead = true;
  std::string out =
      Captured([&] { EXPECT_TRUE(ExpireArea(options, Path("MAIL").c_str(), KindMsgDirectory)); });
  EXPECT_EQ(ShownNumbers(out), (std::vector<uint32_t>{7, 11}));
  EXPECT_TRUE(out.ends_with(": 2 of 2 message(s) were expired.\n")) << out;
  EXPECT_EQ(area.Numbers(), (std::vector<uint32_t>{2, 5}));
}

} // namespace
