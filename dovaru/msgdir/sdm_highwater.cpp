// sdm_highwater.cpp - the high-water mark of a *.MSG area, kept in message 1
// (the high-water message: sender kHighWaterName, the mark in replyTo).
// The mark is read on first demand and written back only at close, and only
// after HighWaterSet changed it.
#include <cstring>

#include "core/core.h"
#include "msgdir/sdm_internal.h"
#include "core/stamp.h"

namespace dovaru {
namespace {

constexpr uint32_t kHighWaterNumber = 1;

// The text of the high-water message; every line ends with CR alone, and the
// NUL that ends the literal is written too.
constexpr char kHighWaterText[] =
    "NOECHO\r"
    "\r"
    "Please ignore.  This message is only used by the SquishMail system to store\r"
    "the high water mark for each conference area.\r"
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r" // 26 empty lines
    "(Kept by the DovARU message-base library.)\r"
    "\r\r";

bool IsHighWaterHeader(const MsgHeader &header) {
  return std::strcmp(header.fromName, kHighWaterName) == 0;
}

// Reads message 1's header; false when it cannot be opened. currentNumber
// is kept: reading the mark is no move in the area.
bool ReadMessageOneHeader(MsgArea *area, MsgHeader *header, bool *readOk) {
  uint32_t current = area->currentNumber;
  MsgHandle *handle = SdmMessageOpen(area, OpenRead, kHighWaterNumber);
  area->currentNumber = current;
  if (handle == nullptr) return false;
  *readOk = SdmMessageRead(handle, header, 0, 0, nullptr, 0, nullptr) != kUnknown;
  SdmMessageClose(handle);
  return true;
}

// Message 1 may be replaced by the high-water message only when there is
// none or it is the high-water message already: an ordinary message 1 (a
// netmail area numbers from 1) is never overwritten.
bool MessageOneIsFree(MsgArea *area) {
  if (FindNumber(area, kHighWaterNumber) < 0) return true;
  MsgHeader header;
  bool readOk = false;
  return ReadMessageOneHeader(area, &header, &readOk) && readOk && IsHighWaterHeader(header);
}

MsgHeader HighWaterHeader(uint32_t mark) {
  MsgHeader header{};
  std::memcpy(header.fromName, kHighWaterName, sizeof kHighWaterName);
  std::memcpy(header.toName, kHighWaterName, sizeof kHighWaterName);
  std::memcpy(header.subject, kHighWaterSubject, sizeof kHighWaterSubject);
  StampNow(&header.writtenAt);
  StampNow(&header.arrivedAt);
  header.origin.zone = DefaultZone();
  header.destination.zone = DefaultZone();
  header.replyTo = mark;
  header.attributes = kHighWaterAttributes;
  return header;
}

} // namespace

void WriteHighWaterMessage(MsgArea *area) {
  if (!MessageOneIsFree(area)) return;
  MsgHandle *handle = SdmMessageOpen(area, OpenCreate, kHighWaterNumber);
  if (handle == nullptr) return;
  MsgHeader header = HighWaterHeader(area->highWater);
  uint32_t length = sizeof kHighWaterText;
  if (SdmMessageWrite(handle, 0, &header, kHighWaterText, length, length, 0, nullptr) == 0)
    DirData(area)->highWaterChanged = 0;
  SdmMessageClose(handle);
}

uint32_t SdmHighWaterGet(MsgArea *area) {
  if (AreaHandleCheck(area) != 0) return kUnknown;
  if (area->highWater != kUnknown) return area->highWater;
  MsgHeader header;
  bool readOk = false;
  if (!ReadMessageOneHeader(area, &header, &readOk)) return 0; // still unknown
  area->highWater = readOk && IsHighWaterHeader(header) ? header.replyTo : 0;
  return area->highWater;
}

// The mark is stored as a 16-bit number; a larger one is refused rather
// than cut to some other message's number.
int16_t SdmHighWaterSet(MsgArea *area, uint32_t number) {
  if (AreaHandleCheck(area) != 0) return -1;
  if (DirData(area)->readOnly) return Fail(ErrWrongMode); // the mark is written at close
  if (number > kMaxMessageNumber) {
    SetError(ErrBadArgument);
    return -1;
  }
  if (number != area->highWater) DirData(area)->highWaterChanged = 1;
  area->highWater = number;
  SetError(ErrNone);
  return 0;
}

} // namespace dovaru
