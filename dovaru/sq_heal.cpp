// sq_heal.cpp - rebuilding a Squish base that a change of this library left
// half done (its journal is still there), by whoever next takes byte 0.
//
// What a change of ours can leave: frame links and kinds of one kill,
// placement or trim half written (even a frame header or the base header
// written only in part), the index file not yet written back or written
// back in part, a frame placed at the end of the data file but never filled,
// a message marked as being replaced. Another program (one that does not
// know the journal) may have locked the base after the crash and appended
// messages. None of this moves a frame: every frame still tiles the data
// file as it did, except for a frame this change was adding at its end.
//
// The rebuild reads every frame, keeps every intact message (a frame of a
// message kind whose lengths fit its frame), frees every other frame, and
// writes the chains, the index and the base header anew:
//  - a frame placed by this change for a new copy of a message holds that
//    message only once its stored header carries the message's UID; until
//    then it may hold a freed message's old bytes, and it is freed;
//  - every message keeps its UID: the UID its stored header carries, else
//    the one the rebuild that was itself interrupted had planned, else the
//    one another program gave it after the crash (an entry at or above the
//    next UID the change began with), else the one the index gave it when
//    the change began (from the journal, or from the part of the index file
//    the change never wrote), else any entry that names it;
//  - messages keep their order: the message chain runs in UID order. A
//    message that no source gives a UID goes last with a new one; of two
//    frames with one UID the better copy stays (a message over one being
//    replaced, a carried UID over an entry, the later frame).
// What no change of ours leaves is refused: nothing is written and the base
// stays for dvcheck --repair. That is a data file shorter than when the
// change began, or frames that stop tiling it before that length; a frame of
// a message kind whose lengths do not fit, unless a free frame links to it
// (the first write of freeing it); and a link between two kept messages that
// is not between neighbours of the rebuilt chain, one apart, or two apart
// with a message being removed between them.
//
// Before the first write the whole planned index goes into the journal, so
// that a rebuild interrupted in its turn is done again the same way.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dovaru/platform.h"
#include "dovaru/sq_internal.h"
#include "dovaru/sq_journal.h"
#include "dovaru/sq_pack.h"

namespace dovaru {
namespace {

// Where a frame's UID came from, weakest first.
enum UidSource : uint8_t {
  kNoUid = 0,
  kAnyEntry,      // an index entry the change may have written
  kLockTimeEntry, // the index as the change found it
  kForeignEntry,  // another program's entry, made after the crash
  kPlannedUid,    // an interrupted rebuild's plan
  kCarriedUid,    // the message's stored header
};

struct HealFrame {
  uint32_t offset;
  uint32_t prev, next;
  uint16_t kind;
  uint8_t source;
  bool message;       // an intact message, kept unless a better copy has its UID
  bool badLengths;    // of a message kind, with lengths that do not fit
  bool namedByFree;   // a free frame's next link names it
  uint32_t uid;
  uint32_t carried;   // UID the stored header carries; 0: none
  uint32_t hash;      // dwNameHash of its index entry
  uint32_t position;  // place on the rebuilt chain, from 1; 0: not on it
};

// The frames in file order, in memory from the large hooks.
class FrameTable {
 public:
  FrameTable() = default;
  FrameTable(const FrameTable &) = delete;
  FrameTable &operator=(const FrameTable &) = delete;
  ~FrameTable() { LargeFree(frames_); }

  bool Add(const HealFrame &f) {
    if (count_ == capacity_) {
      const uint32_t grown = capacity_ == 0 ? 1024 : capacity_ * 2;
      void *p = LargeRealloc(frames_, static_cast<size_t>(grown) * sizeof(HealFrame));
      if (p == nullptr) return false;
      frames_ = static_cast<HealFrame *>(p);
      capacity_ = grown;
    }
    frames_[count_++] = f;
    return true;
  }
  uint32_t Count() const { return count_; }
  HealFrame &operator[](uint32_t i) { return frames_[i]; }
  HealFrame *Find(uint32_t offset) {
    HealFrame *end = frames_ + count_;
    HealFrame *at = std::lower_bound(frames_, end, offset,
                                     [](const HealFrame &f, uint32_t o) { return f.offset < o; });
    return at != end && at->offset == offset ? at : nullptr;
  }

 private:
  HealFrame *frames_ = nullptr;
  uint32_t count_ = 0, capacity_ = 0;
};

// A block of count uint32_t from the large hooks, released with the object.
class NumberList {
 public:
  explicit NumberList(uint32_t count)
      : items_(static_cast<uint32_t *>(LargeAlloc(static_cast<size_t>(count ? count : 1) * sizeof(uint32_t)))) {}
  NumberList(const NumberList &) = delete;
  NumberList &operator=(const NumberList &) = delete;
  ~NumberList() { LargeFree(items_); }
  uint32_t *get() const { return items_; }

 private:
  uint32_t *items_;
};

struct Rebuild {
  MsgArea *area;
  Sqd *sqd;
  JournalSlot slot;
  SquishBaseHeader onDisk;
  uint64_t fileLength;
  uint64_t tiledEnd;
  FrameTable frames;
  uint32_t kept = 0, freed = 0, newUids = 0;
};

bool Refuse() {
  SetError(ErrBadFile);
  return false;
}

// ---- the journal as the interrupted change left it --------------------------------

bool ReadSlot(int fd, JournalSlot *slot) {
  uint8_t raw[2 * kJournalSlotSize];
  if (Platform().ReadAt(fd, raw, sizeof raw, 0) < 0) return false;
  JournalSlot a{}, b{};
  const bool haveA = DecodeJournalSlot(raw, &a);
  const bool haveB = DecodeJournalSlot(raw + kJournalSlotSize, &b);
  if (!haveA && !haveB) return false;
  *slot = haveA && (!haveB || a.seq > b.seq) ? a : b;
  return true;
}

// Calls use(record) for every record the slot counts.
template <typename Use>
bool ForEachRecord(int fd, uint32_t count, Use use) {
  constexpr uint32_t kChunk = 1024;
  uint8_t raw[kChunk * kJournalRecordSize];
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < kChunk ? count - done : kChunk;
    const uint64_t at = kJournalRecordsAt + static_cast<uint64_t>(done) * kJournalRecordSize;
    if (!ReadExact(fd, raw, static_cast<size_t>(n) * kJournalRecordSize, at)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      JournalRecord r;
      DecodeJournalRecord(raw + i * kJournalRecordSize, &r);
      use(r);
    }
    done += n;
  }
  return true;
}

// ---- the frames ---------------------------------------------------------------------

// The stored header of an intact message: its carried UID and index hash.
bool ReadStoredHeader(Rebuild &r, HealFrame &f) {
  uint8_t raw[kMsgHeaderSize];
  const uint64_t at = static_cast<uint64_t>(f.offset) + r.sqd->cbFrameHeader;
  if (CachedRead(r.area, raw, sizeof raw, at) != static_cast<int64_t>(sizeof raw)) return false;
  MsgHeader h;
  DecodeMsgHeader(raw, &h);
  if (h.attributes & AttrUidCarried) f.carried = h.replies[9];
  f.hash = IndexNameHash(h);
  return true;
}

// Walks the frames from the end of the base header, each where the one
// before it ends, up to the end of the file or the first place where no
// whole frame begins (tiledEnd).
bool ScanFrames(Rebuild &r) {
  const uint32_t cbFrame = r.sqd->cbFrameHeader;
  uint64_t at = r.sqd->cbBaseHeader;
  while (at + cbFrame <= r.fileLength && at <= 0x7FFFFFFFu) {
    uint8_t raw[kFrameHeaderSize];
    if (CachedRead(r.area, raw, sizeof raw, at) != static_cast<int64_t>(sizeof raw)) return Refuse();
    FrameHeader h;
    DecodeFrameHeader(raw, &h);
    const uint64_t end = at + cbFrame + h.dwFrameLen;
    if (h.dwFrameId != ID_FRAME || end > r.fileLength) break;
    HealFrame f{static_cast<uint32_t>(at), h.foPrevFrame, h.foNextFrame, h.wFrameKind, kNoUid,
                false, false, false, 0, 0, 0, 0};
    f.message = IsChainKind(h.wFrameKind) && MessageLengthsFit(h);
    f.badLengths = IsChainKind(h.wFrameKind) && !f.message;
    if (f.message && !ReadStoredHeader(r, f)) return Refuse();
    if (!r.frames.Add(f)) {
      SetError(ErrNoMemory);
      return false;
    }
    at = end;
  }
  r.tiledEnd = at;
  // Our changes only ever add frames behind the length the data file had:
  // a break before it is damage of another kind.
  if (r.tiledEnd < r.fileLength && r.tiledEnd < r.slot.lockDataLength) return Refuse();
  return true;
}

// A message frame whose lengths do not fit is one being freed: the free
// chain's tail was linked to it first.
bool BadLengthsExplained(Rebuild &r) {
  for (uint32_t i = 0; i < r.frames.Count(); ++i) {
    if (r.frames[i].kind != FRAME_KIND_FREE) continue;
    if (HealFrame *named = r.frames.Find(r.frames[i].next)) named->namedByFree = true;
  }
  for (uint32_t i = 0; i < r.frames.Count(); ++i)
    if (r.frames[i].badLengths && !r.frames[i].namedByFree) return false;
  return true;
}

// ---- UIDs -----------------------------------------------------------------------------

void Offer(Rebuild &r, uint32_t offset, uint32_t uid, uint8_t source) {
  if (offset == NULL_FRAME || uid == 0 || uid == 0xFFFFFFFFu) return;
  HealFrame *f = r.frames.Find(offset);
  if (f == nullptr || !f->message || source <= f->source) return;
  f->uid = uid;
  f->source = source;
}

// Every entry of the index file: those before savedFrom are as the change
// found them; of the rest, one at or above the change's first new UID was
// made by another program after the crash.
bool OfferIndexFile(Rebuild &r) {
  constexpr uint32_t kChunk = 1024;
  uint8_t raw[kChunk * kIndexEntrySize];
  for (uint64_t position = 1;; position += kChunk) {
    const int64_t got =
        Platform().ReadAt(r.sqd->fdIndex, raw, sizeof raw, (position - 1) * kIndexEntrySize);
    if (got < 0) return Refuse();
    const uint32_t whole = static_cast<uint32_t>(got / kIndexEntrySize);
    for (uint32_t i = 0; i < whole; ++i) {
      IndexEntry e;
      DecodeIndexEntry(raw + i * kIndexEntrySize, &e);
      const uint64_t n = position + i;
      uint8_t source = n < r.slot.savedFrom ? kLockTimeEntry
                       : e.dwUid >= r.slot.lockNextUid ? kForeignEntry
                                                        : kAnyEntry;
      Offer(r, e.foFrame, e.dwUid, source);
    }
    if (whole < kChunk) return true;
  }
}

bool OfferJournal(Rebuild &r, int fd) {
  const bool planned = (r.slot.flags & kJournalRebuilding) != 0;
  return ForEachRecord(fd, r.slot.records, [&](const JournalRecord &rec) {
    if (rec.kind == kSavedEntry) Offer(r, rec.foFrame, rec.dwUid, kLockTimeEntry);
    if (rec.kind == kPlannedEntry && planned) Offer(r, rec.foFrame, rec.dwUid, kPlannedUid);
    if (rec.kind == kPlacedFrame) {
      // Placed for message dwUid: it holds it once its header says so.
      HealFrame *f = r.frames.Find(rec.foFrame);
      if (f != nullptr && f->carried != rec.dwUid) f->message = false;
    }
  });
}

void OfferCarried(Rebuild &r) {
  for (uint32_t i = 0; i < r.frames.Count(); ++i)
    if (r.frames[i].carried != 0) Offer(r, r.frames[i].offset, r.frames[i].carried, kCarriedUid);
}

// ---- the message chain ------------------------------------------------------------

// Of two frames with one UID, the one to keep.
bool Better(const HealFrame &a, const HealFrame &b) {
  if ((a.kind == FRAME_KIND_MESSAGE) != (b.kind == FRAME_KIND_MESSAGE)) return a.kind == FRAME_KIND_MESSAGE;
  if (a.source != b.source) return a.source > b.source;
  return a.offset > b.offset;
}

// The kept messages in chain order (UID order; those without one last, in
// file order, with new UIDs from the next UID on). Returns the count.
uint32_t OrderChain(Rebuild &r, uint32_t *chain) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < r.frames.Count(); ++i)
    if (r.frames[i].message) chain[n++] = i;
  std::sort(chain, chain + n, [&](uint32_t a, uint32_t b) {
    const HealFrame &x = r.frames[a], &y = r.frames[b];
    const uint64_t kx = x.uid != 0 ? x.uid : 0x100000000ull + x.offset;
    const uint64_t ky = y.uid != 0 ? y.uid : 0x100000000ull + y.offset;
    if (kx != ky) return kx < ky;
    return Better(x, y);
  });
  uint32_t kept = 0;
  for (uint32_t k = 0; k < n; ++k) {
    HealFrame &f = r.frames[chain[k]];
    if (kept > 0 && f.uid != 0 && r.frames[chain[kept - 1]].uid == f.uid) {
      f.message = false; // a worse copy of the message before it
      continue;
    }
    chain[kept++] = chain[k];
  }
  return kept;
}

// A link from one kept message to another that our changes can leave: to
// the next (previous) one on the rebuilt chain, or past one message being
// removed to the one after it. Links to anything else are rewritten anyway.
bool LinkExplained(Rebuild &r, const HealFrame &from, uint32_t link, bool forward) {
  const HealFrame *to = r.frames.Find(link);
  if (to == nullptr || to->position == 0) return true;
  const int64_t step = forward ? int64_t{to->position} - from.position : int64_t{from.position} - to->position;
  return step == 1 || step == 2;
}

bool LinksExplained(Rebuild &r, const uint32_t *chain, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) r.frames[chain[k]].position = k + 1;
  for (uint32_t k = 0; k < count; ++k) {
    const HealFrame &f = r.frames[chain[k]];
    if (!LinkExplained(r, f, f.next, true) || !LinkExplained(r, f, f.prev, false)) return false;
  }
  return true;
}

uint32_t NextUidAfter(Rebuild &r, const uint32_t *chain, uint32_t count) {
  uint64_t next = std::max<uint64_t>(r.onDisk.dwNextUid, r.slot.lockNextUid);
  for (uint32_t k = 0; k < count; ++k) next = std::max<uint64_t>(next, uint64_t{r.frames[chain[k]].uid} + 1);
  for (uint32_t k = 0; k < count; ++k) {
    HealFrame &f = r.frames[chain[k]];
    if (f.uid != 0) continue;
    f.uid = static_cast<uint32_t>(next++);
    r.newUids += 1;
  }
  return static_cast<uint32_t>(next);
}

// ---- writing the plan -----------------------------------------------------------------

// The frame as it must be: links, and kind (a message frame that is freed
// loses its lengths, as a kill leaves it). Written only where it differs.
bool SetFrame(Rebuild &r, const HealFrame &f, bool message, uint32_t prev, uint32_t next) {
  const uint16_t kind = message ? FRAME_KIND_MESSAGE : FRAME_KIND_FREE;
  if (f.kind == kind && f.prev == prev && f.next == next) return true;
  FrameHeader h;
  uint8_t raw[kFrameHeaderSize];
  if (!ReadExact(r.sqd->fdData, raw, sizeof raw, f.offset)) return Refuse();
  DecodeFrameHeader(raw, &h);
  h.wFrameKind = kind;
  h.foPrevFrame = prev;
  h.foNextFrame = next;
  if (!message && f.kind != FRAME_KIND_FREE) h.dwMessageLen = h.dwControlLen = 0;
  return StoreFrameHeader(r.area, f.offset, h) != 0;
}

bool LinkChains(Rebuild &r, const uint32_t *chain, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t prev = k > 0 ? r.frames[chain[k - 1]].offset : NULL_FRAME;
    const uint32_t next = k + 1 < count ? r.frames[chain[k + 1]].offset : NULL_FRAME;
    if (!SetFrame(r, r.frames[chain[k]], true, prev, next)) return false;
  }
  uint32_t prev = NULL_FRAME;
  for (uint32_t i = 0; i < r.frames.Count(); ++i) {
    if (r.frames[i].message) continue;
    uint32_t next = NULL_FRAME;
    for (uint32_t j = i + 1; j < r.frames.Count() && next == NULL_FRAME; ++j)
      if (!r.frames[j].message) next = r.frames[j].offset;
    if (!SetFrame(r, r.frames[i], false, prev, next)) return false;
    prev = r.frames[i].offset;
    r.freed += 1;
  }
  return true;
}

// The planned index goes into the journal first (and the .sqi is not needed
// any more), then into the index file.
bool WriteIndex(Rebuild &r, const uint32_t *chain, uint32_t count) {
  JournalState &j = r.sqd->journal;
  constexpr uint32_t kChunk = 1024;
  uint8_t records[kChunk * kJournalRecordSize];
  uint8_t entries[kChunk * kIndexEntrySize];
  for (uint32_t k = 0; k < count; k += kChunk) {
    const uint32_t n = count - k < kChunk ? count - k : kChunk;
    for (uint32_t i = 0; i < n; ++i) {
      const HealFrame &f = r.frames[chain[k + i]];
      EncodeJournalRecord({kPlannedEntry, f.offset, f.uid, f.hash}, records + i * kJournalRecordSize);
    }
    if (!AppendJournalRecords(j, records, n)) return false;
  }
  j.slot.flags |= kJournalRebuilding;
  j.slot.savedFrom = 1;
  if (!CommitJournal(r.area)) return false;
  for (uint32_t k = 0; k < count; k += kChunk) {
    const uint32_t n = count - k < kChunk ? count - k : kChunk;
    for (uint32_t i = 0; i < n; ++i) {
      const HealFrame &f = r.frames[chain[k + i]];
      EncodeIndexEntry({f.offset, f.uid, f.hash}, entries + i * kIndexEntrySize);
    }
    if (!WriteExact(r.sqd->fdIndex, entries, static_cast<size_t>(n) * kIndexEntrySize,
                    static_cast<uint64_t>(k) * kIndexEntrySize))
      return false;
  }
  return Platform().Truncate(r.sqd->fdIndex, static_cast<uint64_t>(count) * kIndexEntrySize) == 0;
}

SquishBaseHeader RebuiltHeader(Rebuild &r, const uint32_t *chain, uint32_t count, uint32_t nextUid) {
  SquishBaseHeader h = r.onDisk;
  h.dwMessageCount = h.dwHighestNumber = count;
  h.foFirst = count > 0 ? r.frames[chain[0]].offset : NULL_FRAME;
  h.foLast = count > 0 ? r.frames[chain[count - 1]].offset : NULL_FRAME;
  h.foFreeHead = h.foFreeTail = NULL_FRAME;
  for (uint32_t i = 0; i < r.frames.Count(); ++i) {
    if (r.frames[i].message) continue;
    if (h.foFreeHead == NULL_FRAME) h.foFreeHead = r.frames[i].offset;
    h.foFreeTail = r.frames[i].offset;
  }
  h.foEndOfData = static_cast<uint32_t>(r.tiledEnd);
  h.dwNextUid = nextUid;
  return h;
}

bool WritePlan(Rebuild &r, const uint32_t *chain, uint32_t count) {
  const uint32_t nextUid = NextUidAfter(r, chain, count);
  if (!WriteIndex(r, chain, count) || !LinkChains(r, chain, count)) return false;
  SquishBaseHeader h = RebuiltHeader(r, chain, count, nextUid);
  uint8_t raw[kBaseHeaderSize];
  EncodeBaseHeader(h, raw);
  if (!WriteHeaderBlock(r.area, raw)) return false;
  if (r.tiledEnd < r.fileLength && Platform().Truncate(r.sqd->fdData, r.tiledEnd) != 0) return false;
  HeaderToMemory(r.area, h);
  r.kept = count;
  return true;
}

void Report(const Rebuild &r) {
  const ApiStartup &startup = Startup();
  if (startup.noticeHook == nullptr) return;
  char text[160];
  std::snprintf(text, sizeof text,
                "recovered an interrupted change: %lu message(s) kept, %lu free frame(s)%s%lu new UID(s)",
                static_cast<unsigned long>(r.kept), static_cast<unsigned long>(r.freed),
                r.tiledEnd < r.fileLength ? ", the unfinished end cut off, " : ", ",
                static_cast<unsigned long>(r.newUids));
  char base[PATH_MAX];
  std::snprintf(base, sizeof base, "%s", r.sqd->journal.path);
  const size_t length = std::strlen(base);
  if (length >= sizeof kJournalSuffix - 1) base[length - (sizeof kJournalSuffix - 1)] = '\0';
  startup.noticeHook(startup.hookContext, base, text);
}

bool RebuildFromJournal(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  Rebuild r{area, sqd, sqd->journal.slot, {}, 0, 0, {}, 0, 0, 0};
  uint8_t raw[kBaseHeaderSize];
  const int64_t length = Platform().FileSize(sqd->fdData);
  if (length < 0 || static_cast<uint64_t>(length) < r.slot.lockDataLength) return Refuse();
  if (!ReadExact(sqd->fdData, raw, sizeof raw, 0)) return Refuse();
  DecodeBaseHeader(raw, &r.onDisk);
  if (r.onDisk.cbBaseHeader != sqd->cbBaseHeader || r.onDisk.cbFrameHeader != sqd->cbFrameHeader) return Refuse();
  r.fileLength = static_cast<uint64_t>(length);
  if (!ScanFrames(r)) return false;
  if (!BadLengthsExplained(r)) return Refuse();
  if (!OfferIndexFile(r) || !OfferJournal(r, sqd->journal.fd)) return false;
  OfferCarried(r);
  NumberList chain(r.frames.Count());
  if (chain.get() == nullptr) {
    SetError(ErrNoMemory);
    return false;
  }
  const uint32_t count = OrderChain(r, chain.get());
  if (!LinksExplained(r, chain.get(), count)) return Refuse();
  if (!WritePlan(r, chain.get(), count)) {
    if (LastApiError == ErrNone || LastApiError == ErrBadFile) SetError(ErrWriteFailed);
    return false;
  }
  Report(r);
  return true;
}

} // namespace

int HealInterruptedChange(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  JournalState &j = sqd->journal;
  if (j.path[0] == '\0' || j.fd >= 0) return 1;
  j.fd = Platform().Open(j.path, PlatReadWrite | PlatExactName);
  if (j.fd < 0) return 1; // no change of ours was interrupted
  if (!ReadSlot(j.fd, &j.slot)) {
    // Not even its first slot was written: nothing of the base was.
    j.unfinished = false;
    EndJournalSession(area);
    return 1;
  }
  // Everything cached of this base is from before the rebuild.
  DropDataCache(area);
  if (IsPackJournal(j.slot.flags)) return FinishInterruptedPack(area);
  j.unfinished = true; // until the rebuild is written whole
  const uint16_t before = LastApiError;
  SetError(ErrNone);
  if (!RebuildFromJournal(area)) {
    const uint16_t reason = LastApiError;
    EndJournalSession(area); // the journal stays
    SetError(reason);
    return 0;
  }
  j.unfinished = false;
  EndJournalSession(area);
  DropDataCache(area);
  PositionBeforeFirst(area);
  SetError(before);
  return 1;
}

} // namespace dovaru
