// sq_format.cpp - byte layouts of the Squish records and the name hash.
//
// Each record has one encoder and one decoder, and each pair carries the
// record's layout table. Nothing else in the engine knows these offsets.
#include "dovaru/sys/sq_format.h"

#include <cstring>

#include "dovaru/sys/coding.h"

namespace dovaru {

// SquishBaseHeader, 256 bytes at offset 0 of the data file.
//
//   offset width  field
//        0    16  cbBaseHeader
//        2    16  reserved
//        4    32  dwMessageCount
//        8    32  dwHighestNumber
//       12    32  dwKeepFirst
//       16    32  dwHighWaterMark
//       20    32  dwNextUid
//       24  80 B  szBaseName (NUL-terminated)
//      104    32  foFirst
//      108    32  foLast
//      112    32  foFreeHead
//      116    32  foFreeTail
//      120    32  foEndOfData
//      124    32  dwMessageLimit
//      128    16  wAuxLimit
//      130    16  cbFrameHeader
//      132 124 B  reserved
void EncodeBaseHeader(const SquishBaseHeader &h, uint8_t out[kBaseHeaderSize]) {
  EncodeFixed16(out + 0, h.cbBaseHeader);
  EncodeFixed16(out + 2, h.reserved1);
  EncodeFixed32(out + 4, h.dwMessageCount);
  EncodeFixed32(out + 8, h.dwHighestNumber);
  EncodeFixed32(out + 12, h.dwKeepFirst);
  EncodeFixed32(out + 16, h.dwHighWaterMark);
  EncodeFixed32(out + 20, h.dwNextUid);
  std::memcpy(out + 24, h.szBaseName, kBaseNameSize);
  EncodeFixed32(out + 104, h.foFirst);
  EncodeFixed32(out + 108, h.foLast);
  EncodeFixed32(out + 112, h.foFreeHead);
  EncodeFixed32(out + 116, h.foFreeTail);
  EncodeFixed32(out + 120, h.foEndOfData);
  EncodeFixed32(out + 124, h.dwMessageLimit);
  EncodeFixed16(out + 128, h.wAuxLimit);
  EncodeFixed16(out + 130, h.cbFrameHeader);
  std::memcpy(out + 132, h.reserved2, sizeof h.reserved2);
}

void DecodeBaseHeader(const uint8_t in[kBaseHeaderSize], SquishBaseHeader *h) {
  h->cbBaseHeader = DecodeFixed16(in + 0);
  h->reserved1 = DecodeFixed16(in + 2);
  h->dwMessageCount = DecodeFixed32(in + 4);
  h->dwHighestNumber = DecodeFixed32(in + 8);
  h->dwKeepFirst = DecodeFixed32(in + 12);
  h->dwHighWaterMark = DecodeFixed32(in + 16);
  h->dwNextUid = DecodeFixed32(in + 20);
  std::memcpy(h->szBaseName, in + 24, kBaseNameSize);
  h->foFirst = DecodeFixed32(in + 104);
  h->foLast = DecodeFixed32(in + 108);
  h->foFreeHead = DecodeFixed32(in + 112);
  h->foFreeTail = DecodeFixed32(in + 116);
  h->foEndOfData = DecodeFixed32(in + 120);
  h->dwMessageLimit = DecodeFixed32(in + 124);
  h->wAuxLimit = DecodeFixed16(in + 128);
  h->cbFrameHeader = DecodeFixed16(in + 130);
  std::memcpy(h->reserved2, in + 132, sizeof h->reserved2);
}

// FrameHeader, 28 bytes at the frame's offset in the data file.
//
//   offset width  field
//        0    32  dwFrameId (ID_FRAME)
//        4    32  foNextFrame
//        8    32  foPrevFrame
//       12    32  dwFrameLen
//       16    32  dwMessageLen
//       20    32  dwControlLen
//       24    16  wFrameKind
//       26    16  reserved
void EncodeFrameHeader(const FrameHeader &f, uint8_t out[kFrameHeaderSize]) {
  EncodeFixed32(out + 0, f.dwFrameId);
  EncodeFixed32(out + 4, f.foNextFrame);
  EncodeFixed32(out + 8, f.foPrevFrame);
  EncodeFixed32(out + 12, f.dwFrameLen);
  EncodeFixed32(out + 16, f.dwMessageLen);
  EncodeFixed32(out + 20, f.dwControlLen);
  EncodeFixed16(out + 24, f.wFrameKind);
  EncodeFixed16(out + 26, f.wReserved);
}

void DecodeFrameHeader(const uint8_t in[kFrameHeaderSize], FrameHeader *f) {
  f->dwFrameId = DecodeFixed32(in + 0);
  f->foNextFrame = DecodeFixed32(in + 4);
  f->foPrevFrame = DecodeFixed32(in + 8);
  f->dwFrameLen = DecodeFixed32(in + 12);
  f->dwMessageLen = DecodeFixed32(in + 16);
  f->dwControlLen = DecodeFixed32(in + 20);
  f->wFrameKind = DecodeFixed16(in + 24);
  f->wReserved = DecodeFixed16(in + 26);
}

// IndexEntry, 12 bytes; the entry of message n is at (n-1)*12 of the index.
//
//   offset width  field
//        0    32  foFrame
//        4    32  dwUid
//        8    32  dwNameHash (bits 0-30 NameHash(toName), bit 31 AttrRead)
void EncodeIndexEntry(const IndexEntry &e, uint8_t out[kIndexEntrySize]) {
  EncodeFixed32(out + 0, e.foFrame);
  EncodeFixed32(out + 4, e.dwUid);
  EncodeFixed32(out + 8, e.dwNameHash);
}

void DecodeIndexEntry(const uint8_t in[kIndexEntrySize], IndexEntry *e) {
  e->foFrame = DecodeFixed32(in + 0);
  e->dwUid = DecodeFixed32(in + 4);
  e->dwNameHash = DecodeFixed32(in + 8);
}

namespace {

void EncodeAddress(uint8_t *out, const NetAddress &a) {
  EncodeFixed16(out + 0, a.zone);
  EncodeFixed16(out + 2, a.net);
  EncodeFixed16(out + 4, a.node);
  EncodeFixed16(out + 6, a.point);
}

NetAddress DecodeAddress(const uint8_t *in) {
  NetAddress a;
  a.zone = DecodeFixed16(in + 0);
  a.net = DecodeFixed16(in + 2);
  a.node = DecodeFixed16(in + 4);
  a.point = DecodeFixed16(in + 6);
  return a;
}

void EncodeStamp(uint8_t *out, const MsgStamp &s) {
  EncodeFixed16(out + 0, s.date);
  EncodeFixed16(out + 2, s.time);
}

MsgStamp DecodeStamp(const uint8_t *in) {
  MsgStamp s;
  s.date = DecodeFixed16(in + 0);
  s.time = DecodeFixed16(in + 2);
  return s;
}

} // namespace

// MsgHeader as stored in a message frame, 238 bytes.
//
//   offset width  field
//        0    32  attributes
//        4  36 B  fromName
//       40  36 B  toName
//       76  72 B  subject
//      148    64  origin (zone, net, node, point: 16 bits each)
//      156    64  destination (same)
//      164    32  writtenAt (date 16, time 16)
//      168    32  arrivedAt (date 16, time 16)
//      172    16  utcOffset (signed)
//      174    32  replyTo
//      178 10x32  replies
//      218  20 B  asciiDate
void EncodeMsgHeader(const MsgHeader &m, uint8_t out[kMsgHeaderSize]) {
  EncodeFixed32(out + 0, m.attributes);
  std::memcpy(out + 4, m.fromName, 36);
  std::memcpy(out + 40, m.toName, 36);
  std::memcpy(out + 76, m.subject, 72);
  EncodeAddress(out + 148, m.origin);
  EncodeAddress(out + 156, m.destination);
  EncodeStamp(out + 164, m.writtenAt);
  EncodeStamp(out + 168, m.arrivedAt);
  EncodeFixed16(out + 172, static_cast<uint16_t>(m.utcOffset));
  EncodeFixed32(out + 174, m.replyTo);
  for (int i = 0; i < 10; ++i) EncodeFixed32(out + 178 + 4 * i, m.replies[i]);
  std::memcpy(out + 218, m.asciiDate, 20);
}

void DecodeMsgHeader(const uint8_t in[kMsgHeaderSize], MsgHeader *m) {
  m->attributes = DecodeFixed32(in + 0);
  std::memcpy(m->fromName, in + 4, 36);
  std::memcpy(m->toName, in + 40, 36);
  std::memcpy(m->subject, in + 76, 72);
  m->origin = DecodeAddress(in + 148);
  m->destination = DecodeAddress(in + 156);
  m->writtenAt = DecodeStamp(in + 164);
  m->arrivedAt = DecodeStamp(in + 168);
  m->utcOffset = static_cast<int16_t>(DecodeFixed16(in + 172));
  m->replyTo = DecodeFixed32(in + 174);
  for (int i = 0; i < 10; ++i) m->replies[i] = DecodeFixed32(in + 178 + 4 * i);
  std::memcpy(m->asciiDate, in + 218, 20);
}

// The hash shared with every other program that reads the index: ASCII
// letters fold to lower case, and the byte FF counts as all ones. The OR of
// the top nibble (where a classic ELF hash would XOR and clear it) is part
// of the stored format and must not be "fixed".
uint32_t NameHash(const char *name) {
  uint32_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
    uint32_t v = *p;
    if (v >= 'A' && v <= 'Z') v += 32;
    else if (v == 0xFF) v = 0xFFFFFFFFu;
    h = h * 16 + v;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h |= g >> 24;
  }
  return h & 0x7FFFFFFFu;
}

uint32_t IndexNameHash(const MsgHeader &m) {
  char toName[sizeof m.toName + 1];
  std::memcpy(toName, m.toName, sizeof m.toName);
  toName[sizeof m.toName] = '\0';
  return NameHash(toName) | ((m.attributes & AttrRead) ? 0x80000000u : 0u);
}

// ---- rules ---------------------------------------------------------------------------

bool KeepsHeaderRule(const SquishBaseHeader &h, HeaderRule rule) {
  const uint32_t uidBound = h.dwNextUid + 1u; // the sum wraps in 32 bits
  auto withinData = [&h](uint32_t fo) { return Signed(fo) <= Signed(h.foEndOfData); };
  switch (rule) {
  case kCountIsHighest: return h.dwMessageCount == h.dwHighestNumber;
  case kCountWithinNextUid: return h.dwMessageCount <= uidBound && h.dwHighestNumber <= uidBound;
  case kCountWithinLimit: return h.dwMessageCount <= kMaxMessageCount;
  case kBaseHeaderLength: return h.cbBaseHeader >= kBaseHeaderSize && h.cbBaseHeader < kBaseHeaderSizeBound;
  case kFrameHeaderLength: return h.cbFrameHeader >= kFrameHeaderSize;
  case kFirstWithinData: return withinData(h.foFirst);
  case kLastWithinData: return withinData(h.foLast);
  case kFreeHeadWithinData: return withinData(h.foFreeHead);
  case kFreeTailWithinData: return withinData(h.foFreeTail);
  case kEndOfDataSet: return h.foEndOfData != 0;
  case kHeaderRuleCount: break;
  }
  return true;
}

HeaderRule FirstBrokenHeaderRule(const SquishBaseHeader &h) {
  int rule = 0;
  while (rule < kHeaderRuleCount && KeepsHeaderRule(h, static_cast<HeaderRule>(rule))) ++rule;
  return static_cast<HeaderRule>(rule);
}

bool MessageLengthsFit(const FrameHeader &f) {
  return f.dwMessageLen <= f.dwFrameLen &&
         f.dwMessageLen >= static_cast<uint64_t>(kMsgHeaderSize) + f.dwControlLen;
}

bool JournalNameFor(const char *dataFile, char *out, size_t size) {
  const size_t length = std::strlen(dataFile);
  if (length < 4 || length - 4 + sizeof kJournalSuffix > size) return false;
  std::memcpy(out, dataFile, length - 4);
  std::memcpy(out + length - 4, kJournalSuffix, sizeof kJournalSuffix);
  return true;
}

} // namespace dovaru
