// sq_recover.h - the one set of rules by which a Squish base is recovered:
// the library's rebuild after an interrupted change (dovaru/squish/sq_heal.cpp)
// and dvcheck --repair both walk the frames, judge them, give UIDs and order
// the message chain through these calls, so that one state of a base is
// recovered one way, and dvcheck's check can say what the rebuild will do.
// Implemented in the library (sq_recover.cpp); dvcheck reaches it through
// the library's internal interface.
//
// The frame walk: frames follow each other from the end of the base header,
// each where the one before it ends (cbFrameHeader + dwFrameLen further on);
// the walk stops at the file's end, at a frame that would run past it, and
// at one that would end past 2 GiB, where no link can name a frame.
//
// The rules, each decided once:
//  (a) A frame of kind 0 that the free chain's tail links to is dropped: a
//      kill links the tail to it only after both its neighbours link past
//      it, so the removal was decided and written; completing it brings no
//      freed message back. A frame of kind 3 so linked is kept: it is the
//      old copy of a message being replaced, freed before its new copy is
//      placed, and until then the message's only copy.
//  (b) The UID a message keeps comes from the strongest source that names
//      its frame (UidSource, strongest last). An index entry that names the
//      frame is stronger than the UID its stored header carries: another
//      program may write a stored header copied whole from elsewhere, while
//      an entry is written for this base; the carried UID serves where no
//      entry names the frame (an index write that was lost, cut short or
//      never made). A carried UID counts only below the base's next UID (a
//      higher one was never handed out in this base); one at or above the
//      next UID an interrupted change began with is a message written since
//      that change began, and that is the strongest source of all: such a
//      frame is never freed by a rebuild. A message no source names gets a
//      new UID; one that any source names never does.
//  (c) The message chain runs in UID order, the order every Squish base
//      keeps (UIDs rise along the chain): links are rewritten, never
//      followed. Messages without a UID keep the order their agreeing links
//      give them, behind the message before them (or first, when their
//      back link is 0), and take UIDs from the gap there when it has room;
//      else they go last with new UIDs. Of two frames one UID names, one
//      keeps it and the other has none. No
//      message that has a UID is renumbered to make room.
//  (d) A frame of a message kind whose lengths do not fit holds no message
//      that can be read, and is freed. One with dwMessageLen 0 is a free
//      frame whose header write stopped before its kind (only freeing
//      writes that length): our changes leave it, and the rebuild takes it
//      as free like dvcheck does.
//  (e) A frame of kind 1 is free, whatever lengths a torn header left in it,
//      and never comes back as a message; every free frame is written with
//      lengths 0.
//  (f) An index entry with no frame (foFrame 0) and a UID marks the message
//      opened for replacement at its place: the frame of kind 3 that the
//      entry before it links forward to is that message, with that UID
//      (the rebuild also takes the one the entry after it links back to). Without a journal its writer may still
//      be at work: dvcheck leaves the state as it is (kind 3, the entry
//      without a frame). The rebuild after an interrupted change gives the
//      old copy back as a message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dovaru/sys/platform.h"
#include "dovaru/sys/sq_format.h"

namespace dovaru {

// ---- the frame walk ---------------------------------------------------------------
enum class FrameStep : uint8_t {
  Whole,       // a whole frame lies at this offset; next is where the next begins
  ShortHeader, // fewer bytes are left than a frame header takes
  BadId,       // no frame id here
  PastEnd,     // the frame's body runs past the end of the file
  TooFar,      // the frame would end past 2 GiB
};
// Judges the frame header h found at offset at of a data file of length
// bytes; *next is where the following frame begins. A wrong id is BadId
// (dvcheck may still take the frame as one when its neighbours agree).
FrameStep StepOverFrame(const FrameHeader &h, uint64_t at, uint32_t cbFrameHeader, uint64_t length,
                        uint64_t *next);

// ---- judging a frame ------------------------------------------------------------------
enum class FrameRole : uint8_t {
  Message,     // of kind 0 or 3 with lengths that fit: an intact message
  TornFree,    // of a message kind with dwMessageLen 0: freed, its kind unwritten (d)
  BadLengths,  // of a message kind with other lengths that do not fit (d)
  Free,        // kind 1 (e)
  UnknownKind, // any other kind
};
FrameRole RoleOf(const FrameHeader &h);

// Rule (a): whether a message frame that the free chain's tail links to is
// dropped (its kill had begun) or kept.
bool DroppedWhenFreeTailLinks(const FrameHeader &h);

// ---- UIDs -------------------------------------------------------------------------------
constexpr uint32_t kLastUid = 0xFFFFFFFEu; // 0xFFFFFFFF is no UID

// Rule (b): where a frame's UID came from, weakest first.
enum UidSource : uint8_t {
  kNoUid = 0,
  kStaleEntry,    // an index entry past the count, or one the change may have written
  kCarriedUid,    // the stored header, below the base's next UID
  kIndexEntry,    // the index as the change found it (dvcheck: an entry within the count)
  kPlacedUid,     // the change placed the frame for the UID its stored header carries
  kForeignEntry,  // another program's entry made after the change began
  kPlannedUid,    // an interrupted rebuild's plan
  kNewerCarried,  // carried, at or above the next UID the change began with
};

// The stored header's carried UID judged: kNewerCarried, kCarriedUid or
// kNoUid (none carried, or at or above nextUidBound: never handed out
// here). firstNewUid is the next UID the interrupted change began with
// (dvcheck: nextUidBound, so nothing counts as newer).
UidSource CarriedSource(uint32_t carried, uint32_t firstNewUid, uint64_t nextUidBound);

// A message on its way into the chain, for ordering (rule c).
constexpr uint32_t kNoPlace = UINT32_MAX;        // its links place it nowhere
constexpr uint32_t kChainStart = UINT32_MAX - 1; // its back link is 0: it begins the chain
struct ChainCandidate {
  uint32_t uid;   // 0: no source named it
  uint32_t after; // for one without a UID: the position (in the same array)
                  // of the message its agreeing back link names, or
                  // kChainStart, or kNoPlace
};

// Orders count candidates (rule c) into order[] (positions in the array),
// and gives every one without a UID its new UID in uids[] (the others keep
// theirs); nextUid is the first new UID to use. Returns the next UID after
// all, or 0 when the UIDs run out (no base can be made then).
// work must hold 4 * count uint32_t.
uint64_t OrderChain(const ChainCandidate *candidates, uint32_t count, uint64_t nextUid, uint32_t *order,
                    uint32_t *uids, uint32_t *work);

// ---- what the rebuild will do ----------------------------------------------------------
// The rebuild the next holder of byte 0 makes from the journal beside a
// base, planned by the library's own code and not written, so that a check
// can say what the next lock will do.
struct HealPreview {
  bool refused;       // the rebuild refuses the base; reason says why
  char reason[160];
  uint32_t kept, freed, newUids;
  uint32_t missingRecords; // records the journal's slot counts that it lacks
  bool cutsEnd;            // an unfinished end of the data file is cut off
};
// base names the base without its extension, as AreaOpen takes it; the
// library must be started. Opens the base for reading only and writes
// nothing. 0: planned or refused (*out says which); -1: the base cannot be
// opened or read, or its journal holds no whole slot.
int PreviewHeal(const char *base, HealPreview *out);

// ---- byte 0 ------------------------------------------------------------------------------
// Every program that changes a base holds byte 0 of its data file; the wait
// for it, the same for the library and dvcheck: up to kByteZeroAttempts
// tries, with a wait of kByteZeroWaitMs after every refusal (the last one
// included, so that a failure has given the holder the full time), asked
// whether to stop every kByteZeroStepMs when stop is given.
constexpr int kByteZeroAttempts = 5;
constexpr uint32_t kByteZeroWaitMs = 1000;
constexpr uint32_t kByteZeroStepMs = 50;
enum class ByteZeroWait { Taken, InUse, Failed, Stopped };
// Through ops, the table of the area that holds fd; the second form through
// the process default, for a program that holds no area.
ByteZeroWait WaitForByteZero(const PlatformOps &ops, int fd, bool (*stop)(void *context), void *context);
ByteZeroWait WaitForByteZero(int fd, bool (*stop)(void *context), void *context);

} // namespace dovaru
