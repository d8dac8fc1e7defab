// sq_lock.cpp - the three layers of exclusion on a Squish base: the nestable
// byte-range lock on byte 0 of the data file, the exclusive section every
// changing operation runs in, and the caller's area lock (slots 7 and 8).
//
// Invariants: byte 0 is ours exactly while wLockDepth > 0 (when the platform
// has working locks); a failed attempt to take a level leaves wLockDepth and
// wAreaLockDepth as they were, so the next call really tries the byte again
// and no caller ever releases a level it never obtained. fHaveExclusive is
// set only between a successful EnterExclusive and its LeaveExclusive, and
// the base header in memory is the one on disk at the start of the section.
#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"
#include "dovaru/sys/sq_recover.h"

namespace dovaru {
namespace {

bool HostStopsWaiting(void *) {
  const ApiStartup &startup = Startup();
  return startup.stopWaitHook != nullptr && startup.stopWaitHook(startup.hookContext) != 0;
}

// Tries byte 0 as every program that changes a base does (sq_recover.h),
// unless the host stops the wait.
bool TakeByteZero(const Sqd *sqd) {
  const bool stoppable = Startup().stopWaitHook != nullptr;
  return WaitForByteZero(*sqd->ops, sqd->fdData, stoppable ? HostStopsWaiting : nullptr, nullptr) == ByteZeroWait::Taken;
}

// The header fields whose change means that another program changed the
// base: counts, UIDs, chain ends, the end of data and the limits.
bool SameBase(const SquishBaseHeader &a, const SquishBaseHeader &b) {
  return a.dwMessageCount == b.dwMessageCount && a.dwHighestNumber == b.dwHighestNumber &&
         a.dwNextUid == b.dwNextUid && a.dwHighWaterMark == b.dwHighWaterMark &&
         a.foFirst == b.foFirst && a.foLast == b.foLast && a.foFreeHead == b.foFreeHead &&
         a.foFreeTail == b.foFreeTail && a.foEndOfData == b.foEndOfData &&
         a.dwMessageLimit == b.dwMessageLimit && static_cast<uint16_t>(a.dwKeepFirst) ==
                                                     static_cast<uint16_t>(b.dwKeepFirst) &&
         a.wAuxLimit == b.wAuxLimit && a.cbFrameHeader == b.cbFrameHeader &&
         a.cbBaseHeader == b.cbBaseHeader;
}

// Loads the base header as it is on disk now (the caller holds byte 0).
// With `checked`, a header that breaks the base's invariants is refused
// with ErrBadFile: the area lock builds a whole pass of changes on it. (An
// exclusive section takes the header as it is, so that a handle can always
// give back what it reserved.) When any field differs from what this handle
// last saw, another program has changed the base since, and every frame
// offset this handle remembers of its position may now name another
// message or a free frame: the position is reset, so the next lookup goes
// through the index as it is now.
bool RefreshBaseHeader(MsgArea *area, bool checked) {
  uint8_t raw[kBaseHeaderSize];
  if (!ReadHeaderBlock(area, raw)) return false;
  SquishBaseHeader onDisk;
  DecodeBaseHeader(raw, &onDisk);
  if (checked && !CheckHeader(onDisk)) {
    SetError(ErrBadFile);
    return false;
  }
  SquishBaseHeader seen;
  MemoryToHeader(area, &seen);
  HeaderToMemory(area, onDisk);
  if (!SameBase(seen, onDisk)) PositionBeforeFirst(area);
  return true;
}

// A frame that may stand at an end of the message chain: a message (or one
// being replaced) with no link beyond that end.
bool IsChainEnd(MsgArea *area, uint32_t offset, bool first) {
  FrameHeader frame;
  if (!LoadFrameHeader(area, offset, &frame)) return false;
  if (!IsChainKind(frame.wFrameKind)) return false;
  return (first ? frame.foPrevFrame : frame.foNextFrame) == NULL_FRAME;
}

// The freshly loaded index must agree with the chain ends of the header:
// entry 1 names foFirst and entry messageCount names foLast, and both are
// message frames that end the chain. An index left stale by an interrupted
// writer (shifted, or cut short), or a chain end that an interrupted kill
// has already freed or relinked, fails this, and a base in that state must
// not be changed until it is repaired.
bool IndexMatchesChainEnds(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  const uint32_t count = area->messageCount;
  if (count == 0) return sqd->foFirst == NULL_FRAME && sqd->foLast == NULL_FRAME;
  IndexEntry first, last;
  return GetEntry(sqd->hix, 1, &first) && GetEntry(sqd->hix, count, &last) &&
         first.foFrame == sqd->foFirst && last.foFrame == sqd->foLast &&
         IsChainEnd(area, sqd->foFirst, true) && IsChainEnd(area, sqd->foLast, false);
}

// Every message from foFirst on, by its next links, is the frame the index
// names for its number (a message being replaced: no frame in its entry),
// holds a message and links back to the one before it; the walk ends at
// foLast after messageCount frames.
bool WholeChainMatchesIndex(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  uint32_t prev = NULL_FRAME, at = sqd->foFirst;
  for (uint32_t n = 1; n <= area->messageCount; ++n) {
    IndexEntry entry;
    FrameHeader frame;
    if (at == NULL_FRAME || !GetEntry(sqd->hix, n, &entry) || !LoadFrameHeader(area, at, &frame) ||
        !IsChainKind(frame.wFrameKind) || frame.foPrevFrame != prev)
      return false;
    if (entry.foFrame != at && !(entry.foFrame == NULL_FRAME && frame.wFrameKind == FRAME_KIND_UPDATING))
      return false;
    prev = at;
    at = frame.foNextFrame;
  }
  return at == NULL_FRAME && prev == sqd->foLast;
}

// The checks a base must pass before a pass of changes is built on it.
bool BaseIsSound(MsgArea *area) {
  if (!IndexMatchesChainEnds(area)) return false;
  return Startup().checkChainAtLock == 0 || WholeChainMatchesIndex(area);
}

// A lower count leaves index entries past it, where another program that
// appends after a crash would write: they are saved first.
bool StoreBaseHeader(MsgArea *area) {
  if (!ProtectIndexFrom(area, area->messageCount + 1)) return false;
  SquishBaseHeader header;
  MemoryToHeader(area, &header);
  uint8_t raw[kBaseHeaderSize];
  EncodeBaseHeader(header, raw);
  return WriteHeaderBlock(area, raw) != 0;
}

} // namespace

int LockBaseFile(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  if (sqd->fReadOnly) {
    // A read-only descriptor cannot hold the write lock on byte 0, and
    // waiting for it would only cost five seconds: no change is possible.
    SetError(ErrWrongMode);
    return 0;
  }
  if (sqd->wLockDepth > 0) {
    ++sqd->wLockDepth;
    return 1;
  }
  if (ShareLoaded() && !TakeByteZero(sqd)) {
    SetError(ErrInUse);
    return 0; // no level was obtained: the depth stays 0
  }
  // Until now other programs were free to write: nothing remembered of the
  // data file is trusted past this point.
  DropDataCache(area);
  sqd->wLockDepth = 1;
  // A change of ours that was interrupted is completed before anything
  // reads the base.
  if (!HealInterruptedChange(area)) {
    const uint16_t reason = LastApiError;
    UnlockBaseFile(area);
    SetError(reason);
    return 0;
  }
  return 1;
}

int UnlockBaseFile(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  if (sqd->wLockDepth == 0) return 1; // nothing held: never wrap the depth
  bool ended = true;
  if (--sqd->wLockDepth == 0) {
    // The journal goes while the byte is still ours: the next holder may
    // begin a journal of its own at once.
    ended = EndJournalSession(area);
    // From now on others may write again: what the area held of the data
    // file goes, and so does the window's memory (the pass it served is over).
    ReleaseDataCache(area);
    if (ShareLoaded()) sqd->ops->UnlockByte0(sqd->fdData);
  }
  if (ended) return 1;
  // The base's writes could not be synced: the journal stays, and the
  // next holder rebuilds the base from it.
  SetError(ErrWriteFailed);
  return 0;
}

int EnterExclusive(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  if (sqd->fHaveExclusive) {
    SetError(ErrInUse);
    return 0;
  }
  if (!LockBaseFile(area)) return 0;
  // Under the area lock byte 0 has been ours since the lock loaded the
  // header, and every change since went through this handle: the header in
  // memory is the one on disk.
  if (sqd->wAreaLockDepth == 0 && !RefreshBaseHeader(area, false)) {
    uint16_t reason = LastApiError;
    UnlockBaseFile(area);
    SetError(reason);
    return 0;
  }
  sqd->fHaveExclusive = 1;
  sqd->journal.sectionWrites = 0;
  return 1;
}

int LeaveExclusive(MsgArea *area, bool completed) {
  Sqd *sqd = SqdOf(area);
  if (!sqd->fHaveExclusive) {
    SetError(ErrNotLocked);
    return 0;
  }
  if (!completed && sqd->journal.sectionWrites > 0) NoteUnfinished(area);
  bool written = StoreBaseHeader(area);
  if (!written) NoteUnfinished(area);
  const uint16_t reason = LastApiError;
  if (UnlockBaseFile(area) == 0) written = false;
  else if (!written) SetError(reason);
  sqd->fHaveExclusive = 0;
  return written ? 1 : 0;
}

// Takes byte 0, refreshes the header (another program may have changed the
// base since it was opened) and loads the index with the count as it is
// now. A damaged base (header or index) fails with ErrBadFile and nothing
// is written: the cache is discarded, not written back.
int16_t LockSquishArea(MsgArea *area) {
  if (AreaHandleCheck(area)) return -1;
  Sqd *sqd = SqdOf(area);
  if (sqd->wAreaLockDepth > 0) {
    ++sqd->wAreaLockDepth;
    return 0;
  }
  if (!LockBaseFile(area)) return -1;
  bool ok = RefreshBaseHeader(area, true) && LoadIndex(sqd->hix);
  if (ok && !BaseIsSound(area)) {
    DiscardIndex(sqd->hix);
    SetError(ErrBadFile);
    ok = false;
  }
  if (!ok) {
    uint16_t reason = LastApiError;
    UnlockBaseFile(area);
    SetError(reason);
    return -1;
  }
  sqd->wAreaLockDepth = 1;
  return 0;
}

// Releases one area-lock level. At the outermost level the entries this
// handle changed are written back before byte 0 is released (the write-back
// relies on the lock); a handle that changed none writes nothing.
// A failed write-back still releases the lock, but is reported: the index
// file then disagrees with the data file and the caller must know.
int16_t UnlockSquishArea(MsgArea *area) {
  if (AreaHandleCheck(area)) return -1;
  Sqd *sqd = SqdOf(area);
  if (sqd->wAreaLockDepth == 0) {
    SetError(ErrNotLocked);
    return -1;
  }
  if (--sqd->wAreaLockDepth > 0) return 0;
  // The pass's held-back frame headers and base header reach the file
  // before its index does.
  bool written = FlushFrameWrites(area) != 0;
  written = UnloadIndex(sqd->hix) != 0 && written;
  if (UnlockBaseFile(area) == 0) written = false;
  if (!written) {
    SetError(ErrWriteFailed);
    return -1;
  }
  return 0;
}

} // namespace dovaru
