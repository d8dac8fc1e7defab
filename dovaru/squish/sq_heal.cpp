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
// The rebuild reads every frame, keeps every intact message, frees every
// other frame, and writes the chains, the index and the base header anew,
// by the recovery rules dvcheck --repair keeps too (dovaru/sys/sq_recover.h):
// which frames hold messages, the UID each keeps, the chain's order. What
// the journal adds to them:
//  - a frame placed by this change for a new copy of a message holds that
//    message only once its stored header carries the message's UID; until
//    then it may hold a freed message's old bytes, and it is freed; once it
//    does, that UID is the frame's, whatever an index entry the change had
//    not yet rewritten says;
//  - a replaced message that no frame holds then gets back the old copy the
//    change freed, with the lengths the journal kept of it, while its frame
//    is still free or was placed again for the new copy with nothing of it
//    written;
//  - the index as the change found it (saved records, and the part of the
//    index file the change never wrote), the plan of a rebuild that was
//    itself interrupted, and the change's first new UID, above which an
//    entry or a carried UID is another program's (or a later run's) work;
//  - of two frames with one UID the better copy stays (a message over one
//    being replaced, the stronger source, the later frame).
// What no change of ours leaves is refused, with a notice that names the
// journal: nothing is written and the base stays for dvcheck --repair. That
// is a data file shorter than when the change began (a journal older than
// the base), or frames that stop tiling it before that length; a frame of a
// message kind whose lengths do not fit, unless it is a torn free write or
// a free frame links to it (the first write of freeing it); a link between
// two kept messages that runs against the rebuilt chain's order (a next
// link back to an earlier message, a previous link on to a later one); and
// UIDs that would run past the last one. A link that skips kept messages
// forward is ours: a pass that removes a run of messages relinks their
// neighbours past each in turn, and after a power cut any of the frames it
// freed may read as messages again (their writes were not synced yet).
//
// Before the first write the whole planned index goes into the journal, so
// that a rebuild interrupted in its turn is done again the same way.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"
#include "squish/sq_journal.h"
#include "squish/sq_pack.h"
#include "dovaru/sys/sq_recover.h"

namespace dovaru {
namespace {

// A frame the change placed for a new copy of a message: its stored header
// carries that message's UID (holds), or not yet (empty).
enum : uint8_t { kNotPlaced, kPlacedEmpty, kPlacedHolds };

struct HealFrame {
  uint32_t offset;
  uint32_t prev, next;
  uint16_t kind;
  uint8_t source;
  bool message;       // an intact message, kept unless a better copy has its UID
  bool badLengths;    // of a message kind, with lengths that do not fit
  bool namedByFree;   // a free frame's next link names it
  bool lengthsSet;    // dwMessageLen or dwControlLen is not 0
  uint32_t uid;
  uint32_t carried;   // UID the stored header carries; 0: none
  uint32_t hash;      // dwNameHash of its index entry
  uint32_t position;  // place on the rebuilt chain, from 1; 0: not on it
  uint8_t placed;      // kNotPlaced, kPlacedEmpty or kPlacedHolds
  // A replaced message's old copy given back: the lengths it had (the
  // frame, freed, has none).
  bool restored;
  uint32_t messageLen, controlLen;
};

// A list that grows in memory from the large hooks.
template <typename T>
class LargeList {
 public:
  LargeList() = default;
  LargeList(const LargeList &) = delete;
  LargeList &operator=(const LargeList &) = delete;
  ~LargeList() { LargeFree(items_); }

  bool Add(const T &item) {
    if (count_ == capacity_) {
      const uint32_t grown = capacity_ == 0 ? 1024 : capacity_ * 2;
      void *p = LargeRealloc(items_, static_cast<size_t>(grown) * sizeof(T));
      if (p == nullptr) return false;
      items_ = static_cast<T *>(p);
      capacity_ = grown;
    }
    items_[count_++] = item;
    return true;
  }
  uint32_t Count() const { return count_; }
  T &operator[](uint32_t i) { return items_[i]; }
  T *begin() { return items_; }
  T *end() { return items_ + count_; }

 private:
  T *items_ = nullptr;
  uint32_t count_ = 0, capacity_ = 0;
};

// The frames in file order.
class FrameTable : public LargeList<HealFrame> {
 public:
  HealFrame *Find(uint32_t offset) {
    HealFrame *at = std::lower_bound(begin(), end(), offset,
                                     [](const HealFrame &f, uint32_t o) { return f.offset < o; });
    return at != end() && at->offset == offset ? at : nullptr;
  }
};

// A block of count T from the large hooks, released with the object.
template <typename T>
class LargeBlock {
 public:
  explicit LargeBlock(uint32_t count)
      : items_(static_cast<T *>(LargeAlloc(static_cast<size_t>(count ? count : 1) * sizeof(T)))) {}
  LargeBlock(const LargeBlock &) = delete;
  LargeBlock &operator=(const LargeBlock &) = delete;
  ~LargeBlock() { LargeFree(items_); }
  explicit operator bool() const { return items_ != nullptr; }
  T *get() const { return items_; }
  T &operator[](uint32_t i) const { return items_[i]; }
  void Reset(uint32_t count) {
    LargeFree(items_);
    items_ = static_cast<T *>(LargeAlloc(static_cast<size_t>(count ? count : 1) * sizeof(T)));
  }

 private:
  T *items_;
};

using NumberList = LargeBlock<uint32_t>;

// A replaced message's old copy that the change freed (a kFreedCopy pair),
// and where its pair stands among the records.
struct FreedCopy {
  uint32_t frame, uid, messageLen, controlLen, order;
  bool takenByOther; // placed again, for another message
  uint32_t newCopy;  // the frame placed for the message after it; 0: none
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
  uint32_t missingRecords = 0; // counted by the slot, not in the file
  const char *refusal = nullptr;
  LargeList<FreedCopy> copies{}; // the journal's freed copies, in record order
  bool copiesKept = true;        // false: one could not be kept (no memory)
};

// Nothing is written: the base is in a state no change of ours leaves.
bool Refuse(Rebuild &r, const char *reason) {
  r.refusal = reason;
  SetError(ErrBadFile);
  return false;
}

// ---- the journal as the interrupted change left it --------------------------------

// The newer of the two slots the file holds whole: false with *readFailed
// set (errno from the read) when the file could not be read; false alone
// when neither slot is whole. A slot cut short is no slot: bytes that were
// never read are never decoded.
bool ReadSlot(const PlatformOps &ops, int fd, JournalSlot *slot, bool *readFailed) {
  uint8_t raw[2 * kJournalSlotSize];
  const int64_t got = ops.ReadAt(fd, raw, sizeof raw, 0);
  *readFailed = got < 0;
  if (*readFailed) return false;
  JournalSlot a{}, b{};
  const bool haveA = got >= int64_t{kJournalSlotSize} && DecodeJournalSlot(raw, &a);
  const bool haveB = got >= int64_t{2 * kJournalSlotSize} && DecodeJournalSlot(raw + kJournalSlotSize, &b);
  if (!haveA && !haveB) return false;
  *slot = haveA && (!haveB || a.seq > b.seq) ? a : b;
  return true;
}

// The records the slot counts that the file holds whole. A slot can reach
// the disk before the records it counts (no sync between them, then a
// power cut), or the file may be cut: records that are not there were never
// relied on, since the base writes they protect come only after them.
uint32_t RecordsPresent(const PlatformOps &ops, int fd, const JournalSlot &slot) {
  const int64_t length = ops.FileSize(fd);
  if (length < static_cast<int64_t>(kJournalRecordsAt)) return 0;
  const uint64_t whole = (static_cast<uint64_t>(length) - kJournalRecordsAt) / kJournalRecordSize;
  return whole < slot.records ? static_cast<uint32_t>(whole) : slot.records;
}

// Calls use(record) for every record the slot counts.
template <typename Use>
bool ForEachRecord(const PlatformOps &ops, int fd, uint32_t count, Use use) {
  constexpr uint32_t kChunk = 1024;
  uint8_t raw[kChunk * kJournalRecordSize];
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < kChunk ? count - done : kChunk;
    const uint64_t at = kJournalRecordsAt + static_cast<uint64_t>(done) * kJournalRecordSize;
    if (!ReadExact(ops, fd, raw, static_cast<size_t>(n) * kJournalRecordSize, at)) return false;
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

HealFrame FrameFound(uint64_t at, const FrameHeader &h) {
  HealFrame f{static_cast<uint32_t>(at), h.foPrevFrame, h.foNextFrame, h.wFrameKind, kNoUid,
              false, false, false, h.dwMessageLen != 0 || h.dwControlLen != 0, 0, 0, 0, 0, kNotPlaced, false, 0, 0};
  const FrameRole role = RoleOf(h);
  f.message = role == FrameRole::Message;
  f.badLengths = role == FrameRole::BadLengths;
  return f;
}

// Walks the frames from the end of the base header up to the end of the
// file or the first place where no whole frame begins (tiledEnd).
bool ScanFrames(Rebuild &r) {
  uint64_t at = r.sqd->cbBaseHeader;
  for (;;) {
    uint8_t raw[kFrameHeaderSize];
    FrameHeader h{};
    if (at + kFrameHeaderSize <= r.fileLength) {
      if (CachedRead(r.area, raw, sizeof raw, at) != static_cast<int64_t>(sizeof raw))
        return Refuse(r, "the data file cannot be read");
      DecodeFrameHeader(raw, &h);
    }
    uint64_t next = at;
    if (StepOverFrame(h, at, r.sqd->cbFrameHeader, r.fileLength, &next) != FrameStep::Whole) break;
    HealFrame f = FrameFound(at, h);
    if (f.message && !ReadStoredHeader(r, f)) return Refuse(r, "the data file cannot be read");
    if (!r.frames.Add(f)) {
      SetError(ErrNoMemory);
      return false;
    }
    at = next;
  }
  r.tiledEnd = at;
  // Our changes only ever add frames behind the length the data file had:
  // a break before it is damage of another kind.
  if (r.tiledEnd < r.fileLength && r.tiledEnd < r.slot.lockDataLength)
    return Refuse(r, "the frames stop tiling the data file before the length the change began with");
  return true;
}

// A message frame whose lengths do not fit is one being freed: the free
// chain's tail was linked to it first, or its header was written in part
// (TornFree, taken as free by the role). Rule (a): a message of kind 0 that
// the free tail links to was being killed, and is dropped.
bool JudgeFramesBeingFreed(Rebuild &r) {
  for (uint32_t i = 0; i < r.frames.Count(); ++i) {
    if (r.frames[i].kind != FRAME_KIND_FREE) continue;
    if (HealFrame *named = r.frames.Find(r.frames[i].next)) named->namedByFree = true;
  }
  HealFrame *tail = r.frames.Find(r.onDisk.foFreeTail);
  if (tail != nullptr && tail->kind == FRAME_KIND_FREE) {
    HealFrame *x = r.frames.Find(tail->next);
    if (x != nullptr && x->message && x->kind == FRAME_KIND_MESSAGE) x->message = false;
  }
  for (uint32_t i = 0; i < r.frames.Count(); ++i)
    if (r.frames[i].badLengths && !r.frames[i].namedByFree) return false;
  return true;
}

// ---- UIDs -----------------------------------------------------------------------------

void Offer(Rebuild &r, uint32_t offset, uint32_t uid, uint8_t source) {
  if (offset == NULL_FRAME || uid == 0 || uid > kLastUid) return;
  HealFrame *f = r.frames.Find(offset);
  if (f == nullptr || !f->message || source <= f->source) return;
  f->uid = uid;
  f->source = source;
}

// Rule (f): an entry without a frame stands for the message of kind 3 at
// its place, which the frame of the entry before it links forward to, or
// the frame of the entry after it links back to.
struct NoFrameEntry {
  bool pending = false;
  uint32_t uid = 0;
  uint8_t source = kNoUid;
};

void OfferToReplaced(Rebuild &r, uint32_t link, const NoFrameEntry &e) {
  HealFrame *f = r.frames.Find(link);
  if (f != nullptr && f->kind == FRAME_KIND_UPDATING) Offer(r, link, e.uid, e.source);
}

void OfferEntry(Rebuild &r, const IndexEntry &e, uint8_t source, uint32_t *prevFrame, NoFrameEntry *waiting) {
  if (e.foFrame != NULL_FRAME) {
    Offer(r, e.foFrame, e.dwUid, source);
    if (waiting->pending)
      if (const HealFrame *f = r.frames.Find(e.foFrame)) OfferToReplaced(r, f->prev, *waiting);
    waiting->pending = false;
  } else if (e.dwUid != 0 && e.dwUid <= kLastUid) {
    *waiting = {true, e.dwUid, source};
    if (const HealFrame *f = r.frames.Find(*prevFrame)) OfferToReplaced(r, f->next, *waiting);
  }
  *prevFrame = e.foFrame;
}

// Every entry of the index file: those before savedFrom are as the change
// found them; of the rest, one at or above the change's first new UID was
// made by another program after the crash.
bool OfferIndexFile(Rebuild &r) {
  constexpr uint32_t kChunk = 1024;
  uint8_t raw[kChunk * kIndexEntrySize];
  uint32_t prevFrame = NULL_FRAME;
  NoFrameEntry waiting;
  for (uint64_t position = 1;; position += kChunk) {
    const int64_t got =
        r.sqd->ops->ReadAt(r.sqd->fdIndex, raw, sizeof raw, (position - 1) * kIndexEntrySize);
    if (got < 0) return Refuse(r, "the index file cannot be read");
    const uint32_t whole = static_cast<uint32_t>(got / kIndexEntrySize);
    for (uint32_t i = 0; i < whole; ++i) {
      IndexEntry e;
      DecodeIndexEntry(raw + i * kIndexEntrySize, &e);
      const uint64_t n = position + i;
      uint8_t source = n < r.slot.savedFrom ? kIndexEntry
                       : e.dwUid >= r.slot.lockNextUid ? kForeignEntry
                                                        : kStaleEntry;
      OfferEntry(r, e, source, &prevFrame, &waiting);
    }
    if (whole < kChunk) return true;
  }
}

// A frame placed by the change for message dwUid holds it once its stored
// header carries that UID (and then has that UID); until then it holds a
// freed message's old bytes and is freed. One that carries a UID at or above the change's first new
// UID holds a message written since: it is never freed here (a journal left
// stale by a lost removal names frames that newer messages took).
void JudgePlacedFrame(Rebuild &r, const JournalRecord &rec) {
  HealFrame *f = r.frames.Find(rec.foFrame);
  if (f == nullptr) return;
  if (f->carried == rec.dwUid) {
    // It holds the message it was placed for, whatever an index entry the
    // change had not yet rewritten says of the frame.
    f->placed = kPlacedHolds;
    Offer(r, f->offset, rec.dwUid, kPlacedUid);
  } else if (f->source != kNewerCarried && f->placed != kPlacedHolds) {
    f->placed = kPlacedEmpty;
  }
}

// The freed copies, from their pair of records; a placement tells each copy
// before it whether its frame was taken by another message, and which frame
// took its message's new copy.
void NoteFreedCopies(Rebuild &r, const JournalRecord &rec, uint32_t order, FreedCopy *pending) {
  if (rec.kind == kFreedCopy) *pending = {rec.foFrame, rec.dwUid, rec.dwNameHash, 0, order, false, NULL_FRAME};
  if (rec.kind == kPlacedFrame)
    for (FreedCopy &c : r.copies) {
      if (c.frame == rec.foFrame && c.uid != rec.dwUid) c.takenByOther = true;
      if (c.uid == rec.dwUid && c.newCopy == NULL_FRAME) c.newCopy = rec.foFrame;
    }
  if (rec.kind != kFreedCopyControl || pending->order + 1 != order || pending->frame != rec.foFrame ||
      pending->uid != rec.dwUid)
    return;
  pending->controlLen = rec.dwNameHash;
  r.copiesKept = r.copiesKept && r.copies.Add(*pending);
}

bool OfferJournal(Rebuild &r, int fd) {
  const bool planned = (r.slot.flags & kJournalRebuilding) != 0;
  uint32_t order = 0;
  FreedCopy pending{};
  const bool read = ForEachRecord(*r.sqd->journal.ops, fd, r.slot.records, [&](const JournalRecord &rec) {
    if (rec.kind == kSavedEntry) Offer(r, rec.foFrame, rec.dwUid, kIndexEntry);
    if (rec.kind == kPlannedEntry && planned) Offer(r, rec.foFrame, rec.dwUid, kPlannedUid);
    if (rec.kind == kPlacedFrame) JudgePlacedFrame(r, rec);
    NoteFreedCopies(r, rec, ++order, &pending);
  });
  // A frame placed more than once holds the message of whichever placement
  // its stored header names.
  for (uint32_t i = 0; i < r.frames.Count(); ++i)
    if (r.frames[i].placed == kPlacedEmpty) r.frames[i].message = false;
  return read;
}


// Whether the stored header at frame carries uid: a new copy whose text was
// whole once (it may have been killed since).
bool Carries(Rebuild &r, uint32_t frame, uint32_t uid) {
  uint8_t raw[kMsgHeaderSize];
  const uint64_t at = static_cast<uint64_t>(frame) + r.sqd->cbFrameHeader;
  if (r.frames.Find(frame) == nullptr || CachedRead(r.area, raw, sizeof raw, at) != static_cast<int64_t>(sizeof raw))
    return false;
  MsgHeader h;
  DecodeMsgHeader(raw, &h);
  return (h.attributes & AttrUidCarried) != 0 && h.replies[9] == uid;
}

// The old copy comes back when its frame holds no message now and was not
// placed again for another one, its new copy never carried the UID (one
// that did was whole, and was removed since), and the lengths it had fit
// the frame: a freed frame keeps its bytes until it is taken again; the
// freeing may have reached the file in part (the free chain linked to it,
// its kind unwritten); and a new copy placed in the same frame writes its
// stored header first, so one that does not carry the UID wrote nothing
// there. (An old copy that carried its UID itself cannot be told from such
// a new copy in its own frame, and is not given back.)
bool GiveBackFreedCopy(Rebuild &r, const FreedCopy &c, bool *given) {
  *given = false;
  HealFrame *f = r.frames.Find(c.frame);
  if (f == nullptr || f->message || c.takenByOther || (c.newCopy != NULL_FRAME && Carries(r, c.newCopy, c.uid)))
    return true;
  uint8_t raw[kFrameHeaderSize];
  if (!ReadExact(*r.sqd->ops, r.sqd->fdData, raw, sizeof raw, f->offset)) return Refuse(r, "the data file cannot be read");
  FrameHeader h;
  DecodeFrameHeader(raw, &h);
  h.wFrameKind = FRAME_KIND_MESSAGE;
  h.dwMessageLen = c.messageLen;
  h.dwControlLen = c.controlLen;
  if (RoleOf(h) != FrameRole::Message) return true;
  f->message = true;
  if (!ReadStoredHeader(r, *f)) return Refuse(r, "the data file cannot be read");
  f->restored = true;
  f->messageLen = c.messageLen;
  f->controlLen = c.controlLen;
  f->carried = 0; // its UID is the journal's
  Offer(r, f->offset, c.uid, kIndexEntry);
  *given = true;
  return true;
}

// A replaced message that no kept frame holds (its new copy's stored header
// does not carry the UID yet) gets its latest old copy back that can be
// given back.
bool GiveBackFreedCopies(Rebuild &r) {
  LargeList<FreedCopy> &copies = r.copies;
  const uint32_t n = copies.Count();
  if (r.copiesKept && n == 0) return true;
  LargeBlock<uint32_t> held(r.frames.Count());
  if (!r.copiesKept || !held) {
    SetError(ErrNoMemory);
    return false;
  }
  uint32_t heldCount = 0;
  for (uint32_t i = 0; i < r.frames.Count(); ++i)
    if (r.frames[i].message && r.frames[i].uid != 0) held[heldCount++] = r.frames[i].uid;
  std::sort(held.get(), held.get() + heldCount);
  // By UID, the latest first.
  std::sort(copies.begin(), copies.end(), [](const FreedCopy &a, const FreedCopy &b) {
    return a.uid != b.uid ? a.uid < b.uid : a.order > b.order;
  });
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t uid = copies[k].uid;
    if (std::binary_search(held.get(), held.get() + heldCount, uid)) continue;
    bool given = false;
    for (; k < n && copies[k].uid == uid; ++k)
      if (!given && !GiveBackFreedCopy(r, copies[k], &given)) return false;
    --k;
  }
  return true;
}

// The next UID as the base and the change knew it: no UID at or above it
// was ever handed out.
uint64_t NextUidBound(const Rebuild &r) { return std::max(r.onDisk.dwNextUid, r.slot.lockNextUid); }

// The first new UID: never past the last UID a message can have, so that a
// next UID of 0xFFFFFFFF (which no base that checks holds) cannot make a
// header that fails its checks.
uint64_t FirstNewUid(const Rebuild &r) { return std::min<uint64_t>(NextUidBound(r), kLastUid); }

void OfferCarried(Rebuild &r) {
  for (uint32_t i = 0; i < r.frames.Count(); ++i) {
    const HealFrame &f = r.frames[i];
    const UidSource source = CarriedSource(f.carried, r.slot.lockNextUid, NextUidBound(r));
    if (source != kNoUid) Offer(r, f.offset, f.carried, source);
  }
}

// ---- the message chain ------------------------------------------------------------

// Of two frames with one UID, the one to keep.
bool Better(const HealFrame &a, const HealFrame &b) {
  if ((a.kind == FRAME_KIND_MESSAGE) != (b.kind == FRAME_KIND_MESSAGE)) return a.kind == FRAME_KIND_MESSAGE;
  if (a.source != b.source) return a.source > b.source;
  return a.offset > b.offset;
}

// Of two frames with one UID only the better stays a message.
void DropWorseCopies(Rebuild &r, uint32_t *list, uint32_t n) {
  std::sort(list, list + n, [&](uint32_t a, uint32_t b) {
    const HealFrame &x = r.frames[a], &y = r.frames[b];
    if (x.uid != y.uid) return x.uid < y.uid;
    return Better(x, y);
  });
  for (uint32_t k = 1; k < n; ++k)
    if (r.frames[list[k]].uid != 0 && r.frames[list[k]].uid == r.frames[list[k - 1]].uid)
      r.frames[list[k]].message = false;
}

// The kept messages in chain order (rule c), each with its UID; those no
// source names get new ones. *nextUid is 0 when the UIDs run out.
bool OrderMessages(Rebuild &r, uint32_t *chain, uint32_t *count, uint64_t *nextUid) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < r.frames.Count(); ++i)
    if (r.frames[i].message) chain[n++] = i;
  DropWorseCopies(r, chain, n);
  n = 0;
  for (uint32_t i = 0; i < r.frames.Count(); ++i) {
    if (!r.frames[i].message) continue;
    r.frames[i].position = n;
    chain[n++] = i;
  }
  NumberList space(4 * n), work(4 * n);
  auto *c = reinterpret_cast<ChainCandidate *>(space.get());
  if (c == nullptr || work.get() == nullptr) {
    SetError(ErrNoMemory);
    return false;
  }
  for (uint32_t k = 0; k < n; ++k) {
    const HealFrame &f = r.frames[chain[k]];
    const HealFrame *before = r.frames.Find(f.prev);
    const bool agrees = before != nullptr && before->message && before->next == f.offset;
    c[k] = {f.uid, agrees ? before->position : f.prev == NULL_FRAME ? kChainStart : kNoPlace};
  }
  uint32_t *order = space.get() + 2 * n, *uids = order + n;
  *nextUid = OrderChain(c, n, FirstNewUid(r), order, uids, work.get());
  for (uint32_t k = 0; k < n; ++k) {
    HealFrame &f = r.frames[chain[order[k]]];
    if (f.uid == 0) r.newUids += 1;
    f.uid = uids[order[k]];
  }
  for (uint32_t k = 0; k < n; ++k) order[k] = chain[order[k]];
  std::copy(order, order + n, chain);
  *count = n;
  return true;
}

// A link from one kept message to another that our changes can leave: on
// along the rebuilt chain (back, for a previous link), past any number of
// messages a pass was removing. Links to anything else are rewritten anyway.
bool LinkExplained(Rebuild &r, const HealFrame &from, uint32_t link, bool forward) {
  const HealFrame *to = r.frames.Find(link);
  if (to == nullptr || to->position == 0) return true;
  const int64_t step = forward ? int64_t{to->position} - from.position : int64_t{from.position} - to->position;
  return step >= 1;
}

bool LinksExplained(Rebuild &r, const uint32_t *chain, uint32_t count) {
  for (uint32_t i = 0; i < r.frames.Count(); ++i) r.frames[i].position = 0;
  for (uint32_t k = 0; k < count; ++k) r.frames[chain[k]].position = k + 1;
  for (uint32_t k = 0; k < count; ++k) {
    const HealFrame &f = r.frames[chain[k]];
    if (!LinkExplained(r, f, f.next, true) || !LinkExplained(r, f, f.prev, false)) return false;
  }
  return true;
}

// ---- writing the plan -----------------------------------------------------------------

// The frame as it must be: links, and kind (a frame that is freed loses its
// lengths, as a kill leaves it; so does a free frame a torn placement left
// lengths in). Written only where it differs.
bool SetFrame(Rebuild &r, const HealFrame &f, bool message, uint32_t prev, uint32_t next) {
  const uint16_t kind = message ? FRAME_KIND_MESSAGE : FRAME_KIND_FREE;
  if (f.kind == kind && f.prev == prev && f.next == next && (message || !f.lengthsSet) && !f.restored) return true;
  FrameHeader h;
  uint8_t raw[kFrameHeaderSize];
  if (!ReadExact(*r.sqd->ops, r.sqd->fdData, raw, sizeof raw, f.offset)) return Refuse(r, "the data file cannot be read");
  DecodeFrameHeader(raw, &h);
  h.wFrameKind = kind;
  h.foPrevFrame = prev;
  h.foNextFrame = next;
  if (!message) h.dwMessageLen = h.dwControlLen = 0;
  if (message && f.restored) {
    h.dwMessageLen = f.messageLen;
    h.dwControlLen = f.controlLen;
  }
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
// any more), then into the index file. Entries past the count stay as they
// are: should the entries' write be lost while the header that counts them
// reaches the disk, the old entries still name every message with its UID
// for the next rebuild.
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
    if (!WriteExact(*r.sqd->ops, r.sqd->fdIndex, entries, static_cast<size_t>(n) * kIndexEntrySize,
                    static_cast<uint64_t>(k) * kIndexEntrySize))
      return false;
  }
  return true;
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

bool WritePlan(Rebuild &r, const uint32_t *chain, uint32_t count, uint32_t nextUid) {
  if (!WriteIndex(r, chain, count) || !LinkChains(r, chain, count)) return false;
  SquishBaseHeader h = RebuiltHeader(r, chain, count, nextUid);
  uint8_t raw[kBaseHeaderSize];
  EncodeBaseHeader(h, raw);
  if (!WriteHeaderBlock(r.area, raw)) return false;
  if (r.tiledEnd < r.fileLength && r.sqd->ops->Truncate(r.sqd->fdData, r.tiledEnd) != 0) return false;
  HeaderToMemory(r.area, h);
  r.kept = count;
  return true;
}

void Notify(const Rebuild &r, const char *text) {
  const ApiStartup &startup = Startup();
  if (startup.noticeHook == nullptr) return;
  char base[PATH_MAX];
  std::snprintf(base, sizeof base, "%s", r.sqd->journal.path);
  const size_t length = std::strlen(base);
  if (length >= sizeof kJournalSuffix - 1) base[length - (sizeof kJournalSuffix - 1)] = '\0';
  startup.noticeHook(startup.hookContext, base, text);
}

void Report(const Rebuild &r) {
  char text[224];
  int n = std::snprintf(text, sizeof text,
                        "recovered an interrupted change: %lu message(s) kept, %lu free frame(s)%s%lu new UID(s)",
                        static_cast<unsigned long>(r.kept), static_cast<unsigned long>(r.freed),
                        r.tiledEnd < r.fileLength ? ", the unfinished end cut off, " : ", ",
                        static_cast<unsigned long>(r.newUids));
  if (r.missingRecords > 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
    std::snprintf(text + n, sizeof text - n, " (%lu journal record(s) it counted were never written)",
                  static_cast<unsigned long>(r.missingRecords));
  Notify(r, text);
}

// A refusal names the journal and the way out: the base stays as it is, and
// so does the journal, which dvcheck --repair replaces.
void ReportRefusal(const Rebuild &r) {
  char text[PATH_MAX + 256];
  std::snprintf(text, sizeof text,
                "cannot complete the interrupted change that %s describes: %s; nothing was changed, "
                "run dvcheck --repair on the base",
                r.sqd->journal.path, r.refusal);
  Notify(r, text);
}

// The base as the rebuild finds it: its length and header.
bool ReadBase(Rebuild &r) {
  uint8_t raw[kBaseHeaderSize];
  const int64_t length = r.sqd->ops->FileSize(r.sqd->fdData);
  if (length < 0 || !ReadExact(*r.sqd->ops, r.sqd->fdData, raw, sizeof raw, 0)) return Refuse(r, "the data file cannot be read");
  if (static_cast<uint64_t>(length) < r.slot.lockDataLength)
    return Refuse(r, "the data file is shorter than when the change began (the journal is older than the base)");
  DecodeBaseHeader(raw, &r.onDisk);
  if (r.onDisk.cbBaseHeader != r.sqd->cbBaseHeader || r.onDisk.cbFrameHeader != r.sqd->cbFrameHeader)
    return Refuse(r, "the base header's record lengths changed");
  r.fileLength = static_cast<uint64_t>(length);
  return true;
}

// The rebuild's plan, nothing written: the chain in *chain (count kept
// messages) and the next UID.
bool Plan(Rebuild &r, int journalFd, NumberList &chain, uint32_t *count, uint64_t *nextUid) {
  if (!ReadBase(r) || !ScanFrames(r)) return false;
  if (!JudgeFramesBeingFreed(r)) return Refuse(r, "a message frame's lengths do not fit, and no free frame links to it");
  if (!OfferIndexFile(r)) return false;
  OfferCarried(r);
  if (!OfferJournal(r, journalFd) || !GiveBackFreedCopies(r)) return false;
  chain.Reset(r.frames.Count());
  if (chain.get() == nullptr) {
    SetError(ErrNoMemory);
    return false;
  }
  if (!OrderMessages(r, chain.get(), count, nextUid)) return false;
  if (*nextUid == 0 || (*nextUid > kLastUid && *count > 0))
    return Refuse(r, "the messages cannot all have UIDs below 4294967295");
  if (!LinksExplained(r, chain.get(), *count))
    return Refuse(r, "a message links back against UID order");
  r.kept = *count;
  for (uint32_t i = 0; i < r.frames.Count(); ++i)
    if (!r.frames[i].message) r.freed += 1;
  return true;
}

// Only the records the file holds count (RecordsPresent).
void CountRecordsPresent(Rebuild &r, int journalFd) {
  const uint32_t present = RecordsPresent(*r.sqd->journal.ops, journalFd, r.slot);
  r.missingRecords = r.slot.records - present;
  r.slot.records = present;
}

bool RebuildFromJournal(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  Rebuild r{area, sqd, sqd->journal.slot, {}, 0, 0, {}};
  CountRecordsPresent(r, sqd->journal.fd);
  sqd->journal.slot.records = r.slot.records; // the rebuild's own records go behind those
  NumberList chain(0);
  uint32_t count = 0;
  uint64_t nextUid = 0;
  if (!Plan(r, sqd->journal.fd, chain, &count, &nextUid)) {
    if (r.refusal != nullptr) ReportRefusal(r);
    return false;
  }
  r.freed = 0; // counted again as the free chain is written
  if (!WritePlan(r, chain.get(), count, static_cast<uint32_t>(nextUid))) {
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
  j.fd = j.ops->Open(j.path, PlatReadWrite | PlatExactName | PlatNoFollow);
  // Only a missing journal means that no change of ours was interrupted.
  if (j.fd < 0) return errno == ENOENT ? 1 : JournalUnreadable(area, errno);
  EnterRecovery(j);
  bool readFailed = false;
  if (!ReadSlot(*j.ops, j.fd, &j.slot, &readFailed)) {
    if (readFailed) {
      const int error = errno;
      j.unfinished = true; // the journal stays
      EndJournalSession(area);
      return JournalUnreadable(area, error);
    }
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
  if (!EndRecovery(area, RebuildFromJournal(area))) return 0;
  SetError(before);
  return 1;
}

int PreviewHeal(const char *base, HealPreview *out) {
  *out = HealPreview{};
  MsgArea *area = AreaOpen(base, AreaOpenReadOnly, KindSquish);
  if (area == nullptr) return -1;
  Sqd *sqd = SqdOf(area);
  int status = -1;
  const int fd = sqd->journal.path[0] != '\0' ? sqd->journal.ops->Open(sqd->journal.path, PlatRead | PlatExactName | PlatNoFollow) : -1;
  JournalSlot slot{};
  bool readFailed = false;
  if (fd >= 0 && ReadSlot(*sqd->journal.ops, fd, &slot, &readFailed)) {
    Rebuild r{area, sqd, slot, {}, 0, 0, {}};
    CountRecordsPresent(r, fd);
    DropDataCache(area);
    NumberList chain(0);
    uint32_t count = 0;
    uint64_t nextUid = 0;
    const bool planned = Plan(r, fd, chain, &count, &nextUid);
    if (planned || r.refusal != nullptr) {
      out->refused = !planned;
      std::snprintf(out->reason, sizeof out->reason, "%s", planned ? "" : r.refusal);
      out->kept = r.kept;
      out->freed = r.freed;
      out->newUids = r.newUids;
      out->missingRecords = r.missingRecords;
      out->cutsEnd = r.tiledEnd < r.fileLength;
      status = 0;
    }
  }
  if (fd >= 0) sqd->journal.ops->Close(fd);
  area->ops->AreaClose(area);
  return status;
}

} // namespace dovaru
