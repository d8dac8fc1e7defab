// expire_rules.cpp - when a message counts as read, as part of a thread, and
// as due; and the conversion of its written stamp to a calendar time.
#include <cstdio>

#include "tool/expire.h"

namespace {

constexpr uint32_t kFleetStreetReadBit = 0x80000000u;
// Only the first nine reply links are thread links (see IsThreadMessage).
constexpr int kThreadReplyLinks = 9;

} // namespace

bool IsReadMessage(const MsgHeader &header, ReadMethod method) {
  switch (method) {
  case Xx2Attribute: return (header.attributes & AttrXx2) != 0;
  case FleetStreetMethod: return (header.attributes & kFleetStreetReadBit) != 0;
  case ReadAttribute: break;
  }
  return (header.attributes & AttrRead) != 0;
}

bool IsThreadMessage(const MsgHeader &header) {
  if (header.replyTo != 0) return true;
  for (int i = 0; i < kThreadReplyLinks; ++i)
    if (header.replies[i] != 0) return true;
  return false;
}

time_t StampToTime(MsgStamp stamp) {
  time_t when = LocalStandardTime(stamp.date, stamp.time >> 11, (stamp.time >> 5) & 0x3F,
                                  (stamp.time & 0x1F) * 2);
  if (when == static_cast<time_t>(-1)) std::printf("kelvorn: error in call to mktime()\n");
  return when;
}

// A thread message is judged by the thread limit alone; an unread one only
// when unread messages are checked at all.
bool IsDue(const RunOptions &options, const Cutoffs &cutoffs, const MsgHeader &header,
           time_t written) {
  return IsDueByAge(options, cutoffs, IsReadMessage(header, options.readMethod), IsThreadMessage(header),
                    written);
}

bool IsDueByAge(const RunOptions &options, const Cutoffs &cutoffs, bool read, bool thread,
                time_t written) {
  if (thread) {
    if (!read && !options.checkUnread) return false;
    return options.expireThreads && written <= cutoffs.threadCutoff;
  }
  if (read) return written <= cutoffs.readCutoff;
  return options.checkUnread && written <= cutoffs.unreadCutoff;
}
