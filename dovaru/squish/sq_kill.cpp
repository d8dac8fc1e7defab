// sq_kill.cpp - removing messages from a Squish area: one message by number
// (slot 6) and the trim to the area's message limit that a new message runs
// before it reserves its number.
//
// A removed message's frame goes whole to the tail of the free chain; no
// message data moves. Message numbers above the removed ones move down, UIDs
// never change. The stored high-water mark is a UID, so removing messages
// leaves it as it is: the mark keeps naming the same message, or, once that
// message is gone, resolves to the nearest one below it.
#include "squish/sq_internal.h"

namespace dovaru {
namespace {

// Frame of message `number` and its header, looked up inside the exclusive
// section so that both agree with the header just reloaded from disk. Only a
// frame that holds a message may be unlinked: freeing a frame that is already
// free, or one that another program is replacing, would corrupt both chains.
bool FindMessageFrame(MsgArea *area, uint32_t number, uint32_t *offset, FrameHeader *frame) {
  if (number == 0 || number > area->messageCount) {
    SetError(ErrNotFound);
    return false;
  }
  *offset = MessageFrame(area, number);
  if (*offset == NULL_FRAME) return false;
  return LoadFrameHeader(area, *offset, frame) && CheckMessageKind(frame->wFrameKind);
}

// A chain neighbour of a message: a frame on the message chain (a message,
// or one another program is replacing right now).
bool LoadNeighbour(MsgArea *area, uint32_t offset, FrameHeader *frame) {
  if (!LoadFrameHeader(area, offset, frame)) return false;
  if (IsChainKind(frame->wFrameKind)) return true;
  SetError(ErrBadFile);
  return false;
}

// The killed frame's links are only trusted when the chain and the index
// agree with them: its index entry names it; its predecessor's next link
// (or foFirst) and its successor's previous link (or foLast) name it; it
// has a predecessor exactly when it is not message 1 and a successor
// exactly when it is not the last; and the index entries of messages
// number - 1 and number + 1 name those neighbours. A base left half-changed
// by an interrupted writer (links of a half-done kill, an index that was
// never written back) fails here with ErrBadFile before anything is
// written, instead of being relinked through a frame that is no longer
// where its links say.
struct Neighbours {
  FrameHeader before{};
  FrameHeader after{};
};

// Index entry `number` names `offset`. A message that another program is
// replacing right now has no frame in its entry until the replacement is
// written; its old frame, marked updating, is still on the chain.
bool EntryNames(MsgArea *area, uint32_t number, uint32_t offset, const FrameHeader &frame) {
  IndexEntry entry;
  if (!GetEntry(SqdOf(area)->hix, number, &entry)) return false;
  return entry.foFrame == offset ||
         (entry.foFrame == NULL_FRAME && frame.wFrameKind == FRAME_KIND_UPDATING);
}

bool CheckChainAround(MsgArea *area, uint32_t number, uint32_t offset, const FrameHeader &killed,
                      Neighbours *n) {
  Sqd *sqd = SqdOf(area);
  IndexEntry entry;
  SetError(ErrBadFile);
  if (!GetEntry(sqd->hix, number, &entry) || entry.foFrame != offset) return false;
  const bool first = number == 1;
  const bool last = number == area->messageCount;
  if (first != (killed.foPrevFrame == NULL_FRAME) || last != (killed.foNextFrame == NULL_FRAME))
    return false;
  if (first && sqd->foFirst != offset) return false;
  if (last && sqd->foLast != offset) return false;
  if (!first && !LoadNeighbour(area, killed.foPrevFrame, &n->before)) return false;
  if (!last && !LoadNeighbour(area, killed.foNextFrame, &n->after)) return false;
  SetError(ErrBadFile);
  if (!first && (n->before.foNextFrame != offset ||
                 !EntryNames(area, number - 1, killed.foPrevFrame, n->before)))
    return false;
  if (!last && (n->after.foPrevFrame != offset ||
                !EntryNames(area, number + 1, killed.foNextFrame, n->after)))
    return false;
  return true;
}

// Takes message `number` out of the message chain and the index and frees
// its frame. Frame header writes: predecessor, successor, old free tail and
// the killed frame itself; the neighbours' headers are the ones just checked.
bool UnlinkAndFree(MsgArea *area, uint32_t number, uint32_t offset, const FrameHeader &killed) {
  Neighbours n;
  if (!CheckChainAround(area, number, offset, killed, &n)) return false;
  if (killed.foPrevFrame != NULL_FRAME) {
    n.before.foNextFrame = killed.foNextFrame;
    if (!StoreFrameHeader(area, killed.foPrevFrame, n.before)) return false;
  }
  if (killed.foNextFrame != NULL_FRAME) {
    n.after.foPrevFrame = killed.foPrevFrame;
    if (!StoreFrameHeader(area, killed.foNextFrame, n.after)) return false;
  }
  if (!RemoveEntry(SqdOf(area)->hix, number) || !FixPositionsAfterRemoval(area, number, killed))
    return false;
  return FreeFrame(area, offset, killed) != 0;
}

} // namespace

// The number is checked against the count only inside the exclusive
// section: the count this handle saw before may be out of date (another
// program may have added messages since), and only the reloaded one says
// which message the number names now.
int16_t KillSquishMessage(MsgArea *area, uint32_t number) {
  if (AreaHandleCheck(area)) return -1;
  if (number == 0) {
    SetError(ErrNotFound);
    return -1;
  }
  if (!EnterExclusive(area)) return -1;
  uint32_t offset = NULL_FRAME;
  FrameHeader killed{};
  bool done = FindMessageFrame(area, number, &offset, &killed) &&
              UnlinkAndFree(area, number, offset, killed);
  uint16_t reason = LastApiError;
  bool left = LeaveExclusive(area, done) != 0;
  if (!done) {
    SetError(reason);
    return -1;
  }
  return left ? 0 : -1;
}

// ---- trim -----------------------------------------------------------------------
namespace {

// The messages a trim removes are one block at the front of the chain,
// right behind the keepFirst messages it protects.
struct TrimResult {
  uint32_t removed = 0;              // messages removed
  uint32_t after = NULL_FRAME;       // frame behind the removed block
  uint32_t before = NULL_FRAME;      // frame in front of it
  uint32_t lastRemoved = NULL_FRAME; // the frame removed last
  bool ok = true;
};

// Only a live message frame whose back link continues the block may be
// freed: the first removed frame follows message keepFirst (or is foFirst
// when nothing is protected), each later one follows the frame removed
// before it. A damaged index entry that names a free frame, or a frame off
// the chain, would otherwise put a frame on the free chain twice or cut live
// messages off the chain. Fails with ErrBadFile before anything is written
// for that message.
bool IsNextOfBlock(MsgArea *area, uint32_t keepFirst, const TrimResult &r, uint32_t offset,
                   const FrameHeader &frame) {
  Sqd *sqd = SqdOf(area);
  SetError(ErrBadFile);
  if (frame.wFrameKind != FRAME_KIND_MESSAGE) return false;
  if (r.removed > 0) return frame.foPrevFrame == r.lastRemoved;
  if (keepFirst == 0) return offset == sqd->foFirst && frame.foPrevFrame == NULL_FRAME;
  IndexEntry before;
  return GetEntry(sqd->hix, keepFirst, &before) && frame.foPrevFrame == before.foFrame &&
         frame.foPrevFrame != NULL_FRAME;
}

// Removes message keepFirst + 1, the oldest unprotected one, again and again
// (the numbers behind it move down each time) while the area is at or above
// its limit. The chain is not relinked here; the block's neighbours are
// joined once afterwards.
TrimResult RemoveOldest(MsgArea *area, uint32_t limit, uint32_t keepFirst) {
  Sqd *sqd = SqdOf(area);
  const uint32_t oldest = keepFirst + 1;
  TrimResult r;
  while (area->messageCount >= limit && area->messageCount > keepFirst) {
    IndexEntry entry;
    FrameHeader frame;
    SetError(ErrNotFound);
    if (!GetEntry(sqd->hix, oldest, &entry) || !LoadFrameHeader(area, entry.foFrame, &frame) ||
        !IsNextOfBlock(area, keepFirst, r, entry.foFrame, frame) ||
        !FreeFrame(area, entry.foFrame, frame)) {
      r.ok = false;
      break;
    }
    r.lastRemoved = entry.foFrame;
    r.after = frame.foNextFrame;
    if (r.removed == 0) r.before = frame.foPrevFrame;
    // The trim holds the index loaded, so the entry GetEntry just found is
    // taken out of the cache; should the removal fail all the same, the
    // counts still follow the frame already freed and the trim stops.
    bool entryGone = RemoveEntry(sqd->hix, oldest) != 0;
    area->messageCount -= 1;
    area->highestNumber -= 1;
    r.removed += 1;
    if (!entryGone) {
      r.ok = false;
      break;
    }
  }
  return r;
}

// Links the frames in front of and behind the removed block to each other;
// where there is none, the block's neighbour becomes the chain's end.
bool JoinAroundBlock(MsgArea *area, uint32_t keepFirst, TrimResult *r) {
  Sqd *sqd = SqdOf(area);
  bool ok = true;
  if (keepFirst == 0) {
    sqd->foFirst = r->after;
    r->before = NULL_FRAME;
  } else if (!LinkNext(area, r->before, r->after)) {
    ok = false;
  }
  if (r->after != NULL_FRAME) {
    if (!LinkPrev(area, r->after, r->before)) ok = false;
  } else {
    sqd->foLast = r->before;
  }
  return ok;
}

// Keeps the position (`current` before the trim) on the same message; when
// that message was removed, moves it to the last protected message (or
// before the first message).
void FixPositionAfterTrim(MsgArea *area, uint32_t current, uint32_t keepFirst,
                          const TrimResult &r) {
  Sqd *sqd = SqdOf(area);
  const uint32_t removed = r.removed;
  if (current == keepFirst + removed + 1) {
    sqd->foCursorPrev = keepFirst == 0 ? NULL_FRAME : MessageFrame(area, keepFirst);
  } else if (current == keepFirst) {
    sqd->foCursorNext = r.after;
  }
  if (current > keepFirst + removed) {
    area->currentNumber = current - removed;
  } else if (current > keepFirst) {
    uint32_t at = keepFirst == 0 ? NULL_FRAME : MessageFrame(area, keepFirst);
    FrameHeader frame;
    if (at != NULL_FRAME && LoadFrameHeader(area, at, &frame))
      PositionOnFrame(area, keepFirst, at, frame);
    else
      PositionBeforeFirst(area);
  }
}

} // namespace

int TrimToLimit(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  SQ_REQUIRE_EXCLUSIVE(area);
  const uint32_t limit = sqd->dwMessageLimit;
  const uint32_t keepFirst = sqd->wKeepFirst;
  if (limit == 0 || area->messageCount < limit || area->messageCount <= keepFirst) return 1;
  if (!LoadIndex(sqd->hix)) return 0;

  const uint32_t current = area->currentNumber;
  TrimResult r = RemoveOldest(area, limit, keepFirst);
  uint16_t reason = LastApiError;
  bool ok = r.ok;
  if (r.removed > 0) {
    if (!JoinAroundBlock(area, keepFirst, &r)) {
      if (ok) reason = LastApiError;
      ok = false;
    }
    FixPositionAfterTrim(area, current, keepFirst, r);
  }
  if (!UnloadIndex(sqd->hix)) {
    if (ok) reason = ErrWriteFailed;
    ok = false;
  }
  if (!ok) {
    SetError(reason);
    return 0;
  }
  return 1;
}

} // namespace dovaru
