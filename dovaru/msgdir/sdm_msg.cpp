// sdm_msg.cpp - *.MSG messages: open (with the special numbers and the
// numbering of new messages), close, kill and the text position.
#include <cerrno>

#include "core/core.h"
#include "dovaru/sys/platform.h"
#include "msgdir/sdm_internal.h"

namespace dovaru {
namespace {

int OpenFlags(uint16_t mode) {
  switch (mode) {
  case OpenCreate: return PlatReadWrite | PlatCreate;
  case OpenRead: return PlatRead;
  case OpenChange: return PlatWrite;
  default: return PlatReadWrite;
  }
}

// Resolves CurrentMessage, PreviousMessage and NextMessage against
// currentNumber (the latter two move it). False with ErrNotFound when
// there is no such message.
bool ResolveSpecialNumber(MsgArea *area, uint32_t *number) {
  const NumberEntry *list = DirData(area)->numbers;
  if (*number == CurrentMessage) {
    *number = area->currentNumber;
    return true;
  }
  if (*number == PreviousMessage) {
    uint32_t i = LowerBound(area, area->currentNumber);
    if (i == 0) return Fail(ErrNotFound);
    *number = area->currentNumber = EntryNumber(list[i - 1]);
    return true;
  }
  if (*number == NextMessage) {
    uint32_t i = LowerBound(area, area->currentNumber + 1);
    if (i >= area->messageCount) return Fail(ErrNotFound);
    *number = area->currentNumber = EntryNumber(list[i]);
    return true;
  }
  return true;
}

bool NumberFileExists(MsgArea *area, uint32_t number) {
  char name[kFileNameSize];
  return MessageFileName(DirData(area), number, kFormLower, name) && FileExists(name);
}

uint32_t FirstNewNumber(MsgArea *area) {
  uint32_t number = area->highestNumber + 1;
  // An echo area keeps number 1 free for the high-water message.
  return area->isEcho && number == 1 ? 2 : number;
}

// The number a new message gets: the one after the highest. When a file
// already holds it, another program has written messages: rescan, and step
// over any file the scan does not list (too short, perhaps still being
// written) rather than truncate it. 0 on failure, LastApiError set.
uint32_t NewMessageNumber(MsgArea *area) {
  uint32_t number = FirstNewNumber(area);
  if (!area->locked && number <= kMaxMessageNumber && NumberFileExists(area, number)) {
    if (!ScanDirectory(area)) return 0;
    number = FirstNewNumber(area);
    while (number <= kMaxMessageNumber && NumberFileExists(area, number)) ++number;
  }
  if (number > kMaxMessageNumber) {
    SetError(ErrBadArgument);
    return 0;
  }
  return number;
}

// The file's spelling as the directory has it, or lower case for a number
// the area does not list.
uint32_t FormOf(MsgArea *area, uint32_t number) {
  int64_t i = FindNumber(area, number);
  return i < 0 ? kFormLower : EntryForm(DirData(area)->numbers[i]);
}

int OpenMessageFile(MsgArea *area, uint16_t mode, uint32_t number) {
  char name[kFileNameSize];
  if (!MessageFileName(DirData(area), number, FormOf(area, number), name)) return -1;
  return AreaPlatform(area).Open(name, OpenFlags(mode));
}

MsgDirHandle *NewHandle(MsgArea *area, int file, bool created) {
  auto *h = static_cast<MsgDirHandle *>(MemAllocZero(sizeof(MsgDirHandle)));
  if (h == nullptr) return nullptr;
  h->common.area = area;
  h->common.magic = MESSAGE_MAGIC;
  h->common.position = 0;
  h->bodyLength = created ? 0 : kUnknown;
  h->controlLength = kUnknown;
  h->file = file;
  h->createdEmpty = created;
  return h;
}

} // namespace

MsgHandle *SdmMessageOpen(MsgArea *area, uint16_t mode, uint32_t number) {
  if (AreaHandleCheck(area) != 0) return nullptr;
  if (DirData(area)->readOnly && mode != OpenRead) {
    SetError(ErrWrongMode);
    return nullptr;
  }
  if (!ResolveSpecialNumber(area, &number)) return nullptr;
  bool create = mode == OpenCreate;
  bool newMessage = create && number == 0;
  if (!create && FindNumber(area, number) < 0) {
    SetError(ErrNotFound);
    return nullptr;
  }
  if (create && number > kMaxMessageNumber) {
    SetError(ErrBadArgument);
    return nullptr;
  }
  if (newMessage && (number = NewMessageNumber(area)) == 0) return nullptr;

  int file = OpenMessageFile(area, mode, number);
  if (file < 0) {
    SetError(create ? ErrBadFile : ErrNotFound);
    return nullptr;
  }
  MsgDirHandle *h = NewHandle(area, file, create);
  if (h == nullptr || (create && !InsertNumber(area, number, FormOf(area, number)))) {
    MemFree(h);
    AreaPlatform(area).Close(file);
    SetError(ErrNoMemory);
    return nullptr;
  }
  // The highest number only rises here: a given number above it must not be
  // left outside a walk up to highestNumber, nor be handed out again.
  if (create && number > area->highestNumber) area->highestNumber = number;
  area->currentNumber = number;
  ++DirData(area)->openMessages;
  SetError(ErrNone);
  return &h->common;
}

int16_t SdmMessageClose(MsgHandle *handle) {
  if (MessageHandleCheck(handle) != 0) return -1;
  MsgDirHandle *h = DirHandle(handle);
  --DirData(handle->area)->openMessages;
  MemFree(h->control);
  AreaPlatform(handle->area).Close(h->file);
  handle->magic = 0;
  MemFree(h);
  SetError(ErrNone);
  return 0;
}

int16_t SdmMessageKill(MsgArea *area, uint32_t number) {
  if (AreaHandleCheck(area) != 0) return -1;
  if (DirData(area)->readOnly) return Fail(ErrWrongMode);
  int64_t index = FindNumber(area, number);
  char name[kFileNameSize];
  SetSystemError(0);
  if (index < 0 || !MessageFileName(DirData(area), number, EntryForm(DirData(area)->numbers[index]), name))
    return Fail(ErrNotFound);
  // The file is there but may not be deleted (a directory this user may
  // not change, a read-only mount): the system's reason tells the caller
  // that it is no missing message.
  if (AreaPlatform(area).Remove(name) != 0) {
    SetSystemError(errno);
    return Fail(ErrNotFound);
  }
  RemoveEntryAt(area, static_cast<uint32_t>(index));
  if (number == area->highestNumber)
    area->highestNumber =
        area->messageCount > 0 ? EntryNumber(DirData(area)->numbers[area->messageCount - 1]) : 0;
  uint32_t mark = SdmHighWaterGet(area);
  if (mark != kUnknown && mark > 0 && mark == number) SdmHighWaterSet(area, number - 1);
  SetError(ErrNone);
  return 0;
}

int16_t SdmPositionSet(MsgHandle *handle, uint32_t position) {
  if (MessageHandleCheck(handle) != 0) return -1;
  handle->position = position;
  SetError(ErrNone);
  return 0;
}

uint32_t SdmPositionGet(MsgHandle *handle) {
  if (MessageHandleCheck(handle) != 0) return kUnknown;
  SetError(ErrNone);
  return handle->position;
}

} // namespace dovaru
