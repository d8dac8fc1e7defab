// sdm_read.cpp - reading a *.MSG message: the stored header, the kludge
// block (cut off the body once, by the first read at offset 0, and moved
// into the header's addresses), the text, and the two lengths.
//
// Text offsets count from the first byte behind the kludge block once the
// block has been cut. A handle's first read that wants little or no text
// reads the first 512 body bytes into a temporary buffer so that even a
// header-only read returns the zones and points of INTL, FMPT and TOPT.
#include <cstring>

#include "core/core.h"
#include "dovaru/sys/platform.h"
#include "msgdir/sdm_internal.h"

namespace dovaru {
namespace {

bool ReadHeader(MsgDirHandle *h, MsgHeader *header) {
  uint8_t stored[kStoredHeaderSize];
  if (!ReadExact(AreaPlatform(h->common.area), h->file, stored, sizeof stored, 0)) return false;
  StoredToHeader(stored, header, DefaultZone());
  BlankControlChars(header->fromName);
  BlankControlChars(header->toName);
  BlankControlChars(header->subject);
  return true;
}

// Cuts the kludge block off the bytes just read from the body's start:
// keeps it as the handle's control information and moves the text behind
// it to the buffer's start. Without memory the read goes on without it.
void CutKludgeBlock(MsgDirHandle *h, char *buffer, uint32_t *bytes) {
  uint16_t scanned = static_cast<uint16_t>(*bytes > 0xFFFF ? 0xFFFF : *bytes);
  const char *end = buffer;
  char *control = TextToControl(buffer, &end, &scanned);
  if (control == nullptr) return;
  h->control = control;
  h->controlLength = static_cast<uint32_t>(std::strlen(control)) + 1;
  h->textStart = static_cast<uint32_t>(end - buffer);
  std::memmove(buffer, end, *bytes - h->textStart);
  *bytes -= h->textStart;
}

// INTL, FMPT and TOPT leave the control information at the first read that
// fills a header; the addresses they gave are kept for every later one.
void MoveKludgesIntoHeader(MsgDirHandle *h, MsgHeader *header) {
  ControlToAddresses(h->control, &header->origin, &header->destination);
  if (!h->haveKludgeAddresses) {
    h->kludgeOrigin = header->origin;
    h->kludgeDestination = header->destination;
    h->haveKludgeAddresses = true;
    return;
  }
  header->origin.zone = h->kludgeOrigin.zone;
  header->origin.point = h->kludgeOrigin.point;
  header->destination.zone = h->kludgeDestination.zone;
  header->destination.point = h->kludgeDestination.point;
}

// Reads the kludge block when it has not been read yet. False on failure.
bool EnsureKludgeBlock(MsgHandle *handle) {
  if (DirHandle(handle)->control != nullptr) return true;
  return SdmMessageRead(handle, nullptr, 0, 0, nullptr, 0, nullptr) != kUnknown;
}

} // namespace

uint32_t SdmMessageRead(MsgHandle *handle, MsgHeader *header, uint32_t offset, uint32_t textSize,
                        char *text, uint32_t controlSize, char *control) {
  if (MessageHandleCheck(handle) != 0) return kUnknown;
  MsgDirHandle *h = DirHandle(handle);
  bool wantText = textSize != 0 && text != nullptr;
  bool wantControl = controlSize != 0 && control != nullptr;
  if (header != nullptr && !ReadHeader(h, header)) return Fail(ErrBadFile);

  bool blockPending = h->control == nullptr;
  MemBlock temporary;
  char *buffer = wantText ? text : nullptr;
  uint32_t size = textSize;
  if (blockPending && (!wantText || textSize < kFirstReadSize)) {
    temporary.p = MemAlloc(kFirstReadSize + 1);
    if (temporary.p == nullptr) return Fail(ErrNoMemory);
    buffer = static_cast<char *>(temporary.p);
    buffer[kFirstReadSize] = '\0';
    size = kFirstReadSize;
  }

  uint32_t placed = 0;
  if (buffer != nullptr) {
    handle->position = offset;
    uint64_t at = uint64_t{kStoredHeaderSize} + h->textStart + offset;
    int64_t n = AreaPlatform(h->common.area).ReadAt(h->file, buffer, size, at); // short at the end of the file
    if (n < 0) return Fail(ErrBadFile);
    auto bytes = static_cast<uint32_t>(n);
    if (blockPending && bytes > 0 && offset == 0) CutKludgeBlock(h, buffer, &bytes);
    if (buffer == text) {
      placed = bytes;
      handle->position = offset + bytes;
    }
  }

  if (header != nullptr && h->control != nullptr) MoveKludgesIntoHeader(h, header);
  if (wantControl && h->control != nullptr)
    std::memcpy(control, h->control, h->controlLength < controlSize ? h->controlLength : controlSize);
  SetError(ErrNone);
  return placed;
}

uint32_t SdmTextLength(MsgHandle *handle) {
  if (MessageHandleCheck(handle) != 0) return kUnknown;
  MsgDirHandle *h = DirHandle(handle);
  if (h->bodyLength == kUnknown) {
    int64_t size = AreaPlatform(h->common.area).FileSize(h->file);
    h->bodyLength = size > int64_t{kStoredHeaderSize} ? static_cast<uint32_t>(size - kStoredHeaderSize) : 0;
  }
  if (!EnsureKludgeBlock(handle)) return 0;
  return h->bodyLength > h->textStart ? h->bodyLength - h->textStart : 0;
}

uint32_t SdmControlLength(MsgHandle *handle) {
  if (MessageHandleCheck(handle) != 0) return kUnknown;
  MsgDirHandle *h = DirHandle(handle);
  if (h->controlLength == kUnknown && !EnsureKludgeBlock(handle)) return 0;
  return h->controlLength;
}

} // namespace dovaru
