// sq_format.h - the on-disk records of a Squish base and their codecs.
//
// Data file (.sqd): SquishBaseHeader at offset 0, then frames, each a
// FrameHeader followed by dwFrameLen body bytes. Index file (.sqi): an array
// of IndexEntry records, entry of message n at (n-1)*12. All little-endian.
// The structs below are the decoded, in-memory form; Encode*/Decode* are the
// only code that knows the byte layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dovaru/dovaru.h"

namespace dovaru {

constexpr uint32_t ID_FRAME = 0xAFAE4453u;
constexpr uint32_t NULL_FRAME = 0;
constexpr uint16_t ID_HIDX = 0x9FEE;

constexpr uint16_t FRAME_KIND_MESSAGE = 0;
constexpr uint16_t FRAME_KIND_FREE = 1;
constexpr uint16_t FRAME_KIND_UPDATING = 3;
// The kinds on the message chain: a message, and one that another writer is
// replacing right now.
inline bool IsChainKind(uint16_t kind) {
  return kind == FRAME_KIND_MESSAGE || kind == FRAME_KIND_UPDATING;
}

constexpr uint32_t kBaseHeaderSize = 256;
constexpr uint32_t kFrameHeaderSize = 28;
constexpr uint32_t kIndexEntrySize = 12;
constexpr uint32_t kMsgHeaderSize = 238;
constexpr uint32_t kMaxMessageCount = 1000000;
constexpr uint32_t kBaseNameSize = 80;

// Frame offsets and entry numbers are signed 32-bit values in the file
// format and are compared as such wherever they meet a bound: an offset with
// the top bit set lies below the base header, never beyond the end of data.
inline int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

// cbBaseHeader lies below this.
constexpr uint32_t kBaseHeaderSizeBound = 1024;

struct SquishBaseHeader {
  uint16_t cbBaseHeader;      //   0
  uint16_t reserved1;         //   2
  uint32_t dwMessageCount;    //   4
  uint32_t dwHighestNumber;   //   8
  uint32_t dwKeepFirst;       //  12
  uint32_t dwHighWaterMark;   //  16
  uint32_t dwNextUid;         //  20
  char szBaseName[80];        //  24
  uint32_t foFirst;           // 104
  uint32_t foLast;            // 108
  uint32_t foFreeHead;        // 112
  uint32_t foFreeTail;        // 116
  uint32_t foEndOfData;       // 120
  uint32_t dwMessageLimit;    // 124
  uint16_t wAuxLimit;         // 128
  uint16_t cbFrameHeader;     // 130
  uint8_t reserved2[124];     // 132
};

struct FrameHeader {
  uint32_t dwFrameId;    //  0
  uint32_t foNextFrame;  //  4
  uint32_t foPrevFrame;  //  8
  uint32_t dwFrameLen;   // 12
  uint32_t dwMessageLen; // 16
  uint32_t dwControlLen; // 20
  uint16_t wFrameKind;   // 24
  uint16_t wReserved;    // 26
};

struct IndexEntry {
  uint32_t foFrame;    // 0
  uint32_t dwUid;      // 4
  uint32_t dwNameHash; // 8
};

void EncodeBaseHeader(const SquishBaseHeader &h, uint8_t out[kBaseHeaderSize]);
void DecodeBaseHeader(const uint8_t in[kBaseHeaderSize], SquishBaseHeader *h);
void EncodeFrameHeader(const FrameHeader &f, uint8_t out[kFrameHeaderSize]);
void DecodeFrameHeader(const uint8_t in[kFrameHeaderSize], FrameHeader *f);
void EncodeIndexEntry(const IndexEntry &e, uint8_t out[kIndexEntrySize]);
void DecodeIndexEntry(const uint8_t in[kIndexEntrySize], IndexEntry *e);
// The 238-byte stored MsgHeader (field by field, little-endian).
void EncodeMsgHeader(const MsgHeader &m, uint8_t out[kMsgHeaderSize]);
void DecodeMsgHeader(const uint8_t in[kMsgHeaderSize], MsgHeader *m);

// 31-bit hash of a NUL-terminated name (case-insensitive for A-Z).
uint32_t NameHash(const char *name);
// An index entry's dwNameHash for a message: the hash of its toName (36
// bytes, NUL-terminated or not), with the top bit set when it is read.
uint32_t IndexNameHash(const MsgHeader &m);

// ---- the rules a base keeps ---------------------------------------------------------
// Each rule of the base header by name: the engine refuses a base at the
// first one broken, dvcheck reports every one broken.
enum HeaderRule : int {
  kCountIsHighest,     // dwMessageCount equals dwHighestNumber
  kCountWithinNextUid, // both at most dwNextUid + 1, the sum taken in 32 bits
  kCountWithinLimit,   // dwMessageCount at most kMaxMessageCount
  kBaseHeaderLength,   // cbBaseHeader from 256 to kBaseHeaderSizeBound - 1
  kFrameHeaderLength,  // cbFrameHeader at least 28: a shorter one puts every
                       // message header on top of its own frame header
  kFirstWithinData,    // foFirst at most foEndOfData (as signed values)
  kLastWithinData,     // foLast likewise
  kFreeHeadWithinData, // foFreeHead likewise
  kFreeTailWithinData, // foFreeTail likewise
  kEndOfDataSet,       // foEndOfData is not 0
  kHeaderRuleCount,
};
bool KeepsHeaderRule(const SquishBaseHeader &h, HeaderRule rule);
// The first rule the header breaks; kHeaderRuleCount when it keeps them all.
HeaderRule FirstBrokenHeaderRule(const SquishBaseHeader &h);

// A message frame's lengths: the message within the frame, holding the
// 238-byte header and the control information.
bool MessageLengthsFit(const FrameHeader &f);

// A blank index entry: foFrame 0, dwUid and dwNameHash all ones.
constexpr IndexEntry kBlankEntry = {0, 0xFFFFFFFFu, 0xFFFFFFFFu};

// ---- the journal beside a base --------------------------------------------------------
// While a DovARU program changes a base under byte 0, and after such a
// change was interrupted, its journal lies beside the base, named after the
// data file as it is stored: FIDO.SQD -> FIDO.dvj. Other programs never
// look at it.
constexpr char kJournalSuffix[] = ".dvj";
// The journal's name for the data file's stored name, into out; false when
// the name is shorter than its extension or out has no room.
bool JournalNameFor(const char *dataFile, char *out, size_t size);
// True when the journal of that name was left by a pack (sq_pack.cpp).
bool JournalOfPack(const char *journalFile);

} // namespace dovaru
