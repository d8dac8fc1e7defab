// dvcheck on *.MSG areas: the files other programs write check clean; a
// short file, a name the library cannot read as a message number, two files
// for one number and an unterminated header text field are each named with
// exit 1; an unreadable area is exit 2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/dvcheck_run.h"
#include "tests/support/msg_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// An area as tossers leave it: 1.msg left free, numbering from 2, upper-case
// names, bytes after the names' NULs, a file that is no message at all.
void WriteCleanArea(const TempDir &dir) {
  dir.MakeDir("area");
  MsgFile a = SimpleMsg("Joe");
  std::string bytes = EncodeMsgFile(a);
  bytes[5] = 'x'; // after "Joe\0": junk the library ignores
  dir.WriteFile("area/2.msg", bytes);
  dir.WriteFile("area/3.MSG", EncodeMsgFile(SimpleMsg("Ann", "")));
  MsgFile full = SimpleMsg("A name of exactly thirty-five chars");
  full.subject = std::string(71, 's');
  full.date = "01 Jan 24  12:00:00";
  dir.WriteFile("area/65535.msg", EncodeMsgFile(full));
  dir.WriteFile("area/readme.txt", "not a message");
  dir.MakeDir("area/9.msg"); // a directory: the area's search skips it
}

TEST(DvcheckMsgDir, AnAreaAsOtherProgramsWriteItChecksClean) {
  TempDir dir;
  WriteCleanArea(dir);
  ProgramResult r = RunDvcheck({dir.Path("area")});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(OutputLines(r.output), std::vector<std::string>{dir.Path("area") + ": no damage found"});
  TempDir empty;
  empty.MakeDir("area");
  EXPECT_EQ(RunDvcheck({empty.Path("area") + "/"}).status, 0);
}

struct MsgDamage {
  const char *name;
  std::function<void(const TempDir &)> damage;
  const char *expect;
};

const MsgDamage kMsgDamage[] = {
    {"short file", [](const TempDir &d) { d.WriteFile("area/4.msg", std::string(189, '\0')); },
     "4.msg is 189 byte(s) long, shorter than the 190-byte message header"},
    {"name without a number", [](const TempDir &d) { d.WriteFile("area/notes.msg", EncodeMsgFile(SimpleMsg("X"))); },
     "notes.msg is not named by a message number"},
    {"leading zero", [](const TempDir &d) { d.WriteFile("area/07.msg", EncodeMsgFile(SimpleMsg("X"))); },
     "07.msg is not named by a message number"},
    {"number too large", [](const TempDir &d) { d.WriteFile("area/65536.msg", EncodeMsgFile(SimpleMsg("X"))); },
     "65536.msg is not named by a message number"},
    {"two files for one number", [](const TempDir &d) { d.WriteFile("area/2.MSG", EncodeMsgFile(SimpleMsg("X"))); },
     "2.msg and 2.MSG both name message 2"},
    {"sender without NUL", [](const TempDir &d) {
       MsgFile m = SimpleMsg(std::string(36, 'f'));
       d.WriteFile("area/5.msg", EncodeMsgFile(m));
     }, "5.msg: the stored header's fromName field has no NUL within its 36 bytes"},
    {"addressee without NUL", [](const TempDir &d) {
       MsgFile m = SimpleMsg("X");
       m.to = std::string(40, 't');
       d.WriteFile("area/5.msg", EncodeMsgFile(m));
     }, "5.msg: the stored header's toName field has no NUL within its 36 bytes"},
    {"date text without NUL", [](const TempDir &d) {
       MsgFile m = SimpleMsg("X");
       m.date = std::string(20, '1');
       d.WriteFile("area/5.msg", EncodeMsgFile(m));
     }, "5.msg: the stored header's dateText field has no NUL within its 20 bytes"},
};

TEST(DvcheckMsgDir, EachProblemIsNamedAndExitsOne) {
  for (const MsgDamage &c : kMsgDamage) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteCleanArea(dir);
    c.damage(dir);
    ProgramResult r = RunDvcheck({dir.Path("area")});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(Contains(r.output, dir.Path("area") + ": " + c.expect)) << r.output;
  }
}

TEST(DvcheckMsgDir, AFileThatCannotBeReadOrAMissingAreaExitsTwo) {
  TempDir dir;
  WriteCleanArea(dir);
  ASSERT_EQ(symlink(dir.Path("gone").c_str(), dir.Path("area/5.msg").c_str()), 0);
  ProgramResult r = RunDvcheck({dir.Path("area")});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_TRUE(Contains(r.output, dir.Path("area") + ": cannot read " + dir.Path("area") + "/5.msg")) << r.output;
  EXPECT_EQ(RunDvcheck({dir.Path("nowhere/")}).status, 2);
}

} // namespace
