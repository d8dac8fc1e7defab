// write_fixture DIR - writes the areas the install check lists: a Squish
// base DIR/squish and a *.MSG area DIR/msgdir whose numbers have gaps, with
// fixed dates, byte by byte from the on-disk layouts (no library code).
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/support/msg_builder.h"
#include "tests/support/squish_builder.h"

namespace {

using namespace testsupport;

// One base named squish under dir gets three messages with fixed stamps: one marked read, a reply
// whose text opens with a MSGID line that is also passed on its own, and one dated 29 Feb 2024
// with a subject over forty columns.
void WriteSquish(const std::string &dir) {
  SquishFixture base;
  base.AddMessage(MakeHeader("All", "Ann Ledger", "Welcome to the base", AttrRead,
                             MakeStamp(2024, 1, 3, 12, 0, 0)),
                  "First.\r");
  base.AddMessage(MakeHeader("Ann Ledger", "Bob Router", "Re: Welcome to the base", 0,
                             MakeStamp(2024, 1, 4, 8, 30, 2)),
                  "\x01MSGID: 2:240/1 1\rA reply.\r", "\x01MSGID: 2:240/1 1");
  base.AddMessage(MakeHeader("All", "Cid Tosser",
                             "A subject that is longer than the forty columns of the list", 0,
                             MakeStamp(2024, 2, 29, 23, 59, 58)),
                  "Leap day.\r");
  base.Write(dir, "squish");
}

bool WriteFile(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs before ok is tested, so the file is closed even after a short write; the result is
  // true only when both the write and the close succeeded.
  return std::fclose(f) == 0 && ok;
}

MsgFile Message(const std::string &from, const std::string &subject, MsgStamp written,
                const std::string &date) {
  // Every message gets the same body and addressee; the date text and the binary written stamp are
  // set apart, so the two can disagree.
  MsgFile m = SimpleMsg(from, "Text.\r");
  m.to = "All";
  m.subject = subject;
  m.date = date;
  m.writtenDate = written.date;
  m.writtenTime = written.time;
  return m;
}

bool WriteMsgDir(const std::string &dir) {
  std::string area = dir + "/msgdir";
  // The result of mkdir is unchecked, so an existing directory is reused and one that cannot be
  // made shows up as the first WriteFile failing; the && chain stops at the first failure.
  mkdir(area.c_str(), 0777);
  // Message 9 carries only the date text, as some tossers write it.
  return WriteFile(area + "/2.msg", EncodeMsgFile(Message("Dee Nodelist", "Nodelist segment",
                                                          MakeStamp(2023, 12, 31, 0, 0, 0),
                                                          "31 Dec 23  00:00:00"))) &&
         WriteFile(area + "/5.msg", EncodeMsgFile(Message("Eve Echomail", "New here",
                                                          MakeStamp(2024, 1, 1, 10, 11, 12),
                                                          "01 Jan 24  10:11:12"))) &&
         WriteFile(area + "/9.msg", EncodeMsgFile(Message("Fred Fossil", "Modem init strings",
                                                          MsgStamp{0, 0}, "05 Jan 95  13:45:10")));
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_fixture DIR\n");
    // 64 marks a wrong argument count.
    return 64;
  }
  WriteSquish(argv[1]);
  // Only a failure in the *.MSG area is seen here, reported through the errno its last failing
  // call left; WriteSquish returns nothing to check.
  if (!WriteMsgDir(argv[1])) {
    std::perror("write_fixture");
    return 1;
  }
  return 0;
}
