// sdm_format.h - the on-disk form of a *.MSG area: file naming, the 190-byte
// stored header (the FidoNet *.MSG header as this library uses it) and
// its codec, and the high-water message.
//
// Message n of an area is the file "<directory>/<n>.msg" (n in decimal, no
// leading zeros, 1..65535); the file starts with the stored header, followed
// by the body: the kludge block and then the text. Zones are not in the
// header; they travel in the INTL kludge line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dovaru/dovaru.h"

namespace dovaru {

constexpr uint32_t kStoredHeaderSize = 190;
// Numbers stored in the header are 16 bits, and so are the file names other
// FidoNet programs expect: no message of an area has a larger number.
constexpr uint32_t kMaxMessageNumber = 0xFFFF;

// ---- file names -----------------------------------------------------------------
// A message is the file "<number>.msg" of its directory; the letter case of
// ".msg" is kept as the directory spells it, so that the file is opened and
// removed by its exact name.
enum NameForm : uint32_t {
  kFormLower = 0,   // n.msg
  kFormUpperM = 1,  // bit set: 'M'
  kFormUpperS = 2,  // bit set: 'S'
  kFormUpperG = 4,  // bit set: 'G'
};
// True for "<digits>.msg" in any letter case, digits without leading zero,
// number 1..kMaxMessageNumber; gives the number and the spelling.
bool ParseMessageFileName(const char *name, uint32_t *number, uint32_t *form);

// Offsets of the stored header's fields.
enum StoredOffset : uint16_t {
  kStoredFromName = 0,
  kStoredToName = 36,
  kStoredSubject = 72,
  kStoredDateText = 144,
  kStoredOrigPoint = 164,      // other programs' times-read word
  kStoredDestNode = 166,
  kStoredOrigNode = 168,
  kStoredPointComplement = 170, // other programs' cost word
  kStoredOrigNet = 172,
  kStoredDestNet = 174,
  kStoredWritten = 176,
  kStoredArrived = 180,
  kStoredReplyTo = 184,
  kStoredAttributes = 186,
  kStoredNextReply = 188,
};

struct StoredField {
  uint16_t offset;
  uint16_t width; // bytes
  const char *field;
  const char *meaning;
};

// The layout, once: offset, width, field, meaning. Contiguous, 190 bytes.
inline constexpr StoredField kStoredHeaderLayout[] = {
    {kStoredFromName, 36, "fromName", "sender's name, NUL-terminated (35 characters at most)"},
    {kStoredToName, 36, "toName", "addressee's name, NUL-terminated"},
    {kStoredSubject, 72, "subject", "subject, NUL-terminated"},
    {kStoredDateText, 20, "dateText", "FidoNet date text, NUL-terminated"},
    {kStoredOrigPoint, 2, "origPoint",
     "origin point when not 0 and the cost word holds its complement (times-read)"},
    {kStoredDestNode, 2, "destNode", "destination node"},
    {kStoredOrigNode, 2, "origNode", "origin node"},
    {kStoredPointComplement, 2, "pointComplement",
     "bitwise complement of origPoint when that carries the point, else 0 (cost)"},
    {kStoredOrigNet, 2, "origNet", "origin net"},
    {kStoredDestNet, 2, "destNet", "destination net"},
    {kStoredWritten, 4, "written", "MsgStamp written (date word, then time word)"},
    {kStoredArrived, 4, "arrived", "MsgStamp arrived"},
    {kStoredReplyTo, 2, "replyTo", "number of the message this one replies to; 0 = none"},
    {kStoredAttributes, 2, "attributes", "attribute bits 0 to 15"},
    {kStoredNextReply, 2, "nextReply", "number of the next reply; 0 = none"},
};

constexpr bool LayoutIsContiguous() {
  uint32_t at = 0;
  for (const StoredField &f : kStoredHeaderLayout) {
    if (f.offset != at) return false;
    at += f.width;
  }
  return at == kStoredHeaderSize;
}
static_assert(LayoutIsContiguous(), "the stored header fields tile its 190 bytes");

// Stored header -> MsgHeader. Zones become defaultZone (the kludges may
// change them later); dates come from the stamps when plausible, else from
// the date text.
void StoredToHeader(const uint8_t stored[kStoredHeaderSize], MsgHeader *header,
                    uint16_t defaultZone);
// MsgHeader -> stored header. Fields not stored are 0; a reply link that
// does not fit 16 bits is stored as 0 (none), never as another number.
void HeaderToStored(const MsgHeader *header, uint8_t stored[kStoredHeaderSize]);

// The sender name that marks message 1 as the high-water message.
inline constexpr char kHighWaterName[] = "-=|\xFFSquishMail\xFF|=-";
static_assert(sizeof kHighWaterName - 1 == 18, "18 bytes");
inline constexpr char kHighWaterSubject[] = "High wadda' mark";
constexpr uint32_t kHighWaterAttributes = AttrPrivate | AttrRead | AttrSent | AttrLocal;

} // namespace dovaru
