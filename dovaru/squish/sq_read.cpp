// sq_read.cpp - reading the stored header, control information and text of
// an open Squish message.
//
// Reads use the frame header as it was checked at open (ReadFrame), take no
// lock and never change the area's position. The parts are read in file
// order - header, control information, text - and a failure stops the call,
// leaving what earlier parts placed in the caller's buffers.
#include <cstring>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"

namespace dovaru {
namespace {

// Where the stored MsgHeader of the handle's message starts.
uint64_t HeaderOffset(const SquishHandle *msg) {
  return static_cast<uint64_t>(msg->foRead) + SqdOf(msg->common.area)->cbFrameHeader;
}

bool ReadExactly(const SquishHandle *msg, void *buffer, uint64_t count, uint64_t offset) {
  const Sqd *sqd = SqdOf(msg->common.area);
  if (ReadExact(*sqd->ops, sqd->fdData, buffer, static_cast<size_t>(count), offset)) return true;
  SetError(ErrBadFile);
  return false;
}

// The caller never sees the UID that the stored header carries: it moves
// into MsgUid and the carrier bit and field are cleared in the copy.
void TakeCarriedUid(SquishHandle *msg, MsgHeader *header) {
  if ((header->attributes & AttrUidCarried) == 0) return;
  msg->MsgUid = header->replies[9];
  header->attributes &= ~static_cast<uint32_t>(AttrUidCarried);
  header->replies[9] = 0;
}

bool ReadHeaderPart(SquishHandle *msg, MsgHeader *header) {
  uint8_t raw[kMsgHeaderSize];
  // The bytes fetched with the frame header at open serve one read only, so
  // a caller that reads again sees the file as it is then; and none at all
  // once this handle has started writing (foWrite is set before any piece
  // is stored), since the stored header may have changed.
  if (msg->HeaderCached && msg->foWrite == NULL_FRAME) {
    std::memcpy(raw, msg->HeaderBytes, sizeof raw);
    msg->HeaderCached = 0;
  } else if (!ReadExactly(msg, raw, sizeof raw, HeaderOffset(msg))) {
    return false;
  }
  DecodeMsgHeader(raw, header);
  TakeCarriedUid(msg, header);
  return true;
}

bool ReadControlPart(SquishHandle *msg, uint32_t wanted, char *control) {
  uint32_t stored = msg->ReadFrame.dwControlLen;
  uint32_t count = wanted < stored ? wanted : stored;
  return ReadExactly(msg, control, count, HeaderOffset(msg) + kMsgHeaderSize);
}

// Reads up to wanted text bytes from offset; *placed receives the count.
bool ReadTextPart(SquishHandle *msg, uint32_t offset, uint32_t wanted, char *text,
                  uint32_t *placed) {
  const FrameHeader &frame = msg->ReadFrame;
  // Open guarantees dwMessageLen >= 238 + dwControlLen.
  uint32_t length = frame.dwMessageLen - kMsgHeaderSize - frame.dwControlLen;
  uint32_t position = offset > length ? length : offset;
  msg->common.position = position;
  uint32_t left = length - position;
  uint32_t count = wanted < left ? wanted : left;
  uint64_t at = HeaderOffset(msg) + kMsgHeaderSize + frame.dwControlLen + position;
  if (!ReadExactly(msg, text, count, at)) return false;
  msg->common.position = position + count;
  *placed = count;
  return true;
}

} // namespace

uint32_t ReadSquishMessage(MsgHandle *handle, MsgHeader *header, uint32_t offset,
                           uint32_t textSize, char *text, uint32_t controlSize,
                           char *control) {
  constexpr uint32_t kFailed = 0xFFFFFFFFu;
  if (MessageHandleCheck(handle) != 0) return kFailed;
  SquishHandle *msg = AsSquish(handle);
  if (!AllowsRead(msg)) return kFailed;

  if (header != nullptr && !ReadHeaderPart(msg, header)) return kFailed;
  if (control != nullptr && controlSize != 0 && !ReadControlPart(msg, controlSize, control))
    return kFailed;
  uint32_t placed = 0;
  if (text != nullptr && textSize != 0 && !ReadTextPart(msg, offset, textSize, text, &placed))
    return kFailed;
  return placed;
}

} // namespace dovaru
