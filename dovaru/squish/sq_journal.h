// sq_journal.h - the journal of a Squish base: a small file beside the base
// that exists exactly while this library changes the base under byte 0, or
// after such a change was interrupted (a kill -9, a failed write, a power
// loss once its pages reached the disk).
//
// Whoever next takes byte 0 and finds it knows that the base is in a state
// one of our changes left, and rebuilds it (sq_heal.cpp) before anything
// else reads it. Other programs never look at the file; the .sqd and .sqi
// keep their format.
//
// What the journal holds is what the rebuild cannot learn from the base
// itself:
//  - the base as the change found it: message count, next UID, data length;
//  - the index entries as they were, for every position this change could
//    overwrite or leave past the message count (another program that
//    appends after a crash writes its entries there): so every message
//    keeps its UID, whatever happened to the index file;
//  - the frames this change placed for new copies of messages: such a
//    frame holds the message only once its stored header carries the
//    message's UID; until then it may hold a freed message's old bytes.
//
// Layout (little-endian, explicit codecs in sq_journal.cpp):
//   0    slot A (64 bytes)   the journal's header; of the two slots the
//   64   slot B (64 bytes)   valid one with the higher sequence holds
//   128  records, 16 bytes each, as many as that slot counts
// Slot: "DVJRNL1\0", seq, lockCount, lockNextUid, savedFrom, records, flags,
// lockDataLength (64 bits), reserved zeros, CRC-32 of bytes 0..59 at 60.
// Record: kind, foFrame, dwUid, dwNameHash.
//
// Order of writes: records are appended first, then the other slot is
// written with the new count and a higher sequence, and only then does the
// change touch what the records protect. A torn record or slot is never
// counted.
//
// The journal's life. JournalState::phase says where an area's journal is;
// each call below that moves it checks the phase it leaves (DOV_ASSERT).
// "Synced" holds under the durability the host chose (DurableFull, the
// default); with DurableOff the same writes happen in the same order and
// nothing is synced.
//
//   kJournalIdle        No journal file is open (fd -1). Nothing has been
//                       written to the base under byte 0 in this session
//                       (or the session's journal is gone or kept already).
//                       A file BASE.dvj may lie beside the base: then a
//                       change was interrupted, and it is healed before
//                       anything else once byte 0 is taken.
//     -> kJournalProtecting  BeginChange, before the first write to the
//                       base under byte 0: creates the file, writes slot A
//                       and syncs the file and its directory (SyncJournal,
//                       SyncJournalName). Nothing of the base is written
//                       before both syncs succeed.
//     -> kJournalRecovering  HealInterruptedChange, right after byte 0 was
//                       taken, opens the file a change left (EnterRecovery).
//
//   kJournalProtecting  The session's journal is open (fd >= 0).
//                       Invariants: the file and its name are on stable
//                       storage; every record a slot on disk counts was
//                       synced before that slot was written; the slot that
//                       counts the records protecting a base write was
//                       synced before that write (Commit). The base's own
//                       writes since BeginChange are not synced.
//     stays             ProtectIndexFrom, NotePlacement, NoteFreedCopy,
//                       CommitJournal
//                       (records, sync, slot, sync); NoteUnfinished, when a
//                       change fails part way, marks the file to be kept.
//     -> kJournalIdle   EndJournalSession at the release of byte 0: when
//                       every change completed, the .sqd and .sqi are synced
//                       (SyncBaseFiles), then the file is removed and its
//                       directory synced (so the journal never reappears
//                       beside a base another program changes next). A base
//                       that could not be synced, or an unfinished change,
//                       keeps the file for the next holder.
//
//   kJournalRecovering  A journal an interrupted change left is open
//                       (fd >= 0, unfinished until the rebuild is written
//                       whole). The base may be in any state a change of
//                       ours leaves; the rebuild reads the records, appends
//                       its plan and commits it as above (the commit's first
//                       sync also makes what was found durable) before it
//                       writes the base.
//     -> kJournalIdle   EndJournalSession: the rebuild written, as from
//                       kJournalProtecting; refused or failed, the file is
//                       kept.
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface <dovaru/sys/*.h>"
#endif

#include <climits>
#include <cstdint>

#include "dovaru/dovaru.h"
#include "dovaru/sys/platform.h"
#include "dovaru/sys/sq_format.h"

namespace dovaru {

struct Sqd;

constexpr uint32_t kJournalSlotSize = 64;
constexpr uint32_t kJournalRecordSize = 16;
constexpr uint64_t kJournalRecordsAt = 2 * kJournalSlotSize;

enum JournalRecordKind : uint32_t {
  kSavedEntry = 1,   // an index entry as it was when the change began
  kPlacedFrame = 2,  // foFrame was placed for a new copy of message dwUid
  kPlannedEntry = 3, // an entry of the index a rebuild is writing
  // The old copy of message dwUid at foFrame was freed for its replacement;
  // a pair: the first carries its dwMessageLen, the second its dwControlLen,
  // each in the place of dwNameHash.
  kFreedCopy = 4,
  kFreedCopyControl = 5,
};

enum JournalFlags : uint32_t {
  kJournalRebuilding = 1, // the records hold a rebuild's whole index
  // A pack (sq_pack.cpp): the journal holds no records but the packed copy
  // of the base, lockCount its index entries and lockDataLength the length
  // of its data file. Building: the copy is not whole yet and the base is
  // untouched. Copying: the copy is whole and synced, and may be partly
  // copied over the base.
  kJournalPackBuilding = 2,
  kJournalPackCopying = 4,
};

struct JournalSlot {
  uint32_t seq;
  uint32_t lockCount;   // the message count on disk when the change began
  uint32_t lockNextUid; // dwNextUid then: every UID at or above it is new
  uint32_t savedFrom;   // entries savedFrom..lockCount are saved as records
  uint32_t records;
  uint32_t flags;
  uint64_t lockDataLength;
};

struct JournalRecord {
  uint32_t kind;
  uint32_t foFrame;
  uint32_t dwUid;
  uint32_t dwNameHash;
};

void EncodeJournalSlot(const JournalSlot &slot, uint8_t out[kJournalSlotSize]);
// False when the bytes are no whole slot (magic or CRC wrong: torn or never
// written).
bool DecodeJournalSlot(const uint8_t in[kJournalSlotSize], JournalSlot *slot);
void EncodeJournalRecord(const JournalRecord &r, uint8_t out[kJournalRecordSize]);
void DecodeJournalRecord(const uint8_t in[kJournalRecordSize], JournalRecord *r);
uint32_t Crc32(const uint8_t *bytes, size_t count);

enum JournalPhase : uint8_t {
  kJournalIdle = 0,
  kJournalProtecting = 1,
  kJournalRecovering = 2,
};

// One area's journal while it holds byte 0 (Sqd::journal).
struct JournalState {
  int fd;                 // -1: no journal is open
  const PlatformOps *ops; // its file's table: the area's, unless a test gives it its own
  JournalSlot slot;       // as last written
  bool unfinished;        // a change did not complete: the journal stays
  uint8_t phase;          // JournalPhase; kJournalIdle exactly while fd is -1
  bool unsynced;          // the file holds writes not yet synced
  uint32_t sectionWrites; // writes since the exclusive section began
  bool refusalTold;       // the host heard why no journal could be made
  char path[PATH_MAX];    // the data file's stored name, .sqd -> .dvj
};

// Appends count encoded records behind those the slot counts, and counts
// them; the slot is not written (the next commit makes them count on disk).
bool AppendJournalRecords(JournalState &j, const uint8_t *bytes, uint32_t count);

// Tells the host (noticeHook) one line about the base of journal j.
void TellAboutJournal(const JournalState &j, const char *text);

// kJournalIdle -> kJournalRecovering: j.fd was just opened on the file an
// interrupted change left.
void EnterRecovery(JournalState &j);

// ---- the journal (sq_journal) and the rebuild it allows (sq_heal) ------------
// Names the journal after the data file's stored name (fd -1: none open).
void InitJournal(Sqd *sqd, const char *dataFile);
// Before every write to the base under byte 0: the session's journal
// exists (made and written by the first call). 0: it could not be made, and
// nothing may be written.
int BeginChange(MsgArea *area);
// Before a write that may overwrite or leave past the message count the
// index file's entry `position` and those behind it: the entries the change
// found there are saved in the journal.
int ProtectIndexFrom(MsgArea *area, uint32_t position);
// A frame placed for a new copy of message uid (before it is linked).
int NotePlacement(MsgArea *area, uint32_t frame, uint32_t uid);
// Before the old copy of message uid (frame, its header `old`) is freed for
// its replacement: its lengths, so that the rebuild can give it back while
// the new copy does not hold the message yet.
int NoteFreedCopy(MsgArea *area, uint32_t frame, uint32_t uid, const FrameHeader &old);
// Writes the journal's slot with what was appended since.
int CommitJournal(MsgArea *area);
// A change of this session did not complete: the journal outlives it.
void NoteUnfinished(MsgArea *area);
// At the release of byte 0: the journal goes, unless a change did not
// complete. false (the journal kept) when the base's files could not be
// synced first.
bool EndJournalSession(MsgArea *area);
// Right after byte 0 is taken: when a journal is there, a change of ours
// was interrupted; the base is rebuilt from it (and the holder told). 0:
// the base is not in a state our changes leave (ErrBadFile), or the
// rebuild failed; the journal stays.
int HealInterruptedChange(MsgArea *area);
// Ends the recovery of an interrupted change (a rebuild, or a pack finished
// or thrown away): when it completed, the journal goes and the area forgets
// what it held of the base and its position (1); when not, the journal stays
// for the next holder and LastApiError keeps the recovery's reason (0).
int EndRecovery(MsgArea *area, bool completed);
// True when the base has a journal: a change of ours is under way or was
// interrupted. A name that cannot be opened for another reason than its
// absence counts as one.
bool JournalPresent(const Sqd *sqd);
// The journal is there but could not be opened or read (error: errno):
// tells the host which file and what to do; 0 with ErrChangePending.
int JournalUnreadable(MsgArea *area, int error);
// A base is being created under byte 0 of its new data file: a journal
// under its name describes files that are gone, and is removed. false
// (ErrBadFile, the host told) when it is there and cannot be removed.
bool RemoveJournalOfNewBase(Sqd *sqd);

} // namespace dovaru
