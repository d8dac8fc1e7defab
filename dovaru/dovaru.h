/*
 * dovaru.h - the public interface of DovARU, a message-base library for
 * FidoNet Squish bases (.sqd/.sqi) and directories of *.MSG files.
 *
 * Plain C: include it from C or C++. Everything a caller needs is here.
 *
 * Conventions
 *   - Operations that only succeed or fail return int16_t 0 or -1.
 *   - Operations that return a number, length or UID return uint32_t with
 *     all ones (or 0 where 0 means "no such message") on failure.
 *   - Opening operations return a pointer, or NULL on failure.
 *   - Every failure leaves its reason in LastApiError (ErrXxx below); read it
 *     right after a failure result only.
 *   - The library is single-threaded: one thread at a time may call it.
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
extern "C" {
#else
#define DOVARU_STATIC_ASSERT(c, m) _Static_assert(c, m)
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
  ErrNotFound = 5,     /* no such area, message, number or file */
  ErrBadArgument = 6,  /* an argument is out of range or missing */
  ErrMessagesOpen = 7, /* the area still has open messages */
  ErrNotLocked = 8,    /* the operation needs a lock that is not held */
  ErrInUse = 9,        /* locked or being changed by another program */
  ErrWrongMode = 10,   /* the handle's open mode does not allow the operation */
  ErrDeleted = 11,     /* the message's storage has been freed */
  ErrTooBig = 12       /* a rewritten message does not fit its stored space */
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
  AreaCreate = 1,       /* create (Squish: a new empty base replacing any files) */
  AreaOpenOrCreate = 2  /* open, else create */
};

/* ---- message open modes (MessageOpen) ----------------------------------- */
enum {
  OpenCreate = 0,    /* number 0: new message after the last; else create/replace it */
  OpenRead = 1,
  OpenChange = 2,    /* write an existing message */
  OpenReadChange = 3
};

/* ---- special message numbers (MessageOpen) ------------------------------ */
#define CurrentMessage  0xFFFFFFFFUL
#define PreviousMessage 0xFFFFFFFEUL
#define NextMessage     0xFFFFFFFDUL

/* ---- UID match kinds (UidToNumber) -------------------------------------- */
enum {
  UidExact = 0,     /* the message with that UID only */
  UidAtOrAbove = 1, /* that message, else the next one above it */
  UidAtOrBelow = 2  /* that message, else the last one below it */
};

/* ---- attribute bits of MsgHeader.attributes ----------------------------- */
#define AttrPrivate        0x00000001UL
#define AttrCrash          0x00000002UL
#define AttrRead           0x00000004UL
#define AttrSent           0x00000008UL
#define AttrFileAttached   0x00000010UL
#define AttrInTransit      0x00000020UL
#define AttrOrphan         0x00000040UL
#define AttrKillSent       0x00000080UL
#define AttrLocal          0x00000100UL
#define AttrHold           0x00000200UL
#define AttrXx2            0x00000400UL
#define AttrFileRequest    0x00000800UL
#define AttrReceiptRequest 0x00001000UL
#define AttrIsReceipt      0x00002000UL
#define AttrAuditRequest   0x00004000UL
#define AttrUpdateRequest  0x00008000UL
#define AttrScanned        0x00010000UL
#define AttrUidCarried     0x00020000UL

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
 * (little-endian) in the message frame, so this layout is a file format. */
typedef struct MsgHeader {
  uint32_t attributes;   /*   0  Attr* bits */
  char fromName[36];     /*   4  NUL-terminated */
  char toName[36];       /*  40  NUL-terminated */
  char subject[72];      /*  76  NUL-terminated */
  NetAddress origin;     /* 148 */
  NetAddress destination;/* 156 */
  MsgStamp writtenAt;    /* 164 */
  MsgStamp arrivedAt;    /* 168 */
  int16_t utcOffset;     /* 172 */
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

/* Memory hooks. Sizes are byte counts; a hook that fails returns NULL. */
typedef void *(*DovAllocHook)(size_t size);
typedef void (*DovFreeHook)(void *block);
typedef void *(*DovReallocHook)(void *block, size_t size);

/* The record given to MsgOpenApi. A hook field left NULL keeps the current
 * hook; the hooks are taken only when requiredVersion >= 1. The large hooks
 * serve the Squish index cache only. */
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
} ApiStartup;

struct AreaOps;

/* An open area: the common part. Engines allocate a MsgArea and keep their
 * own data behind engineData. */
typedef struct MsgArea {
  uint32_t magic;          /* AREA_MAGIC while open, 0 after close */
  uint16_t commonSize;     /* sizeof(MsgArea) */
  uint16_t kind;           /* the kind given to AreaOpen, KindEcho cleared */
  uint32_t messageCount;
  uint32_t currentNumber;  /* last message opened; 0 = before the first */
  uint32_t highestNumber;
  uint32_t highWater;
  uint16_t headerSize;     /* 238 */
  uint8_t locked;
  uint8_t isEcho;
  struct AreaOps *ops;     /* the area's own copy of its engine's table */
  void *engineData;
} MsgArea;

/* An open message: the common part; engines append their own fields. */
typedef struct MsgHandle {
  MsgArea *area;
  uint32_t magic;    /* MESSAGE_MAGIC while open, 0 after close */
  uint32_t position; /* current text position */
} MsgHandle;

/*
 * AreaOps: the 17 operations of an open area, in slot order. Every slot first
 * checks its MsgArea / MsgHandle (AreaHandleCheck / MessageHandleCheck) and
 * fails with ErrBadHandle when the check fails (the *.MSG TextLength and
 * ControlLength perform no check).
 *
 *  1 AreaClose(area) -> 0 / -1. Ends the area; magic becomes 0 and every
 *    block the area owns is released. Squish closes its open messages first;
 *    *.MSG refuses with ErrMessagesOpen while messages are open.
 *  2 MessageOpen(area, mode, number) -> handle / NULL. Resolves the special
 *    numbers against currentNumber. OpenRead/OpenChange/OpenReadChange need an
 *    existing message (ErrNotFound). OpenCreate with 0 makes a new message.
 *    On success position is 0 and currentNumber is the message's number
 *    (except after a Squish OpenCreate). The caller owns the handle until
 *    MessageClose.
 *  3 MessageClose(handle) -> 0 / -1. Releases the handle; magic becomes 0.
 *  4 MessageRead(handle, header|NULL, offset, textSize, text|NULL,
 *    controlSize, control|NULL) -> text bytes placed / 0xFFFFFFFF.
 *    Copies the 238-byte header, up to controlSize bytes of control
 *    information and up to textSize bytes of text from offset (no NUL added);
 *    position ends behind the last text byte read.
 *  5 MessageWrite(handle, append, header|NULL, text|NULL, textLength,
 *    totalTextLength, controlLength, control|NULL) -> 0 / -1.
 *  6 MessageKill(area, number) -> 0 / -1 (ErrNotFound when there is none).
 *  7 AreaLock(area) -> 0 / -1. Squish: nested area lock (ErrInUse when another
 *    program holds the base). *.MSG: succeeds.
 *  8 AreaUnlock(area) -> 0 / -1 (ErrNotLocked when not held).
 *  9 PositionSet(handle, position) -> 0 / -1.
 * 10 PositionGet(handle) -> position / 0xFFFFFFFF.
 * 11 NumberToUid(area, number) -> UID (Squish: 0 on failure).
 * 12 UidToNumber(area, uid, matchKind) -> number / 0 (ErrNotFound).
 * 13 HighWaterGet(area) -> number / 0xFFFFFFFF for a bad area.
 * 14 HighWaterSet(area, number) -> 0 / -1.
 * 15 TextLength(handle) -> bytes / 0xFFFFFFFF.
 * 16 ControlLength(handle) -> bytes / 0xFFFFFFFF.
 * 17 NextUid(area) -> UID / 0.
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

/* ---- library calls --------------------------------------------------------- */

/* Code of the last failure (ErrXxx). */
DOVARU_API extern uint16_t LastApiError;

/* Starts the library; always returns 0. Writes shareLoaded back. */
DOVARU_API int16_t MsgOpenApi(ApiStartup *startup);
/* Closes every Squish area still open; returns 0. */
DOVARU_API int16_t ApiClose(void);
/* Opens an area: kind with KindSquish -> Squish engine, else *.MSG. */
DOVARU_API MsgArea *AreaOpen(const char *path, uint16_t mode, uint16_t kind);
/* 1 when an area of that kind exists at path, else 0. */
DOVARU_API int16_t AreaExists(uint16_t kind, const char *path);
/* 0 when area is not NULL and carries AREA_MAGIC; else LastApiError 1, returns 1. */
DOVARU_API int16_t AreaHandleCheck(MsgArea *area);
/* 0 when handle carries MESSAGE_MAGIC and its area passes; else 1 (ErrBadHandle). */
DOVARU_API int16_t MessageHandleCheck(MsgHandle *handle);
/* Replaces every byte below 32 up to the NUL by a space; returns text. */
DOVARU_API char *BlankControlChars(char *text);

/* ---- control information (kludge lines) ---------------------------------- */
/* Kludge lines are the lines at the start of a message text that begin with
 * ^A (0x01) or with "AREA:". ControlInfo is their compact form: every line
 * behind one ^A, without its line end, NUL-terminated ("\1INTL ...\1FMPT 3").
 * Buffers returned here come from the allocation hook and are released with
 * ControlFree (or ControlValueFree, which is the same). Counts are 16 bits;
 * a kludge block is scanned no further than 65532 bytes. None of these set
 * LastApiError; running out of memory is their only failure. */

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
 * memory. *end receives the first byte after the block; *length (when
 * given) bounds the text and is reduced by the bytes the block occupied. */
DOVARU_API char *TextToControl(const char *text, const char **end, uint16_t *length);
/* A new text of CR-ended kludge lines for writing ("AREA:" parts lose their
 * ^A), or NULL without memory. */
DOVARU_API char *ControlToText(const char *control);
/* A new text holding the first part named name ("INTL 2:200/1 2:100/1"), or
 * NULL when there is none or memory runs out. */
DOVARU_API char *ControlValue(const char *control, const char *name);
/* Deletes in place every part that begins with name (a prefix match). */
DOVARU_API void ControlRemove(char *control, const char *name);
/* Moves INTL (zones and points, only when its nets and nodes agree with the
 * addresses), FMPT and TOPT out of control into the two addresses. */
DOVARU_API void ControlToAddresses(char *control, NetAddress *origin,
                                   NetAddress *destination);
/* Hands the INTL, FMPT and TOPT lines the header's addresses call for to
 * sink, one call per line; returns the total bytes handed over. */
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
 * 13 &LastApiError (data). */
typedef struct DovaruOrdinal {
  uint16_t ordinal;
  void *address;
} DovaruOrdinal;
DOVARU_API extern const DovaruOrdinal DovaruOrdinals[];

#ifdef __cplusplus
}
#endif
#endif /* DOVARU_H */
