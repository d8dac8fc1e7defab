// sq_write.cpp - writing a message through a Squish handle (slot 5).
//
// The first write through a handle places the message: a new message or a
// replacement (OpenCreate) gets a frame from the free chain or the end of
// the data file and is linked into the message chain; a rewrite in place
// (OpenChange, OpenReadChange) reuses the frame it was read from and keeps
// its stored lengths. Placing runs inside one exclusive section; the pieces
// (stored header, control information, text; the stored header of a new
// copy in a frame of its own last) and the index entry are written after it.
//
// Every piece stays inside its frame: the text area is bounded by the
// frame's message length, whatever the caller passes, so a write can never
// reach into the next frame.
#include <cstring>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"

namespace dovaru {
namespace {

// The largest message a frame can describe: frame offsets are signed 32-bit
// values, so no frame body may reach 2 GiB.
constexpr uint64_t kMaxMessageLen = 0x7FFFFFFFu;

bool WriteFullyAt(MsgArea *area, const void *bytes, uint32_t count, uint64_t offset) {
  if (CachedWrite(area, bytes, count, offset)) return true;
  SetError(ErrWriteFailed);
  return false;
}

uint64_t BodyOffset(const Sqd *sqd, const SquishHandle *msg) {
  return static_cast<uint64_t>(msg->foWrite) + sqd->cbFrameHeader;
}

// Bytes of text the frame at foWrite has room for (0 when its stored lengths
// leave none).
uint32_t TextRoom(const FrameHeader &frame) {
  uint64_t used = static_cast<uint64_t>(kMsgHeaderSize) + frame.dwControlLen;
  return frame.dwMessageLen > used ? static_cast<uint32_t>(frame.dwMessageLen - used) : 0;
}

} // namespace

// Message numbers move down when an earlier message is killed (through this
// area or by another program); the UID a create-mode handle reserved never
// changes. Used before MsgNumber places, indexes or gives back the message,
// so that no other message's entry is overwritten. A rewrite in place keeps
// its number (a UID carried in a stored header is not trusted to name an
// index entry).
int FollowReservedUid(MsgArea *area, SquishHandle *msg) {
  if (msg->OpenMode != OpenCreate || msg->MsgUid == 0) return 1;
  IndexEntry entry;
  if (GetEntry(SqdOf(area)->hix, msg->MsgNumber, &entry) && entry.dwUid == msg->MsgUid) return 1;
  uint32_t number = SquishNumberFromUid(area, msg->MsgUid, UidExact);
  if (number == 0) return 0; // the message is gone
  msg->MsgNumber = number;
  return 1;
}

namespace {

// ---- placing --------------------------------------------------------------------

void KeepCursorOnWrittenFrame(MsgArea *area, const SquishHandle *msg) {
  Sqd *sqd = SqdOf(area);
  if (msg->MsgNumber == area->currentNumber) sqd->foCursor = msg->foWrite;
  else if (msg->MsgNumber == area->currentNumber + 1) sqd->foCursorNext = msg->foWrite;
  else if (msg->MsgNumber == area->currentNumber - 1) sqd->foCursorPrev = msg->foWrite;
}

// Links the frame at foWrite into the message chain: at the end for a new
// message, in the replaced frame's place for a replacement. The new frame's
// header is stored whole before any neighbour names it, and the chain ends
// and the cursor change only once every link is written: a failure leaves
// no link to a frame that holds nothing, and for a new message the chain is
// as it was.
bool LinkNewFrame(MsgArea *area, SquishHandle *msg, uint32_t total, uint32_t controlLen,
                  uint32_t frameLen) {
  Sqd *sqd = SqdOf(area);
  DOV_ASSERT(frameLen == 0 || frameLen >= total);
  const bool replacing = msg->foRead != NULL_FRAME;
  FrameHeader &frame = msg->WriteFrame;
  frame.dwFrameId = ID_FRAME;
  frame.dwFrameLen = frameLen != 0 ? frameLen : total;
  frame.dwMessageLen = total;
  frame.dwControlLen = controlLen;
  frame.wFrameKind = FRAME_KIND_MESSAGE;
  frame.wReserved = 0;
  if (replacing) {
    frame.foPrevFrame = msg->ReadFrame.foPrevFrame;
    frame.foNextFrame = msg->ReadFrame.foNextFrame;
  } else {
    frame.foPrevFrame = sqd->foLast;
    frame.foNextFrame = NULL_FRAME;
  }
  if (frame.foPrevFrame == NULL_FRAME)
    DOV_ASSERT(msg->foRead == sqd->foFirst || sqd->foFirst == NULL_FRAME);
  if (frame.foNextFrame == NULL_FRAME && replacing) DOV_ASSERT(msg->foRead == sqd->foLast);

  if (!StoreFrameHeader(area, msg->foWrite, frame)) return false;
  if (replacing && frame.foNextFrame != NULL_FRAME &&
      !LinkPrev(area, frame.foNextFrame, msg->foWrite))
    return false;
  if (frame.foPrevFrame != NULL_FRAME && !LinkNext(area, frame.foPrevFrame, msg->foWrite))
    return false;
  if (frame.foPrevFrame == NULL_FRAME) sqd->foFirst = msg->foWrite;
  if (frame.foNextFrame == NULL_FRAME) sqd->foLast = msg->foWrite;
  KeepCursorOnWrittenFrame(area, msg);
  return true;
}

// The replaced message's old frame is already free and the new copy could
// not be placed (no frame could be had, or it could not be linked): take the
// message out of the chain and the index, as a kill would, so that the chain
// never runs through a free frame and every other message stays reachable.
// The reason of the failure is kept.
void DropReplacedMessage(MsgArea *area, SquishHandle *msg) {
  uint16_t reason = LastApiError;
  const FrameHeader &old = msg->ReadFrame;
  if (old.foPrevFrame != NULL_FRAME) LinkNext(area, old.foPrevFrame, old.foNextFrame);
  if (old.foNextFrame != NULL_FRAME) LinkPrev(area, old.foNextFrame, old.foPrevFrame);
  if (RemoveEntry(SqdOf(area)->hix, msg->MsgNumber)) FixPositionsAfterRemoval(area, msg->MsgNumber, old);
  SetError(reason);
}

bool ChainEndsAgree(MsgArea *area, const SquishHandle *msg) {
  const Sqd *sqd = SqdOf(area);
  const bool replacing = msg->foRead != NULL_FRAME;
  const uint32_t prev = replacing ? msg->ReadFrame.foPrevFrame : sqd->foLast;
  const uint32_t next = replacing ? msg->ReadFrame.foNextFrame : NULL_FRAME;
  if (prev == NULL_FRAME && !(msg->foRead == sqd->foFirst || sqd->foFirst == NULL_FRAME)) return false;
  if (next == NULL_FRAME && replacing && msg->foRead != sqd->foLast) return false;
  return true;
}

// Rereads the frame being replaced inside the exclusive section. It must
// still be marked as being replaced by this handle's open; anything else
// means it was freed or changed meanwhile and must not be freed again.
bool ReloadReplacedFrame(MsgArea *area, SquishHandle *msg) {
  FrameHeader now;
  if (!LoadFrameHeader(area, msg->foRead, &now)) return false;
  if (now.wFrameKind != FRAME_KIND_UPDATING) {
    SetError(now.wFrameKind == FRAME_KIND_FREE ? ErrDeleted : ErrBadFile);
    return false;
  }
  msg->ReadFrame = now;
  return true;
}

bool PlaceMessage(MsgArea *area, SquishHandle *msg, uint32_t total, uint32_t controlLen) {
  SQ_REQUIRE_EXCLUSIVE(area);
  if (msg->OpenMode != OpenCreate) {
    if (msg->ReadFrame.dwMessageLen < total) {
      SetError(ErrTooBig);
      return false;
    }
    msg->foWrite = msg->foRead;
    msg->WriteFrame = msg->ReadFrame;
  } else {
    const bool replacing = msg->foRead != NULL_FRAME;
    if (!FollowReservedUid(area, msg)) return false;
    // The replaced frame's links as they are now: a kill of a neighbour
    // since the open has relinked it, and the copy taken at open would link
    // the new frame to a frame that is free.
    if (replacing && !ReloadReplacedFrame(area, msg)) return false;
    if (!ChainEndsAgree(area, msg)) {
      SetError(ErrBadFile);
      return false;
    }
    if (replacing && (!NoteFreedCopy(area, msg->foRead, msg->MsgUid, msg->ReadFrame) ||
                      !FreeFrame(area, msg->foRead, msg->ReadFrame)))
      return false;
    uint32_t offset = NULL_FRAME, frameLen = 0;
    if (!ObtainFrame(area, total, &offset, &frameLen)) {
      if (replacing) DropReplacedMessage(area, msg);
      msg->foWrite = NULL_FRAME;
      return false;
    }
    msg->foWrite = offset;
    // Until its header carries the UID, the frame holds what it held before
    // (a freed message, or nothing): a rebuild after a crash must free it.
    if (!NotePlacement(area, offset, msg->MsgUid) ||
        !LinkNewFrame(area, msg, total, controlLen, frameLen)) {
      if (replacing) DropReplacedMessage(area, msg);
      msg->foWrite = NULL_FRAME;
      return false;
    }
  }
  msg->TextWritten = 0;
  return true;
}

bool PlaceInExclusive(MsgArea *area, SquishHandle *msg, uint32_t total, uint32_t controlLen) {
  if (!EnterExclusive(area)) return false;
  bool placed = PlaceMessage(area, msg, total, controlLen);
  uint16_t reason = LastApiError;
  bool left = LeaveExclusive(area, placed) != 0;
  if (!placed) SetError(reason);
  return placed && left;
}

// ---- pieces ---------------------------------------------------------------------

// The index entry of the handle's message, found again when earlier kills
// have moved its number down: a create-mode handle by the UID it reserved,
// a rewrite in place by the frame it was opened on (numbers only ever move
// down, so the search goes down from the old number). No other message's
// entry or UID is ever taken for it. false with ErrNotFound when no entry
// stands for the message any more.
bool FollowOwnEntry(MsgArea *area, SquishHandle *msg) {
  if (msg->OpenMode == OpenCreate) return FollowReservedUid(area, msg) != 0;
  IndexHandle *hix = SqdOf(area)->hix;
  uint32_t n = msg->MsgNumber < area->messageCount ? msg->MsgNumber : area->messageCount;
  for (; n >= 1; --n) {
    IndexEntry entry;
    if (GetEntry(hix, n, &entry) && entry.foFrame == msg->foWrite) {
      msg->MsgNumber = n;
      return true;
    }
  }
  SetError(ErrNotFound);
  return false;
}


bool WriteHeaderPiece(MsgArea *area, SquishHandle *msg, const MsgHeader &header, bool carryUid) {
  Sqd *sqd = SqdOf(area);
  if (msg->MsgUid == 0) {
    IndexEntry entry;
    if (FollowOwnEntry(area, msg) && GetEntry(sqd->hix, msg->MsgNumber, &entry))
      msg->MsgUid = entry.dwUid;
  }
  MsgHeader stored = header;
  if (msg->MsgUid != 0 && carryUid) {
    stored.attributes |= AttrUidCarried;
    stored.replies[9] = msg->MsgUid;
  } else {
    stored.attributes &= ~static_cast<uint32_t>(AttrUidCarried);
    stored.replies[9] = 0;
  }
  uint8_t raw[kMsgHeaderSize];
  EncodeMsgHeader(stored, raw);
  msg->HeaderCached = 0; // the copy fetched at open no longer matches the file
  return WriteFullyAt(area, raw, kMsgHeaderSize, BodyOffset(sqd, msg));
}

// Control information is stored only by the first successful write.
bool WriteControlPiece(MsgArea *area, SquishHandle *msg, const char *control, uint32_t controlLen) {
  if (msg->HasWritten) return true;
  uint32_t n = controlLen < msg->WriteFrame.dwControlLen ? controlLen : msg->WriteFrame.dwControlLen;
  Sqd *sqd = SqdOf(area);
  return WriteFullyAt(area, control, n, BodyOffset(sqd, msg) + kMsgHeaderSize);
}

bool WriteTextPiece(MsgArea *area, SquishHandle *msg, bool append, const char *text, uint32_t count) {
  Sqd *sqd = SqdOf(area);
  uint64_t at = BodyOffset(sqd, msg) + kMsgHeaderSize + msg->WriteFrame.dwControlLen;
  uint32_t room = TextRoom(msg->WriteFrame);
  if (append) {
    // TextWritten counts every byte written, appended or not, so it can pass
    // the room: then nothing is left to append to.
    uint32_t skip = msg->TextWritten < room ? msg->TextWritten : room;
    at += skip;
    room -= skip;
  }
  uint32_t n = count < room ? count : room;
  if (!WriteFullyAt(area, text, n, at)) return false;
  msg->TextWritten += n;
  return true;
}

// A frame placed for a new copy of a message holds it, for the rebuild
// after a crash, only once its stored header carries the message's UID (the
// journal names the frame; until then it may hold a freed message's old
// bytes). So the stored header of a new message, or of a replacement in
// another frame, is written after its control information and text, and
// carries the UID only once the text is whole: a process that dies inside a
// write leaves a frame the rebuild frees, never a message with another
// one's old text, and a replaced message gets its old copy back (the
// journal holds its lengths). A replacement that reuses its own frame
// writes over its old copy, and a rewrite in place keeps its frame: both
// carry the UID from their first write on, so that the message is never
// without it.
bool DefersUid(const SquishHandle *msg) {
  return msg->OpenMode == OpenCreate && msg->foWrite != msg->foRead;
}

bool TextWhole(const SquishHandle *msg) { return msg->TextWritten >= TextRoom(msg->WriteFrame); }

// The stored header of a new copy in a frame of its own, after its other
// pieces.
bool WriteNewCopyHeader(MsgArea *area, SquishHandle *msg, const MsgHeader *header) {
  if (header == nullptr) {
    if (!msg->UidPending || !TextWhole(msg)) return true;
    header = &msg->PendingHeader;
  }
  const bool whole = TextWhole(msg);
  if (!WriteHeaderPiece(area, msg, *header, whole)) return false;
  if (!whole && header != &msg->PendingHeader) msg->PendingHeader = *header;
  msg->UidPending = whole ? 0 : 1;
  return true;
}

bool UpdateIndexEntry(MsgArea *area, SquishHandle *msg, const MsgHeader &header) {
  IndexHandle *hix = SqdOf(area)->hix;
  IndexEntry entry;
  SetError(ErrNotFound);
  if (!FollowOwnEntry(area, msg) || !GetEntry(hix, msg->MsgNumber, &entry)) return false;
  entry.foFrame = msg->foWrite;
  entry.dwNameHash = IndexNameHash(header);
  return PutEntry(hix, msg->MsgNumber, entry) != 0;
}

} // namespace

int FinishStoredHeader(MsgArea *area, SquishHandle *msg) {
  if (!msg->UidPending) return 1;
  msg->UidPending = 0;
  // Only while the frame still holds this message: it may have been killed
  // (and its frame taken by another) since the last write.
  const uint16_t before = LastApiError;
  IndexEntry entry;
  const bool ours = FollowReservedUid(area, msg) && GetEntry(SqdOf(area)->hix, msg->MsgNumber, &entry) &&
                    entry.foFrame == msg->foWrite;
  SetError(before);
  return !ours || WriteHeaderPiece(area, msg, msg->PendingHeader, true) ? 1 : 0;
}

int16_t WriteSquishMessage(MsgHandle *handle, uint16_t append, const MsgHeader *header,
                           const char *text, uint32_t textLength, uint32_t totalTextLength,
                           uint32_t controlLength, const char *control) {
  if (MessageHandleCheck(handle)) return -1;
  SquishHandle *msg = AsSquish(handle);
  if (!AllowsWrite(msg)) return -1;
  MsgArea *area = handle->area;
  if (msg->foWrite == NULL_FRAME) {
    if (!header) {
      SetError(ErrBadArgument);
      return -1;
    }
    uint64_t total = static_cast<uint64_t>(totalTextLength) + controlLength + kMsgHeaderSize;
    if (total > kMaxMessageLen) {
      SetError(ErrBadArgument);
      return -1;
    }
    if (!PlaceInExclusive(area, msg, static_cast<uint32_t>(total), controlLength)) return -1;
  }
  const bool headerLast = DefersUid(msg);
  if (header && !headerLast && !WriteHeaderPiece(area, msg, *header, true)) return -1;
  if (control && controlLength && !WriteControlPiece(area, msg, control, controlLength)) return -1;
  if (text && textLength && !WriteTextPiece(area, msg, append != 0, text, textLength)) return -1;
  if (headerLast && !WriteNewCopyHeader(area, msg, header)) return -1;
  msg->HasWritten = 1;
  if (header && !UpdateIndexEntry(area, msg, *header)) return -1;
  return 0;
}

} // namespace dovaru
