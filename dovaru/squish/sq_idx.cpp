// sq_idx.cpp - the index of a Squish area, on the file or cached in memory.
//
// Unloaded, every access goes to the .sqi file. Loaded (wLoadDepth > 0), the
// cache holds the index as a list of segments of consecutive entries; message
// n is the n-th cached entry counting across segments. The cache is only a
// valid copy while this program holds the base's byte-range lock, which is
// why only an outermost unload under that lock writes anything back, and
// only what this handle changed.
//
// Invariants: pss->dwMax >= pss->dwUsed for every segment; the cached
// entries are the segments' entries in order followed by dwBlankTail blank
// entries that are counted but not stored; the dirty range [dwDirtyLow,
// dwDirtyHigh], when set, covers every cached entry that differs from the
// file. Entry blocks come from LargeAlloc; the handle and the segment array
// from MemAlloc.
#include <cstring>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"

namespace dovaru {
namespace {

static_assert(sizeof(IndexEntry) == kIndexEntrySize,
              "entry blocks are read and written in place, entry by entry");

constexpr uint32_t kNoBound = 0xFFFFFFFFu;

inline void CheckHandle(const IndexHandle *hix) { DOV_ASSERT(hix->id==ID_HIDX); }

inline void CheckSegment(const IndexSegment *pss) { DOV_ASSERT(pss->dwMax >= pss->dwUsed); }

Sqd *SqdOfIndex(const IndexHandle *hix) { return SqdOf(hix->pArea); }
int IndexFd(const IndexHandle *hix) { return SqdOfIndex(hix)->fdIndex; }
const PlatformOps &IndexOps(const IndexHandle *hix) { return *SqdOfIndex(hix)->ops; }
uint32_t MessageCount(const IndexHandle *hix) { return hix->pArea->messageCount; }

// File offset of entry n: the 32-bit product of the file format.
uint64_t EntryOffset(uint32_t number) { return static_cast<uint32_t>((number - 1) * kIndexEntrySize); }

IndexEntry *AllocEntries(uint32_t count) {
  return static_cast<IndexEntry *>(LargeAlloc(static_cast<size_t>(count) * kIndexEntrySize));
}

// Reads count entries from the index file at offset into block: the raw
// bytes land in the block and are decoded in place, entry by entry (entry i
// occupies exactly the 12 bytes its encoding was read into).
bool ReadEntries(const IndexHandle *hix, IndexEntry *block, uint32_t count, uint64_t offset) {
  if (!ReadExact(IndexOps(hix), IndexFd(hix), block, static_cast<size_t>(count) * kIndexEntrySize, offset)) return false;
  uint8_t *raw = reinterpret_cast<uint8_t *>(block);
  for (uint32_t i = 0; i < count; ++i) {
    IndexEntry e;
    DecodeIndexEntry(raw + i * kIndexEntrySize, &e);
    block[i] = e;
  }
  return true;
}

// Every write to the index file goes through here: under byte 0 the entries
// it overwrites, from the one at offset on, are saved in the journal first,
// and a failed write leaves the journal for the next holder. So does a
// failed save: the index is then not written at all, while the data file
// may already hold the change it belongs to.
bool WriteIndexFile(IndexHandle *hix, const void *bytes, size_t count, uint64_t offset) {
  if (ProtectIndexFrom(hix->pArea, static_cast<uint32_t>(offset / kIndexEntrySize) + 1) &&
      WriteExact(IndexOps(hix), IndexFd(hix), bytes, count, offset))
    return true;
  NoteUnfinished(hix->pArea);
  return false;
}

// Makes the index file end at `entries` entries, likewise.
bool CutIndexFile(IndexHandle *hix, uint32_t entries) {
  if (ProtectIndexFrom(hix->pArea, entries + 1) &&
      IndexOps(hix).Truncate(IndexFd(hix), static_cast<uint64_t>(entries) * kIndexEntrySize) == 0)
    return true;
  NoteUnfinished(hix->pArea);
  return false;
}

// Writes count entries of block at offset; the block is encoded in place, so
// its contents are meaningless afterwards (the cache is being dropped).
bool WriteEntriesDestructively(IndexHandle *hix, IndexEntry *block, uint32_t count, uint64_t offset) {
  uint8_t *raw = reinterpret_cast<uint8_t *>(block);
  for (uint32_t i = 0; i < count; ++i) {
    IndexEntry e = block[i];
    EncodeIndexEntry(e, raw + i * kIndexEntrySize);
  }
  return WriteIndexFile(hix, raw, static_cast<size_t>(count) * kIndexEntrySize, offset);
}

bool WriteEntry(IndexHandle *hix, const IndexEntry &entry, uint64_t offset) {
  uint8_t raw[kIndexEntrySize];
  EncodeIndexEntry(entry, raw);
  return WriteIndexFile(hix, raw, sizeof raw, offset);
}

void ResetHint(IndexHandle *hix) {
  hix->wHintSegment = 0;
  hix->dwHintStart = 1;
}

void DropCache(IndexHandle *hix) {
  for (uint16_t i = 0; i < hix->wSegments; ++i) LargeFree(hix->pSegments[i].pEntries);
  MemFree(hix->pSegments);
  hix->pSegments = nullptr;
  hix->wSegments = 0;
  hix->dwBlankTail = 0;
  hix->dwStored = 0;
  hix->dwDirtyLow = hix->dwDirtyHigh = kNoBound;
  ResetHint(hix);
}

// ---- one segment's gap ----------------------------------------------------------
uint32_t GapSize(const IndexSegment *pss) { return pss->dwMax - pss->dwUsed; }

IndexEntry *SegmentEntry(IndexSegment *pss, uint32_t position) {
  return &pss->pEntries[position < pss->dwGapAt ? position : position + GapSize(pss)];
}

// Moves the gap so that it starts before entry `to` (0..dwUsed).
void MoveGap(IndexSegment *pss, uint32_t to) {
  CheckSegment(pss);
  const uint32_t gap = GapSize(pss);
  if (gap != 0 && to < pss->dwGapAt) {
    std::memmove(pss->pEntries + to + gap, pss->pEntries + to,
                 (pss->dwGapAt - to) * sizeof(IndexEntry));
  } else if (gap != 0 && to > pss->dwGapAt) {
    std::memmove(pss->pEntries + pss->dwGapAt, pss->pEntries + pss->dwGapAt + gap,
                 (to - pss->dwGapAt) * sizeof(IndexEntry));
  }
  pss->dwGapAt = to;
}

// The segment holding message n and n's position in it, or false. Starts
// from where the last lookup ended when n lies at or behind it.
bool FindSegment(IndexHandle *hix, uint32_t number, IndexSegment **segment, uint32_t *position) {
  uint16_t i = 0;
  uint32_t start = 1;
  if (hix->wHintSegment < hix->wSegments && number >= hix->dwHintStart) {
    i = hix->wHintSegment;
    start = hix->dwHintStart;
  }
  for (; i < hix->wSegments; ++i) {
    IndexSegment *pss = &hix->pSegments[i];
    if (number >= start && number - start < pss->dwUsed) {
      *segment = pss;
      *position = number - start;
      hix->wHintSegment = i;
      hix->dwHintStart = start;
      return true;
    }
    start += pss->dwUsed;
  }
  return false;
}

void WidenDirtyRange(IndexHandle *hix, uint32_t number) {
  if (hix->dwDirtyLow == kNoBound || Signed(number) < Signed(hix->dwDirtyLow))
    hix->dwDirtyLow = number;
  if (hix->dwDirtyHigh == kNoBound || Signed(number) > Signed(hix->dwDirtyHigh))
    hix->dwDirtyHigh = number;
}

bool LoadSegments(IndexHandle *hix) {
  uint32_t remaining = MessageCount(hix);
  uint64_t offset = 0;
  for (uint16_t i = 0; i < hix->wSegments; ++i) {
    IndexSegment *pss = &hix->pSegments[i];
    uint32_t max = remaining + kSegmentSpare;
    if (max > kSegmentEntries || max < remaining) max = kSegmentEntries;
    pss->pEntries = AllocEntries(max);
    if (pss->pEntries == nullptr) {
      SetError(ErrNoMemory);
      return false;
    }
    pss->dwMax = max;
    uint32_t wanted = remaining < kSegmentEntries ? remaining : kSegmentEntries;
    if (!ReadEntries(hix, pss->pEntries, wanted, offset)) {
      SetError(ErrBadFile);
      return false;
    }
    pss->dwUsed = wanted;
    pss->dwGapAt = wanted;
    hix->dwStored += wanted;
    offset += static_cast<uint64_t>(wanted) * kIndexEntrySize;
    remaining = wanted == kSegmentEntries ? remaining - kSegmentEntries : 0;
  }
  return true;
}

// Blank entries in their file form, written from here so that a large
// tail of blanks needs no memory of its own.
constexpr uint32_t kBlankRun = 341; // 4092 bytes
struct BlankRun {
  uint8_t bytes[kBlankRun * kIndexEntrySize];
  BlankRun() {
    for (uint32_t i = 0; i < kBlankRun; ++i) EncodeIndexEntry(kBlankEntry, bytes + i * kIndexEntrySize);
  }
};

bool WriteBlanks(IndexHandle *hix, uint32_t count, uint64_t offset) {
  static const BlankRun run;
  while (count > 0) {
    const uint32_t n = count < kBlankRun ? count : kBlankRun;
    const size_t bytes = static_cast<size_t>(n) * kIndexEntrySize;
    if (!WriteIndexFile(hix, run.bytes, bytes, offset)) return false;
    offset += bytes;
    count -= n;
  }
  return true;
}

// Turns blank-tail entries into stored ones while the last segment has
// room for them (no memory is taken), so that a short tail is written back
// with the entries before it in one piece.
void StoreBlanksInSpareRoom(IndexHandle *hix) {
  if (hix->wSegments == 0) return;
  IndexSegment *last = &hix->pSegments[hix->wSegments - 1];
  if (hix->dwBlankTail > GapSize(last)) return;
  MoveGap(last, last->dwUsed);
  while (hix->dwBlankTail > 0) {
    last->pEntries[last->dwUsed++] = kBlankEntry;
    hix->dwBlankTail -= 1;
    hix->dwStored += 1;
  }
  last->dwGapAt = last->dwUsed;
}

// Writes the dirty range back segment by segment, then the blank tail as far
// as the range reaches into it; the writes follow one another from entry
// dwDirtyLow on.
bool WriteBackDirty(IndexHandle *hix) {
  if (hix->dwDirtyLow == kNoBound || hix->dwDirtyHigh == kNoBound) return true;
  StoreBlanksInSpareRoom(hix);
  const int32_t low = Signed(hix->dwDirtyLow);
  const int32_t high = Signed(hix->dwDirtyHigh);
  uint64_t offset = EntryOffset(hix->dwDirtyLow);
  int32_t start = 1;
  for (uint16_t i = 0; i < hix->wSegments; ++i) {
    IndexSegment *pss = &hix->pSegments[i];
    MoveGap(pss, pss->dwUsed); // entries in one run, as written
    const int32_t used = static_cast<int32_t>(pss->dwUsed);
    if (start + used > low && high >= start) {
      int32_t from = low - start > 0 ? low - start : 0;
      int32_t to = high - start < used - 1 ? high - start : used - 1;
      if (to >= from) {
        uint32_t count = static_cast<uint32_t>(to - from + 1);
        if (!WriteEntriesDestructively(hix, pss->pEntries + from, count, offset)) {
          SetError(ErrWriteFailed);
          return false;
        }
        offset += static_cast<uint64_t>(count) * kIndexEntrySize;
      }
    }
    start += used;
  }
  // start is now the number of the first blank of the tail.
  const int32_t tailEnd = start + static_cast<int32_t>(hix->dwBlankTail) - 1;
  const int32_t from = low > start ? low : start;
  const int32_t to = high < tailEnd ? high : tailEnd;
  if (to >= from && !WriteBlanks(hix, static_cast<uint32_t>(to - from + 1), offset)) {
    SetError(ErrWriteFailed);
    return false;
  }
  return true;
}

// Grows the last segment by kSegmentSpare entries and stores entry behind
// its used entries.
bool GrowLastSegment(IndexSegment *pss, const IndexEntry &entry) {
  CheckSegment(pss);
  MoveGap(pss, pss->dwUsed);
  IndexEntry *grown = AllocEntries(pss->dwMax + kSegmentSpare);
  if (grown == nullptr) {
    SetError(ErrNoMemory);
    return false;
  }
  if (pss->dwUsed != 0) std::memcpy(grown, pss->pEntries, pss->dwUsed * sizeof(IndexEntry));
  grown[pss->dwUsed] = entry;
  pss->dwUsed += 1;
  pss->dwMax += kSegmentSpare;
  pss->dwGapAt = pss->dwUsed;
  LargeFree(pss->pEntries);
  pss->pEntries = grown;
  return true;
}

// Adds a segment of kSegmentSpare entries holding entry as its first.
bool AddSegment(IndexHandle *hix, const IndexEntry &entry) {
  size_t records = static_cast<size_t>(hix->wSegments) + 1;
  auto *array = static_cast<IndexSegment *>(MemAlloc(records * sizeof(IndexSegment)));
  if (array == nullptr) {
    SetError(ErrNoMemory);
    return false;
  }
  if (hix->wSegments != 0) std::memcpy(array, hix->pSegments, hix->wSegments * sizeof(IndexSegment));
  IndexEntry *block = AllocEntries(kSegmentSpare);
  if (block == nullptr) {
    MemFree(array);
    SetError(ErrNoMemory);
    return false;
  }
  block[0] = entry;
  array[hix->wSegments] = IndexSegment{1, kSegmentSpare, block, 1};
  MemFree(hix->pSegments);
  hix->pSegments = array;
  hix->wSegments += 1;
  return true;
}

int RemoveCachedEntry(IndexHandle *hix, uint32_t number) {
  IndexSegment *pss = nullptr;
  uint32_t position = 0;
  // The lookup leaves the hint on this segment, whose first number the
  // removal does not change.
  if (!FindSegment(hix, number, &pss, &position)) return 0;
  MoveGap(pss, position);
  pss->dwUsed -= 1; // the entry behind the gap joins it
  hix->dwStored -= 1;
  hix->dwBlankTail += 1; // the cache keeps its length
  if (hix->dwDirtyLow == kNoBound || Signed(number) < Signed(hix->dwDirtyLow))
    hix->dwDirtyLow = number;
  hix->dwDirtyHigh = IndexBytes(hix) / kIndexEntrySize;
  return 1;
}

// Moves every entry behind n one place down in the file, kRemoveStep bytes
// at a time, and blanks the file's last entry; the file keeps its length.
int RemoveFileEntry(IndexHandle *hix, uint32_t number) {
  const int fd = IndexFd(hix);
  uint64_t position = static_cast<uint64_t>(number) * kIndexEntrySize;
  MemBlock buffer(MemAlloc(kRemoveStep));
  if (buffer.p == nullptr) {
    SetError(ErrNoMemory);
    return 0;
  }
  for (;;) {
    int64_t got = IndexOps(hix).ReadAt(fd, buffer.p, kRemoveStep, position);
    if (got < 0) {
      SetError(ErrBadFile);
      return 0;
    }
    if (got == 0) break;
    if (!WriteIndexFile(hix, buffer.p, static_cast<size_t>(got), position - kIndexEntrySize)) {
      SetError(ErrBadFile);
      return 0;
    }
    position += static_cast<uint64_t>(got);
  }
  if (!WriteEntry(hix, kBlankEntry, position - kIndexEntrySize)) {
    SetError(ErrBadFile);
    return 0;
  }
  return 1;
}

} // namespace

IndexHandle *NewIndex(MsgArea *area) {
  auto *hix = static_cast<IndexHandle *>(MemAllocZero(sizeof(IndexHandle)));
  if (hix == nullptr) {
    SetError(ErrNoMemory);
    return nullptr;
  }
  hix->id = ID_HIDX;
  hix->pArea = area;
  hix->dwDirtyLow = hix->dwDirtyHigh = kNoBound;
  hix->wLoadDepth = 0;
  hix->wSegments = 0;
  ResetHint(hix);
  return hix;
}

int LoadIndex(IndexHandle *hix) {
  CheckHandle(hix);
  if (hix->wLoadDepth++ > 0) return 1;

  uint32_t segments = MessageCount(hix) / kSegmentEntries + 1;
  hix->pSegments = static_cast<IndexSegment *>(MemAllocZero(segments * sizeof(IndexSegment)));
  if (hix->pSegments == nullptr) {
    SetError(ErrNoMemory);
    hix->wLoadDepth = 0;
    return 0;
  }
  hix->wSegments = static_cast<uint16_t>(segments);
  int64_t length = IndexOps(hix).FileSize(IndexFd(hix));
  bool ok = length >= 0;
  if (!ok) SetError(ErrBadFile);
  else hix->dwFileEntries = static_cast<uint32_t>(length / kIndexEntrySize);
  hix->dwStored = 0;
  hix->dwBlankTail = 0;
  if (ok) ok = LoadSegments(hix);
  ResetHint(hix);
  if (!ok) {
    DropCache(hix);
    hix->wLoadDepth = 0;
    return 0;
  }
  return 1;
}

int UnloadIndex(IndexHandle *hix) {
  CheckHandle(hix);
  if (hix->wLoadDepth == 0) return 0;
  if (--hix->wLoadDepth > 0) return 1;

  // Without the byte-range lock the file may be another program's to change
  // right now: shortening or rewriting it could destroy its work. The cache
  // was only a read-only snapshot then; drop it.
  if (SqdOfIndex(hix)->wLockDepth == 0) {
    DropCache(hix);
    return 1;
  }
  // A handle that changed no entry leaves the file alone, its length and
  // modification time included: a pass that only read (a dry run, an
  // expiry that found nothing due) writes nothing. Blank entries behind the
  // count that an earlier pass left are part of a sound file.
  const bool dirty = hix->dwDirtyLow != kNoBound && hix->dwDirtyHigh != kNoBound;
  if (!dirty) {
    DropCache(hix);
    return 1;
  }
  // The changed entries are written before the file is cut to the count,
  // so that a writer stopped in between (a kill -9, a power loss) leaves
  // every message's entry, with its UID, somewhere in the file: cutting
  // first would lose the entries of the messages that moved down. The file
  // ends up as long as cutting first and writing then would leave it.
  const uint32_t count = MessageCount(hix);
  const uint32_t end = Signed(hix->dwDirtyHigh) > Signed(count) ? hix->dwDirtyHigh : count;
  int result = WriteBackDirty(hix) ? 1 : 0;
  if (result && !CutIndexFile(hix, end)) result = 0;
  DropCache(hix);
  return result;
}

void DiscardIndex(IndexHandle *hix) {
  CheckHandle(hix);
  DropCache(hix);
  hix->wLoadDepth = 0;
}

int CloseIndex(IndexHandle *hix) {
  CheckHandle(hix);
  int result = 1;
  while (hix->wLoadDepth > 0) {
    if (!UnloadIndex(hix)) {
      // A failed write-back has dropped the cache already; the handle goes
      // too, so that closing an area never leaks it.
      result = 0;
      break;
    }
  }
  DropCache(hix);
  hix->wLoadDepth = 0;
  hix->id = 0;
  MemFree(hix);
  return result;
}

uint32_t IndexBytes(IndexHandle *hix) {
  CheckHandle(hix);
  if (hix->wLoadDepth == 0) {
    int64_t length = IndexOps(hix).FileSize(IndexFd(hix));
    return length < 0 ? 0 : static_cast<uint32_t>(length);
  }
  return (hix->dwStored + hix->dwBlankTail) * kIndexEntrySize;
}

IndexEntry *EntryAddress(IndexHandle *hix, uint32_t number) {
  IndexSegment *pss = nullptr;
  uint32_t position = 0;
  if (!FindSegment(hix, number, &pss, &position)) return nullptr;
  return SegmentEntry(pss, position);
}

namespace {

// Position of n in the blank tail (1 = its first blank), or 0 when n is not
// one of the tail's blanks.
uint32_t BlankTailPosition(IndexHandle *hix, uint32_t number) {
  if (hix->dwBlankTail == 0) return 0;
  const uint32_t stored = hix->dwStored;
  if (number <= stored || number - stored > hix->dwBlankTail) return 0;
  return number - stored;
}

// Makes the tail's blanks up to the one at `position` stored entries and
// stores `entry` in place of the last of them.
bool StoreIntoBlankTail(IndexHandle *hix, uint32_t position, const IndexEntry &entry) {
  for (uint32_t k = 1; k <= position; ++k) {
    if (!AppendEntry(hix, k == position ? entry : kBlankEntry)) return false;
    hix->dwBlankTail -= 1;
  }
  return true;
}

} // namespace

int GetEntry(IndexHandle *hix, uint32_t number, IndexEntry *out) {
  CheckHandle(hix);
  if (hix->wLoadDepth == 0) {
    uint8_t raw[kIndexEntrySize];
    if (!ReadExact(IndexOps(hix), IndexFd(hix), raw, sizeof raw, EntryOffset(number))) {
      SetError(ErrBadFile);
      return 0;
    }
    DecodeIndexEntry(raw, out);
    return 1;
  }
  if (IndexEntry *cached = EntryAddress(hix, number)) {
    *out = *cached;
    return 1;
  }
  if (BlankTailPosition(hix, number) == 0) return 0;
  *out = kBlankEntry;
  return 1;
}

int PutEntry(IndexHandle *hix, uint32_t number, const IndexEntry &entry) {
  CheckHandle(hix);
  if (hix->wLoadDepth == 0) {
    if (WriteEntry(hix, entry, EntryOffset(number))) return 1;
    SetError(ErrWriteFailed);
    return 0;
  }
  if (IndexEntry *cached = EntryAddress(hix, number)) {
    *cached = entry;
  } else if (uint32_t blank = BlankTailPosition(hix, number)) {
    if (!StoreIntoBlankTail(hix, blank, entry)) return 0;
  } else if (number == MessageCount(hix) + 1) {
    if (!AppendEntry(hix, entry)) return 0;
  } else {
    return 0;
  }
  WidenDirtyRange(hix, number);
  return 1;
}

int AppendEntry(IndexHandle *hix, const IndexEntry &entry) {
  uint32_t count = MessageCount(hix);
  if (Signed(count) > Signed(hix->dwFileEntries)) {
    // Extend the file well ahead of need, so that appending many messages
    // under one lock does not grow it one entry at a time.
    hix->dwFileEntries = count + kIndexAhead;
    if (!WriteEntry(hix, kBlankEntry, EntryOffset(hix->dwFileEntries))) {
      SetError(ErrWriteFailed);
      return 0;
    }
  }
  IndexSegment *last = hix->wSegments != 0 ? &hix->pSegments[hix->wSegments - 1] : nullptr;
  bool stored;
  if (last != nullptr && last->dwUsed < last->dwMax) {
    MoveGap(last, last->dwUsed);
    last->pEntries[last->dwUsed++] = entry;
    last->dwGapAt = last->dwUsed;
    stored = true;
  } else if (last != nullptr && last->dwMax < kSegmentEntries) {
    stored = GrowLastSegment(last, entry);
  } else {
    stored = AddSegment(hix, entry);
  }
  if (stored) hix->dwStored += 1;
  return stored ? 1 : 0;
}

int RemoveEntry(IndexHandle *hix, uint32_t number) {
  CheckHandle(hix);
  if (hix->wLoadDepth > 0) return RemoveCachedEntry(hix, number);
  return RemoveFileEntry(hix, number);
}

} // namespace dovaru
