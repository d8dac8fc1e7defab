/*
 * dovaru.h - the public interface of DovARU, a message-base library for
 * FidoNet Squish bases (.sqd/.sqi) and directories of *.MSG files.
 *
 * Plain C (C99 or later) or C++: everything a caller needs is here. Link
 * libdovaru32.so (pkg-config dovaru, or CMake DovARU::dovaru) or the static
 * libdovaru.a (DovARU::dovaru_static).
 *
 * Conventions
 *   - Operations that only succeed or fail return int16_t 0 or -1.
 *   - Operations that return a number, length or UID return uint32_t; each
 *     states its failure value (0xFFFFFFFF, or 0 where 0 is never a valid
 *     result).
 *   - Opening operations return a pointer, or NULL on failure.
 *   - Every failure leaves its reason in LastApiError (ErrXxx below). Read
 *     it right after a failure result only: on success the *.MSG engine sets
 *     it to 0 (ErrNone) in most calls, while the Squish engine leaves it
 *     untouched or set to a code it met and got past (a successful Squish
 *     MessageOpen may leave 5), so a nonzero value after a success means
 *     nothing.
 *   - The library is single-threaded: one thread at a time may call it. Other
 *     programs may use the same areas at the same time (see AreaLock).
 *   - The library prints nothing. A broken internal invariant (a programming
 *     error) prints "Assertion failed: ..." on stderr and aborts.
 *   - The library is a guest in the program's process: it maps no file,
 *     installs no signal handler and changes no signal disposition or mask.
 *     Its files are opened close-on-exec and never as descriptor 0, 1 or 2,
 *     even when the program has those closed. A program that runs under a
 *     file size limit ignores SIGXFSZ so that a refused write fails the
 *     call (ErrWriteFailed) instead of ending the process.
 *
 * Start-up: fill an ApiStartup and call MsgOpenApi once before anything
 * else; call ApiClose at the end. An area is opened with AreaOpen; every
 * other operation on it, and on its messages, is a call through the area's
 * own operation table: area->ops->MessageOpen(area, OpenRead, 1). The table's
 * contract is given slot by slot above struct AreaOps.
 *
 * Walking an area. AreaOpen leaves the area before its first message
 * (currentNumber 0). Open NextMessage until the open fails; the failure with
 * LastApiError 5 (ErrNotFound) is the end of the area, any other code is a
 * real failure:
 *
 *   MsgHandle *msg;
 *   while ((msg = area->ops->MessageOpen(area, OpenRead, NextMessage)) != NULL) {
 *     MsgHeader header;
 *     uint32_t number = area->currentNumber;     (the message just opened)
 *     if (area->ops->MessageRead(msg, &header, 0, 0, NULL, 0, NULL) != 0xFFFFFFFFu)
 *       ... use header ...
 *     area->ops->MessageClose(msg);
 *   }
 *   if (LastApiError != ErrNotFound) ... the walk stopped early
 *
 * Do not count from 1 to messageCount: the numbers of a *.MSG area are its
 * file names and have gaps (highestNumber may be far above messageCount);
 * only a Squish area numbers its messages 1..messageCount. A message killed
 * during the walk (MessageKill(area, area->currentNumber)) keeps the walk
 * right in both kinds: the next NextMessage opens the message after it.
 * Opening another message in between (in a read mode; in a *.MSG area in
 * any mode) moves the area's position.
 */
#ifndef DOVARU_H
#define DOVARU_H

#include <stddef.h>
#include <stdint.h>

#if defined(DOVARU_BUILDING)
#define DOVARU_API __attribute__((visibility("default")))
#else
#define DOVARU_API
#endif

#ifdef __cplusplus
#define DOVARU_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define DOVARU_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else /* C99: an array type whose size turns negative when c is false */
#define DOVARU_STATIC_ASSERT_NAME2(line) dovaru_static_assert_##line
#define DOVARU_STATIC_ASSERT_NAME(line) DOVARU_STATIC_ASSERT_NAME2(line)
#define DOVARU_STATIC_ASSERT(c, m) \
  typedef char DOVARU_STATIC_ASSERT_NAME(__LINE__)[(c) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- magic values ------------------------------------------------------- */
#define AREA_MAGIC    0x0201414DUL /* bytes 4D 41 01 02 */
#define MESSAGE_MAGIC 0x0302484DUL /* bytes 4D 48 02 03 */

/* ---- error codes (LastApiError) ----------------------------------------- */
enum {
  ErrNone = 0,         /* no error */
  ErrBadHandle = 1,    /* a MsgArea or MsgHandle is NULL or fails its check */
  ErrBadFile = 2,      /* a file could not be read, created or positioned, or is damaged */
  ErrNoMemory = 3,     /* an allocation hook returned NULL */
  ErrWriteFailed = 4,  /* a write (or the positioning for it) failed */
  ErrNotFound = 5,     /* no such area, message, number or file; also a
                          *.MSG file that could not be deleted */
  ErrBadArgument = 6,  /* an argument is out of range or missing */
  ErrMessagesOpen = 7, /* the area still has open messages */
  ErrNotLocked = 8,    /* the operation needs a lock that is not held */
  ErrInUse = 9,        /* locked or being changed by another program */
  ErrWrongMode = 10,   /* the handle's open mode does not allow the operation
                          (or the area's: AreaOpenReadOnly) */
  ErrDeleted = 11,     /* the message's storage has been freed */
  ErrTooBig = 12,      /* a rewritten message does not fit its stored space */
  ErrChangePending = 13 /* Squish: an interrupted change of this library is
                           still to be completed (its journal, path.dvj, is
                           there): see "Interrupted changes" */
};

/* ---- area kinds (AreaOpen, AreaExists) ----------------------------------- */
enum {
  KindMsgDirectory = 1, /* directory of *.MSG files (any kind without bit 2) */
  KindSquish = 2,       /* Squish base: path + ".sqd" / ".sqi" */
  KindEcho = 0x80       /* echomail area: recorded in isEcho, cleared from kind */
};

/* ---- area open modes ----------------------------------------------------- */
enum {
  AreaOpenExisting = 0, /* the area must exist */
  AreaCreate = 1,       /* Squish: a new empty base, replacing any files;
                           *.MSG: makes the directory (one level) when it is
                           missing and keeps the messages in it */
  AreaOpenOrCreate = 2, /* open it; else create it (Squish: only when neither
                           file exists; *.MSG: as AreaCreate) */
  AreaOpenReadOnly = 3  /* open an existing area for reading only, as a
                           program that may not write its files does: the
                           Squish files are opened read-only. Every change
                           fails with ErrWrongMode: MessageOpen in a mode
                           other than OpenRead, MessageKill, HighWaterSet
                           and (Squish) AreaLock, which a reader without
                           write access cannot take. Reads take no lock, so
                           another program may change the area meanwhile. */
};

/* ---- what exists of an area (AreaPresence) ------------------------------- */
enum {
  AreaMissing = 0,    /* nothing: no entry under any of its names (Squish:
                         neither path.sqd nor path.sqi; *.MSG: no path) */
  AreaIncomplete = 1, /* something, but not a whole area: a Squish base with
                         one of its two files, a *.MSG path that is no
                         directory, or a name that could not be looked up */
  AreaComplete = 2    /* every file of the area (as AreaExists answers 1) */
};

/* ---- packing a Squish base (AreaPack) ------------------------------------ */
/* What AreaPack answers when it leaves the base as it is (its result). */
enum {
  PackDone = 0,        /* packed (or, with PackMeasure, measured) */
  PackBaseOpen = 1,    /* another program has the .sqd or .sqi open, or holds
                          byte 0: a pack now could corrupt what it reads */
  PackNoLeases = 2,    /* the file system cannot tell whether another program
                          has the base open (it keeps no write leases) */
  PackNoRight = 3,     /* this user may not take a write lease on the files
                          (only their owner, or with CAP_LEASE) */
  PackNoRoom = 4,      /* no room for the packed copy beside the base */
  PackInterrupted = 5, /* another program began to open the base during the
                          pack: the pack stopped and let it go on */
  PackNotSquish = 6    /* a *.MSG area: its numbers are its files' names,
                          which last-read pointers and reply links keep, so
                          it is never renumbered */
};
/* AreaPack flags. */
enum {
  PackMeasure = 1 /* only measure: change nothing, take no lock */
};
/* The space of a Squish base's data file. A pack fills dataLength and
 * packedLength (and, for a base it finds packed already, all four);
 * PackMeasure fills all four. */
typedef struct AreaSpace {
  uint32_t dataLength;   /* bytes of the data file (foEndOfData) */
  uint32_t freeFrames;   /* frames on the free chain */
  uint32_t freeBytes;    /* their bytes, frame headers included */
  uint32_t packedLength; /* the data file's length once packed */
} AreaSpace;
DOVARU_STATIC_ASSERT(sizeof(AreaSpace) == 16, "AreaSpace is 16 bytes");

/* ---- message open modes (MessageOpen) ----------------------------------- */
enum {
  OpenCreate = 0,    /* number 0: a new message after the last; else create
                        or replace that message. Write only. */
  OpenRead = 1,      /* an existing message, read only */
  OpenChange = 2,    /* an existing message, write only (in place) */
  OpenReadChange = 3 /* an existing message, read and write (in place) */
};

/* ---- special message numbers (MessageOpen) ------------------------------ */
/* Resolved against the area's currentNumber (see MessageOpen). In C these
 * are const objects, not integer constant expressions: compare with ==, do
 * not use them as case labels. In C++ they are constant expressions.
 *
 * A C program with a file-scope identifier of its own named CurrentMessage,
 * PreviousMessage or NextMessage (a function NextMessage, say) defines
 * DOVARU_NO_POSITION_NAMES before including this header and uses the same
 * values as MsgCurrent, MsgPrevious and MsgNext, which are always there. */
static const uint32_t MsgCurrent = 0xFFFFFFFFu;  /* the current message */
static const uint32_t MsgPrevious = 0xFFFFFFFEu; /* the one before it */
static const uint32_t MsgNext = 0xFFFFFFFDu;     /* the one after it */
#ifndef DOVARU_NO_POSITION_NAMES
static const uint32_t CurrentMessage = 0xFFFFFFFFu;  /* = MsgCurrent */
static const uint32_t PreviousMessage = 0xFFFFFFFEu; /* = MsgPrevious */
static const uint32_t NextMessage = 0xFFFFFFFDu;     /* = MsgNext */
#endif

/* ---- UID match kinds (UidToNumber) -------------------------------------- */
enum {
  UidExact = 0,     /* the message with that UID only */
  UidAtOrAbove = 1, /* that message, else the next one above it (see slot 12) */
  UidAtOrBelow = 2  /* that message, else the last one below it */
};

/* ---- attribute bits of MsgHeader.attributes ----------------------------- */
/* Bits 0..15 are the FTS-0001 attribute word (all a *.MSG file stores);
 * bits 16 and 17 belong to the library. In C they are enumeration constants
 * (integer constant expressions); in C++ uint32_t constants, the type of
 * the field, which mix with other integers without enumeration warnings. */
#ifdef __cplusplus
static const uint32_t
#else
enum {
#endif
  AttrPrivate = 0x00000001,
  AttrCrash = 0x00000002,
  AttrRead = 0x00000004,           /* received by the addressee */
  AttrSent = 0x00000008,
  AttrFileAttached = 0x00000010,
  AttrInTransit = 0x00000020,
  AttrOrphan = 0x00000040,
  AttrKillSent = 0x00000080,
  AttrLocal = 0x00000100,          /* written on this system */
  AttrHold = 0x00000200,
  AttrXx2 = 0x00000400,            /* unused by FTS-0001; some readers mark read messages */
  AttrFileRequest = 0x00000800,
  AttrReceiptRequest = 0x00001000,
  AttrIsReceipt = 0x00002000,
  AttrAuditRequest = 0x00004000,
  AttrUpdateRequest = 0x00008000,
  AttrScanned = 0x00010000,        /* passed through unchanged (Squish only) */
  AttrUidCarried = 0x00020000      /* Squish internal: never set in a header read */
#ifdef __cplusplus
;
#else
};
#endif

/* ---- records ------------------------------------------------------------- */
#pragma pack(push, 1)

/* Packed MS-DOS date and time: date = day | month << 5 | (year-1980) << 9,
 * time = seconds/2 | minutes << 5 | hours << 11. */
typedef struct MsgStamp {
  uint16_t date;
  uint16_t time;
} MsgStamp;

/* FidoNet address zone:net/node.point (point 0 = the node itself). */
typedef struct NetAddress {
  uint16_t zone;
  uint16_t net;
  uint16_t node;
  uint16_t point;
} NetAddress;

/* The fixed 238-byte message header. The Squish engine stores it verbatim
 * (little-endian) in the message frame, so this layout is a file format;
 * on disk replies[9] carries the message's UID, so a header read from a
 * Squish base always has replies[9] 0 and AttrUidCarried clear, whatever
 * was written there. A *.MSG file keeps less: names, subject and date
 * text, nets, nodes and the origin point, the two stamps, the low 16 bits
 * of attributes, replyTo and replies[0] (16 bits each). A header read from
 * it has utcOffset 0, the other replies 0, zones and the destination point
 * from the INTL, FMPT and TOPT kludge lines (else zone defaultZone, point
 * 0), and names and subject NUL-terminated with every byte below 32
 * replaced by a space. */
typedef struct MsgHeader {
  uint32_t attributes;   /*   0  Attr* bits */
  char fromName[36];     /*   4  NUL-terminated */
  char toName[36];       /*  40  NUL-terminated */
  char subject[72];      /*  76  NUL-terminated */
  NetAddress origin;     /* 148 */
  NetAddress destination;/* 156 */
  MsgStamp writtenAt;    /* 164 */
  MsgStamp arrivedAt;    /* 168 */
  int16_t utcOffset;     /* 172  kept, not interpreted */
  uint32_t replyTo;      /* 174  0 = none */
  uint32_t replies[10];  /* 178  0 = unused */
  char asciiDate[20];    /* 218  FidoNet date text, NUL-terminated */
} MsgHeader;

#pragma pack(pop)

DOVARU_STATIC_ASSERT(sizeof(MsgStamp) == 4, "MsgStamp is 4 bytes");
DOVARU_STATIC_ASSERT(sizeof(NetAddress) == 8, "NetAddress is 8 bytes");
DOVARU_STATIC_ASSERT(sizeof(MsgHeader) == 238, "MsgHeader is 238 bytes");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, attributes) == 0, "attributes");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, fromName) == 4, "fromName");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, toName) == 40, "toName");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, subject) == 76, "subject");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, origin) == 148, "origin");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, destination) == 156, "destination");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, writtenAt) == 164, "writtenAt");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, arrivedAt) == 168, "arrivedAt");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, utcOffset) == 172, "utcOffset");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, replyTo) == 174, "replyTo");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, replies) == 178, "replies");
DOVARU_STATIC_ASSERT(offsetof(MsgHeader, asciiDate) == 218, "asciiDate");

#define MSG_HEADER_SIZE 238

/* Memory hooks. Sizes are byte counts; a hook that fails returns NULL (the
 * library then fails with ErrNoMemory). A block is always released by the
 * free hook of the set that allocated it. */
typedef void *(*DovAllocHook)(size_t size);
typedef void (*DovFreeHook)(void *block);
typedef void *(*DovReallocHook)(void *block, size_t size);

/* Asked while the library waits for the lock of a base that another
 * program holds (between the five attempts, and every 50 ms during each
 * one-second wait): a nonzero answer ends the wait at once, and the call
 * that waited fails with ErrInUse as after the last attempt, having changed
 * nothing. It is called on the thread that called the library, never from a
 * signal handler; it must not call the library. A program that stops on a
 * signal sets a flag in its handler and answers with that flag here. */
typedef int (*DovStopWaitHook)(void *context);

/* Told, on the calling thread, what the library did on its own that a
 * program may want to say: one line of text without a newline (e.g.
 * "recovered an interrupted change: 120 message(s) kept, 3 free frame(s), 0
 * new UID(s)"), and the base it concerns (the path of its data file without
 * the extension). It must not call the library. */
typedef void (*DovNoticeHook)(void *context, const char *base, const char *text);

/* ---- durability (ApiStartup.durability) ---------------------------------- */
enum {
  DurableFull = 0, /* the default: ordered syncs, a power cut loses nothing
                      a completed change wrote (see ApiStartup) */
  DurableOff = 1   /* no syncs: safe against a crash of the program only */
};

/* The record given to MsgOpenApi.
 *   requiredVersion  the caller's interface level: the six hooks are taken
 *                    only when it is 1 or more, the fields behind them only
 *                    when it is 2 or more, durability only when it is 3 or
 *                    more (a caller built with an older header, whose record
 *                    ends with largeReallocHook, gives 1 or 0, and nothing
 *                    behind its record is read; a field not read is 0)
 *   defaultZone      the zone of a *.MSG message without an INTL line, the
 *                    zone against which a *.MSG write decides whether to
 *                    write an INTL line, and the zone of the *.MSG
 *                    high-water message
 *   shareLoaded      output: 1 when byte-range locks work (always on Linux)
 *   allocHook, freeHook, reallocHook
 *                    every allocation of the library except the index cache
 *   largeAllocHook, largeFreeHook, largeReallocHook
 *                    the Squish index cache only
 *   stopWaitHook     (version 2) see DovStopWaitHook; NULL: every wait
 *                    runs its full five seconds
 *   noticeHook       (version 2) see DovNoticeHook; NULL: nothing is told
 *   hookContext      (version 2) handed to stopWaitHook and noticeHook
 *   checkChainAtLock (version 2) nonzero: AreaLock of a Squish area also
 *                    follows the whole message chain against the index
 *                    (one read of every frame header) and refuses a base
 *                    where they part with ErrBadFile, so that a program
 *                    about to change many messages changes none of a
 *                    damaged base; 0: only the chain's ends are checked
 *   durability       (version 3) when a change of a Squish base reaches
 *                    stable storage. Every change under the base's lock is
 *                    guarded by a journal, BASE.dvj, whatever is chosen; a
 *                    program killed at any point (kill -9, a crash) leaves a
 *                    base that the next program to lock it completes, with
 *                    no message lost, renumbered or garbled. What differs is
 *                    a power cut or a crash of the operating system:
 *     DurableFull    (0, the default; also any value other than DurableOff)
 *                    the journal reaches stable storage, its directory entry
 *                    too, before the first write to the base; each batch of
 *                    journal records before the slot that counts it, and that
 *                    slot before the base write it protects; BASE.sqd and
 *                    BASE.sqi before the journal is removed, and the removal
 *                    before the lock is released. After a power cut, on a
 *                    disk that keeps what fsync(2) reported as written: a
 *                    change whose lock was released (the call, or AreaUnlock,
 *                    returned success) is on disk whole; one under way then
 *                    is completed by the next program that locks the base:
 *                    every message the change did not remove is there with
 *                    its number order, UID and bytes, and no message freed
 *                    before the change comes back. A message the change was
 *                    removing may be back (a repeated expiry removes it), one
 *                    it was writing may be missing or kept with the text its
 *                    frame held before (its stored header and its text are
 *                    not synced one after the other). After a crash of the
 *                    process (every write kept), a new message being
 *                    written is there whole or not at all, and one being
 *                    replaced has its old text or the whole of its new one
 *                    (a new copy's stored header carries the UID only once
 *                    its text is whole or its handle was closed), unless
 *                    the replacement reused its own frame: then it may be
 *                    kept with its new header over part of its old text.
 *                    A failed sync fails the change (ErrWriteFailed) and
 *                    keeps the journal. Cost: a
 *                    sync of the journal and one of its directory when it
 *                    is made, two for each batch of records (the index entries a
 *                    pass saves, in a few batches; each new copy of a
 *                    message; the lengths of each replaced message's old
 *                    copy), two for the base's files and one directory
 *                    sync at its end. A pass that writes nothing syncs
 *                    nothing.
 *     DurableOff     (1) nothing is synced: the kernel writes the journal and
 *                    the base in whatever order and at whatever time it
 *                    likes. A crash of the program is healed as above; after
 *                    a power cut changes of the last moments may be missing,
 *                    and the base may be left in a state the journal does not
 *                    describe: the next lock may refuse it (ErrBadFile, mended
 *                    by dvcheck --repair) or messages may be lost or get new
 *                    UIDs. For bases that can be fetched again.
 * A hook field left NULL keeps the hook in use (at first the C library's
 * malloc, free and realloc). Change hooks only while no area is open: a
 * block must go back to the hook set it came from. */
typedef struct ApiStartup {
  uint16_t requiredVersion;
  uint16_t defaultZone;
  uint16_t shareLoaded; /* output */
  DovAllocHook allocHook;
  DovFreeHook freeHook;
  DovReallocHook reallocHook;
  DovAllocHook largeAllocHook;
  DovFreeHook largeFreeHook;
  DovReallocHook largeReallocHook;
  /* version 2 */
  DovStopWaitHook stopWaitHook;
  DovNoticeHook noticeHook;
  void *hookContext;
  uint16_t checkChainAtLock;
  /* version 3 */
  uint16_t durability;
} ApiStartup;

struct AreaOps;

/* An open area: the common part, allocated by AreaOpen and released by slot
 * 1 (or, for a Squish area, by ApiClose). Callers read these fields and
 * never write them. */
typedef struct MsgArea {
  uint32_t magic;          /* AREA_MAGIC while open */
  uint16_t commonSize;     /* sizeof(MsgArea) */
  uint16_t kind;           /* the kind given to AreaOpen, KindEcho cleared */
  uint32_t messageCount;   /* messages in the area */
  uint32_t currentNumber;  /* the area's position: the message last opened
                              in a read mode; 0 = before the first */
  uint32_t highestNumber;  /* Squish: = messageCount. *.MSG: the highest
                              file number seen (numbers have gaps) */
  uint32_t highWater;      /* Squish: UID of the marked message, 0 = none.
                              *.MSG: the mark, 0xFFFFFFFF until first read.
                              Callers use slots 13 and 14. */
  uint16_t headerSize;     /* 238 */
  uint8_t locked;          /* always 0 (no operation sets it) */
  uint8_t isEcho;          /* 1 when the kind had KindEcho */
  struct AreaOps *ops;     /* the area's own copy of its engine's table */
  void *engineData;        /* the engine's, opaque */
} MsgArea;

/* An open message: the common part; engines append their own fields.
 * Allocated by slot 2, released by slot 3. */
typedef struct MsgHandle {
  MsgArea *area;
  uint32_t magic;    /* MESSAGE_MAGIC while open */
  uint32_t position; /* text position: where the last text read ended, or
                        what PositionSet stored */
} MsgHandle;

/*
 * AreaOps: the 17 operations of an open area, in slot order. Call them as
 * area->ops->Slot(...), for a message as handle->area->ops->Slot(handle, ...).
 *
 * Common to every slot: it first checks its MsgArea (not NULL, AREA_MAGIC)
 * or MsgHandle (not NULL, MESSAGE_MAGIC, its area passes) and fails with
 * ErrBadHandle when the check fails. A closed area or handle is released
 * memory: never pass one again. "Squish:" and "*.MSG:" mark what one engine
 * does differently. Where a Squish slot changes the base (write, kill, a
 * create-mode open or close, HighWaterSet) it takes the base's lock for the
 * time of the change unless the caller holds it (slot 7): 5 tries one
 * second apart, then ErrInUse. An area opened AreaOpenReadOnly refuses
 * every change at once with ErrWrongMode (slot 2 in a mode other than
 * OpenRead, slots 6 and 14, and the Squish slot 7). Squish errors 2
 * (damaged or unreadable file), 3 and 4 may come from any slot that
 * touches the files; they are not repeated below.
 *
 *  1 AreaClose(area) -> 0 / -1.
 *    Ends the area and releases it with its table and engine data; *.MSG
 *    sets LastApiError 0. Squish: first closes every message of the area
 *    that is still open (those handles become invalid) and, when the area
 *    is locked, writes the index back and releases the lock however deeply
 *    it was nested. The area is always ended, its lock, descriptors and
 *    memory released, also when one of these steps fails (a message whose
 *    reserved number cannot be given back is released as it is); the call
 *    then returns -1 with the first failure's reason (ErrWriteFailed for a
 *    write the system refused). *.MSG: first writes the
 *    high-water message when slot 14 changed the mark, then fails with
 *    ErrMessagesOpen, the area staying open, while any of its messages is
 *    open.
 *
 *  2 MessageOpen(area, mode, number) -> handle / NULL.
 *    The caller owns the handle until slot 3 (or slot 1 / ApiClose for a
 *    Squish area). Special numbers: Squish: CurrentMessage = currentNumber,
 *    PreviousMessage = currentNumber - 1, NextMessage = currentNumber + 1
 *    (plain 32-bit arithmetic: PreviousMessage before the first message is
 *    0xFFFFFFFF). *.MSG: the existing number below / above currentNumber,
 *    which becomes currentNumber at once (ErrNotFound when there is none).
 *    OpenRead, OpenChange, OpenReadChange: the message must exist, else
 *    ErrNotFound; on success position is 0 and currentNumber is the
 *    message's number. Squish: number 0 also moves the area before its
 *    first message; a message being replaced by another handle or program
 *    fails with ErrInUse, a freed one with ErrDeleted, a damaged one with
 *    ErrBadFile. *.MSG: a file that cannot be opened gives ErrNotFound.
 *    OpenCreate with number 0: a new message. Squish: number messageCount+1
 *    with the next UID, counted in messageCount from now on (a base with a
 *    message limit first drops its oldest unprotected messages); readers
 *    find it once a write with a header has succeeded; closed unwritten,
 *    its number is given back when it is still the last. *.MSG: number
 *    highestNumber + 1 (in an echo area never 1, which the high-water
 *    message keeps), after a rescan when another program has taken that
 *    number; the file is created at once (ErrBadFile when it cannot be);
 *    above 65535: ErrBadArgument.
 *    OpenCreate with a number: Squish: 1..messageCount replaces that
 *    message, which keeps its number and UID (other readers get ErrInUse
 *    until the first write places the new copy; closed unwritten, the old
 *    message is restored); a larger number makes a new message as above.
 *    *.MSG: creates the file or empties it (1..65535, else ErrBadArgument).
 *    OpenCreate leaves a Squish area's position as it was (but a trim may
 *    move it); *.MSG sets currentNumber to the message's number.
 *
 *  3 MessageClose(handle) -> 0 / -1.
 *    Releases the handle. Squish: giving back a reserved number or a
 *    replaced message (slot 2) needs the base's lock; when that fails the
 *    close fails and the handle stays open. *.MSG: sets LastApiError 0.
 *
 *  4 MessageRead(handle, header|NULL, offset, textSize, text|NULL,
 *    controlSize, control|NULL) -> text bytes placed / 0xFFFFFFFF.
 *    A NULL buffer or a size of 0 skips that part. Places the 238-byte
 *    header, then up to controlSize bytes of control information, then up
 *    to textSize bytes of the text starting at byte offset of the text
 *    (no NUL is added to the text). When text is asked for, position
 *    becomes offset + the bytes placed; the next part of the text is read
 *    by passing position as the next offset. A failure may leave earlier
 *    parts already placed.
 *    Squish: needs OpenRead or OpenReadChange (else ErrWrongMode); the
 *    control information is copied as stored (ControlInfo form without its
 *    NUL); an offset past the text end counts as the end and places
 *    nothing. Text and control lengths are those the message had when it
 *    was opened.
 *    *.MSG: the kludge block at the start of the file's body is cut off
 *    by the handle's first read at offset 0 and kept as ControlInfo (with
 *    its NUL when controlSize leaves room); text offsets count from behind
 *    it. The first read that fills a header moves INTL, FMPT and TOPT out
 *    of the control information into the header's addresses. A handle's
 *    first read that asks for less than 512 text bytes (or none) reads the
 *    block through a buffer of its own and places no text: it returns 0,
 *    and the next read returns text. A handle opened OpenChange is
 *    write-only: reading fails with ErrBadFile. Sets LastApiError 0.
 *
 *  5 MessageWrite(handle, append, header|NULL, text|NULL, textLength,
 *    totalTextLength, controlLength, control|NULL) -> 0 / -1.
 *    Writes, in this order, the header when given, the control information
 *    (controlLength bytes in ControlInfo form) when given with a nonzero
 *    length, and textLength bytes of text when given with a nonzero length.
 *    Squish: needs OpenCreate, OpenChange or OpenReadChange (else
 *    ErrWrongMode). The first write through a handle places the message and
 *    must carry a header (else ErrBadArgument); it fixes the message's size
 *    from totalTextLength (the length the finished text will have) and
 *    controlLength (together with the 238 header bytes at most 0x7FFFFFFF,
 *    else ErrBadArgument). OpenCreate: the message gets a frame of its own
 *    and is linked into the base (a replaced message's old copy is freed;
 *    when a write fails or the process dies before the new copy's text is
 *    whole, the next holder of the lock gives the old copy back).
 *    OpenChange / OpenReadChange rewrite in place: the stored text and
 *    control lengths stay as they are, and a size larger than the stored
 *    message fails with ErrTooBig. Control information is stored by the
 *    first successful write only, cut to the placed control length; later
 *    control information is ignored. Text goes to the start of the text
 *    (append 0) or behind the text this handle has written so far (append
 *    nonzero); text beyond the placed text length is dropped without an
 *    error. Each write with a header also updates the message's index
 *    entry. ErrNotFound / ErrDeleted when another program killed or freed
 *    the message meanwhile.
 *    *.MSG: any open mode (a handle opened OpenRead has a read-only file,
 *    so the write fails with ErrWriteFailed); totalTextLength is not used;
 *    the message is in place as soon as the bytes are written. A header is
 *    written as the file's 190-byte header. A header written with append 0,
 *    into a file OpenCreate emptied or together with text or control
 *    information, is followed directly by the INTL (zones other than
 *    defaultZone), FMPT and TOPT lines its addresses need: once per handle,
 *    and not by a handle that has read a kludge block. Control information is
 *    written as kludge lines behind those lines, in every call that gives
 *    it. Text with append 0 goes behind the header, the generated lines and
 *    the control lines of the same call (so it overwrites control lines of
 *    an earlier call: give control and text together, or append later
 *    text); with append nonzero it goes to the end of the file. The file is
 *    never shortened: a shorter rewrite leaves old bytes behind. Fails with
 *    ErrWriteFailed (short write) or ErrNoMemory; sets LastApiError 0.
 *
 *  6 MessageKill(area, number) -> 0 / -1.
 *    Deletes the message; ErrNotFound when there is none (number 0
 *    included; special numbers are not resolved). Squish: the messages above
 *    move down one number and keep their UIDs; the area's position stays on
 *    the same message, or moves to the one before a killed current message;
 *    ErrInUse / ErrDeleted for a message being replaced / already freed.
 *    *.MSG: removes the file (ErrNotFound also when it cannot be removed);
 *    other numbers do not change; currentNumber is kept; a high-water mark
 *    naming the killed message drops by one. Sets LastApiError 0.
 *
 *  7 AreaLock(area) -> 0 / -1.
 *    Squish: takes the base's lock (byte 0 of the .sqd; 5 tries one second
 *    apart, then ErrInUse) and loads the index into memory. Before that,
 *    a base that a change of this library left half done (its journal,
 *    path.dvj, is there: see "Interrupted changes" below) is rebuilt, and
 *    the program told through noticeHook; damage that no such change
 *    leaves fails with ErrBadFile and changes nothing. The base must pass
 *    its checks (header, the index against the chain's ends, with
 *    checkChainAtLock the whole chain), else ErrBadFile. Nested: each
 *    AreaLock needs its AreaUnlock. While it is held no other program that
 *    keeps the Squish locking convention changes the base, UidToNumber
 *    works on the index in memory, and index changes stay in memory until
 *    the outermost AreaUnlock (or AreaClose) writes them back; the frame
 *    and base headers that changes write are held as well and reach the
 *    file window by window as a walk moves on, at the latest at that
 *    unlock, before the index. Lock an area
 *    for a walk that kills or converts many UIDs. *.MSG: takes no lock;
 *    succeeds, LastApiError 0.
 *
 *  8 AreaUnlock(area) -> 0 / -1.
 *    Squish: releases one level; ErrNotLocked when none is held. The
 *    outermost level writes back the headers still held and the index
 *    entries this handle changed (touching neither file when it changed
 *    none) and releases the lock;
 *    when the write-back fails the lock is released all the same and the
 *    call fails with ErrWriteFailed. *.MSG: succeeds, LastApiError 0.
 *
 *  9 PositionSet(handle, position) -> 0 / -1.
 *    Stores position as the handle's text position, unchecked. It is what
 *    PositionGet returns; reads take their offset argument, not position.
 *    Squish: needs OpenRead or OpenReadChange (else ErrWrongMode). *.MSG:
 *    any mode; LastApiError 0.
 *
 * 10 PositionGet(handle) -> position / 0xFFFFFFFF.
 *    Squish: needs OpenRead or OpenReadChange (else ErrWrongMode). *.MSG:
 *    any mode; LastApiError 0.
 *
 * 11 NumberToUid(area, number) -> UID.
 *    Squish: the message's UID (never 0); 0 with ErrNotFound for number 0
 *    or above messageCount, 0 also for any other failure, including a bad
 *    area. *.MSG: the number itself, even when there is no such message
 *    (LastApiError 0); 0xFFFFFFFF for a bad area.
 *
 * 12 UidToNumber(area, uid, matchKind) -> number / 0.
 *    UidExact: the message with that UID, else 0 with ErrNotFound. A
 *    message whose UID matches exactly is returned for every kind; a
 *    matchKind other than 1 or 2 acts as UidExact.
 *    UidAtOrBelow: else the last message below it; 0 with ErrNotFound when
 *    every message lies above it.
 *    UidAtOrAbove: else the first message above it. Past the last UID:
 *    Squish gives the last message (a number below the UID asked for);
 *    *.MSG fails with 0 and ErrNotFound.
 *    Squish: UID 0 and an empty area give 0 with ErrNotFound for every kind;
 *    a bad area gives 0. *.MSG: UIDs are the numbers; UID 0 with
 *    UidAtOrAbove gives the first message; a bad area gives 0xFFFFFFFF;
 *    LastApiError 0 on success.
 *
 * 13 HighWaterGet(area) -> number / 0xFFFFFFFF for a bad area.
 *    The area's high-water mark as a message number; 0 when there is none.
 *    Squish: the marked message (stored by UID), or the nearest one below it
 *    once it is gone. *.MSG: the mark kept in message 1, the high-water
 *    message (0 when message 1 is missing or is another message), read from
 *    the file on first use and then kept.
 *
 * 14 HighWaterSet(area, number) -> 0 / -1.
 *    Sets the mark; 0 clears it. Squish: number above messageCount fails
 *    with ErrNotFound; the mark is written to the base at once. *.MSG:
 *    number above 65535 fails with ErrBadArgument; the mark is written into
 *    message 1 when the area is closed, and only when message 1 is missing
 *    or is the high-water message already; LastApiError 0.
 *
 * 15 TextLength(handle) -> bytes / 0xFFFFFFFF.
 *    The length of the message text without the control information.
 *    Squish: from the message as it was when opened; needs OpenRead or
 *    OpenReadChange (else ErrWrongMode). *.MSG: the file's length less its
 *    header and the kludge block (which it reads when no read has cut it
 *    off yet; 0 when that read fails).
 *
 * 16 ControlLength(handle) -> bytes / 0xFFFFFFFF.
 *    The length of the control information. Squish: as stored (no NUL);
 *    needs OpenRead or OpenReadChange (else ErrWrongMode). *.MSG: the
 *    length of the kludge block's ControlInfo with its NUL, as first cut
 *    (not reduced when INTL, FMPT and TOPT move into a header); reads the
 *    block when needed (0 when that read fails); 0xFFFFFFFF, without a
 *    failure, for a message whose body is empty.
 *
 * 17 NextUid(area) -> UID / 0.
 *    Squish: the UID the next new message will get, as this program knows
 *    it (another program may create a message first); 0 for a bad area.
 *    *.MSG: always fails: 0 with ErrNotLocked (a bad area: ErrBadHandle).
 */
typedef struct AreaOps {
  int16_t (*AreaClose)(MsgArea *area);
  MsgHandle *(*MessageOpen)(MsgArea *area, uint16_t mode, uint32_t number);
  int16_t (*MessageClose)(MsgHandle *handle);
  uint32_t (*MessageRead)(MsgHandle *handle, MsgHeader *header, uint32_t offset,
                          uint32_t textSize, char *text, uint32_t controlSize,
                          char *control);
  int16_t (*MessageWrite)(MsgHandle *handle, uint16_t append,
                          const MsgHeader *header, const char *text,
                          uint32_t textLength, uint32_t totalTextLength,
                          uint32_t controlLength, const char *control);
  int16_t (*MessageKill)(MsgArea *area, uint32_t number);
  int16_t (*AreaLock)(MsgArea *area);
  int16_t (*AreaUnlock)(MsgArea *area);
  int16_t (*PositionSet)(MsgHandle *handle, uint32_t position);
  uint32_t (*PositionGet)(MsgHandle *handle);
  uint32_t (*NumberToUid)(MsgArea *area, uint32_t number);
  uint32_t (*UidToNumber)(MsgArea *area, uint32_t uid, uint16_t matchKind);
  uint32_t (*HighWaterGet)(MsgArea *area);
  int16_t (*HighWaterSet)(MsgArea *area, uint32_t number);
  uint32_t (*TextLength)(MsgHandle *handle);
  uint32_t (*ControlLength)(MsgHandle *handle);
  uint32_t (*NextUid)(MsgArea *area);
} AreaOps;

/*
 * Interrupted changes. While a Squish slot changes a base under byte 0 (the
 * area lock, or the lock a single change takes), the library keeps a
 * journal beside it: a file named after the data file with the extension
 * .dvj, removed when byte 0 is released after the change completed. When
 * the program dies in between (a kill -9, an OOM kill, a power loss once
 * the writes reached the disk) or a write fails, the journal stays, and
 * whichever DovARU program next takes byte 0 of the base (AreaLock, any
 * changing slot, AreaOpen of a base whose header a torn write left failing
 * its checks) rebuilds the base from it first: every intact message kept
 * with its UID, in UID order, every other frame freed, a frame placed for
 * a new copy but never filled freed, messages another program appended
 * after the crash kept with theirs. It reports this through noticeHook.
 * Other programs never look at the journal and see a sound base afterwards.
 *
 * Only a journal that is not there means that nothing is pending. When it
 * is there but cannot be opened or read (permissions, too many open files,
 * an I/O error, a symbolic link in its place), the call that took byte 0
 * fails with ErrChangePending, changes nothing, keeps the journal and tells
 * noticeHook one line that names it and why. An AreaOpen that finds the
 * journal succeeds as always but leaves LastApiError at ErrChangePending: a
 * program that reads without the lock (an analysis, a read-only handle)
 * would see the base half changed, and may say instead that the next
 * program to lock the base completes the change; an AreaOpenReadOnly whose
 * base header a torn write left failing its checks fails with it.
 * Creating a base (AreaCreate, AreaOpenOrCreate) removes a journal left
 * under its name, which describes files that are gone.
 *
 * The journal, and every file the library creates beside a base, is made
 * new (never through a symbolic link, never over an existing file) and
 * given the owner, group and permission bits of path.sqd, so that a crash
 * of a run by root leaves nothing the base's owner cannot complete.
 */

/* ---- library calls --------------------------------------------------------- */

/* Code of the last failure (ErrXxx); see Conventions for its value after a
 * success. */
DOVARU_API extern uint16_t LastApiError;
/* The system's error number (errno) behind the last AreaOpen: after a
 * failed open, the errno of the file or directory operation that failed
 * (ENOENT, EACCES, EROFS, ENOTDIR, ...), 0 when no system call failed (a
 * damaged base header, a file that ends too soon, no memory, a bad
 * argument); 0 after a successful open. Only AreaOpen sets it, and
 * MessageKill of a *.MSG area: the errno of a message file that could not
 * be deleted (EACCES, EROFS, ...), else 0. With LastApiError it lets a
 * program say why an area cannot be opened or a message not killed. */
DOVARU_API extern int LastSystemError;

/* Starts the library; always returns 0. Takes a copy of *startup (zone and
 * hooks, see ApiStartup) and writes shareLoaded back. May be called again;
 * each call replaces the copy. NULL starts the library with zone 0 and the
 * hooks unchanged. */
DOVARU_API int16_t MsgOpenApi(ApiStartup *startup);
/* Closes every Squish area still open, with its open messages; *.MSG areas
 * stay open. Returns 0, or -1 with the first failure's reason when closing
 * one of the areas failed (each is closed all the same, see AreaClose). */
DOVARU_API int16_t ApiClose(void);
/* Opens the area at path: a kind with KindSquish opens the Squish base
 * path.sqd/path.sqi, any other kind the *.MSG directory path. mode is an
 * area open mode. NULL on failure: ErrNotFound (missing area, or one whose
 * files cannot be opened or created; a Squish base that may only be read
 * included, unless the mode is AreaOpenReadOnly), ErrBadFile (damaged
 * Squish base header, unreadable directory), ErrNoMemory, ErrBadArgument
 * (NULL path, *.MSG path too long); LastSystemError gives the system's
 * reason and AreaPresence what exists. On success LastApiError is 0,
 * except after a Squish base was created (then 5) and when an interrupted
 * change is pending (ErrChangePending, see "Interrupted changes"). */
DOVARU_API MsgArea *AreaOpen(const char *path, uint16_t mode, uint16_t kind);
/* 1 when an area of that kind exists at path (Squish: both files; *.MSG:
 * the directory), else 0. *.MSG sets LastApiError 0; a NULL path gives 0
 * with ErrBadArgument. */
DOVARU_API int16_t AreaExists(uint16_t kind, const char *path);
/* What exists of the area of that kind at path: AreaMissing, AreaIncomplete
 * or AreaComplete (above). Tells an area that was never created (a tosser
 * makes a base or directory only with its first message) from a damaged or
 * unreachable one after AreaOpen failed. Names are found in any letter
 * case. A NULL path gives AreaMissing with ErrBadArgument; LastApiError is
 * otherwise left as it is. */
DOVARU_API int16_t AreaPresence(uint16_t kind, const char *path);
/* The limits stored with the area, for a program that applies them itself
 * (an expiry tool honouring the tosser's settings). Squish: the values of
 * the base header as this handle holds them: read at AreaOpen and again
 * each time the handle takes the base's lock (AreaLock, or a change), so
 * lock the area first to see what another program stored since.
 *   *messageLimit  dwMessageLimit: the most messages the area keeps; 0 =
 *                  no limit. A new message first trims the area to it.
 *   *keepFirst     the low 16 bits of dwKeepFirst: the first messages of
 *                  the area that the trim never removes.
 *   *auxLimit      wAuxLimit: a further limit the tosser stores (its days
 *                  limit); the library keeps it and applies no rule to it.
 * *.MSG: an area stores no limits; all three are 0. Any pointer may be
 * NULL. Returns 0 (LastApiError left as it is), or -1 with ErrBadHandle for
 * a bad area, which then writes nothing. */
DOVARU_API int16_t AreaLimitsGet(MsgArea *area, uint32_t *messageLimit, uint16_t *keepFirst,
                                 uint16_t *auxLimit);
/* Packs a Squish base: moves every message frame towards the start of the
 * data file in message order, so that no free frame is left and the file
 * ends after the last message (a message frame keeps no slack). Every
 * message keeps its number, UID, header, control information and text byte
 * for byte; the index keeps its entries with the new frame offsets; the base
 * header keeps its counts, next UID, high-water mark and limits.
 * It packs only while nobody else has the base open: it takes byte 0 (as
 * AreaLock, waiting up to five seconds) and a write lease on both files,
 * which the kernel grants only while no other program has them open (this
 * process's other descriptors of them included, so close other handles on
 * the base first). A program that opens the base during the pack waits; the
 * pack stops at its next consistent point and lets it go on. It installs no
 * signal handler: the leases are taken without an owner. The packed copy is
 * built in the base's journal (path.dvj) and then copied over the base; a
 * pack interrupted at any point (a kill, a power loss) is finished or
 * thrown away by the next program of this library that locks the base.
 * area: an open Squish area with no open messages, not read-only; the
 * caller may hold its AreaLock. flags: 0 or PackMeasure, which only fills
 * *space (reading without a lock; a base changing meanwhile may be measured
 * short). space (may be NULL): the space before the pack (see AreaSpace).
 * Returns PackDone; another Pack value when the base was left as it is
 * (LastApiError as it was); or -1 with LastApiError: ErrBadHandle,
 * ErrMessagesOpen, ErrWrongMode (read-only area), ErrBadFile (a damaged
 * base: the chain and the index disagree; nothing was changed),
 * ErrWriteFailed or ErrNoMemory. After a pack the area's position is before
 * its first message. */
DOVARU_API int16_t AreaPack(MsgArea *area, uint16_t flags, AreaSpace *space);
/* 0 when area is not NULL and carries AREA_MAGIC; else LastApiError 1, returns 1. */
DOVARU_API int16_t AreaHandleCheck(MsgArea *area);
/* 0 when handle carries MESSAGE_MAGIC and its area passes; else 1 (ErrBadHandle). */
DOVARU_API int16_t MessageHandleCheck(MsgHandle *handle);
/* Replaces every byte below 32 up to the NUL by a space; returns text
 * (NULL for NULL). */
DOVARU_API char *BlankControlChars(char *text);

/* ---- control information (kludge lines) ---------------------------------- */
/* Kludge lines are the lines at the start of a message text that begin with
 * ^A (0x01) or with "AREA:". Lines end at CR, LF or 0x8D (or the text's
 * end); empty lines before, among and directly behind them belong to the
 * block. ControlInfo is their
 * compact form: every line behind one ^A, without its line end,
 * NUL-terminated ("\1INTL ...\1FMPT 3"). Buffers returned here come from the
 * allocation hook and are released with ControlFree (or ControlValueFree,
 * which is the same). Counts are 16 bits; a kludge block is scanned no
 * further than 65532 bytes. None of these set LastApiError; running out of
 * memory is their only failure. */

/* Receives one generated kludge line: length bytes, ^A-led and CR-ended
 * (not NUL-terminated). context is the value given to AddressesToKludges. */
typedef void (*KludgeSink)(void *context, const char *line, uint16_t length);

/* Measures (and with output != NULL writes) the ControlInfo of the kludge
 * block at the start of text. The text ends at its NUL or, when length is
 * given, after *length bytes. *end (when given) receives the first byte
 * after the block. Returns the bytes the ControlInfo needs with its NUL. */
DOVARU_API uint16_t ScanControl(const char *text, char *output, const char **end,
                                const uint16_t *length);
/* A new ControlInfo of the block at the start of text, or NULL without
 * memory. *end (when given) receives the first byte after the block;
 * *length (when given) bounds the text and is reduced by the bytes the
 * block occupied. */
DOVARU_API char *TextToControl(const char *text, const char **end, uint16_t *length);
/* A new text of CR-ended kludge lines for writing ("AREA:" parts lose their
 * ^A), or NULL without memory. */
DOVARU_API char *ControlToText(const char *control);
/* A new text holding the first part whose text begins with name ("INTL
 * 2:200/1 2:100/1" for "INTL"), or NULL when there is none, an argument is
 * NULL or memory runs out. */
DOVARU_API char *ControlValue(const char *control, const char *name);
/* Deletes in place every part that begins with name (a prefix match). */
DOVARU_API void ControlRemove(char *control, const char *name);
/* Moves INTL (zones and points, only when its nets and nodes agree with the
 * addresses), FMPT and TOPT out of control into the two addresses. */
DOVARU_API void ControlToAddresses(char *control, NetAddress *origin,
                                   NetAddress *destination);
/* Hands the INTL, FMPT and TOPT lines the header's addresses call for to
 * sink, one call per line (INTL when either zone differs from defaultZone,
 * FMPT / TOPT for a nonzero origin / destination point); returns the total
 * bytes handed over. */
DOVARU_API uint16_t AddressesToKludges(const MsgHeader *header, KludgeSink sink,
                                       void *context);
/* Number of ^A bytes in text (at most 65535). */
DOVARU_API uint16_t ControlCount(const char *text);
/* Release a buffer of TextToControl, ControlToText or ControlValue. */
DOVARU_API void ControlFree(char *buffer);
DOVARU_API void ControlValueFree(char *buffer);
/* Reads zone:net/node.point; the zone and the point part may be missing.
 * Fields not present in text keep their values; NULL fields are skipped. */
DOVARU_API void ParseAddress(const char *text, uint16_t *zone, uint16_t *net,
                             uint16_t *node, uint16_t *point);
/* Start of the n-th word (n from 1) of text, words being maximal runs of
 * characters not in delimiters; NULL when there are fewer words. */
DOVARU_API const char *NthWord(const char *text, const char *delimiters, uint16_t n);

/* ---- the shared library's ordinal table (libdovaru32.so) ----------------- */
/* Entry k of DovaruOrdinals has ordinal DovaruOrdinals[k].ordinal; the table
 * ends with ordinal 0. Ordinals: 1 AreaOpen, 2 MsgOpenApi, 4 ApiClose,
 * 13 &LastApiError (data), 14 &LastSystemError (data), 15 AreaPresence,
 * 16 AreaLimitsGet, 17 AreaPack.
 * The entries are the library's own functions, even where the program
 * defines functions of the same names. */
typedef struct DovaruOrdinal {
  uint16_t ordinal;
  void *address;
} DovaruOrdinal;
DOVARU_API extern const DovaruOrdinal DovaruOrdinals[];

#ifdef __cplusplus
}
#endif
#endif /* DOVARU_H */
