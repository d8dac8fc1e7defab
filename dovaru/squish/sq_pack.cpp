// sq_pack.cpp - packing a Squish base: every message frame moves towards
// the start of the data file, in message order, so that no free frame and no
// slack is left and the file ends after the last message.
//
// A pack runs only while nobody else has the base open. Byte 0 keeps out
// the programs that follow the locking convention; a write lease on each
// file proves that no program at all has it open (readers take no lock),
// and makes a program that opens it meanwhile wait until we let go. We ask
// after the lease at every point where the pack can stop with the base as
// it was, and stop there when another program is waiting.
//
// How: the packed copy (index, then data file) is built in the base's
// journal, synced, and marked whole; only then is it copied over the two
// files of the base, which are cut to their new length and synced, and the
// journal goes. A pack interrupted while it builds leaves the base
// untouched (the next holder throws the copy away); one interrupted while
// it copies is copied again from the start by the next holder of byte 0
// (FinishInterruptedPack), which works on a power loss too, since the copy
// was synced before the first byte of the base was written.
//
// Why not the alternatives:
//  - moving frames down inside the data file: a frame whose new place
//    overlaps its old one has no second copy while it moves, so each such
//    move, and every link and index entry it changes, would need its own
//    journal record and sync; and a program that waited on the lease would
//    find the base half moved at any stop the pack made between moves;
//  - writing new files and renaming them over the base: a program whose
//    open was waiting on the lease has already looked the name up, and once
//    we let go it opens the replaced file, takes byte 0 on it (nobody else
//    holds that byte any more) and writes messages into a file no one will
//    ever read again. Copying into the base's own files keeps every
//    descriptor pointing at the base.
// The cost is writing the packed bytes twice; both writes are sequential.
#include "squish/sq_pack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dovaru/sys/platform.h"
#include "squish/sq_engine.h"
#include "squish/sq_internal.h"

namespace dovaru {
namespace {

constexpr size_t kDataBuffer = size_t{1} << 20;  // bytes read or written at a time
constexpr size_t kIndexBuffer = size_t{64} << 10;
constexpr uint32_t kLeaseCheckEvery = 64;        // messages between two looks at the leases

// ---- the leases on both files --------------------------------------------------

class BaseLeases {
 public:
  explicit BaseLeases(const Sqd *sqd) : ops_(*sqd->ops), fds_{sqd->fdData, sqd->fdIndex} {}
  BaseLeases(const BaseLeases &) = delete;
  BaseLeases &operator=(const BaseLeases &) = delete;
  ~BaseLeases() { Release(); }

  // PackDone when both are ours, else why not.
  int Take() {
    for (int i = 0; i < 2; ++i) {
      const int got = ops_.LeaseTake(fds_[i]);
      if (got == PlatLockTaken) {
        taken_[i] = true;
        continue;
      }
      if (got == PlatLockRefused) return PackBaseOpen;
      return errno == EACCES || errno == EPERM ? PackNoRight : PackNoLeases;
    }
    return PackDone;
  }
  // False once another program has begun to open either file.
  bool Whole() const { return ops_.LeaseHeld(fds_[0]) == 1 && ops_.LeaseHeld(fds_[1]) == 1; }
  void Release() {
    for (int i = 0; i < 2; ++i)
      if (taken_[i]) ops_.LeaseRelease(fds_[i]);
    taken_[0] = taken_[1] = false;
  }

 private:
  const PlatformOps &ops_;
  int fds_[2];
  bool taken_[2] = {false, false};
};

// ---- buffered transfers -----------------------------------------------------------

// Appends to a file from a position on, through a buffer of the large hooks.
class ImageWriter {
 public:
  ImageWriter(const PlatformOps &ops, int fd, uint64_t at, size_t size) : ops_(ops), fd_(fd), at_(at), size_(size) {
    buffer_ = static_cast<uint8_t *>(LargeAlloc(size));
  }
  ImageWriter(const ImageWriter &) = delete;
  ImageWriter &operator=(const ImageWriter &) = delete;
  ~ImageWriter() { LargeFree(buffer_); }

  bool Ready() const { return buffer_ != nullptr; }
  bool Put(const void *bytes, size_t count) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    while (count > 0) {
      if (used_ == size_) {
        if (!Flush()) return false;
      }
      const size_t n = count < size_ - used_ ? count : size_ - used_;
      std::memcpy(buffer_ + used_, p, n);
      used_ += n;
      p += n;
      count -= n;
    }
    return true;
  }
  // Copies count bytes of the window's file from offset.
  bool PutFrom(FileWindow &file, uint64_t offset, uint64_t count) {
    while (count > 0) {
      if (used_ == size_ && !Flush()) return false;
      const size_t n = count < size_ - used_ ? static_cast<size_t>(count) : size_ - used_;
      if (!file.Read(offset, buffer_ + used_, n)) return SetError(ErrBadFile), false;
      used_ += n;
      offset += n;
      count -= n;
    }
    return true;
  }
  // Copies count bytes of fd (a file of ops) from offset, reading straight
  // into the buffer.
  bool PutFrom(const PlatformOps &ops, int fd, uint64_t offset, uint64_t count) {
    while (count > 0) {
      if (used_ == size_ && !Flush()) return false;
      const size_t n = count < size_ - used_ ? static_cast<size_t>(count) : size_ - used_;
      if (!ReadExact(ops, fd, buffer_ + used_, n, offset)) return SetError(ErrBadFile), false;
      used_ += n;
      offset += n;
      count -= n;
    }
    return true;
  }
  bool Flush() {
    if (used_ > 0 && !WriteExact(ops_, fd_, buffer_, used_, at_)) return SetError(ErrWriteFailed), false;
    at_ += used_;
    used_ = 0;
    return true;
  }

 private:
  const PlatformOps &ops_;
  int fd_;
  uint64_t at_;
  size_t size_;
  size_t used_ = 0;
  uint8_t *buffer_ = nullptr;
};

bool NoRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// ---- building the packed copy in the journal ------------------------------------------

struct Build {
  MsgArea *area;
  Sqd *sqd;
  const BaseLeases &leases;
  FileWindow &source; // the data file
  ImageWriter &index;
  ImageWriter &data;
  uint32_t length;   // of the packed data file so far
  uint32_t last;     // the packed frame of the last message put so far
  int outcome;       // PackDone, or why the build stopped without a failure
};

// The base header of the packed base, written over its place in the copy
// once the messages are: counts, UIDs and limits as on disk, the chain ends
// at their new frames, no free chain.
bool WriteBaseHeader(Build &b, uint64_t at) {
  uint8_t raw[kBaseHeaderSize];
  if (!ReadExact(*b.sqd->ops, b.sqd->fdData, raw, sizeof raw, 0)) return SetError(ErrBadFile), false;
  SquishBaseHeader h;
  DecodeBaseHeader(raw, &h);
  h.foFirst = b.area->messageCount > 0 ? kBaseHeaderSize : NULL_FRAME;
  h.foLast = b.last;
  h.foFreeHead = h.foFreeTail = NULL_FRAME;
  h.foEndOfData = b.length;
  EncodeBaseHeader(h, raw);
  if (!WriteExact(*b.sqd->journal.ops, b.sqd->journal.fd, raw, sizeof raw, at)) return SetError(ErrWriteFailed), false;
  return true;
}

// Message n of the chain, at `at`: its entry and its frame, checked against
// the chain walked so far. ErrBadFile when the chain and the index disagree.
bool LoadChainMessage(Build &b, uint32_t n, uint32_t at, uint32_t prev, IndexEntry *entry, FrameHeader *frame) {
  if (at == NULL_FRAME || !GetEntry(b.sqd->hix, n, entry) || !b.source.Frame(at, b.sqd->foEndOfData, frame) ||
      !IsChainKind(frame->wFrameKind) || frame->foPrevFrame != prev ||
      (entry->foFrame != at && entry->foFrame != NULL_FRAME)) {
    SetError(ErrBadFile);
    return false;
  }
  return true;
}

// Puts message n (old frame `at`) at the packed position b.length.
bool PutMessage(Build &b, uint32_t n, uint32_t at, uint32_t prev, uint32_t newPrev, uint32_t *next) {
  IndexEntry entry;
  FrameHeader frame;
  if (!LoadChainMessage(b, n, at, prev, &entry, &frame)) return false;
  const uint32_t size = PackedFrameSize(b.sqd->cbFrameHeader, frame);
  const uint32_t here = b.length;
  *next = frame.foNextFrame;
  frame.foPrevFrame = newPrev;
  frame.foNextFrame = n < b.area->messageCount ? here + size : NULL_FRAME;
  frame.dwFrameLen = size - b.sqd->cbFrameHeader;
  if (entry.foFrame != NULL_FRAME) entry.foFrame = here;
  uint8_t rawFrame[kFrameHeaderSize], rawEntry[kIndexEntrySize];
  EncodeFrameHeader(frame, rawFrame);
  EncodeIndexEntry(entry, rawEntry);
  b.length = here + size;
  return b.data.Put(rawFrame, sizeof rawFrame) &&
         b.data.PutFrom(b.source, at + kFrameHeaderSize, size - kFrameHeaderSize) &&
         b.index.Put(rawEntry, sizeof rawEntry);
}

// Every message in chain order; stops (outcome PackInterrupted) when
// another program begins to open the base.
bool PutMessages(Build &b) {
  uint32_t at = b.sqd->foFirst, prev = NULL_FRAME, newPrev = NULL_FRAME;
  for (uint32_t n = 1; n <= b.area->messageCount; ++n) {
    if (n % kLeaseCheckEvery == 0 && !b.leases.Whole()) {
      b.outcome = PackInterrupted;
      return true;
    }
    const uint32_t here = b.length;
    uint32_t next = NULL_FRAME;
    if (!PutMessage(b, n, at, prev, newPrev, &next)) return false;
    prev = at;
    newPrev = b.last = here;
    at = next;
  }
  if (at != NULL_FRAME) return SetError(ErrBadFile), false;
  return b.data.Flush() && b.index.Flush();
}

// Writes the packed copy into the journal behind its slots: room for the
// base header, the messages, then the header.
bool WriteImage(Build &b) {
  const uint8_t blank[kBaseHeaderSize] = {};
  b.length = kBaseHeaderSize;
  if (!b.data.Put(blank, sizeof blank) || !PutMessages(b)) return false;
  return b.outcome != PackDone || WriteBaseHeader(b, PackDataImageAt(b.area->messageCount));
}

// ---- the journal of a pack --------------------------------------------------------------

// The journal's name must outlive a power loss before the base is written:
// its directory is synced too (where directories cannot be opened, the
// journal's own sync is all there is).
void SyncDirectoryOf(const PlatformOps &ops, const char *path) {
  char directory[PATH_MAX];
  std::snprintf(directory, sizeof directory, "%s", path);
  char *slash = std::strrchr(directory, '/');
  if (slash == nullptr) std::snprintf(directory, sizeof directory, ".");
  else if (slash == directory) slash[1] = '\0';
  else *slash = '\0';
  const int fd = ops.Open(directory, PlatRead | PlatExactName);
  if (fd < 0) return;
  ops.Sync(fd);
  ops.Close(fd);
}

// Everything written to the journal so far is synced before the slot that
// counts on it is written, and the slot before anything that relies on it.
bool CommitPackState(MsgArea *area, uint32_t flags) {
  JournalState &j = SqdOf(area)->journal;
  j.slot.flags = flags;
  return j.ops->Sync(j.fd) == 0 && CommitJournal(area) && j.ops->Sync(j.fd) == 0;
}

// Builds the packed copy under the leases. PackDone with the copy whole and
// synced in the journal; another Pack value when the base stays as it is
// (the journal then goes at the unlock); -1 on failure.
int BuildPackedCopy(MsgArea *area, const BaseLeases &leases, AreaSpace *space) {
  Sqd *sqd = SqdOf(area);
  JournalState &j = sqd->journal;
  if (!BeginChange(area)) return NoRoom(errno) ? PackNoRoom : -1;
  j.slot.lockCount = area->messageCount;
  if (!CommitPackState(area, kJournalPackBuilding)) return NoRoom(errno) ? PackNoRoom : (SetError(ErrWriteFailed), -1);
  SyncDirectoryOf(*j.ops, j.path);
  ImageWriter index(*j.ops, j.fd, kPackImageAt, kIndexBuffer);
  ImageWriter data(*j.ops, j.fd, PackDataImageAt(area->messageCount), kDataBuffer);
  FileWindow source(*sqd->ops, sqd->fdData);
  if (!index.Ready() || !data.Ready() || !source.Ready()) return SetError(ErrNoMemory), -1;
  Build b{area, sqd, leases, source, index, data, 0, NULL_FRAME, PackDone};
  if (!WriteImage(b)) return LastApiError == ErrWriteFailed && NoRoom(errno) ? PackNoRoom : -1;
  if (b.outcome != PackDone) return b.outcome;
  j.slot.lockDataLength = b.length;
  space->packedLength = b.length;
  // The last point at which the pack can still stop with the base as it was.
  if (!leases.Whole()) return PackInterrupted;
  if (!CommitPackState(area, kJournalPackCopying)) return NoRoom(errno) ? PackNoRoom : (SetError(ErrWriteFailed), -1);
  return PackDone;
}

// ---- the copy over the base ----------------------------------------------------------

// Copies count bytes of the journal from at over the base's file to.
bool CopyOver(const Sqd *sqd, uint64_t at, uint64_t count, int to) {
  ImageWriter out(*sqd->ops, to, 0, kDataBuffer);
  if (!out.Ready()) return SetError(ErrNoMemory), false;
  if (!out.PutFrom(*sqd->journal.ops, sqd->journal.fd, at, count) || !out.Flush()) return false;
  if (sqd->ops->Truncate(to, count) != 0 || sqd->ops->Sync(to) != 0) return SetError(ErrWriteFailed), false;
  return true;
}

// Copies the whole packed copy of the journal over the base's two files.
bool CopyImageOver(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  const JournalState &j = sqd->journal;
  const uint32_t count = j.slot.lockCount;
  const uint64_t dataAt = PackDataImageAt(count);
  const int64_t journalLength = j.ops->FileSize(j.fd);
  if (journalLength < 0 || static_cast<uint64_t>(journalLength) < dataAt + j.slot.lockDataLength)
    return SetError(ErrBadFile), false;
  DropDataCache(area);
  return CopyOver(sqd, dataAt, j.slot.lockDataLength, sqd->fdData) &&
         CopyOver(sqd, kPackImageAt, static_cast<uint64_t>(count) * kIndexEntrySize, sqd->fdIndex);
}

// After the copy: the handle takes the packed base's header, and its
// position, whose frames have moved, goes before the first message.
bool AdoptPackedBase(MsgArea *area) {
  uint8_t raw[kBaseHeaderSize];
  if (!ReadHeaderBlock(area, raw)) return false;
  SquishBaseHeader h;
  DecodeBaseHeader(raw, &h);
  HeaderToMemory(area, h);
  DropDataCache(area);
  PositionBeforeFirst(area);
  return true;
}

void Notice(MsgArea *area, const char *text) {
  const ApiStartup &startup = Startup();
  if (startup.noticeHook == nullptr) return;
  char base[PATH_MAX];
  std::snprintf(base, sizeof base, "%s", SqdOf(area)->journal.path);
  const size_t length = std::strlen(base);
  if (length >= sizeof kJournalSuffix - 1) base[length - (sizeof kJournalSuffix - 1)] = '\0';
  startup.noticeHook(startup.hookContext, base, text);
}

// ---- the pack under the lock -------------------------------------------------------

// A base without free frames or index entries past its count is measured
// first (a base packed before is left without a write); any other is
// packed at once, its space taken from the pack itself.
bool NothingToGiveBack(MsgArea *area, AreaSpace *space, bool *failed) {
  const Sqd *sqd = SqdOf(area);
  *space = AreaSpace{};
  space->dataLength = sqd->foEndOfData;
  const int64_t index = sqd->ops->FileSize(sqd->fdIndex);
  if (sqd->foFreeHead != NULL_FRAME || index != static_cast<int64_t>(area->messageCount) * kIndexEntrySize)
    return false;
  *failed = !MeasureSquishSpace(area, space);
  return *failed || space->packedLength == space->dataLength;
}

// Byte 0 and the area lock are held, the index loaded.
int PackLocked(MsgArea *area, AreaSpace *space) {
  Sqd *sqd = SqdOf(area);
  if (sqd->cbFrameHeader < kFrameHeaderSize) return SetError(ErrBadFile), -1;
  bool failed = false;
  if (NothingToGiveBack(area, space, &failed)) return failed ? -1 : PackDone;
  BaseLeases leases(sqd);
  const int taken = leases.Take();
  if (taken != PackDone) return taken;
  const int built = BuildPackedCopy(area, leases, space);
  if (built != PackDone) return built;
  if (!CopyImageOver(area)) {
    NoteUnfinished(area); // the next holder copies it again
    return -1;
  }
  if (!AdoptPackedBase(area)) return -1;
  return PackDone;
}

} // namespace

bool IsPackJournal(uint32_t flags) { return (flags & (kJournalPackBuilding | kJournalPackCopying)) != 0; }

bool JournalOfPack(const char *journalFile) {
  const int fd = Platform().Open(journalFile, PlatRead | PlatExactName);
  if (fd < 0) return false;
  uint8_t raw[2 * kJournalSlotSize];
  const bool read = ReadExact(fd, raw, sizeof raw, 0);
  Platform().Close(fd);
  JournalSlot a{}, b{};
  const bool haveA = read && DecodeJournalSlot(raw, &a);
  const bool haveB = read && DecodeJournalSlot(raw + kJournalSlotSize, &b);
  if (haveA && (!haveB || a.seq > b.seq)) return IsPackJournal(a.flags);
  return haveB && IsPackJournal(b.flags);
}

int16_t PackSquishArea(MsgArea *area, uint16_t flags, AreaSpace *space) {
  Sqd *sqd = SqdOf(area);
  AreaSpace measured{};
  if (space == nullptr) space = &measured;
  if (sqd->pOpenMessages != nullptr) return SetError(ErrMessagesOpen), -1;
  if (flags & PackMeasure) return MeasureSquishSpace(area, space) ? PackDone : -1;
  if (sqd->fReadOnly) return SetError(ErrWrongMode), -1;
  if (sqd->wAreaLockDepth > 0 || sqd->wLockDepth > 0) return SetError(ErrBadArgument), -1;
  const uint16_t before = LastApiError;
  if (LockSquishArea(area) != 0) {
    if (LastApiError != ErrInUse) return -1;
    SetError(before);
    return PackBaseOpen;
  }
  const int result = PackLocked(area, space);
  const uint16_t reason = LastApiError;
  // The journal goes with byte 0, unless a copy over the base is unfinished.
  const bool unlocked = UnlockSquishArea(area) == 0;
  if (result < 0) return SetError(reason), -1;
  if (!unlocked) return -1;
  SetError(before);
  return static_cast<int16_t>(result);
}

int FinishInterruptedPack(MsgArea *area) {
  JournalState &j = SqdOf(area)->journal;
  const bool copy = (j.slot.flags & kJournalPackCopying) != 0;
  j.unfinished = true;
  if (!EndRecovery(area, !copy || CopyImageOver(area))) return 0;
  Notice(area, copy ? "finished an interrupted pack" : "threw away an interrupted pack, the base as it was");
  return 1;
}

} // namespace dovaru
