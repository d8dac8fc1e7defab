// control.cpp - kludge lines <-> control information, and the addresses that
// INTL, FMPT and TOPT carry.
//
// A kludge block is the run of lines at the very start of a message text in
// which every line begins with ^A or with "AREA:" (case-sensitive). Lines end
// at NUL, CR, LF or the soft line end 0x8D; runs of line ends before, between
// and directly behind the lines belong to the block. The block becomes a
// ControlInfo: ^A L1 ^A L2 ... ^A Ln NUL (a leading ^A of a line is replaced
// by the separator; an "AREA:" line just gets one).
#include <cstdio>
#include <cstring>

#include "core/core.h"

namespace dovaru {
namespace {

constexpr char kSoh = '\x01';
constexpr char kSoftLineEnd = '\x8D';
constexpr char kAreaPrefix[] = "AREA:";
constexpr size_t kAreaPrefixLength = sizeof kAreaPrefix - 1;
// A ControlInfo never outgrows the text it came from by more than 3 bytes,
// so scanning at most this much keeps every count within 16 bits.
constexpr size_t kMaxScanLength = 0xFFFF - 3;

bool IsLineEnd(char c) { return c == '\r' || c == '\n' || c == kSoftLineEnd; }

// The text being scanned: [p, limit), also ending at a NUL.
struct TextCursor {
  const char *p;
  const char *limit;
  bool AtEnd() const { return p >= limit || *p == '\0'; }
  bool StartsWith(const char *prefix, size_t n) const {
    return static_cast<size_t>(limit - p) >= n && std::strncmp(p, prefix, n) == 0;
  }
  bool AtKludgeLine() const {
    return !AtEnd() && (*p == kSoh || StartsWith(kAreaPrefix, kAreaPrefixLength));
  }
  void SkipLineEnds() {
    while (!AtEnd() && IsLineEnd(*p)) ++p;
  }
};

// Collects the ControlInfo bytes, or only counts them when out is null.
struct ControlWriter {
  char *out;
  uint16_t count = 0;
  void Put(char c) {
    if (out != nullptr) out[count] = c;
    ++count;
  }
};

const char *ScanEnd(const char *text, const uint16_t *length) {
  size_t bound = length != nullptr ? *length : kMaxScanLength;
  if (bound > kMaxScanLength) bound = kMaxScanLength;
  return text + bound;
}

// Decimal number with optional leading blanks and sign, cut to 16 bits (as
// the C library's atoi would give it, without its undefined overflow).
uint16_t NumberAt(const char *p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
  return static_cast<uint16_t>(negative ? 0u - value : value);
}

// The text from byte `skip` of v on, or its end when v is shorter.
const char *After(const char *v, size_t skip) {
  size_t n = std::strlen(v);
  return v + (skip < n ? skip : n);
}

// Pointer to the first part of control that begins with name, or null.
const char *FindPart(const char *control, const char *name) {
  size_t n = std::strlen(name);
  for (const char *p = std::strchr(control, kSoh); p != nullptr; p = std::strchr(p + 1, kSoh))
    if (std::strncmp(p + 1, name, n) == 0) return p;
  return nullptr;
}

void TakeIntl(char *control, NetAddress *origin, NetAddress *destination) {
  char *v = ControlValue(control, "INTL");
  if (v == nullptr) return;
  NetAddress workDest = *destination;
  NetAddress workOrig = *origin;
  const char *p = After(v, 5);
  ParseAddress(p, &workDest.zone, &workDest.net, &workDest.node, &workDest.point);
  const char *blank = std::strchr(p, ' ');
  p = blank != nullptr ? blank + 1 : p + std::strlen(p);
  ParseAddress(p, &workOrig.zone, &workOrig.net, &workOrig.node, &workOrig.point);
  ControlFree(v);
  if (workDest.net != destination->net || workDest.node != destination->node) return;
  if (workOrig.net != origin->net || workOrig.node != origin->node) return;
  *destination = workDest;
  *origin = workOrig;
  ControlRemove(control, "INTL");
}

void TakePoint(char *control, const char *name, uint16_t *point) {
  char *v = ControlValue(control, name);
  if (v == nullptr) return;
  *point = NumberAt(After(v, 5));
  ControlFree(v);
  ControlRemove(control, name);
}

uint16_t Emit(KludgeSink sink, void *context, const char *line, int length) {
  if (length <= 0) return 0;
  sink(context, line, static_cast<uint16_t>(length));
  return static_cast<uint16_t>(length);
}

} // namespace
} // namespace dovaru

using namespace dovaru;

extern "C" {

DOVARU_API uint16_t ScanControl(const char *text, char *output, const char **end,
                                const uint16_t *length) {
  TextCursor in{text, ScanEnd(text, length)};
  ControlWriter out{output};
  out.Put(kSoh);
  in.SkipLineEnds();
  while (in.AtKludgeLine()) {
    if (*in.p == kSoh) ++in.p;
    while (!in.AtEnd() && !IsLineEnd(*in.p)) out.Put(*in.p++);
    out.Put(kSoh);
    in.SkipLineEnds();
  }
  out.Put('\0');
  // The separator written behind the last line goes.
  if (output != nullptr && output[out.count - 2] == kSoh) output[out.count - 2] = '\0';
  if (end != nullptr) *end = in.p;
  return out.count;
}

DOVARU_API char *TextToControl(const char *text, const char **end, uint16_t *length) {
  uint16_t size = ScanControl(text, nullptr, nullptr, length);
  auto *control = static_cast<char *>(MemAllocZero(size_t{size} + 20));
  if (control == nullptr) return nullptr;
  const char *blockEnd = text;
  ScanControl(text, control, &blockEnd, length);
  if (length != nullptr) *length = static_cast<uint16_t>(*length - (blockEnd - text));
  if (end != nullptr) *end = blockEnd;
  return control;
}

DOVARU_API char *ControlToText(const char *control) {
  size_t parts = 0;
  for (const char *p = control; *p != '\0'; ++p) parts += (*p == kSoh);
  auto *text = static_cast<char *>(MemAlloc(std::strlen(control) + parts + 20));
  if (text == nullptr) return nullptr;
  char *out = text;
  const char *p = control;
  while (p[0] == kSoh && p[1] != '\0') {
    if (std::strncmp(p + 1, kAreaPrefix, kAreaPrefixLength) != 0) *out++ = kSoh;
    ++p;
    while (*p != '\0' && *p != kSoh) *out++ = *p++;
    *out++ = '\r';
  }
  *out = '\0';
  return text;
}

DOVARU_API char *ControlValue(const char *control, const char *name) {
  if (control == nullptr || name == nullptr) return nullptr;
  const char *part = FindPart(control, name);
  if (part == nullptr) return nullptr;
  const char *start = part + 1;
  const char *stop = std::strchr(start, kSoh);
  size_t n = stop != nullptr ? static_cast<size_t>(stop - start) : std::strlen(start);
  auto *value = static_cast<char *>(MemAlloc(n + 1));
  if (value == nullptr) return nullptr;
  std::memcpy(value, start, n);
  value[n] = '\0';
  return value;
}

DOVARU_API void ControlRemove(char *control, const char *name) {
  if (control == nullptr || name == nullptr) return;
  size_t n = std::strlen(name);
  MemBlock patternBlock(MemAlloc(n + 2));
  auto *pattern = static_cast<char *>(patternBlock.p);
  if (pattern == nullptr) return;
  pattern[0] = kSoh;
  std::memcpy(pattern + 1, name, n + 1);
  for (char *hit = std::strstr(control, pattern); hit != nullptr; hit = std::strstr(control, pattern)) {
    char *next = std::strchr(hit + 1, kSoh);
    if (next == nullptr) next = hit + std::strlen(hit);
    std::memmove(hit, next, std::strlen(next) + 1);
  }
}

DOVARU_API void ControlToAddresses(char *control, NetAddress *origin, NetAddress *destination) {
  if (control == nullptr || origin == nullptr || destination == nullptr) return;
  TakeIntl(control, origin, destination);
  TakePoint(control, "FMPT", &origin->point);
  TakePoint(control, "TOPT", &destination->point);
}

DOVARU_API uint16_t AddressesToKludges(const MsgHeader *header, KludgeSink sink, void *context) {
  char line[64];
  uint16_t total = 0;
  const NetAddress &o = header->origin;
  const NetAddress &d = header->destination;
  uint16_t zone = DefaultZone();
  if (d.zone != zone || o.zone != zone) {
    int n = std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r", d.zone, d.net, d.node,
                          o.zone, o.net, o.node);
    total = static_cast<uint16_t>(total + Emit(sink, context, line, n));
  }
  if (o.point != 0)
    total = static_cast<uint16_t>(
        total + Emit(sink, context, line, std::snprintf(line, sizeof line, "\x01" "FMPT %u\r", o.point)));
  if (d.point != 0)
    total = static_cast<uint16_t>(
        total + Emit(sink, context, line, std::snprintf(line, sizeof line, "\x01TOPT %u\r", d.point)));
  return total;
}

DOVARU_API uint16_t ControlCount(const char *text) {
  size_t count = 0;
  for (const char *p = text; *p != '\0'; ++p) count += (*p == kSoh);
  return static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
}

DOVARU_API void ControlFree(char *buffer) { MemFree(buffer); }
DOVARU_API void ControlValueFree(char *buffer) { MemFree(buffer); }

DOVARU_API void ParseAddress(const char *text, uint16_t *zone, uint16_t *net, uint16_t *node,
                             uint16_t *point) {
  if (text == nullptr) return;
  const char *p = text;
  if (std::strchr(text, ':') != nullptr) {
    if (zone != nullptr) *zone = NumberAt(p);
    p = NthWord(p, ":", 2);
  }
  if (p != nullptr && *p != '\0' && std::strchr(text, '/') != nullptr) {
    if (net != nullptr) *net = NumberAt(p);
    p = NthWord(p, "/", 2);
  }
  if (p != nullptr && *p != '\0' && *text != '.' && node != nullptr) *node = NumberAt(p);
  if (p == nullptr) return;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p != '.') return;
  ++p;
  if (point != nullptr) *point = *p != '\0' ? NumberAt(p) : 0;
}

DOVARU_API const char *NthWord(const char *text, const char *delimiters, uint16_t n) {
  if (text == nullptr || n == 0) return nullptr;
  const char *p = text + std::strspn(text, delimiters);
  if (*p == '\0') return nullptr;
  uint16_t word = 1;
  for (; word < n; ++word) {
    p += std::strcspn(p, delimiters);
    p += std::strspn(p, delimiters);
    if (*p == '\0') return nullptr;
  }
  return p;
}

} // extern "C"
