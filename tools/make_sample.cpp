// make_sample - writes a small sample mail setup for trying Kelvorn:
// a SQUISH.CFG with NetArea and EchoArea lines, and message bases with read,
// unread and reply-thread messages of various ages, written through DovARU's
// public interface as any FidoNet program would.
//
//   make_sample DIR
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "dovaru/dovaru.h"
#include "tools/days_ago.h"

namespace {

// One row of the tables below, turned into a header by WriteMessage. In the tables, replyTo is the
// 1-based position of the answered message in the same table: 1 answers Ann's welcome and 3
// answers Cid's question.
struct SampleMessage {
  int ageDays;      // written this many days (and 3 hours) ago
  bool read;        // AttrRead set
  uint32_t replyTo; // nonzero: part of a reply thread
  const char *from;
  const char *to;
  const char *subject;
  const char *text;
};

// snprintf cuts the text to size - 1 bytes and always ends it with a NUL, so a long name cannot
// overrun a header field. Passing the text through "%s" keeps it from being read as a format.
void Copy(char *field, size_t size, const char *text) {
  std::snprintf(field, size, "%s", text);
}

// The header is zeroed first so that every field not set here is 0. Arrival is one day after
// writing: age 40 gives written 40 days ago and arrived 39, and age 0 gives 0 for both. The
// message is closed even after a failed write, and the result is true only when both the write and
// the close succeed.
bool WriteMessage(MsgArea *area, const SampleMessage &m) {
  MsgHeader h;
  std::memset(&h, 0, sizeof h);
  h.attributes = m.read ? AttrRead : 0;
  Copy(h.fromName, sizeof h.fromName, m.from);
  Copy(h.toName, sizeof h.toName, m.to);
  Copy(h.subject, sizeof h.subject, m.subject);
  h.origin = NetAddress{2, 240, 1, 0};
  h.destination = NetAddress{2, 240, 0, 0};
  h.writtenAt = StampDaysAgo(m.ageDays);
  h.arrivedAt = StampDaysAgo(m.ageDays > 0 ? m.ageDays - 1 : 0);
  h.replyTo = m.replyTo;
  MsgHandle *msg = area->ops->MessageOpen(area, OpenCreate, 0);
  if (msg == nullptr) return false;
  uint32_t length = static_cast<uint32_t>(std::strlen(m.text));
  int16_t rc = area->ops->MessageWrite(msg, 0, &h, m.text, length, length, 0, nullptr);
  return area->ops->MessageClose(msg) == 0 && rc == 0;
}

// Writing stops at the first message that fails. The area is closed whenever it was opened.
bool WriteArea(const std::string &path, uint16_t kind, const SampleMessage *messages, size_t count) {
  MsgArea *area = AreaOpen(path.c_str(), AreaCreate, kind);
  if (area == nullptr) {
    std::fprintf(stderr, "make_sample: can't create %s (error %u)\n", path.c_str(), LastApiError);
    return false;
  }
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) ok = WriteMessage(area, messages[i]);
  if (!ok) std::fprintf(stderr, "make_sample: can't write to %s (error %u)\n", path.c_str(), LastApiError);
  area->ops->AreaClose(area);
  return ok;
}

// Ages from 40 down to 1 day, read and unread, put messages on both sides of the tool's default
// seven-day limit.
const SampleMessage kGeneral[] = {
    {40, true, 0, "Ann Ledger", "All", "Welcome to the sample area", "An old, read message.\r"},
    {20, true, 1, "Bob Router", "Ann Ledger", "Re: Welcome to the sample area", "An old reply in a thread.\r"},
    {12, false, 0, "Cid Tosser", "All", "Anyone running a point?", "Unread for twelve days.\r"},
    {9, true, 0, "Dee Nodelist", "All", "Nodelist segment", "Read, nine days old.\r"},
    {8, true, 3, "Ann Ledger", "Cid Tosser", "Re: Anyone running a point?", "A thread reply, eight days old.\r"},
    {5, true, 0, "Bob Router", "All", "Zone mail hour", "Read, but only five days old.\r"},
    {2, false, 0, "Eve Echomail", "All", "New here", "Unread and new.\r"},
    {1, true, 0, "Dee Nodelist", "Eve Echomail", "Re: New here", "Read yesterday.\r"},
};

const SampleMessage kTech[] = {
    {30, false, 0, "Fred Fossil", "All", "Modem init strings", "Unread for a month.\r"},
    {15, true, 0, "Gus Binkley", "All", "Outbound cleanup", "Read two weeks ago.\r"},
    {11, true, 0, "Hal Squish", "All", "Base packing", "Read eleven days ago.\r"},
    {3, true, 0, "Fred Fossil", "Hal Squish", "Re: Base packing", "Recent.\r"},
};

// Goes to the base that the configuration lists under NetArea, not EchoArea.
const SampleMessage kNetmail[] = {
    {60, true, 0, "Sysop", "Ann Ledger", "Netmail is never expired", "NetArea lines are skipped.\r"},
};

// Written as a *.MSG directory area, so its configuration line carries no -$ marker.
const SampleMessage kOldMsg[] = {
    {25, true, 0, "Ivy Points", "All", "A *.MSG area", "Stored as numbered files.\r"},
    {4, true, 0, "Jon Echo", "All", "Still fresh", "Kept.\r"},
};

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample DIR\n");
    return 64;
  }
  std::string dir = argv[1];
  // The result is ignored: an existing DIR is fine, and any other failure shows up as the first
  // create failure below.
  mkdir(dir.c_str(), 0777);
  ApiStartup startup;
  std::memset(&startup, 0, sizeof startup);
  startup.requiredVersion = 1;
  startup.defaultZone = 2;
  MsgOpenApi(&startup);

  // The && chain stops at the first area that fails, and each later area is left unwritten.
  bool ok = WriteArea(dir + "/netmail", KindSquish, kNetmail, std::size(kNetmail)) &&
            WriteArea(dir + "/general", KindSquish, kGeneral, std::size(kGeneral)) &&
            WriteArea(dir + "/tech", KindSquish, kTech, std::size(kTech)) &&
            WriteArea(dir + "/oldmsg", KindMsgDirectory | KindEcho, kOldMsg, std::size(kOldMsg));
  // The library is stopped before the configuration is written, and the configuration is written
  // only when every area succeeded.
  ApiClose();
  if (!ok) return 1;

  std::string cfg = dir + "/SQUISH.CFG";
  FILE *f = std::fopen(cfg.c_str(), "w");
  if (f == nullptr) {
    std::perror(cfg.c_str());
    return 1;
  }
  // Each area path is DIR exactly as given, so a relative DIR gives relative paths in SQUISH.CFG.
  // There are four %s, all filled with DIR.
  std::fprintf(f,
               "; Sample SQUISH.CFG written by make_sample\n"
               "Origin  Kelvorn sample system\n"
               "Address 2:240/1\n"
               "\n"
               "NetArea   NETMAIL      %s/netmail -$\n"
               "EchoArea  FIDO.GENERAL %s/general -$ 2:240/0\n"
               "EchoArea  FIDO.TECH    %s/tech -$\n"
               "EchoArea  LOCAL.OLDMSG %s/oldmsg\n",
               dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
  std::fclose(f);
  std::printf("make_sample: wrote %s and its areas\n", cfg.c_str());
  return 0;
}
