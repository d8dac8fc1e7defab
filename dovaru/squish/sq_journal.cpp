// sq_journal.cpp - the journal's codecs and its life in one byte-0 session
// (see sq_journal.h).
//
// A session's journal is made by the first write under byte 0 and removed
// when byte 0 is released, unless a change of the session did not complete:
// then it stays, and whoever next takes byte 0 rebuilds the base from it.
#include "squish/sq_journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dovaru/sys/coding.h"
#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"

namespace dovaru {
namespace {

constexpr char kJournalMagic[8] = {'D', 'V', 'J', 'R', 'N', 'L', '1', '\0'};
constexpr uint32_t kSlotCrcAt = kJournalSlotSize - 4;
// Index entries are saved in runs of at least this many, and of at least as
// many as are saved already, so that a pass that lowers the count message by
// message saves in a few large steps.
constexpr uint32_t kSaveStep = 1024;
constexpr uint32_t kSaveChunk = 4096; // entries read and written at a time

struct CrcTable {
  uint32_t entries[256];
  constexpr CrcTable() : entries() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};
constexpr CrcTable kCrcTable;

} // namespace

uint32_t Crc32(const uint8_t *bytes, size_t count) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) c = kCrcTable.entries[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// offset width field
// 0      8     magic "DVJRNL1\0"
// 8      4     seq
// 12     4     lockCount
// 16     4     lockNextUid
// 20     4     savedFrom
// 24     4     records
// 28     4     flags
// 32     8     lockDataLength
// 40     20    reserved, zero
// 60     4     CRC-32 of bytes 0..59
void EncodeJournalSlot(const JournalSlot &slot, uint8_t out[kJournalSlotSize]) {
  std::memset(out, 0, kJournalSlotSize);
  std::memcpy(out, kJournalMagic, sizeof kJournalMagic);
  EncodeFixed32(out + 8, slot.seq);
  EncodeFixed32(out + 12, slot.lockCount);
  EncodeFixed32(out + 16, slot.lockNextUid);
  EncodeFixed32(out + 20, slot.savedFrom);
  EncodeFixed32(out + 24, slot.records);
  EncodeFixed32(out + 28, slot.flags);
  EncodeFixed32(out + 32, static_cast<uint32_t>(slot.lockDataLength));
  EncodeFixed32(out + 36, static_cast<uint32_t>(slot.lockDataLength >> 32));
  EncodeFixed32(out + kSlotCrcAt, Crc32(out, kSlotCrcAt));
}

bool DecodeJournalSlot(const uint8_t in[kJournalSlotSize], JournalSlot *slot) {
  if (std::memcmp(in, kJournalMagic, sizeof kJournalMagic) != 0) return false;
  if (DecodeFixed32(in + kSlotCrcAt) != Crc32(in, kSlotCrcAt)) return false;
  slot->seq = DecodeFixed32(in + 8);
  slot->lockCount = DecodeFixed32(in + 12);
  slot->lockNextUid = DecodeFixed32(in + 16);
  slot->savedFrom = DecodeFixed32(in + 20);
  slot->records = DecodeFixed32(in + 24);
  slot->flags = DecodeFixed32(in + 28);
  slot->lockDataLength = DecodeFixed32(in + 32) | static_cast<uint64_t>(DecodeFixed32(in + 36)) << 32;
  return true;
}

// offset width field
// 0      4     kind (JournalRecordKind)
// 4      4     foFrame
// 8      4     dwUid
// 12     4     dwNameHash
void EncodeJournalRecord(const JournalRecord &r, uint8_t out[kJournalRecordSize]) {
  EncodeFixed32(out, r.kind);
  EncodeFixed32(out + 4, r.foFrame);
  EncodeFixed32(out + 8, r.dwUid);
  EncodeFixed32(out + 12, r.dwNameHash);
}

void DecodeJournalRecord(const uint8_t in[kJournalRecordSize], JournalRecord *r) {
  r->kind = DecodeFixed32(in);
  r->foFrame = DecodeFixed32(in + 4);
  r->dwUid = DecodeFixed32(in + 8);
  r->dwNameHash = DecodeFixed32(in + 12);
}

bool AppendJournalRecords(JournalState &j, const uint8_t *bytes, uint32_t count) {
  DOV_ASSERT(j.phase != kJournalIdle && j.fd >= 0);
  const uint64_t at = kJournalRecordsAt + static_cast<uint64_t>(j.slot.records) * kJournalRecordSize;
  j.unsynced = true; // also after a failure: part of it may be in the file
  if (!WriteExact(*j.ops, j.fd, bytes, static_cast<size_t>(count) * kJournalRecordSize, at)) return false;
  j.slot.records += count;
  return true;
}

void EnterRecovery(JournalState &j) {
  DOV_ASSERT(j.phase == kJournalIdle && j.fd >= 0);
  j.phase = kJournalRecovering;
  // What was found may never have been synced (the change was killed before
  // it could be): the first commit syncs it before the rebuild writes.
  j.unsynced = true;
}

// ---- the session ------------------------------------------------------------------

namespace {

JournalState &JournalOf(MsgArea *area) { return SqdOf(area)->journal; }

bool Active(const JournalState &j) { return j.fd >= 0; }

// ---- the syncs of the durability policy (see the phases in sq_journal.h) ---------------

// The journal's bytes written so far reach stable storage.
bool SyncJournal(JournalState &j) {
  if (!SyncsWanted()) return true;
  if (j.ops->Sync(j.fd) != 0) return false;
  j.unsynced = false;
  return true;
}

// The journal's directory entry (its creation or removal) reaches stable
// storage.
bool SyncJournalName(const JournalState &j) {
  return !SyncsWanted() || j.ops->SyncDirectoryOf(j.path) == 0;
}

// The base's two files reach stable storage: the journal may go.
bool SyncBaseFiles(const Sqd *sqd) {
  if (!SyncsWanted()) return true;
  return sqd->ops->Sync(sqd->fdData) == 0 && (sqd->fdIndex < 0 || sqd->ops->Sync(sqd->fdIndex) == 0);
}

// Writes the slot the last commit did not use, with the next sequence: the
// records it counts are synced first, and the slot itself before the base
// write it protects.
bool Commit(JournalState &j) {
  DOV_ASSERT(j.phase != kJournalIdle && j.fd >= 0);
  if (j.unsynced && !SyncJournal(j)) return false;
  JournalSlot next = j.slot;
  next.seq += 1;
  uint8_t raw[kJournalSlotSize];
  EncodeJournalSlot(next, raw);
  j.unsynced = true;
  if (!WriteExact(*j.ops, j.fd, raw, sizeof raw, (next.seq % 2) * kJournalSlotSize)) return false;
  j.slot = next;
  return SyncJournal(j);
}

// Saves the index file's entries first..last (as they are: this change has
// not written them yet) as records. Entries past the file's end are none.
bool SaveEntries(MsgArea *area, uint32_t first, uint32_t last) {
  JournalState &j = JournalOf(area);
  // Buffers for the entries at hand only: a small base saves a few.
  const uint32_t chunk = last - first + 1 < kSaveChunk ? last - first + 1 : kSaveChunk;
  MemBlock raw(MemAlloc(static_cast<size_t>(chunk) * kIndexEntrySize));
  MemBlock records(MemAlloc(static_cast<size_t>(chunk) * kJournalRecordSize));
  if (raw.p == nullptr || records.p == nullptr) {
    SetError(ErrNoMemory);
    return false;
  }
  auto *in = static_cast<uint8_t *>(raw.p);
  auto *out = static_cast<uint8_t *>(records.p);
  for (uint32_t from = first; from <= last;) {
    const uint32_t n = last - from + 1 < chunk ? last - from + 1 : chunk;
    const int64_t got = SqdOf(area)->ops->ReadAt(SqdOf(area)->fdIndex, in, static_cast<size_t>(n) * kIndexEntrySize,
                                                 static_cast<uint64_t>(from - 1) * kIndexEntrySize);
    if (got < 0) {
      SetError(ErrBadFile);
      return false;
    }
    const uint32_t whole = static_cast<uint32_t>(got / kIndexEntrySize);
    for (uint32_t i = 0; i < whole; ++i) {
      IndexEntry e;
      DecodeIndexEntry(in + i * kIndexEntrySize, &e);
      EncodeJournalRecord({kSavedEntry, e.foFrame, e.dwUid, e.dwNameHash}, out + i * kJournalRecordSize);
    }
    if (!AppendJournalRecords(j, out, whole)) {
      SetError(ErrWriteFailed);
      return false;
    }
    if (whole < n) break; // the file ends here
    from += n;
  }
  return true;
}

} // namespace

void TellAboutJournal(const JournalState &j, const char *text) {
  const ApiStartup &startup = Startup();
  if (startup.noticeHook == nullptr) return;
  char base[PATH_MAX];
  std::snprintf(base, sizeof base, "%s", j.path);
  const size_t length = std::strlen(base);
  if (length >= sizeof kJournalSuffix - 1) base[length - (sizeof kJournalSuffix - 1)] = '\0';
  startup.noticeHook(startup.hookContext, base, text);
}

namespace {

// Why a name could not be used for the journal, for a line about it.
const char *JournalNameProblem(int error) {
  if (error == ELOOP || error == EEXIST) return "another file or a link lies under its name";
  return std::strerror(error);
}

// The journal could not be made: nothing of the base is written. The host
// is told once while byte 0 is held (a failed change tries again to store
// the header).
int RefuseChange(JournalState &j, int error) {
  if (!j.refusalTold) {
    char text[PATH_MAX + 160];
    std::snprintf(text, sizeof text, "can't create the journal %s (%s); nothing was changed", j.path,
                  JournalNameProblem(error));
    TellAboutJournal(j, text);
    j.refusalTold = true;
  }
  SetError(ErrWriteFailed);
  return 0;
}

// A journal this session made, given up before anything counted in it.
void DropNewJournal(JournalState &j) {
  j.ops->Close(j.fd);
  j.ops->Remove(j.path);
  j.fd = -1;
  j.phase = kJournalIdle;
}

} // namespace

int JournalUnreadable(MsgArea *area, int error) {
  JournalState &j = JournalOf(area);
  char text[PATH_MAX + 200];
  const bool link = error == ELOOP;
  std::snprintf(text, sizeof text,
                "can't read the journal %s of an interrupted change (%s); nothing was changed, %s", j.path,
                link ? "a symbolic link lies under its name" : std::strerror(error),
                link ? "remove the link and run dvcheck --repair" : "run dvcheck --repair as the base's owner");
  TellAboutJournal(j, text);
  SetError(ErrChangePending);
  return 0;
}

bool RemoveJournalOfNewBase(Sqd *sqd) {
  const JournalState &j = sqd->journal;
  if (j.path[0] == '\0' || j.ops->Remove(j.path) == 0 || errno == ENOENT) return true;
  char text[PATH_MAX + 160];
  std::snprintf(text, sizeof text, "can't remove %s, the journal of a base that is gone (%s)", j.path,
                std::strerror(errno));
  TellAboutJournal(j, text);
  SetError(ErrBadFile);
  return false;
}

void InitJournal(Sqd *sqd, const char *dataFile) {
  JournalState &j = sqd->journal;
  std::memset(&j, 0, sizeof j);
  j.fd = -1;
  j.ops = sqd->ops;
  if (!JournalNameFor(dataFile, j.path, sizeof j.path)) j.path[0] = '\0'; // no journal name: never used
}

int BeginChange(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  JournalState &j = sqd->journal;
  j.sectionWrites += 1;
  if (Active(j) || sqd->wLockDepth == 0) return 1;
  uint8_t raw[kBaseHeaderSize];
  int64_t length = sqd->ops->FileSize(sqd->fdData);
  if (j.path[0] == '\0' || length < 0 || !ReadExact(*sqd->ops, sqd->fdData, raw, sizeof raw, 0)) {
    SetError(ErrBadFile);
    return 0;
  }
  SquishBaseHeader onDisk;
  DecodeBaseHeader(raw, &onDisk);
  DOV_ASSERT(j.phase == kJournalIdle);
  // Made new, never through a link or over a file someone put there, and
  // owned like the base: its owner must be able to complete the change.
  j.fd = j.ops->Open(j.path, PlatReadWrite | PlatExclusive);
  if (j.fd < 0) return RefuseChange(j, errno);
  if (j.ops->MatchOwner(j.fd, sqd->fdData) != 0) {
    const int error = errno;
    DropNewJournal(j);
    return RefuseChange(j, error);
  }
  j.phase = kJournalProtecting;
  j.slot = JournalSlot{};
  j.slot.lockCount = onDisk.dwMessageCount;
  j.slot.lockNextUid = onDisk.dwNextUid;
  j.slot.savedFrom = onDisk.dwMessageCount + 1;
  j.slot.lockDataLength = static_cast<uint64_t>(length);
  j.unfinished = false;
  j.unsynced = false;
  if (!Commit(j) || !SyncJournalName(j)) {
    // Nothing of the base was written: the journal has no use.
    DropNewJournal(j);
    SetError(ErrWriteFailed);
    return 0;
  }
  return 1;
}

int ProtectIndexFrom(MsgArea *area, uint32_t position) {
  JournalState &j = JournalOf(area);
  if (!BeginChange(area)) return 0;
  if (!Active(j) || j.slot.lockCount == 0) return 1;
  if (position < 1) position = 1;
  if (position >= j.slot.savedFrom) return 1;
  const uint32_t saved = j.slot.lockCount + 1 - j.slot.savedFrom;
  const uint32_t step = saved > kSaveStep ? saved : kSaveStep;
  uint32_t from = j.slot.savedFrom > step ? j.slot.savedFrom - step : 1;
  if (position < from) from = position;
  const uint32_t records = j.slot.records;
  if (SaveEntries(area, from, j.slot.savedFrom - 1)) {
    const uint32_t savedFrom = j.slot.savedFrom;
    j.slot.savedFrom = from;
    if (Commit(j)) return 1;
    j.slot.savedFrom = savedFrom;
    SetError(ErrWriteFailed);
  }
  j.slot.records = records;
  return 0;
}

namespace {

// Appends count records and commits them; on failure the slot keeps its
// count.
int NoteRecords(JournalState &j, const uint8_t *raw, uint32_t count) {
  const uint32_t records = j.slot.records;
  if (AppendJournalRecords(j, raw, count) && Commit(j)) return 1;
  j.slot.records = records;
  SetError(ErrWriteFailed);
  return 0;
}

} // namespace

int NotePlacement(MsgArea *area, uint32_t frame, uint32_t uid) {
  JournalState &j = JournalOf(area);
  if (!Active(j)) return 1;
  uint8_t raw[kJournalRecordSize];
  EncodeJournalRecord({kPlacedFrame, frame, uid, 0}, raw);
  return NoteRecords(j, raw, 1);
}

int NoteFreedCopy(MsgArea *area, uint32_t frame, uint32_t uid, const FrameHeader &old) {
  if (!BeginChange(area)) return 0;
  JournalState &j = JournalOf(area);
  if (!Active(j)) return 1;
  uint8_t raw[2 * kJournalRecordSize];
  EncodeJournalRecord({kFreedCopy, frame, uid, old.dwMessageLen}, raw);
  EncodeJournalRecord({kFreedCopyControl, frame, uid, old.dwControlLen}, raw + kJournalRecordSize);
  return NoteRecords(j, raw, 2);
}

int CommitJournal(MsgArea *area) {
  JournalState &j = JournalOf(area);
  if (!Active(j) || Commit(j)) return 1;
  SetError(ErrWriteFailed);
  return 0;
}

bool JournalPresent(const Sqd *sqd) {
  const JournalState &j = sqd->journal;
  if (j.fd >= 0) return true;
  if (j.path[0] == '\0') return false;
  // Only a missing name means there is none: one that cannot be opened may
  // well be a journal.
  int fd = j.ops->Open(j.path, PlatRead | PlatExactName | PlatNoFollow);
  if (fd < 0) return errno != ENOENT;
  j.ops->Close(fd);
  return true;
}

void NoteUnfinished(MsgArea *area) {
  JournalState &j = JournalOf(area);
  if (Active(j)) j.unfinished = true;
}

bool EndJournalSession(MsgArea *area) {
  JournalState &j = JournalOf(area);
  j.sectionWrites = 0;
  j.refusalTold = false;
  if (!Active(j)) {
    DOV_ASSERT(j.phase == kJournalIdle);
    return true;
  }
  DOV_ASSERT(j.phase != kJournalIdle);
  // The journal goes only once what it protects is on stable storage.
  const bool synced = j.unfinished || SyncBaseFiles(SqdOf(area));
  j.ops->Close(j.fd);
  j.fd = -1;
  j.phase = kJournalIdle;
  if (!j.unfinished && synced && j.ops->Remove(j.path) == 0) SyncJournalName(j);
  j.unfinished = false;
  return synced;
}

int EndRecovery(MsgArea *area, bool completed) {
  JournalState &j = SqdOf(area)->journal;
  const uint16_t reason = LastApiError;
  j.unfinished = !completed; // an incomplete recovery keeps the journal
  EndJournalSession(area);
  if (!completed) {
    SetError(reason);
    return 0;
  }
  DropDataCache(area);
  PositionBeforeFirst(area);
  return 1;
}

} // namespace dovaru
