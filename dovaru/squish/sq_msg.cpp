// sq_msg.cpp - opening and closing Squish message handles.
//
// OpenRead, OpenChange and OpenReadChange position on an existing message
// without any lock and trust only a frame that passes every check below.
// OpenCreate reserves a new message (or marks an existing one as being
// replaced) inside one exclusive section.
// Every open handle is on its area's pOpenMessages list, newest first.
#include <cstring>

#include "squish/sq_internal.h"

namespace dovaru {
namespace {

uint32_t ResolveNumber(const MsgArea *area, uint32_t number) {
  switch (number) {
  case CurrentMessage: return area->currentNumber;
  case PreviousMessage: return area->currentNumber - 1;
  case NextMessage: return area->currentNumber + 1;
  default: return number;
  }
}

// A message frame that may be read: links inside the file, the right kind,
// and lengths that describe a stored header inside the frame (anything else
// would send reads of the text outside the message).
bool IsReadableMessageFrame(const Sqd *sqd, const FrameHeader &frame) {
  if (Signed(frame.foNextFrame) > Signed(sqd->foEndOfData) ||
      Signed(frame.foPrevFrame) > Signed(sqd->foEndOfData)) {
    SetError(ErrBadFile);
    return false;
  }
  if (!CheckMessageKind(frame.wFrameKind)) return false;
  if (MessageLengthsFit(frame)) return true;
  SetError(ErrBadFile);
  return false;
}

bool PositionOnMessage(MsgArea *area, SquishHandle *msg, uint32_t number) {
  Sqd *sqd = SqdOf(area);
  if (number == 0) {
    PositionBeforeFirst(area);
    SetError(ErrNotFound);
    return false;
  }
  if (number > area->messageCount) {
    SetError(ErrNotFound);
    return false;
  }
  msg->MsgNumber = number;
  uint32_t offset = MessageFrame(area, number);
  if (offset == 0) return false;

  FrameHeader frame;
  bool haveHeader = false;
  if (!LoadFrameWithHeader(area, offset, &frame, msg->HeaderBytes, &haveHeader)) return false;
  if (!IsReadableMessageFrame(sqd, frame)) return false;

  PositionOnFrame(area, number, offset, frame);
  msg->foRead = offset;
  msg->ReadFrame = frame;
  msg->HeaderCached = haveHeader ? 1 : 0;
  return true;
}

// Appends the index entry of a new message numbered MsgNumber and takes its
// UID from dwNextUid.
bool ReserveNewMessage(MsgArea *area, SquishHandle *msg) {
  Sqd *sqd = SqdOf(area);
  IndexEntry entry{NULL_FRAME, sqd->dwNextUid++, 0xFFFFFFFFu};
  msg->MsgUid = entry.dwUid;
  return PutEntry(sqd->hix, msg->MsgNumber, entry) != 0;
}

// Marks message MsgNumber as being replaced: its index entry points nowhere
// and its frame is FRAME_KIND_UPDATING until the first write places the new
// copy. The entry as it was is kept in the handle for an abandoned
// replacement (see ReturnReplacedMessage).
bool ReserveReplacement(MsgArea *area, SquishHandle *msg) {
  Sqd *sqd = SqdOf(area);
  IndexEntry entry;
  if (!GetEntry(sqd->hix, msg->MsgNumber, &entry)) return false;
  if (entry.foFrame == NULL_FRAME) {
    SetError(ErrBadFile);
    return false;
  }
  msg->foRead = entry.foFrame;
  if (!LoadFrameHeader(area, msg->foRead, &msg->ReadFrame)) return false;
  // Only a message frame can be replaced: the write path later frees this
  // frame, and freeing one that is already free would put it on the free
  // chain twice.
  if (!CheckMessageKind(msg->ReadFrame.wFrameKind)) return false;

  msg->ReplacedEntry = entry;
  IndexEntry cleared{NULL_FRAME, entry.dwUid, 0xFFFFFFFFu};
  if (!PutEntry(sqd->hix, msg->MsgNumber, cleared)) return false;
  msg->MsgUid = entry.dwUid;
  msg->ReadFrame.wFrameKind = FRAME_KIND_UPDATING;
  if (!StoreFrameHeader(area, msg->foRead, msg->ReadFrame)) {
    // The message stays what it was rather than losing its index entry.
    uint16_t reason = LastApiError;
    PutEntry(sqd->hix, msg->MsgNumber, entry);
    SetError(reason);
    return false;
  }
  return true;
}

bool ReserveForCreate(MsgArea *area, SquishHandle *msg, uint32_t number) {
  if (!EnterExclusive(area)) return false;
  if (number > area->messageCount) number = 0;
  bool ok = number != 0 || TrimToLimit(area) != 0;
  msg->MsgNumber = number != 0 ? number : area->messageCount + 1;
  if (ok) ok = number == 0 ? ReserveNewMessage(area, msg) : ReserveReplacement(area, msg);
  if (ok && number == 0) {
    area->messageCount += 1;
    area->highestNumber += 1;
  }
  uint16_t reason = LastApiError;
  bool left = LeaveExclusive(area, ok) != 0;
  if (ok && !left) return false;
  if (!ok) SetError(reason);
  return ok;
}

// A new message that was never written gives its number back while it is
// still the last one. A number above the count has moved down with a kill
// and is looked up again by its UID.
bool ReleasesReservedNumber(const MsgArea *area, const SquishHandle *msg) {
  return msg->OpenMode == OpenCreate && msg->foRead == NULL_FRAME && !msg->HasWritten &&
         msg->MsgNumber >= area->messageCount;
}

bool ReleaseReservedNumber(MsgArea *area, SquishHandle *msg) {
  if (!EnterExclusive(area)) return false;
  if (FollowReservedUid(area, msg) && msg->MsgNumber == area->messageCount) {
    area->messageCount -= 1;
    area->highestNumber -= 1;
  }
  return LeaveExclusive(area, true) != 0;
}

// A replacement that was opened but never placed (no write got as far as
// taking a new frame) still holds the old copy in its frame.
bool AbandonsReplacement(const SquishHandle *msg) {
  return msg->OpenMode == OpenCreate && msg->foRead != NULL_FRAME && msg->foWrite == NULL_FRAME &&
         !msg->HasWritten;
}

// Gives an abandoned replacement back: restores the index entry and the
// frame kind, but only while both still show this handle's reservation (the
// message may have been killed or replaced meanwhile, by this program or
// another). Runs inside its own exclusive section.
bool ReturnReplacedMessage(MsgArea *area, SquishHandle *msg) {
  if (!EnterExclusive(area)) return false;
  Sqd *sqd = SqdOf(area);
  bool ok = true;
  IndexEntry now;
  FrameHeader frame;
  if (FollowReservedUid(area, msg) && msg->MsgNumber <= area->messageCount &&
      GetEntry(sqd->hix, msg->MsgNumber, &now) &&
      now.dwUid == msg->ReplacedEntry.dwUid &&
      (now.foFrame == NULL_FRAME || now.foFrame == msg->foRead) &&
      LoadFrameHeader(area, msg->foRead, &frame) && frame.wFrameKind == FRAME_KIND_UPDATING) {
    frame.wFrameKind = FRAME_KIND_MESSAGE;
    ok = PutEntry(sqd->hix, msg->MsgNumber, msg->ReplacedEntry) &&
         StoreFrameHeader(area, msg->foRead, frame);
  }
  uint16_t reason = LastApiError;
  bool left = LeaveExclusive(area, ok) != 0;
  if (!ok) SetError(reason);
  return ok && left;
}

bool Unlink(Sqd *sqd, SquishHandle *msg) {
  for (SquishHandle **link = &sqd->pOpenMessages; *link != nullptr; link = &(*link)->NextOpen) {
    if (*link == msg) {
      *link = msg->NextOpen;
      msg->NextOpen = nullptr;
      return true;
    }
  }
  return false;
}

} // namespace

MsgHandle *OpenSquishMessage(MsgArea *area, uint16_t mode, uint32_t number) {
  if (AreaHandleCheck(area) != 0) return nullptr;
  if (SqdOf(area)->fReadOnly && mode != OpenRead) {
    SetError(ErrWrongMode); // refused at the open, not at the first write
    return nullptr;
  }
  auto *msg = static_cast<SquishHandle *>(MemAllocZero(sizeof(SquishHandle)));
  if (msg == nullptr) {
    SetError(ErrNoMemory);
    return nullptr;
  }
  msg->common.area = area;
  msg->common.magic = MESSAGE_MAGIC;
  msg->OpenMode = mode;

  number = ResolveNumber(area, number);
  bool ok = mode == OpenCreate ? ReserveForCreate(area, msg, number)
                               : PositionOnMessage(area, msg, number);
  if (!ok) {
    msg->common.magic = 0;
    MemFree(msg);
    return nullptr;
  }
  Sqd *sqd = SqdOf(area);
  msg->NextOpen = sqd->pOpenMessages;
  sqd->pOpenMessages = msg;
  return &msg->common;
}

int16_t CloseSquishMessage(MsgHandle *handle) {
  if (MessageHandleCheck(handle) != 0) return -1;
  SquishHandle *msg = AsSquish(handle);
  MsgArea *area = handle->area;
  if (ReleasesReservedNumber(area, msg) && !ReleaseReservedNumber(area, msg)) return -1;
  if (AbandonsReplacement(msg) && !ReturnReplacedMessage(area, msg)) return -1;
  if (!FinishStoredHeader(area, msg)) return -1;

  if (!Unlink(SqdOf(area), msg)) SetError(ErrBadArgument);
  msg->common.magic = 0;
  MemFree(msg);
  return 0;
}

void DiscardSquishMessage(MsgHandle *handle) {
  SquishHandle *msg = AsSquish(handle);
  Unlink(SqdOf(handle->area), msg);
  msg->common.magic = 0;
  MemFree(msg);
}

} // namespace dovaru
