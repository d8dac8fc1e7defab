// sq_help.cpp - primitives on the data file: the base header block, single
// frame headers and their links, the free chain, growing the file, finding
// the frame of a message number and fixing the area's position after a
// message has been removed.
//
// Frame offsets are compared as signed 32-bit values wherever they meet 256
// or foEndOfData: an offset with the top bit set is "below 256". Operations
// that change the free chain or the file's end run only inside an exclusive
// section; calling them outside one is a programming error.
#include <cerrno>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"

namespace dovaru {
namespace {

// Both a lock conflict and a plain refusal mean "another program is busy
// with this base" rather than "this base is damaged".
bool IsSharingConflict(int err) { return err == EACCES || err == EAGAIN || err == EDEADLK; }

// The checks LoadFrameHeader makes before touching the file.
bool FrameOffsetReadable(const Sqd *sqd, uint32_t offset) {
  if (Signed(offset) < Signed(kBaseHeaderSize)) {
    SetError(ErrBadArgument);
    return false;
  }
  if (Signed(offset) >= Signed(sqd->foEndOfData)) {
    SetError(ErrBadFile);
    return false;
  }
  return true;
}

bool HasFrameId(const FrameHeader &frame) {
  if (frame.dwFrameId == ID_FRAME) return true;
  SetError(ErrBadFile);
  return false;
}

} // namespace

int ReadHeaderBlock(MsgArea *area, uint8_t buffer[kBaseHeaderSize]) {
  if (ReadExact(*SqdOf(area)->ops, SqdOf(area)->fdData, buffer, kBaseHeaderSize, 0)) return 1;
  // A file that ends too soon leaves errno 0: damage, not a conflict.
  SetError(IsSharingConflict(errno) ? ErrInUse : ErrBadFile);
  return 0;
}

int WriteHeaderBlock(MsgArea *area, const uint8_t buffer[kBaseHeaderSize]) {
  if (WriteHeaderBehind(area, buffer)) return 1;
  SetError(ErrWriteFailed);
  return 0;
}

int LoadFrameHeader(MsgArea *area, uint32_t offset, FrameHeader *out) {
  Sqd *sqd = SqdOf(area);
  if (!FrameOffsetReadable(sqd, offset)) return 0;
  if (CachedFrame(area, offset, out)) return 1;
  uint8_t raw[kFrameHeaderSize];
  if (CachedRead(area, raw, sizeof raw, offset) != static_cast<int64_t>(sizeof raw)) {
    SetError(ErrBadFile);
    return 0;
  }
  DecodeFrameHeader(raw, out);
  if (!HasFrameId(*out)) return 0;
  RememberFrame(area, offset, *out);
  return 1;
}

int LoadFrameWithHeader(MsgArea *area, uint32_t offset, FrameHeader *out,
                        uint8_t msgHeader[kMsgHeaderSize], bool *haveHeader) {
  Sqd *sqd = SqdOf(area);
  *haveHeader = false;
  if (sqd->cbFrameHeader != kFrameHeaderSize) return LoadFrameHeader(area, offset, out);
  if (!FrameOffsetReadable(sqd, offset)) return 0;
  uint8_t raw[kFrameHeaderSize + kMsgHeaderSize];
  int64_t got = CachedRead(area, raw, sizeof raw, offset);
  if (got < static_cast<int64_t>(kFrameHeaderSize)) {
    SetError(ErrBadFile);
    return 0;
  }
  DecodeFrameHeader(raw, out);
  if (!HasFrameId(*out)) return 0;
  // A walk's frames stay in the read-ahead window; the frame slots are for
  // the headers a kill loads and stores.
  if (got == static_cast<int64_t>(sizeof raw)) {
    for (uint32_t i = 0; i < kMsgHeaderSize; ++i) msgHeader[i] = raw[kFrameHeaderSize + i];
    *haveHeader = true;
  }
  return 1;
}

int StoreFrameHeader(MsgArea *area, uint32_t offset, const FrameHeader &frame) {
  if (Signed(offset) < Signed(kBaseHeaderSize)) {
    SetError(ErrBadArgument);
    return 0;
  }
  uint8_t raw[kFrameHeaderSize];
  EncodeFrameHeader(frame, raw);
  if (WriteFrameBehind(area, raw, sizeof raw, offset)) {
    RememberFrame(area, offset, frame);
    return 1;
  }
  SetError(ErrWriteFailed);
  return 0;
}

int LinkNext(MsgArea *area, uint32_t offset, uint32_t next) {
  FrameHeader frame;
  if (!LoadFrameHeader(area, offset, &frame)) return 0;
  frame.foNextFrame = next;
  return StoreFrameHeader(area, offset, frame);
}

int LinkPrev(MsgArea *area, uint32_t offset, uint32_t prev) {
  FrameHeader frame;
  if (!LoadFrameHeader(area, offset, &frame)) return 0;
  frame.foPrevFrame = prev;
  return StoreFrameHeader(area, offset, frame);
}

int FreeFrame(MsgArea *area, uint32_t offset, const FrameHeader &current) {
  Sqd *sqd = SqdOf(area);
  SQ_REQUIRE_EXCLUSIVE(area);
  FrameHeader frame = current; // dwFrameLen and the reserved word stay
  frame.dwFrameId = ID_FRAME;
  frame.wFrameKind = FRAME_KIND_FREE;
  frame.dwMessageLen = 0;
  frame.dwControlLen = 0;
  frame.foNextFrame = NULL_FRAME;

  if (sqd->foFreeTail == NULL_FRAME) {
    frame.foPrevFrame = NULL_FRAME;
    if (!StoreFrameHeader(area, offset, frame)) return 0;
    sqd->foFreeHead = sqd->foFreeTail = offset;
    return 1;
  }
  uint32_t oldTail = sqd->foFreeTail;
  frame.foPrevFrame = oldTail;
  if (!LinkNext(area, oldTail, offset)) return 0;
  if (!StoreFrameHeader(area, offset, frame)) {
    uint16_t reason = LastApiError;
    LinkNext(area, oldTail, NULL_FRAME); // leave the chain as it was
    SetError(reason);
    return 0;
  }
  sqd->foFreeTail = offset;
  return 1;
}

int FindFitFrame(MsgArea *area, uint32_t size, uint32_t *offset, FrameHeader *frame,
                 uint32_t *frameLen) {
  Sqd *sqd = SqdOf(area);
  SQ_REQUIRE_EXCLUSIVE(area);
  *offset = NULL_FRAME;
  *frameLen = 0;
  uint32_t previous = NULL_FRAME;
  // Every step must name the frame visited before it as its predecessor, so
  // a walk that would come back to a frame already seen stops here.
  for (uint32_t current = sqd->foFreeHead; current != NULL_FRAME;) {
    FrameHeader here;
    if (!LoadFrameHeader(area, current, &here)) return 0;
    if (here.wFrameKind != FRAME_KIND_FREE || here.foPrevFrame != previous ||
        here.foNextFrame == current) {
      SetError(ErrBadFile);
      return 0;
    }
    if (here.dwFrameLen >= size) {
      *offset = current;
      *frame = here;
      *frameLen = here.dwFrameLen;
      return 1;
    }
    previous = current;
    current = here.foNextFrame;
  }
  return 1;
}

int TakeFreeFrame(MsgArea *area, uint32_t offset, const FrameHeader &frame) {
  Sqd *sqd = SqdOf(area);
  SQ_REQUIRE_EXCLUSIVE(area);
  if ((frame.foPrevFrame == NULL_FRAME && sqd->foFreeHead != offset) ||
      (frame.foNextFrame == NULL_FRAME && sqd->foFreeTail != offset)) {
    SetError(ErrBadFile);
    return 0;
  }
  if (frame.foPrevFrame != NULL_FRAME && !LinkNext(area, frame.foPrevFrame, frame.foNextFrame))
    return 0;
  if (frame.foNextFrame != NULL_FRAME && !LinkPrev(area, frame.foNextFrame, frame.foPrevFrame))
    return 0;
  if (sqd->foFreeHead == offset) sqd->foFreeHead = frame.foNextFrame;
  if (sqd->foFreeTail == offset) sqd->foFreeTail = frame.foPrevFrame;
  return 1;
}

int GrowData(MsgArea *area, uint32_t size, uint32_t *offset) {
  Sqd *sqd = SqdOf(area);
  SQ_REQUIRE_EXCLUSIVE(area);
  // Frame offsets are signed 32-bit values in the file format: an end past
  // 2 GiB could never be read back, and a wrapped one would overwrite frames.
  uint64_t end = static_cast<uint64_t>(sqd->foEndOfData) + sqd->cbFrameHeader + size;
  if (end > 0x7FFFFFFFu || end <= sqd->foEndOfData) {
    SetError(ErrWriteFailed);
    return 0;
  }
  // In a sound base the file ends at foEndOfData. An end of data past the
  // file's real end is damage: writing there would leave a gap (up to 2 GiB
  // of it) that no frame describes.
  int64_t length = sqd->ops->FileSize(sqd->fdData);
  if (length < 0 || static_cast<uint64_t>(length) < sqd->foEndOfData) {
    SetError(ErrBadFile);
    return 0;
  }
  const uint8_t zero = 0;
  if (!CachedWrite(area, &zero, 1, end - 1)) {
    SetError(ErrWriteFailed);
    return 0;
  }
  *offset = sqd->foEndOfData;
  sqd->foEndOfData = static_cast<uint32_t>(end);
  return 1;
}

int ObtainFrame(MsgArea *area, uint32_t size, uint32_t *offset, uint32_t *frameLen) {
  SQ_REQUIRE_EXCLUSIVE(area);
  FrameHeader found;
  uint32_t foundAt = NULL_FRAME;
  uint32_t foundLen = 0;
  if (!FindFitFrame(area, size, &foundAt, &found, &foundLen)) return 0;
  if (foundAt != NULL_FRAME) {
    if (!TakeFreeFrame(area, foundAt, found)) return 0;
    *offset = foundAt;
    *frameLen = foundLen;
    return 1;
  }
  *frameLen = 0;
  return GrowData(area, size, offset);
}

int CheckMessageKind(uint16_t kind) {
  switch (kind) {
  case FRAME_KIND_MESSAGE: return 1;
  case FRAME_KIND_FREE: SetError(ErrDeleted); return 0;
  case FRAME_KIND_UPDATING: SetError(ErrInUse); return 0;
  default: SetError(ErrBadFile); return 0;
  }
}

uint32_t MessageFrame(MsgArea *area, uint32_t number) {
  Sqd *sqd = SqdOf(area);
  SetError(ErrNotFound);
  if (number == area->currentNumber) return sqd->foCursor;
  if (number == area->currentNumber - 1) return sqd->foCursorPrev;
  if (number == area->currentNumber + 1) return sqd->foCursorNext;
  IndexEntry entry;
  if (!GetEntry(sqd->hix, number, &entry)) return 0;
  return entry.foFrame;
}

void PositionBeforeFirst(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  area->currentNumber = 0;
  sqd->foCursor = sqd->foCursorPrev = NULL_FRAME;
  sqd->foCursorNext = sqd->foFirst;
}

void PositionOnFrame(MsgArea *area, uint32_t number, uint32_t offset, const FrameHeader &frame) {
  Sqd *sqd = SqdOf(area);
  area->currentNumber = number;
  sqd->foCursor = offset;
  sqd->foCursorPrev = frame.foPrevFrame;
  sqd->foCursorNext = frame.foNextFrame;
}

int FixPositionsAfterRemoval(MsgArea *area, uint32_t number, const FrameHeader &removed) {
  Sqd *sqd = SqdOf(area);
  SQ_REQUIRE_EXCLUSIVE(area);
  const uint32_t current = area->currentNumber;
  if (number == 1) sqd->foFirst = removed.foNextFrame;
  if (number == area->messageCount) sqd->foLast = removed.foPrevFrame;
  if (number == current + 1) sqd->foCursorNext = removed.foNextFrame;
  if (number == current - 1) sqd->foCursorPrev = removed.foPrevFrame;
  if (number == current) {
    FrameHeader before;
    if (LoadFrameHeader(area, removed.foPrevFrame, &before))
      PositionOnFrame(area, current - 1, removed.foPrevFrame, before);
    else
      PositionBeforeFirst(area);
  } else if (current > number) {
    area->currentNumber = current - 1;
  }
  area->messageCount -= 1;
  area->highestNumber -= 1;
  return 1;
}

int AllowsRead(SquishHandle *msg) {
  if (msg->OpenMode == OpenRead || msg->OpenMode == OpenReadChange) return 1;
  SetError(ErrWrongMode);
  return 0;
}

int AllowsWrite(SquishHandle *msg) {
  if (msg->OpenMode == OpenCreate || msg->OpenMode == OpenChange ||
      msg->OpenMode == OpenReadChange)
    return 1;
  SetError(ErrWrongMode);
  return 0;
}

} // namespace dovaru
