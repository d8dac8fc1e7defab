// squish_builder.cpp - Squish fixture writer, reader and checker. Shares no
// code with the engine: every field is placed and taken with the shifts
// below, at the offsets of the on-disk layout.
#include "tests/support/squish_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

namespace testsupport {

// ---- little-endian bytes -------------------------------------------------------
uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Little-endian: p[0] is the lowest byte, so the bytes 01 02 03 04 give 0x04030201.
uint32_t Get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// The inverse of Get32: the lowest byte of v goes to p[0].
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Bytes past the end of the vector read as zero. For at = size - 2, the two present bytes form the
// low half of the value and the high half is 0.
uint32_t Get32At(const std::vector<uint8_t> &bytes, size_t at) {
  uint8_t field[4] = {};
  for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) field[i] = bytes[at + i];
  return Get32(field);
}

namespace {

// Stops the whole test process; the builder has no error return.
[[noreturn]] void Fatal(const std::string &what) {
  std::fprintf(stderr, "squish_builder: %s\n", what.c_str());
  std::abort();
}

// ---- little-endian bytes into a file image -------------------------------------
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// No bounds check: b must already reach at + 4.
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { testsupport::Put32(&b[at], v); }
// Copies the text up to its first NUL or width bytes, whichever comes first, and leaves the rest
// of the field untouched. The image is zero-filled beforehand, so the tail is zero. A text of
// exactly width characters therefore fills the field with no terminator.
void PutText(std::vector<uint8_t> &b, size_t at, size_t width, const char *text) {
  size_t n = strnlen(text, width);
  std::memcpy(&b[at], text, n);
}
// Copies all width bytes raw. out is NUL-terminated only if the field holds a zero byte within its
// width.
void GetText(const uint8_t *p, size_t width, char *out) { std::memcpy(out, p, width); }

// ---- the stored message header (238 bytes) --------------------------------------
void PutAddress(std::vector<uint8_t> &b, size_t at, const NetAddress &a) {
  // An address takes 8 bytes as four 16-bit fields: zone, net, node and point.
  Put16(b, at, a.zone);
  Put16(b, at + 2, a.net);
  Put16(b, at + 4, a.node);
  Put16(b, at + 6, a.point);
}
NetAddress GetAddress(const uint8_t *p) {
  return NetAddress{Get16(p), Get16(p + 2), Get16(p + 4), Get16(p + 6)};
}

// The fields are placed back to back: attributes 4 bytes, names 36 and 36, subject 72 (ending at
// 148), two addresses of 8 each (ending at 164), two stamps of 4 each (ending at 172), offset 2,
// replyTo 4 (ending at 178), ten replies of 4 each (ending at 218), and the 20-byte ASCII date,
// which ends at 238.
void PutMsgHeader(std::vector<uint8_t> &b, size_t at, const MsgHeader &m) {
  Put32(b, at + 0, m.attributes);
  PutText(b, at + 4, 36, m.fromName);
  PutText(b, at + 40, 36, m.toName);
  PutText(b, at + 76, 72, m.subject);
  PutAddress(b, at + 148, m.origin);
  PutAddress(b, at + 156, m.destination);
  Put16(b, at + 164, m.writtenAt.date);
  Put16(b, at + 166, m.writtenAt.time);
  Put16(b, at + 168, m.arrivedAt.date);
  Put16(b, at + 170, m.arrivedAt.time);
  // A signed offset is stored as its two's-complement bits, so -60 becomes 0xFFC4; GetMsgHeader
  // casts it back.
  Put16(b, at + 172, static_cast<uint16_t>(m.utcOffset));
  Put32(b, at + 174, m.replyTo);
  for (int i = 0; i < 10; ++i) Put32(b, at + 178 + 4 * i, m.replies[i]);
  PutText(b, at + 218, 20, m.asciiDate);
}

// Reads all 238 bytes from p, so the caller must make sure that many bytes are present; DecodeBody
// checks available before calling.
MsgHeader GetMsgHeader(const uint8_t *p) {
  MsgHeader m{};
  m.attributes = Get32(p);
  GetText(p + 4, 36, m.fromName);
  GetText(p + 40, 36, m.toName);
  GetText(p + 76, 72, m.subject);
  m.origin = GetAddress(p + 148);
  m.destination = GetAddress(p + 156);
  m.writtenAt = MsgStamp{Get16(p + 164), Get16(p + 166)};
  m.arrivedAt = MsgStamp{Get16(p + 168), Get16(p + 170)};
  m.utcOffset = static_cast<int16_t>(Get16(p + 172));
  m.replyTo = Get32(p + 174);
  for (int i = 0; i < 10; ++i) m.replies[i] = Get32(p + 178 + 4 * i);
  GetText(p + 218, 20, m.asciiDate);
  return m;
}

// Copies at most width - 1 bytes into a zeroed field, so the field always ends with a zero and
// longer values are cut short.
void CopyName(char *field, size_t width, const std::string &value) {
  std::memset(field, 0, width);
  std::memcpy(field, value.data(), std::min(value.size(), width - 1));
}

// Both the message kind and the updating kind count as messages; free and unknown kinds do not.
bool IsMessageKind(uint16_t kind) { return kind == kSqKindMessage || kind == kSqKindUpdating; }

// A free frame's body is its slack alone. A message body is the stored header, control, text and
// slack, so control 10, text 5 and slack 3 give 238 + 18 = 256.
uint32_t BodyLength(const FixtureFrame &f) {
  if (f.kind == kSqKindFree) return f.slack;
  return kSqMsgHeaderLen + static_cast<uint32_t>(f.control.size() + f.text.size()) + f.slack;
}

// Keeps the frames' insertion order. With messages false, this picks every frame that is not a
// message kind, which includes unknown kinds as well as free ones.
std::vector<size_t> DefaultChain(const SquishFixture &fx, bool messages) {
  std::vector<size_t> chain;
  for (size_t i = 0; i < fx.frames.size(); ++i)
    if (IsMessageKind(fx.frames[i].kind) == messages) chain.push_back(i);
  return chain;
}

// Sets next/prev of every frame of one chain; returns {head, tail} offsets.
void LinkChain(const std::vector<size_t> &chain, const std::vector<uint32_t> &offsets,
               std::vector<uint32_t> &next, std::vector<uint32_t> &prev) {
  // A value of 0 means no neighbour, so the head's prev and the tail's next are 0. For chain {2,
  // 0}, frame 2 gets prev 0 and next offsets[0], and frame 0 gets prev offsets[2] and next 0.
  // Frames on neither chain keep zero links.
  for (size_t i = 0; i < chain.size(); ++i) {
    prev[chain[i]] = i == 0 ? 0 : offsets[chain[i - 1]];
    next[chain[i]] = i + 1 == chain.size() ? 0 : offsets[chain[i + 1]];
  }
}

std::string DataName(const std::string &path) { return path + ".sqd"; }
std::string IndexName(const std::string &path) { return path + ".sqi"; }

} // namespace

// ---- stamps, headers, hash ------------------------------------------------------
std::vector<uint8_t> StoredHeaderBytes(const MsgHeader &header) {
  // The buffer is zero-filled first, so unused text bytes are zero.
  std::vector<uint8_t> bytes(kSqMsgHeaderLen, 0);
  PutMsgHeader(bytes, 0, header);
  return bytes;
}

// Date bits: day in 0-4, month in 5-8, and year - 1980 in 9-15. Time bits: seconds/2 in 0-4,
// minute in 5-10, hour in 11-15. For 2024-01-01 12:00:00, date = 1 | 1<<5 | 44<<9 = 22561 and time
// = 12<<11 = 24576. Odd seconds round down, and values out of range wrap through the masks.
MsgStamp MakeStamp(int year, int month, int day, int hour, int minute, int second) {
  MsgStamp s;
  s.date = static_cast<uint16_t>((day & 31) | ((month & 15) << 5) | (((year - 1980) & 127) << 9));
  s.time = static_cast<uint16_t>(((second / 2) & 31) | ((minute & 63) << 5) | ((hour & 31) << 11));
  return s;
}

// Addresses, offset, replies and the ASCII date stay zero; the arrival stamp is the same as the
// written one.
MsgHeader MakeHeader(const std::string &to, const std::string &from, const std::string &subject,
                     uint32_t attributes, MsgStamp written) {
  MsgHeader h{};
  h.attributes = attributes;
  CopyName(h.toName, sizeof h.toName, to);
  CopyName(h.fromName, sizeof h.fromName, from);
  CopyName(h.subject, sizeof h.subject, subject);
  h.writtenAt = written;
  h.arrivedAt = written;
  return h;
}

// Stops at a NUL, lowercases ASCII capitals, and adds each byte after shifting h left by four
// bits. A byte of 0xFF adds 0xFFFFFFFF instead of 255. When the top four bits are set, they are
// also ORed into bits 4-7. For "ab", h = 97*16 + 98 = 1650. The top bit of the result is always
// clear.
uint32_t SqNameHash(const std::string &name) {
  uint32_t h = 0;
  for (unsigned char b : name) {
    if (b == 0) break;
    uint32_t v = b;
    if (b >= 'A' && b <= 'Z') v = b + 32u;
    else if (b == 0xFF) v = 0xFFFFFFFFu;
    h = h * 16u + v;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h |= g >> 24;
  }
  return h & 0x7FFFFFFFu;
}

// The name is read up to the first NUL within the 36-byte field. The read attribute sets the top
// bit, which SqNameHash always leaves clear.
uint32_t SqIndexHash(const MsgHeader &header) {
  std::string to(header.toName, strnlen(header.toName, sizeof header.toName));
  uint32_t h = SqNameHash(to);
  if (header.attributes & AttrRead) h |= 0x80000000u;
  return h;
}

// ---- the fixture ----------------------------------------------------------------
size_t SquishFixture::AddMessage(const MsgHeader &h, const std::string &text,
                                 const std::string &control, uint32_t slack) {
  // Returns the frame's position, which explicit chains and per-frame overrides refer to.
  FixtureFrame f;
  f.kind = kSqKindMessage;
  f.header = h;
  f.text = text;
  f.control = control;
  f.slack = slack;
  frames.push_back(f);
  return frames.size() - 1;
}

// The whole body of the new frame is slack, bodyLen bytes of slackFill.
size_t SquishFixture::AddFree(uint32_t bodyLen) {
  FixtureFrame f;
  f.kind = kSqKindFree;
  f.slack = bodyLen;
  frames.push_back(f);
  return frames.size() - 1;
}

WrittenBase SquishFixture::Write(const std::string &dir, const std::string &name) const {
  // A cbFrameHeader smaller than the standard frame header is raised to it; a larger one leaves
  // zero bytes between each frame header and its body. Frames lie back to back after the base
  // header in insertion order, whatever order the chains give.
  const uint32_t frameHeaderLen = std::max<uint32_t>(header.cbFrameHeader, kSqFrameHeaderLen);
  std::vector<uint32_t> offsets(frames.size());
  uint32_t end = kSqBaseHeaderLen;
  for (size_t i = 0; i < frames.size(); ++i) {
    offsets[i] = end;
    end += frameHeaderLen + BodyLength(frames[i]);
  }

  // An explicit chain is used as given, in its order. A frame listed in both chains ends with the
  // links of the free chain, because that chain is linked second.
  std::vector<size_t> msgChain = messageChain ? *messageChain : DefaultChain(*this, true);
  std::vector<size_t> frChain = freeChain ? *freeChain : DefaultChain(*this, false);
  std::vector<uint32_t> next(frames.size(), 0), prev(frames.size(), 0);
  LinkChain(msgChain, offsets, next, prev);
  LinkChain(frChain, offsets, next, prev);

  // UIDs along the message chain: given ones kept, others = position.
  WrittenBase out;
  uint32_t maxUid = 0;
  for (size_t i = 0; i < msgChain.size(); ++i) {
    const FixtureFrame &f = frames[msgChain[i]];
    // A missing UID is the 1-based chain position, so the third message gets UID 3; given UIDs can
    // make the sequence unordered.
    uint32_t uid = f.uid ? *f.uid : static_cast<uint32_t>(i + 1);
    out.messageUids.push_back(uid);
    maxUid = std::max(maxUid, uid);
  }

  // Zero-filling leaves every gap and field not written below as zero.
  std::vector<uint8_t> data(end, 0);
  // Base header.
  Put16(data, 0, header.cbBaseHeader);
  Put16(data, 2, header.reserved1);
  // By default the count is the number of frames in the message chain, the highest number equals
  // the count, and the next UID is one above the largest UID assigned.
  uint32_t count = header.dwMessageCount.value_or(static_cast<uint32_t>(msgChain.size()));
  Put32(data, 4, count);
  Put32(data, 8, header.dwHighestNumber.value_or(count));
  Put32(data, 12, header.dwKeepFirst);
  Put32(data, 16, header.dwHighWaterMark);
  Put32(data, 20, header.dwNextUid.value_or(maxUid + 1));
  {
    // At most 79 bytes are copied, so byte 79 of the field stays zero; a NUL inside szBaseName
    // ends the text earlier.
    char baseName[80] = {};
    std::memcpy(baseName, header.szBaseName.data(), std::min<size_t>(header.szBaseName.size(), 79));
    PutText(data, 24, 80, baseName);
  }
  // An empty chain has head and tail 0.
  auto headOf = [&](const std::vector<size_t> &c) { return c.empty() ? 0u : offsets[c.front()]; };
  auto tailOf = [&](const std::vector<size_t> &c) { return c.empty() ? 0u : offsets[c.back()]; };
  Put32(data, 104, header.foFirst.value_or(headOf(msgChain)));
  Put32(data, 108, header.foLast.value_or(tailOf(msgChain)));
  Put32(data, 112, header.foFreeHead.value_or(headOf(frChain)));
  Put32(data, 116, header.foFreeTail.value_or(tailOf(frChain)));
  // By default, the end of data is the length of the data file written here.
  Put32(data, 120, header.foEndOfData.value_or(end));
  Put32(data, 124, header.dwMessageLimit);
  Put16(data, 128, header.wAuxLimit);
  // Written as given, even below the standard length that the layout above used instead.
  Put16(data, 130, header.cbFrameHeader);

  // Frames.
  for (size_t i = 0; i < frames.size(); ++i) {
    const FixtureFrame &f = frames[i];
    const uint32_t at = offsets[i];
    const uint32_t bodyLen = BodyLength(f);
    const bool message = f.kind != kSqKindFree;
    // The message length counts the stored header, control and text, but not the slack.
    const uint32_t messageLen = message ? bodyLen - f.slack : 0;
    // Each field takes a per-frame override when one is set, so a fixture can hold any value,
    // consistent or not.
    Put32(data, at + 0, f.frameId.value_or(kSqIdFrame));
    Put32(data, at + 4, f.next.value_or(next[i]));
    Put32(data, at + 8, f.prev.value_or(prev[i]));
    Put32(data, at + 12, f.frameLen.value_or(bodyLen));
    Put32(data, at + 16, f.messageLen.value_or(messageLen));
    Put32(data, at + 20, f.controlLen.value_or(message ? static_cast<uint32_t>(f.control.size()) : 0));
    Put16(data, at + 24, f.kind);
    Put16(data, at + 26, f.reserved);
    size_t body = at + frameHeaderLen;
    if (message) {
      PutMsgHeader(data, body, f.header);
      body += kSqMsgHeaderLen;
      std::memcpy(&data[body], f.control.data(), f.control.size());
      body += f.control.size();
      std::memcpy(&data[body], f.text.data(), f.text.size());
      body += f.text.size();
    }
    // Slack follows the text (or fills the whole body of a free frame) with slackFill bytes.
    std::memset(&data[body], f.slackFill, f.slack);
  }

  // Index.
  std::vector<FixtureIndexEntry> entries;
  // An explicit index replaces the default one entirely; extraIndex entries are appended in either
  // case.
  if (index) {
    entries = *index;
  } else {
    // By default there is one entry per message-chain position: frame offset, assigned UID, and
    // header hash.
    for (size_t i = 0; i < msgChain.size(); ++i)
      entries.push_back({offsets[msgChain[i]], out.messageUids[i], SqIndexHash(frames[msgChain[i]].header)});
  }
  entries.insert(entries.end(), extraIndex.begin(), extraIndex.end());
  // Each entry is laid out as three 32-bit fields at i * 12, so kSqIndexEntryLen must be 12 for
  // the writes to stay in bounds.
  std::vector<uint8_t> idx(entries.size() * kSqIndexEntryLen);
  for (size_t i = 0; i < entries.size(); ++i) {
    Put32(idx, i * 12 + 0, entries[i].foFrame);
    Put32(idx, i * 12 + 4, entries[i].dwUid);
    Put32(idx, i * 12 + 8, entries[i].dwNameHash);
  }

  out.path = dir + "/" + name;
  out.sqd = DataName(out.path);
  out.sqi = IndexName(out.path);
  out.frameOffsets = offsets;
  out.endOfData = end;
  // Both files are replaced whole; any failure aborts through Fatal.
  WriteAll(out.sqd, data);
  WriteAll(out.sqi, idx);
  return out;
}

// Message k is addressed to "User k" and written on day 1 + (k - 1) % 28 of January 2024, so k =
// 29 falls on day 1 again.
SquishFixture SimpleBase(uint32_t n) {
  SquishFixture fx;
  for (uint32_t k = 1; k <= n; ++k) {
    std::string num = std::to_string(k);
    fx.AddMessage(MakeHeader("User " + num, "Sender " + num, "Message " + num, 0,
                             MakeStamp(2024, 1, 1 + (k - 1) % 28, 12, 0, 0)),
                  "Text " + num);
  }
  return fx;
}

// ---- files ---------------------------------------------------------------------
std::vector<uint8_t> ReadAll(const std::string &file) {
  // A file that cannot be opened gives an empty vector, the same as an empty file; a read error
  // just ends the loop.
  std::vector<uint8_t> bytes;
  FILE *f = std::fopen(file.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

void WriteAll(const std::string &file, const std::vector<uint8_t> &bytes) {
  // Truncates or creates the file; an empty vector leaves an empty file.
  FILE *f = std::fopen(file.c_str(), "wb");
  if (!f) Fatal("cannot create " + file);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    Fatal("cannot write " + file);
  if (std::fclose(f) != 0) Fatal("cannot close " + file);
}

// Rewrites the whole file. The patched range must lie within it: for a file of length L, offset L
// - 1 with n = 2 aborts.
static void Patch(const std::string &file, uint64_t offset, const uint8_t *bytes, size_t n) {
  std::vector<uint8_t> all = ReadAll(file);
  if (offset + n > all.size()) Fatal("patch past the end of " + file);
  std::memcpy(&all[offset], bytes, n);
  WriteAll(file, all);
}

void SetByte(const std::string &file, uint64_t offset, uint8_t value) { Patch(file, offset, &value, 1); }
void SetU16(const std::string &file, uint64_t offset, uint16_t value) {
  uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  Patch(file, offset, b, 2);
}
void SetU32(const std::string &file, uint64_t offset, uint32_t value) {
  uint8_t b[4];
  Put32(b, value);
  Patch(file, offset, b, 4);
}
uint32_t GetU32(const std::string &file, uint64_t offset) {
  std::vector<uint8_t> all = ReadAll(file);
  if (offset + 4 > all.size()) Fatal("read past the end of " + file);
  return Get32(&all[offset]);
}
// Also extends the file: bytes past the old end are zero.
void Truncate(const std::string &file, uint64_t length) {
  std::vector<uint8_t> all = ReadAll(file);
  all.resize(length, 0);
  WriteAll(file, all);
}
// Reads the whole file to measure it; a missing file measures 0.
uint64_t FileLength(const std::string &file) { return ReadAll(file).size(); }

// ---- scratch directory -----------------------------------------------------------
SquishScratch::SquishScratch() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sqfixture.XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable buffer that ends with a NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) Fatal("cannot make a scratch directory");
  dir_ = buf.data();
}

// The error_code overload keeps the destructor from throwing; a failed removal is ignored.
SquishScratch::~SquishScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// ---- reader --------------------------------------------------------------------
const DumpFrame *SquishDump::FrameAt(uint32_t offset) const {
  // The binary search relies on frames being sorted by offset, which ReadBaseBytes guarantees by
  // walking the file forwards. An offset inside a frame, or past the last one, yields null.
  auto it = std::lower_bound(frames.begin(), frames.end(), offset,
                             [](const DumpFrame &f, uint32_t o) { return f.offset < o; });
  return it != frames.end() && it->offset == offset ? &*it : nullptr;
}

// The walk stops at 0, at a revisited offset, or at an offset that starts no frame. In the last
// case that offset is still the chain's final element.
std::vector<uint32_t> SquishDump::Chain(uint32_t head) const {
  std::vector<uint32_t> chain;
  std::set<uint32_t> seen;
  for (uint32_t at = head; at != 0 && seen.insert(at).second;) {
    chain.push_back(at);
    const DumpFrame *f = FrameAt(at);
    if (!f) break;
    at = f->foNextFrame;
  }
  return chain;
}

std::vector<const DumpFrame *> SquishDump::Messages() const {
  std::vector<const DumpFrame *> out;
  // An entry is null where the chain reaches an offset that starts no frame.
  for (uint32_t at : MessageChain()) out.push_back(FrameAt(at));
  return out;
}

std::vector<uint32_t> SquishDump::Uids() const {
  std::vector<uint32_t> out;
  // Takes UIDs in index order, limited both by the entry count and by dwMessageCount.
  for (size_t i = 0; i < index.size() && i < header.dwMessageCount; ++i) out.push_back(index[i].dwUid);
  return out;
}

// Reads bytes up to 256 from p. Bytes 132 to 255 only feed the check that they are all zero.
static DumpBaseHeader DecodeBase(const uint8_t *p) {
  DumpBaseHeader h{};
  h.cbBaseHeader = Get16(p + 0);
  h.reserved1 = Get16(p + 2);
  h.dwMessageCount = Get32(p + 4);
  h.dwHighestNumber = Get32(p + 8);
  h.dwKeepFirst = Get32(p + 12);
  h.dwHighWaterMark = Get32(p + 16);
  h.dwNextUid = Get32(p + 20);
  h.szBaseName.assign(reinterpret_cast<const char *>(p + 24), strnlen(reinterpret_cast<const char *>(p + 24), 80));
  h.foFirst = Get32(p + 104);
  h.foLast = Get32(p + 108);
  h.foFreeHead = Get32(p + 112);
  h.foFreeTail = Get32(p + 116);
  h.foEndOfData = Get32(p + 120);
  h.dwMessageLimit = Get32(p + 124);
  h.wAuxLimit = Get16(p + 128);
  h.cbFrameHeader = Get16(p + 130);
  h.reserved2Zero = std::all_of(p + 132, p + 256, [](uint8_t b) { return b == 0; });
  return h;
}

// A free frame, or a body too short for the stored header, keeps the default header and empty
// texts. With dwMessageLen 250, dwControlLen 20 and 300 bytes available, used is 250 and
// controlEnd is min(258, 250) = 250, so control gets 12 bytes and text is empty.
static void DecodeBody(const std::vector<uint8_t> &data, size_t body, size_t available, DumpFrame *f) {
  if (f->wFrameKind == kSqKindFree || available < kSqMsgHeaderLen) return;
  f->header = GetMsgHeader(&data[body]);
  size_t used = std::min<size_t>(f->dwMessageLen, available);
  size_t controlEnd = std::min<size_t>(kSqMsgHeaderLen + static_cast<size_t>(f->dwControlLen), used);
  // This happens only when dwMessageLen is below the stored header; the control is then empty.
  if (controlEnd < kSqMsgHeaderLen) controlEnd = kSqMsgHeaderLen;
  const char *b = reinterpret_cast<const char *>(&data[body]);
  f->control.assign(b + kSqMsgHeaderLen, controlEnd - kSqMsgHeaderLen);
  if (used > controlEnd) f->text.assign(b + controlEnd, used - controlEnd);
}

SquishDump ReadBase(const std::string &path) {
  return ReadBaseBytes(ReadAll(DataName(path)), ReadAll(IndexName(path)));
}

// error is set only when even the base header is missing. A walk error stops the walk but keeps
// the frames read so far, and the index is decoded in both of these cases.
SquishDump ReadBaseBytes(const std::vector<uint8_t> &data, const std::vector<uint8_t> &idx) {
  SquishDump d;
  d.dataLength = data.size();
  d.indexLength = idx.size();
  if (data.size() < kSqBaseHeaderLen) {
    d.error = "data file shorter than the base header";
    return d;
  }
  d.header = DecodeBase(data.data());
  // Uses the same rule for the frame header length as Write, so images it built walk the same way.
  const uint32_t frameHeaderLen = std::max<uint32_t>(d.header.cbFrameHeader, kSqFrameHeaderLen);
  uint64_t at = kSqBaseHeaderLen;
  while (at < data.size()) {
    if (at + kSqFrameHeaderLen > data.size()) {
      d.walkError = "partial frame header at " + std::to_string(at);
      break;
    }
    const uint8_t *p = &data[at];
    DumpFrame f{};
    f.offset = static_cast<uint32_t>(at);
    f.dwFrameId = Get32(p);
    f.foNextFrame = Get32(p + 4);
    f.foPrevFrame = Get32(p + 8);
    f.dwFrameLen = Get32(p + 12);
    f.dwMessageLen = Get32(p + 16);
    f.dwControlLen = Get32(p + 20);
    f.wFrameKind = Get16(p + 24);
    f.wReserved = Get16(p + 26);
    // A frame header without the frame id ends the walk and is not recorded.
    if (f.dwFrameId != kSqIdFrame) {
      d.walkError = "no frame id at " + std::to_string(at);
      break;
    }
    uint64_t body = at + frameHeaderLen;
    // Counts the body bytes that are within both dwFrameLen and the file. If the frame header
    // itself reaches the end, this is 0.
    uint64_t available = body <= data.size() ? std::min<uint64_t>(f.dwFrameLen, data.size() - body) : 0;
    DecodeBody(data, body, available, &f);
    // A frame that runs past the end is still recorded before the walk stops.
    d.frames.push_back(f);
    // 64-bit arithmetic keeps a huge dwFrameLen from wrapping back into the file.
    uint64_t nextAt = body + f.dwFrameLen;
    if (nextAt > data.size()) {
      d.walkError = "frame at " + std::to_string(at) + " runs past the end of the file";
      break;
    }
    at = nextAt;
  }
  // A trailing partial entry is dropped here; CheckIndex reports it through indexLength.
  for (size_t i = 0; i + kSqIndexEntryLen <= idx.size(); i += kSqIndexEntryLen)
    d.index.push_back({Get32(&idx[i]), Get32(&idx[i + 4]), Get32(&idx[i + 8])});
  return d;
}

// ---- checker -------------------------------------------------------------------
namespace {

// Collects one line per problem; Add streams its parts one after another, with no separators.
struct Problems {
  std::vector<std::string> list;
  template <typename... T> void Add(const T &...parts) {
    std::ostringstream s;
    (s << ... << parts);
    list.push_back(s.str());
  }
};

// Compares the header fields with one another and with the file length, and turns any walk error
// into a problem.
void CheckHeader(const SquishDump &d, Problems &p) {
  const DumpBaseHeader &h = d.header;
  if (h.dwMessageCount != h.dwHighestNumber)
    p.Add("dwMessageCount ", h.dwMessageCount, " != dwHighestNumber ", h.dwHighestNumber);
  if (h.dwMessageCount > h.dwNextUid + 1u) p.Add("dwMessageCount above dwNextUid + 1");
  if (h.dwMessageCount > 1000000u) p.Add("dwMessageCount above 1000000");
  if (h.cbBaseHeader < 256 || h.cbBaseHeader >= 1024) p.Add("cbBaseHeader ", h.cbBaseHeader);
  if (h.cbFrameHeader != kSqFrameHeaderLen) p.Add("cbFrameHeader ", h.cbFrameHeader);
  for (uint32_t fo : {h.foFirst, h.foLast, h.foFreeHead, h.foFreeTail})
    if (static_cast<int32_t>(fo) > static_cast<int32_t>(h.foEndOfData)) p.Add("chain end ", fo, " beyond foEndOfData");
  if (h.foEndOfData != d.dataLength)
    p.Add("foEndOfData ", h.foEndOfData, " != data file length ", d.dataLength);
  if ((h.foFirst == 0) != (h.foLast == 0)) p.Add("only one of foFirst/foLast is NULL_FRAME");
  if ((h.foFreeHead == 0) != (h.foFreeTail == 0)) p.Add("only one of foFreeHead/foFreeTail is NULL_FRAME");
  if (!d.walkError.empty()) p.Add("file walk: ", d.walkError);
}

// Walks one chain checking kinds, prev links, loops and the tail; returns it.
std::vector<uint32_t> CheckChain(const SquishDump &d, const char *name, uint32_t head, uint32_t tail,
                                 bool messages, Problems &p) {
  std::vector<uint32_t> chain;
  std::set<uint32_t> seen;
  uint32_t prev = 0;
  for (uint32_t at = head; at != 0;) {
    if (!seen.insert(at).second) {
      p.Add(name, " chain loops back to ", at);
      break;
    }
    const DumpFrame *f = d.FrameAt(at);
    if (!f) {
      p.Add(name, " chain links to ", at, ", which is no frame");
      break;
    }
    chain.push_back(at);
    if (IsMessageKind(f->wFrameKind) != messages) p.Add(name, " chain frame ", at, " has kind ", f->wFrameKind);
    if (f->foPrevFrame != prev) p.Add(name, " chain frame ", at, " prev ", f->foPrevFrame, " != ", prev);
    prev = at;
    at = f->foNextFrame;
  }
  // After a broken walk, prev is the last good frame, so a tail mismatch is usually reported too.
  // For an empty chain, the tail must be 0.
  if (prev != tail) p.Add(name, " chain ends at ", prev, " but its tail field is ", tail);
  return chain;
}

void CheckFrameBodies(const SquishDump &d, Problems &p) {
  for (const DumpFrame &f : d.frames) {
    if (f.wFrameKind == kSqKindFree) {
      if (f.dwMessageLen != 0 || f.dwControlLen != 0) p.Add("free frame ", f.offset, " has message lengths");
    } else if (IsMessageKind(f.wFrameKind)) {
      if (f.dwMessageLen > f.dwFrameLen) p.Add("frame ", f.offset, " dwMessageLen above dwFrameLen");
      // The widened sum cannot wrap, even with dwControlLen near 2^32.
      if (f.dwMessageLen < kSqMsgHeaderLen + static_cast<uint64_t>(f.dwControlLen))
        p.Add("frame ", f.offset, " dwMessageLen below header + control");
    } else {
      p.Add("frame ", f.offset, " has unknown kind ", f.wFrameKind);
    }
  }
}

// Index positions must follow message-chain order. Entries past dwMessageCount are not checked,
// and entry numbers in messages are 1-based.
void CheckIndex(const SquishDump &d, const std::vector<uint32_t> &chain, Problems &p) {
  const uint32_t count = d.header.dwMessageCount;
  if (d.indexLength % kSqIndexEntryLen) p.Add("index length ", d.indexLength, " is not whole entries");
  if (d.index.size() < count) {
    p.Add("index holds ", d.index.size(), " entries for ", count, " messages");
    return;
  }
  for (uint32_t i = 0; i < count && i < chain.size(); ++i) {
    const FixtureIndexEntry &e = d.index[i];
    if (e.foFrame != chain[i]) p.Add("index entry ", i + 1, " names frame ", e.foFrame, ", chain has ", chain[i]);
    if (i > 0 && e.dwUid <= d.index[i - 1].dwUid) p.Add("index entry ", i + 1, " UID ", e.dwUid, " not increasing");
    if (e.dwUid >= d.header.dwNextUid) p.Add("index entry ", i + 1, " UID ", e.dwUid, " not below dwNextUid");
    const DumpFrame *f = d.FrameAt(chain[i]);
    if (f && e.dwNameHash != SqIndexHash(f->header))
      p.Add("index entry ", i + 1, " hash ", e.dwNameHash, " does not match the frame's header");
  }
}

} // namespace

// A read error is the only problem reported when present. Otherwise every check runs and all its
// problems are collected.
std::vector<std::string> CheckConsistency(const SquishDump &d) {
  Problems p;
  if (!d.error.empty()) {
    p.Add(d.error);
    return p.list;
  }
  CheckHeader(d, p);
  std::vector<uint32_t> messages =
      CheckChain(d, "message", d.header.foFirst, d.header.foLast, true, p);
  std::vector<uint32_t> free = CheckChain(d, "free", d.header.foFreeHead, d.header.foFreeTail, false, p);
  if (messages.size() != d.header.dwMessageCount)
    p.Add("message chain holds ", messages.size(), " frames, dwMessageCount is ", d.header.dwMessageCount);
  std::set<uint32_t> onChains(messages.begin(), messages.end());
  // onChains starts with the message frames, so a free-chain frame that is already present is on
  // both chains.
  for (uint32_t at : free)
    if (!onChains.insert(at).second) p.Add("frame ", at, " is on both chains");
  for (const DumpFrame &f : d.frames)
    if (!onChains.count(f.offset)) p.Add("frame ", f.offset, " is on no chain");
  CheckFrameBodies(d, p);
  CheckIndex(d, messages, p);
  return p.list;
}

// Returns one line per problem; an empty string means the base passed every check.
std::string BaseProblems(const std::string &path) {
  std::string all;
  for (const std::string &s : CheckConsistency(ReadBase(path))) all += s + "\n";
  return all;
}

} // namespace testsupport
