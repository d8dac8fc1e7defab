// squish_builder.h - writes Squish bases (.sqd + .sqi) byte by byte from the
// on-disk layout, and reads them back, without any of the engine's code.
//
// The engine is tested against files this module writes, and the files the
// engine leaves behind are judged by this module's reader and checker, so
// nothing here may share code with dovaru/squish/: the little-endian
// writing, the record layouts and NameHash are written out again below.
//
// A SquishFixture describes a base: the header fields (defaults of a new
// base; every derived field is computed from the frames unless overridden),
// the frames in FILE order, the message chain and the free chain as lists of
// frame positions (either may differ from file order), and the index
// (computed from the message chain unless given, plus optional entries past
// the count). Write() lays it out and records where each frame landed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"

namespace testsupport {

// ---- constants of the layout -------------------------------------------------
constexpr uint32_t kSqIdFrame = 0xAFAE4453u;
constexpr uint32_t kSqBaseHeaderLen = 256;
constexpr uint32_t kSqFrameHeaderLen = 28;
constexpr uint32_t kSqIndexEntryLen = 12;
constexpr uint32_t kSqMsgHeaderLen = 238;
constexpr uint16_t kSqKindMessage = 0;
constexpr uint16_t kSqKindFree = 1;
constexpr uint16_t kSqKindUpdating = 3;

// ---- stamps and message headers -------------------------------------------
// Packed date/time of the given local calendar values (year >= 1980).
MsgStamp MakeStamp(int year, int month, int day, int hour = 0, int minute = 0,
                   int second = 0);
// A header with the names, subject, attributes and written/arrived stamp set.
MsgHeader MakeHeader(const std::string &to, const std::string &from = "Sender",
                     const std::string &subject = "Subject", uint32_t attributes = 0,
                     MsgStamp written = MakeStamp(2024, 1, 1, 12, 0, 0));

// The 238 bytes a frame stores for a message header.
std::vector<uint8_t> StoredHeaderBytes(const MsgHeader &header);

// The 31-bit name hash of the index, computed from its definition.
uint32_t SqNameHash(const std::string &name);
// dwNameHash of an index entry for a message header (bit 31 = AttrRead).
uint32_t SqIndexHash(const MsgHeader &header);

// ---- the fixture -------------------------------------------------------------
struct FixtureFrame {
  uint16_t kind = kSqKindMessage;
  uint16_t reserved = 0;
  MsgHeader header{};    // message frames only
  std::string control;   // message frames only
  std::string text;      // message frames only
  uint32_t slack = 0;    // body bytes past the message (the whole body of a free frame)
  uint8_t slackFill = 0xA5;
  std::optional<uint32_t> uid; // index UID; default: chain position based
  // Overrides of the computed frame header fields.
  std::optional<uint32_t> frameId, next, prev, frameLen, messageLen, controlLen;
};

struct FixtureIndexEntry {
  uint32_t foFrame;
  uint32_t dwUid;
  uint32_t dwNameHash;
};
constexpr FixtureIndexEntry kSqBlankEntry = {0, 0xFFFFFFFFu, 0xFFFFFFFFu};

struct FixtureBaseHeader {
  uint16_t cbBaseHeader = 256;
  uint16_t reserved1 = 0;
  uint32_t dwKeepFirst = 0;
  uint32_t dwHighWaterMark = 0;
  std::string szBaseName;
  uint32_t dwMessageLimit = 0;
  uint16_t wAuxLimit = 0;
  uint16_t cbFrameHeader = 28;
  // Derived from the frames unless set.
  std::optional<uint32_t> dwMessageCount, dwHighestNumber, dwNextUid;
  std::optional<uint32_t> foFirst, foLast, foFreeHead, foFreeTail, foEndOfData;
};

struct WrittenBase {
  std::string path;                  // area path (no extension)
  std::string sqd, sqi;              // the two file names
  std::vector<uint32_t> frameOffsets; // per frame, in file order
  std::vector<uint32_t> messageUids;  // per message number (index 0 = message 1)
  uint32_t endOfData = 0;
};

struct SquishFixture {
  FixtureBaseHeader header;
  std::vector<FixtureFrame> frames; // file order
  // Positions in `frames`. When unset: every kind-0/3 frame in file order,
  // and every kind-1 frame in file order.
  std::optional<std::vector<size_t>> messageChain;
  std::optional<std::vector<size_t>> freeChain;
  // The whole index; when unset it is computed from the message chain.
  std::optional<std::vector<FixtureIndexEntry>> index;
  // Entries written after the index (blank or stale entries past the count).
  std::vector<FixtureIndexEntry> extraIndex;

  // Convenience: appends a message frame / a free frame with `bodyLen` body
  // bytes, returning its position in `frames`.
  size_t AddMessage(const MsgHeader &header, const std::string &text = "text",
                    const std::string &control = "", uint32_t slack = 0);
  size_t AddFree(uint32_t bodyLen);

  // Lays out and writes dir/name.sqd and dir/name.sqi. Aborts the test
  // program on an I/O failure (the test cannot go on without its files).
  WrittenBase Write(const std::string &dir, const std::string &name) const;
};

// n messages "Message k" to "User k" (k from 1), written 2024-01-k, text "Text k".
SquishFixture SimpleBase(uint32_t n);

// ---- damaging written files (offsets are file offsets) ------------------------
std::vector<uint8_t> ReadAll(const std::string &file);
void WriteAll(const std::string &file, const std::vector<uint8_t> &bytes);
void SetByte(const std::string &file, uint64_t offset, uint8_t value);
void SetU16(const std::string &file, uint64_t offset, uint16_t value);
void SetU32(const std::string &file, uint64_t offset, uint32_t value);
uint32_t GetU32(const std::string &file, uint64_t offset);
void Truncate(const std::string &file, uint64_t length);
uint64_t FileLength(const std::string &file);

// ---- little-endian fields in memory ------------------------------------------
// Byte by byte with shifts, whatever the host's byte order.
uint16_t Get16(const uint8_t *p);
uint32_t Get32(const uint8_t *p);
void Put32(uint8_t *p, uint32_t v);
// The field at `at` of bytes, whose bytes past the end read as zero (a
// file cut short anywhere).
uint32_t Get32At(const std::vector<uint8_t> &bytes, size_t at);

// Offsets of the base header fields (for SetU32 on the .sqd).
namespace sqoff {
constexpr uint32_t cbBaseHeader = 0, dwMessageCount = 4, dwHighestNumber = 8,
                   dwKeepFirst = 12, dwHighWaterMark = 16, dwNextUid = 20,
                   szBaseName = 24, foFirst = 104, foLast = 108, foFreeHead = 112,
                   foFreeTail = 116, foEndOfData = 120, dwMessageLimit = 124,
                   wAuxLimit = 128, cbFrameHeader = 130;
// Offsets inside a frame header.
constexpr uint32_t dwFrameId = 0, foNextFrame = 4, foPrevFrame = 8, dwFrameLen = 12,
                   dwMessageLen = 16, dwControlLen = 20, wFrameKind = 24;
} // namespace sqoff

// ---- a scratch directory for one test ---------------------------------------------
// Made under $TMPDIR (or /tmp) on construction, removed with its files on
// destruction.
class SquishScratch {
 public:
  SquishScratch();
  ~SquishScratch();
  SquishScratch(const SquishScratch &) = delete;
  SquishScratch &operator=(const SquishScratch &) = delete;
  const std::string &dir() const { return dir_; }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// ---- independent reader ------------------------------------------------------
struct DumpBaseHeader {
  uint16_t cbBaseHeader, reserved1;
  uint32_t dwMessageCount, dwHighestNumber, dwKeepFirst, dwHighWaterMark, dwNextUid;
  std::string szBaseName;
  uint32_t foFirst, foLast, foFreeHead, foFreeTail, foEndOfData, dwMessageLimit;
  uint16_t wAuxLimit, cbFrameHeader;
  bool reserved2Zero;
};

struct DumpFrame {
  uint32_t offset;
  uint32_t dwFrameId, foNextFrame, foPrevFrame, dwFrameLen, dwMessageLen, dwControlLen;
  uint16_t wFrameKind, wReserved;
  MsgHeader header{}; // decoded when the body holds at least 238 bytes
  std::string control, text;
};

struct SquishDump {
  std::string error; // non-empty when the files could not be read at all
  uint64_t dataLength = 0, indexLength = 0;
  DumpBaseHeader header{};
  std::vector<DumpFrame> frames;         // file-order walk from the header's end
  std::vector<FixtureIndexEntry> index;  // every whole entry of the .sqi
  std::string walkError;                 // why the file-order walk stopped early

  const DumpFrame *FrameAt(uint32_t offset) const;
  // Frame offsets along the chain from `head` (stops on a loop or a bad link).
  std::vector<uint32_t> Chain(uint32_t head) const;
  std::vector<uint32_t> MessageChain() const { return Chain(header.foFirst); }
  std::vector<uint32_t> FreeChain() const { return Chain(header.foFreeHead); }
  // Messages in number order (message 1 first), as frames.
  std::vector<const DumpFrame *> Messages() const;
  // UIDs of messages 1..count from the index.
  std::vector<uint32_t> Uids() const;
};

SquishDump ReadBase(const std::string &path);
// The same from the two files' bytes (a base held in memory).
SquishDump ReadBaseBytes(const std::vector<uint8_t> &data, const std::vector<uint8_t> &index);
// Every inconsistency found; empty when the base is sound.
std::vector<std::string> CheckConsistency(const SquishDump &dump);
// ReadBase + CheckConsistency, joined into one text ("" when sound).
std::string BaseProblems(const std::string &path);

} // namespace testsupport
