// sdm_stored.cpp - the 190-byte stored header of a *.MSG file <-> MsgHeader.
#include <cstring>

#include "dovaru/sys/coding.h"
#include "dovaru/sys/sdm_format.h"
#include "core/stamp.h"

namespace dovaru {
namespace {

// Copies a stored text field into a header field of the same or larger size;
// the copy always ends in NUL within the stored field's width.
void TextFromStored(const uint8_t *stored, uint16_t width, char *out) {
  std::memcpy(out, stored, width);
  out[width - 1] = '\0';
}

// At most width - 1 characters and a NUL; the rest of the field stays 0.
void TextToStored(const char *text, uint16_t width, uint8_t *out) {
  size_t n = strnlen(text, width - 1u);
  std::memcpy(out, text, n);
}

MsgStamp DecodeStamp(const uint8_t *p) {
  return MsgStamp{DecodeFixed16(p), DecodeFixed16(p + 2)};
}

void EncodeStamp(uint8_t *p, const MsgStamp &stamp) {
  EncodeFixed16(p, stamp.date);
  EncodeFixed16(p + 2, stamp.time);
}

// A stored stamp is trusted when plausible; otherwise the date text decides.
MsgStamp StampOrDateText(const uint8_t *p, char dateText[kAsciiDateSize]) {
  MsgStamp stamp = DecodeStamp(p);
  if (!StampPlausible(&stamp)) AsciiToStamp(dateText, &stamp);
  return stamp;
}

uint16_t OriginPoint(const uint8_t *stored) {
  uint16_t point = DecodeFixed16(stored + kStoredOrigPoint);
  uint16_t complement = DecodeFixed16(stored + kStoredPointComplement);
  return point != 0 && point == static_cast<uint16_t>(~complement) ? point : 0;
}

// A link is a 16-bit message number on disk; one that does not fit is no
// link at all rather than a link to some other message.
uint16_t StoredLink(uint32_t number) {
  return number <= kMaxMessageNumber ? static_cast<uint16_t>(number) : 0;
}

} // namespace

void StoredToHeader(const uint8_t stored[kStoredHeaderSize], MsgHeader *header,
                    uint16_t defaultZone) {
  std::memset(header, 0, sizeof *header);
  TextFromStored(stored + kStoredFromName, 36, header->fromName);
  TextFromStored(stored + kStoredToName, 36, header->toName);
  TextFromStored(stored + kStoredSubject, 72, header->subject);
  char dateText[kAsciiDateSize];
  TextFromStored(stored + kStoredDateText, kAsciiDateSize, dateText);

  header->origin = NetAddress{defaultZone, DecodeFixed16(stored + kStoredOrigNet),
                              DecodeFixed16(stored + kStoredOrigNode), OriginPoint(stored)};
  header->destination = NetAddress{defaultZone, DecodeFixed16(stored + kStoredDestNet),
                                   DecodeFixed16(stored + kStoredDestNode), 0};
  header->writtenAt = StampOrDateText(stored + kStoredWritten, dateText);
  header->arrivedAt = StampOrDateText(stored + kStoredArrived, dateText);
  // Taken after the stamps: an empty date text has received the current time.
  std::memcpy(header->asciiDate, dateText, kAsciiDateSize);
  header->utcOffset = 0;
  header->replyTo = DecodeFixed16(stored + kStoredReplyTo);
  header->replies[0] = DecodeFixed16(stored + kStoredNextReply);
  header->attributes = DecodeFixed16(stored + kStoredAttributes);
}

void HeaderToStored(const MsgHeader *header, uint8_t stored[kStoredHeaderSize]) {
  std::memset(stored, 0, kStoredHeaderSize);
  TextToStored(header->fromName, 36, stored + kStoredFromName);
  TextToStored(header->toName, 36, stored + kStoredToName);
  TextToStored(header->subject, 72, stored + kStoredSubject);
  if (header->asciiDate[0] != '\0') {
    TextToStored(header->asciiDate, kAsciiDateSize, stored + kStoredDateText);
  } else {
    char dateText[kAsciiDateSize] = {};
    StampToAscii(&header->writtenAt, dateText);
    TextToStored(dateText, kAsciiDateSize, stored + kStoredDateText);
  }
  const NetAddress &o = header->origin;
  const NetAddress &d = header->destination;
  EncodeFixed16(stored + kStoredOrigNet, o.net);
  EncodeFixed16(stored + kStoredOrigNode, o.node);
  if (o.point != 0) {
    EncodeFixed16(stored + kStoredOrigPoint, o.point);
    EncodeFixed16(stored + kStoredPointComplement, static_cast<uint16_t>(~o.point));
  }
  EncodeFixed16(stored + kStoredDestNet, d.net);
  EncodeFixed16(stored + kStoredDestNode, d.node);
  EncodeStamp(stored + kStoredWritten, header->writtenAt);
  EncodeStamp(stored + kStoredArrived, header->arrivedAt);
  EncodeFixed16(stored + kStoredReplyTo, StoredLink(header->replyTo));
  EncodeFixed16(stored + kStoredNextReply, StoredLink(header->replies[0]));
  EncodeFixed16(stored + kStoredAttributes, static_cast<uint16_t>(header->attributes));
}

} // namespace dovaru
