// sdm_write.cpp - writing a *.MSG message: the stored header, the INTL,
// FMPT and TOPT lines its addresses call for, the caller's control
// information as kludge lines, and the text.
//
// File layout written: header (190) | generated lines (generatedLength) |
// control lines | text. A write with append nonzero puts its text at the end
// of the file. The file is never shortened: OpenCreate emptied it at open.
#include <cstring>

#include "core/core.h"
#include "dovaru/sys/platform.h"
#include "msgdir/sdm_internal.h"

namespace dovaru {
namespace {

// Appends each generated kludge line behind the previous one.
struct KludgeFileSink {
  const PlatformOps &ops;
  int file;
  uint64_t at;
  bool failed = false;
};

void WriteKludgeLine(void *context, const char *line, uint16_t length) {
  auto *sink = static_cast<KludgeFileSink *>(context);
  if (!sink->failed && !WriteExact(sink->ops, sink->file, line, length, sink->at)) sink->failed = true;
  sink->at += length;
}

// The address lines go directly behind the header, once per handle, and
// only into a body that is being written: never when a kludge block was
// read through this handle, and never over the body of an existing
// message that this write leaves alone (a header-only rewrite).
bool GeneratesAddressLines(const MsgDirHandle *h, uint16_t append, bool writesBody) {
  bool blockRead = h->controlLength != kUnknown && h->controlLength != 0;
  return append == 0 && !blockRead && h->generatedLength == 0 && (h->createdEmpty || writesBody);
}

// The caller's control information as CR-ended kludge lines; it need not be
// NUL-terminated within its length.
bool WriteControlLines(const PlatformOps &ops, int file, const char *control, uint32_t length, uint64_t *at) {
  MemBlock copy(MemAlloc(size_t{length} + 1));
  if (copy.p == nullptr) return false;
  auto *terminated = static_cast<char *>(copy.p);
  std::memcpy(terminated, control, length);
  terminated[length] = '\0';
  MemBlock lines(ControlToText(terminated));
  if (lines.p == nullptr) return false;
  size_t n = std::strlen(static_cast<char *>(lines.p));
  if (!WriteExact(ops, file, lines.p, n, *at)) {
    SetError(ErrWriteFailed);
    return false;
  }
  *at += n;
  return true;
}

} // namespace

int16_t SdmMessageWrite(MsgHandle *handle, uint16_t append, const MsgHeader *header,
                        const char *text, uint32_t textLength, uint32_t /*totalTextLength*/,
                        uint32_t controlLength, const char *control) {
  bool haveControl = controlLength != 0 && control != nullptr;
  if (MessageHandleCheck(handle) != 0) return -1;
  MsgDirHandle *h = DirHandle(handle);
  const PlatformOps &ops = AreaPlatform(handle->area);
  uint64_t at = 0;
  if (header != nullptr) {
    uint8_t stored[kStoredHeaderSize];
    HeaderToStored(header, stored);
    if (!WriteExact(ops, h->file, stored, sizeof stored, 0)) return Fail(ErrWriteFailed);
    // Address lines an earlier write of this handle put behind the header
    // stay there: the body goes behind them, never over them.
    at = uint64_t{kStoredHeaderSize} + h->generatedLength;
    if (GeneratesAddressLines(h, append, text != nullptr || haveControl)) {
      KludgeFileSink sink{ops, h->file, at};
      uint16_t generated = AddressesToKludges(header, WriteKludgeLine, &sink);
      if (sink.failed) return Fail(ErrWriteFailed);
      h->generatedLength = generated;
      at += generated;
    }
  } else {
    at = uint64_t{kStoredHeaderSize} + h->generatedLength;
  }
  if (haveControl) {
    SetError(ErrNoMemory);
    if (!WriteControlLines(ops, h->file, control, controlLength, &at)) return -1;
  }
  if (append != 0) {
    int64_t end = ops.FileSize(h->file);
    if (end < 0) return Fail(ErrWriteFailed);
    at = static_cast<uint64_t>(end);
  }
  if (text != nullptr && !WriteExact(ops, h->file, text, textLength, at)) return Fail(ErrWriteFailed);
  SetError(ErrNone);
  return 0;
}

} // namespace dovaru
