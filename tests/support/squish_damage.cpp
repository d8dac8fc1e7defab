// squish_damage.cpp - the seeded damage of squish_damage.h.
#include "tests/support/squish_damage.h"

#include "tests/support/squish_builder.h"

namespace testsupport {
namespace {

// Chain order differs from file order, free frames lie between messages,
// slack follows messages, the index carries entries past the count.
SquishFixture MixedLayout() {
  // File order is a, free(64), b, free(300), c, d, while the chain runs c, a, d, b. So message 1
  // is Carol, which lies after both free frames, and every next/prev link jumps across the file.
  SquishFixture fx;
  size_t a = fx.AddMessage(MakeHeader("Alice"), "alpha text", "\001PID: a\001MSGID: 1", 40);
  fx.AddFree(64);
  size_t b = fx.AddMessage(MakeHeader("Bob"), "", "", 0);
  fx.AddFree(300);
  size_t c = fx.AddMessage(MakeHeader("Carol"), std::string(1000, 'c'), "", 3);
  size_t d = fx.AddMessage(MakeHeader("Dave"), "dave", "\001X", 0);
  fx.messageChain = std::vector<size_t>{c, a, d, b};
  // The first extra entry has foFrame 700, UID 90 and hash 5; it is a stale-looking entry past the
  // count. The second is blank.
  fx.extraIndex = {{700, 90, 5}, kSqBlankEntry};
  return fx;
}

} // namespace

std::vector<BaseFiles> DamageTemplates() {
  // The scratch directory is removed when this function returns, so each base is read back into
  // memory before it goes; the result holds bytes, not paths.
  SquishScratch scratch;
  std::vector<BaseFiles> out;
  // The third fixture, an empty base, has no frames. The damages that need a frame or an index
  // entry fall back to random byte changes for it.
  const SquishFixture fixtures[] = {SimpleBase(6), MixedLayout(), SquishFixture{}};
  int i = 0;
  for (const SquishFixture &fx : fixtures) {
    // The names are t0, t1 and t2, so the three bases never share files in the one directory.
    WrittenBase w = fx.Write(scratch.dir(), "t" + std::to_string(i++));
    out.push_back({ReadAll(w.sqd), ReadAll(w.sqi), w.frameOffsets});
  }
  return out;
}

// Only the bytes that lie inside `bytes` are written. After a cut, a field at or past the new end
// is partly written or not written at all, though the caller still records it in *what.
void PutU32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4 && offset + i < bytes.size(); ++i)
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutU16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value) {
  for (int i = 0; i < 2 && offset + i < bytes.size(); ++i)
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Damager::Damage(BaseFiles &base, std::string *what) {
  // One time in four this does two or three damages, otherwise one. Each damage sees the bytes the
  // earlier ones left, so a cut file can drop later field writes.
  int damages = Pick(4) == 0 ? 2 + Pick(2) : 1;
  for (int i = 0; i < damages; ++i) DamageOnce(base, what);
}

// Pick(0) returns 0 without calling the generator. Every other call draws exactly one number, and
// repeatability for a seed depends on this count of draws.
uint32_t Damager::Pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

// Values that sit on the edges the engine must check.
uint32_t Damager::Telling(const BaseFiles &base) {
  const uint32_t length = static_cast<uint32_t>(base.data.size());
  // An empty base has no frames, so 256, the end of the base header where the first frame would
  // lie, stands in as the frame offset.
  uint32_t frame = base.frames.empty() ? 256 : base.frames[Pick(base.frames.size())];
  // Values near 0, 28, 256, 1024, the file length, a frame offset and the 31/32-bit limits. length
  // - 1 and frame - 1 wrap to 0xFFFFFFFF when the value is 0. Building the array always draws one
  // more random number, even when another value is picked.
  const uint32_t values[] = {0,          1,           2,          12,        27,
                             28,         255,         256,        257,       1023,
                             1024,       length - 1,  length,     length + 1, frame,
                             frame + 1,  frame - 1,   frame + 28, 999999,    1000000,
                             1000001,    0x7FFFFFFF,  0x80000000, 0xFFFFFFFE, 0xFFFFFFFF,
                             0x7FF00000,
                             static_cast<uint32_t>(rng_())};
  return values[Pick(sizeof values / sizeof values[0])];
}

void Damager::DamageOnce(BaseFiles &base, std::string *what) {
  // Picks 0 to 5 are the named cases, and 6 goes to default. Random byte changes therefore come
  // out one time in seven, plus the fallbacks.
  switch (Pick(7)) {
  case 0: { // a base header field
    static const uint32_t fields[] = {sqoff::dwMessageCount, sqoff::dwHighestNumber,
                                      sqoff::dwHighWaterMark, sqoff::dwNextUid,
                                      sqoff::foFirst, sqoff::foLast, sqoff::foFreeHead,
                                      sqoff::foFreeTail, sqoff::foEndOfData,
                                      sqoff::dwMessageLimit, sqoff::dwKeepFirst};
    uint32_t field = fields[Pick(sizeof fields / sizeof fields[0])];
    uint32_t value = Telling(base);
    PutU32(base.data, field, value);
    // Count and highest number travel together, or the base is refused
    // at once and the deeper paths are never reached.
    if (field == sqoff::dwMessageCount && Pick(2) == 0) PutU32(base.data, sqoff::dwHighestNumber, value);
    *what += " header@" + std::to_string(field) + "=" + std::to_string(value);
    break;
  }
  case 1: { // the two 16-bit lengths
    uint32_t field = Pick(2) == 0 ? sqoff::cbBaseHeader : sqoff::cbFrameHeader;
    static const uint16_t values[] = {0, 1, 27, 28, 29, 255, 256, 512, 1023, 1024, 0xFFFF};
    uint16_t value = values[Pick(sizeof values / sizeof values[0])];
    PutU16(base.data, field, value);
    *what += " header16@" + std::to_string(field) + "=" + std::to_string(value);
    break;
  }
  case 2: { // a frame header field
    // The empty template has no frames, so this damages random bytes of the .sqd instead.
    if (base.frames.empty()) return DamageBytes(base.data, what);
    uint32_t frame = base.frames[Pick(base.frames.size())];
    static const uint32_t fields[] = {sqoff::dwFrameId,   sqoff::foNextFrame,  sqoff::foPrevFrame,
                                      sqoff::dwFrameLen,  sqoff::dwMessageLen, sqoff::dwControlLen};
    if (Pick(4) == 0) {
      // The kind is 0 to 4 half the time and 0xFFFF otherwise. This covers the message (0), free
      // (1) and updating (3) kinds, as well as values with no constant.
      uint16_t kind = static_cast<uint16_t>(Pick(2) == 0 ? Pick(5) : 0xFFFF);
      PutU16(base.data, frame + sqoff::wFrameKind, kind);
      *what += " kind@" + std::to_string(frame) + "=" + std::to_string(kind);
    } else {
      uint32_t field = fields[Pick(sizeof fields / sizeof fields[0])];
      uint32_t value = Telling(base);
      PutU32(base.data, frame + field, value);
      *what += " frame@" + std::to_string(frame) + "+" + std::to_string(field) + "=" +
               std::to_string(value);
    }
    break;
  }
  case 3: { // an index entry field
    // The index holds less than one whole 12-byte entry here. The .sqd takes the damage instead,
    // not the short index.
    if (base.index.size() < 12) return DamageBytes(base.data, what);
    uint32_t entry = Pick(static_cast<uint32_t>(base.index.size() / 12));
    // The field is 0, 4 or 8: foFrame, dwUid or dwNameHash of the entry.
    uint32_t field = 4 * Pick(3);
    uint32_t value = Telling(base);
    PutU32(base.index, entry * 12 + field, value);
    *what += " index#" + std::to_string(entry) + "+" + std::to_string(field) + "=" +
             std::to_string(value);
    break;
  }
  case 4: { // a file cut short
    std::vector<uint8_t> &file = Pick(3) == 0 ? base.index : base.data;
    // keep runs from 0 to the full size inclusive, so a cut may empty the file or leave it whole.
    size_t keep = Pick(static_cast<uint32_t>(file.size()) + 1);
    file.resize(keep);
    *what += std::string(&file == &base.index ? " sqi" : " sqd") + " cut to " + std::to_string(keep);
    break;
  }
  case 5: // garbage behind the index
    // The 1 to 30 random bytes usually leave the .sqi length off a multiple of 12, giving a
    // partial entry after the whole ones.
    for (uint32_t n = 1 + Pick(30); n > 0; --n) base.index.push_back(static_cast<uint8_t>(rng_()));
    *what += " sqi garbage tail";
    break;
  default:
    DamageBytes(Pick(4) == 0 ? base.index : base.data, what);
    break;
  }
}

void Damager::DamageBytes(std::vector<uint8_t> &file, std::string *what) {
  // The early return leaves *what unchanged, so an emptied file can yield a damage with no
  // description.
  if (file.empty()) return;
  for (uint32_t n = 1 + Pick(6); n > 0; --n) {
    size_t at = Pick(static_cast<uint32_t>(file.size()));
    file[at] = static_cast<uint8_t>(rng_());
    *what += " byte@" + std::to_string(at);
  }
}


} // namespace testsupport
