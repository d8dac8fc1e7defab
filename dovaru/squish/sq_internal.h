// sq_internal.h - the Squish engine's per-area data, its message handle, the
// index cache, and the engine's internal operations (one file per concern:
// sq_area, sq_help, sq_idx, sq_lock, sq_msg, sq_read, sq_kill, sq_misc,
// sq_uid, sq_write).
//
// Internal operations return 1 for success and 0 for failure (reason in
// LastApiError) unless stated; slot functions follow the AreaOps contract.
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface <dovaru/sys/*.h>"
#endif

#include <cstdint>

#include "core/core.h"
#include "dovaru/dovaru.h"
#include "squish/sq_cache.h"
#include "squish/sq_engine.h"
#include "dovaru/sys/sq_format.h"
#include "squish/sq_journal.h"

namespace dovaru {

struct IndexHandle;

// Engine data of one open area (MsgArea::engineData).
struct Sqd {
  uint16_t cbBaseHeader;
  uint16_t cbFrameHeader;
  uint32_t dwMessageLimit;
  uint16_t wAuxLimit;
  uint16_t wKeepFirst;
  uint32_t dwNextUid;
  uint32_t foFirst;
  uint32_t foLast;
  uint32_t foFreeHead;
  uint32_t foFreeTail;
  uint32_t foEndOfData;
  uint32_t foCursorNext;
  uint32_t foCursorPrev;
  uint32_t foCursor;
  uint16_t fHaveExclusive;
  uint16_t wLockDepth;
  uint16_t wAreaLockDepth;
  // Opened with AreaOpenReadOnly: both files are read-only, so byte 0 can
  // never be taken and every change fails with ErrWrongMode.
  uint16_t fReadOnly;
  int fdData;
  int fdIndex;
  const PlatformOps *ops; // the table in force when the area was opened
  MsgArea *pNextOpenArea;
  struct SquishHandle *pOpenMessages;
  IndexHandle *hix;
  DataCache cache;      // what this handle holds of the data file (sq_cache)
  JournalState journal; // the base's journal while byte 0 is held (sq_journal)
};

inline Sqd *SqdOf(MsgArea *area) { return static_cast<Sqd *>(area->engineData); }

// Precondition of every operation that changes the free chain, the file's
// end or the area's counts: the caller is inside an exclusive section. A
// failure is a programming error; it names the condition as "Sqd->fHaveExclusive".
#define SQ_REQUIRE_EXCLUSIVE(area)                                                   \
  (::dovaru::SqdOf(area)->fHaveExclusive                                             \
       ? (void)0                                                                     \
       : ::dovaru::AssertionFailed("Sqd->fHaveExclusive", __FILE__, __LINE__))

// Squish message handle: the common MsgHandle first, then the engine fields.
struct SquishHandle {
  MsgHandle common;
  uint32_t MsgNumber;
  uint32_t foRead;
  FrameHeader ReadFrame;
  uint32_t foWrite;
  FrameHeader WriteFrame;
  uint32_t MsgUid;
  uint32_t TextWritten;
  uint16_t OpenMode;
  uint16_t HasWritten;
  SquishHandle *NextOpen;
  // The stored MsgHeader bytes fetched together with the frame header when
  // the message was positioned, so that the first header read costs no I/O.
  // Valid while HeaderCached is 1; the first header read consumes them.
  uint16_t HeaderCached;
  uint8_t HeaderBytes[kMsgHeaderSize];
  // Create-mode replacement: the index entry of the replaced message as it was
  // before the open cleared it, so that closing without a write can give the
  // message back.
  IndexEntry ReplacedEntry;
  // A placed message whose text is not whole yet: its stored header went out
  // without the UID (UidPending 1), and this is the header to write again,
  // with the UID, once the text is whole or the handle is closed.
  uint16_t UidPending;
  MsgHeader PendingHeader;
};

inline SquishHandle *AsSquish(MsgHandle *h) { return reinterpret_cast<SquishHandle *>(h); }

// ---- index cache (sq_idx) ---------------------------------------------------
constexpr uint32_t kSegmentEntries = 2730; // 32,760 bytes
constexpr uint32_t kSegmentSpare = 16;
constexpr uint32_t kIndexAhead = 64;
constexpr uint32_t kRemoveStep = 8192;

// The dwMax - dwUsed spare entries of a segment form one gap inside its
// block, just before entry dwGapAt: entries below dwGapAt lie at the start
// of the block, the rest at its end. A removal moves the gap to the removed
// entry and widens it, so a pass of removals in ascending order moves each
// entry once instead of shifting the segment's tail for every removal. The
// gap is moved to the end (dwGapAt == dwUsed) before anything is appended
// and before the segment is written back.
struct IndexSegment {
  uint32_t dwUsed;
  uint32_t dwMax;
  IndexEntry *pEntries; // dwMax entries, from LargeAlloc
  uint32_t dwGapAt;
};

struct IndexHandle {
  uint16_t id; // ID_HIDX while valid
  MsgArea *pArea;
  uint32_t dwFileEntries;
  uint32_t dwDirtyLow;  // 0xFFFFFFFF = none
  uint32_t dwDirtyHigh; // 0xFFFFFFFF = none
  uint16_t wLoadDepth;
  uint16_t wSegments;
  IndexSegment *pSegments;
  // Blank entries that removals left behind the cached entries. They are
  // counted, not stored: each removal keeps the cache's length with one,
  // and holding them all would double the cache's memory in a large pass.
  // Storing into one makes it (and those before it) real entries again.
  uint32_t dwBlankTail;
  uint32_t dwStored; // entries the segments hold (the sum of their dwUsed, kept
                     // because every removal of a pass asks for the length)
  // Where the last lookup found its segment, so that walking the index in
  // order does not count through every segment before it each time.
  uint16_t wHintSegment;
  uint32_t dwHintStart; // number of the first entry of segment wHintSegment
};

IndexHandle *NewIndex(MsgArea *area);
int LoadIndex(IndexHandle *hix);
int UnloadIndex(IndexHandle *hix);
int CloseIndex(IndexHandle *hix);
// Drops every load level and the cache without writing anything back: for
// a cache that must not reach the file (its base turned out damaged).
void DiscardIndex(IndexHandle *hix);
uint32_t IndexBytes(IndexHandle *hix);
int GetEntry(IndexHandle *hix, uint32_t number, IndexEntry *out);
int PutEntry(IndexHandle *hix, uint32_t number, const IndexEntry &entry);
int AppendEntry(IndexHandle *hix, const IndexEntry &entry);
// Takes entry `number` out (the entries behind it move down one). The
// area's counts and position are the caller's to fix: FixPositionsAfterRemoval
// for a message that left the base, or its own bookkeeping (a trim).
int RemoveEntry(IndexHandle *hix, uint32_t number);
IndexEntry *EntryAddress(IndexHandle *hix, uint32_t number);

// ---- the data file through the area's cache (sq_cache) -----------------------
// CachedRead returns the bytes placed (short at the end of the file) or -1
// with errno from the platform; CachedWrite writes every byte or fails.
int64_t CachedRead(MsgArea *area, void *buffer, uint32_t count, uint64_t offset);
bool CachedWrite(MsgArea *area, const void *buffer, uint32_t count, uint64_t offset);
// A frame header's write: under the area lock held back in the window (see
// sq_cache.h), else CachedWrite.
bool WriteFrameBehind(MsgArea *area, const void *buffer, uint32_t count, uint64_t offset);
// The base header's write: under the area lock held back until the next
// flush, else CachedWrite.
bool WriteHeaderBehind(MsgArea *area, const uint8_t bytes[kBaseHeaderSize]);
// Writes the frame headers held back, then the base header held back; 0 (ErrWriteFailed) when a write
// failed: the change is then unfinished and the window dropped.
int FlushFrameWrites(MsgArea *area);
// A frame header this handle read or wrote while holding byte 0.
bool CachedFrame(MsgArea *area, uint32_t offset, FrameHeader *out);
void RememberFrame(MsgArea *area, uint32_t offset, const FrameHeader &frame);
void DropDataCache(MsgArea *area);    // forget all (byte 0 taken anew or released)
void ReleaseDataCache(MsgArea *area); // at close: also gives the window back

// ---- area open and close (sq_area; the entry points are in sq_engine.h) -----
int16_t CloseSquishBase(MsgArea *area);         // slot 1
int CheckHeader(const SquishBaseHeader &header); // 1 when every invariant holds
void HeaderToMemory(MsgArea *area, const SquishBaseHeader &header);
void MemoryToHeader(MsgArea *area, SquishBaseHeader *header);
extern const AreaOps SquishAreaOps;

// ---- frames and the free chain (sq_help) --------------------------------------
int ReadHeaderBlock(MsgArea *area, uint8_t buffer[kBaseHeaderSize]);
int WriteHeaderBlock(MsgArea *area, const uint8_t buffer[kBaseHeaderSize]);
int LoadFrameHeader(MsgArea *area, uint32_t offset, FrameHeader *out);
// LoadFrameHeader that also fetches the 238 stored MsgHeader bytes behind the
// frame header in the same read when they follow it directly; *haveHeader
// tells whether msgHeader was filled. Fails exactly as LoadFrameHeader.
int LoadFrameWithHeader(MsgArea *area, uint32_t offset, FrameHeader *out,
                        uint8_t msgHeader[kMsgHeaderSize], bool *haveHeader);
int StoreFrameHeader(MsgArea *area, uint32_t offset, const FrameHeader &frame);
int LinkNext(MsgArea *area, uint32_t offset, uint32_t next);
int LinkPrev(MsgArea *area, uint32_t offset, uint32_t prev);
int FreeFrame(MsgArea *area, uint32_t offset, const FrameHeader &current);
int FindFitFrame(MsgArea *area, uint32_t size, uint32_t *offset, FrameHeader *frame,
                 uint32_t *frameLen);
int TakeFreeFrame(MsgArea *area, uint32_t offset, const FrameHeader &frame);
int GrowData(MsgArea *area, uint32_t size, uint32_t *offset);
int ObtainFrame(MsgArea *area, uint32_t size, uint32_t *offset, uint32_t *frameLen);
// 1 for FRAME_KIND_MESSAGE. Any other kind holds no message that can be
// opened or killed: 0 with ErrDeleted for a free frame (the message is
// gone), ErrInUse for one being replaced (another writer's for now) and
// ErrBadFile for anything else (damage).
int CheckMessageKind(uint16_t kind);

// ---- the area's position (sq_help) --------------------------------------------
// The position is currentNumber with the frame of that message (foCursor)
// and of the messages just before and after it (foCursorPrev, foCursorNext),
// NULL_FRAME where there is none; MessageFrame answers from them.
uint32_t MessageFrame(MsgArea *area, uint32_t number); // 0 = none known
// Before the first message: number 0, the next frame foFirst.
void PositionBeforeFirst(MsgArea *area);
// On message `number`, whose frame header at offset is `frame`.
void PositionOnFrame(MsgArea *area, uint32_t number, uint32_t offset, const FrameHeader &frame);
int FixPositionsAfterRemoval(MsgArea *area, uint32_t number, const FrameHeader &removed);
int AllowsRead(SquishHandle *msg);
int AllowsWrite(SquishHandle *msg);

// ---- locking (sq_lock) --------------------------------------------------------
int LockBaseFile(MsgArea *area);
int UnlockBaseFile(MsgArea *area);
int EnterExclusive(MsgArea *area);
// completed: the operation of the section finished. One that did not, after
// it had written to the base, leaves the journal for the next holder.
int LeaveExclusive(MsgArea *area, bool completed);
int16_t LockSquishArea(MsgArea *area);   // slot 7
int16_t UnlockSquishArea(MsgArea *area); // slot 8

// ---- messages (sq_msg, sq_read) ----------------------------------------------
MsgHandle *OpenSquishMessage(MsgArea *area, uint16_t mode, uint32_t number); // slot 2
int16_t CloseSquishMessage(MsgHandle *handle);                              // slot 3
// Releases an open message without giving back what it reserved: for an
// area that is closing after the message's own close failed (the base is
// left as that failure left it).
void DiscardSquishMessage(MsgHandle *handle);
uint32_t ReadSquishMessage(MsgHandle *handle, MsgHeader *header, uint32_t offset,
                           uint32_t textSize, char *text, uint32_t controlSize,
                           char *control); // slot 4

// ---- write (sq_write) ---------------------------------------------------------
// Brings a create-mode handle's MsgNumber back to the message whose UID it
// reserved (numbers move down when earlier messages are killed). 0 with
// ErrNotFound when that message is gone; handles of other modes keep theirs.
int FollowReservedUid(MsgArea *area, SquishHandle *msg);
// At the close of a handle whose placed message never got all the text it
// was opened for: what was written is the message, and its stored header
// now carries the UID (0: that write failed).
int FinishStoredHeader(MsgArea *area, SquishHandle *msg);
int16_t WriteSquishMessage(MsgHandle *handle, uint16_t append, const MsgHeader *header,
                           const char *text, uint32_t textLength, uint32_t totalTextLength,
                           uint32_t controlLength, const char *control); // slot 5

// ---- kill (sq_kill) -------------------------------------------------------------
int16_t KillSquishMessage(MsgArea *area, uint32_t number); // slot 6
int TrimToLimit(MsgArea *area);

// ---- numbers, UIDs and position (sq_misc, sq_uid) -------------------------------
int16_t SetSquishTextPos(MsgHandle *handle, uint32_t position);       // slot 9
uint32_t GetSquishTextPos(MsgHandle *handle);                         // slot 10
uint32_t SquishUidFromNumber(MsgArea *area, uint32_t number);         // slot 11
uint32_t SquishNumberFromUid(MsgArea *area, uint32_t uid, uint16_t match); // slot 12
uint32_t GetSquishHighWater(MsgArea *area);                           // slot 13
int16_t SetSquishHighWater(MsgArea *area, uint32_t number);           // slot 14
uint32_t GetSquishTextLength(MsgHandle *handle);                      // slot 15
uint32_t GetSquishControlLength(MsgHandle *handle);                   // slot 16
uint32_t GetSquishNextUid(MsgArea *area);                             // slot 17
void SetAreaLimits(MsgArea *area, uint32_t messageLimit, uint32_t keepFirst,
                   uint32_t auxLimit);

} // namespace dovaru
