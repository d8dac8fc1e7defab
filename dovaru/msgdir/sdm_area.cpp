// sdm_area.cpp - a *.MSG area: open, directory scan, file names, close.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "dovaru/sys/platform.h"
#include "msgdir/sdm_internal.h"

namespace dovaru {
namespace {

constexpr AreaOps kMsgDirOps = {
    .AreaClose = SdmAreaClose,
    .MessageOpen = SdmMessageOpen,
    .MessageClose = SdmMessageClose,
    .MessageRead = SdmMessageRead,
    .MessageWrite = SdmMessageWrite,
    .MessageKill = SdmMessageKill,
    .AreaLock = SdmAreaLock,
    .AreaUnlock = SdmAreaUnlock,
    .PositionSet = SdmPositionSet,
    .PositionGet = SdmPositionGet,
    .NumberToUid = SdmNumberToUid,
    .UidToNumber = SdmUidToNumber,
    .HighWaterGet = SdmHighWaterGet,
    .HighWaterSet = SdmHighWaterSet,
    .TextLength = SdmTextLength,
    .ControlLength = SdmControlLength,
    .NextUid = SdmNextUid,
};

// Releases an area and all it owns; the area may be partly built.
void FreeArea(MsgArea *area) {
  if (area == nullptr) return;
  if (auto *dir = DirData(area); dir != nullptr) MemFree(dir->numbers);
  MemFree(area->engineData);
  MemFree(area->ops);
  area->magic = 0;
  MemFree(area);
}

MsgArea *AllocateArea(uint16_t kind) {
  auto *area = static_cast<MsgArea *>(MemAllocZero(sizeof(MsgArea)));
  if (area == nullptr) return nullptr;
  area->magic = AREA_MAGIC;
  area->commonSize = sizeof(MsgArea);
  area->kind = static_cast<uint16_t>(kind & ~KindEcho);
  area->isEcho = (kind & KindEcho) ? 1 : 0;
  area->ops = static_cast<AreaOps *>(MemAllocZero(sizeof(AreaOps)));
  area->engineData = MemAllocZero(sizeof(MsgDirData));
  if (area->ops == nullptr || area->engineData == nullptr) {
    FreeArea(area);
    return nullptr;
  }
  DirData(area)->ops = &Platform();
  return area;
}

bool MayCreate(uint16_t mode) { return mode != AreaOpenExisting && mode != AreaOpenReadOnly; }

// The area's directory must exist; the creating modes make it (one level)
// when it is missing. A failure leaves ErrNotFound and the system's reason.
bool EnsureDirectory(const char *path, uint16_t mode) {
  if (DirectoryExists(path)) return true;
  // The directory test searches, and a search needs memory: a directory
  // that Stat finds after all was missed for want of it.
  PlatformStat info;
  int reason = Platform().Stat(path, &info) != 0 ? errno : info.isDirectory ? ENOMEM : ENOTDIR;
  if (MayCreate(mode) && reason == ENOENT) {
    if (Platform().MakeDirectory(path) == 0) return true;
    reason = errno;
  }
  SetSystemError(reason);
  SetError(ErrNotFound);
  return false;
}

// A list built by a scan; released unless handed over.
struct ScanList {
  NumberEntry *entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  ~ScanList() { MemFree(entries); }
  bool Grow() {
    size_t bytes = size_t{capacity + kNumbersStep} * sizeof(NumberEntry);
    void *grown = entries == nullptr ? MemAlloc(bytes) : MemRealloc(entries, bytes);
    if (grown == nullptr) return false;
    entries = static_cast<NumberEntry *>(grown);
    capacity += kNumbersStep;
    return true;
  }
  bool Append(NumberEntry e) {
    if (count == capacity && !Grow()) return false;
    entries[count++] = e;
    return true;
  }
  // After sorting: two spellings of one number ("5.msg", "5.MSG") count once.
  void DropRepeatedNumbers() {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i)
      if (kept == 0 || EntryNumber(entries[kept - 1]) != EntryNumber(entries[i]))
        entries[kept++] = entries[i];
    count = kept;
  }
};

// Appends every message file of the directory to list. A search that finds
// nothing is an empty area; one that could not run is a failure, never an
// empty area. Returns ErrNone or the failure's code.
uint16_t CollectMessageFiles(const char *directory, ScanList *list) {
  char pattern[kFileNameSize];
  std::snprintf(pattern, sizeof pattern, "%s*.msg", directory);
  errno = 0;
  FindRecord *found = FindFirst(pattern, 0);
  if (found == nullptr) {
    if (errno == ENOMEM) return ErrNoMemory;
    if (errno == ENOENT || errno == 0) return ErrNone;
    SetSystemError(errno);
    return ErrBadFile;
  }
  uint16_t result = ErrNone;
  int next = 0;
  do {
    uint32_t number = 0, form = 0;
    if (found->size < kStoredHeaderSize) continue;
    if (!ParseMessageFileName(found->entryName, &number, &form)) continue;
    if (!list->Append(MakeEntry(number, form))) result = ErrNoMemory;
  } while (result == ErrNone && (next = FindNext(found)) == 0);
  if (result == ErrNone && next < 0) { // the listing broke off
    SetSystemError(errno);
    result = ErrBadFile;
  }
  FindClose(found);
  return result;
}

} // namespace

bool MessageFileName(const MsgDirData *dir, uint32_t number, uint32_t form,
                     char out[kFileNameSize]) {
  int n = std::snprintf(out, kFileNameSize, "%s%u.%c%c%c", dir->directory, number,
                        (form & kFormUpperM) ? 'M' : 'm', (form & kFormUpperS) ? 'S' : 's',
                        (form & kFormUpperG) ? 'G' : 'g');
  return n > 0 && static_cast<size_t>(n) < kFileNameSize;
}

bool ScanDirectory(MsgArea *area) {
  MsgDirData *dir = DirData(area);
  ScanList list;
  uint16_t result = list.Grow() ? CollectMessageFiles(dir->directory, &list)
                                : static_cast<uint16_t>(ErrNoMemory);
  if (result != ErrNone) {
    SetError(result);
    return false;
  }
  SortNumbers(list.entries, list.count);
  list.DropRepeatedNumbers();
  MemFree(dir->numbers);
  dir->numbers = list.entries;
  dir->capacity = list.capacity;
  area->messageCount = list.count;
  if (list.count > 0 && EntryNumber(list.entries[list.count - 1]) > area->highestNumber)
    area->highestNumber = EntryNumber(list.entries[list.count - 1]);
  list.entries = nullptr;
  return true;
}

MsgArea *OpenMsgDirArea(const char *path, uint16_t mode, uint16_t kind) {
  // An empty path would name the file-system root: it is no area.
  if (path == nullptr || path[0] == '\0') {
    SetError(ErrNotFound);
    return nullptr;
  }
  if (std::strlen(path) + 2 > kDirectorySize) {
    SetError(ErrBadArgument);
    return nullptr;
  }
  MsgArea *area = AllocateArea(kind);
  if (area == nullptr) {
    SetError(ErrNoMemory);
    return nullptr;
  }
  MsgDirData *dir = DirData(area);
  std::strcpy(dir->directory, path);
  AddTrailingChar(dir->directory, '/');
  area->highWater = kUnknown;
  dir->readOnly = mode == AreaOpenReadOnly ? 1 : 0;
  if (!EnsureDirectory(path, mode) || !ScanDirectory(area)) {
    FreeArea(area);
    return nullptr;
  }
  *area->ops = kMsgDirOps;
  area->headerSize = MSG_HEADER_SIZE;
  SetError(ErrNone);
  return area;
}

int MsgDirAreaExists(const char *path) {
  SetError(ErrNone);
  if (path == nullptr || path[0] == '\0') return 0;
  return DirectoryExists(path) ? 1 : 0;
}

int16_t MsgDirAreaPresence(const char *path) {
  if (path[0] == '\0') return AreaMissing; // names no area
  if (DirectoryExists(path)) return AreaComplete;
  return NameTaken(path) ? AreaIncomplete : AreaMissing;
}

int16_t SdmAreaLock(MsgArea *area) {
  if (AreaHandleCheck(area) != 0) return -1;
  SetError(ErrNone);
  return 0;
}

int16_t SdmAreaUnlock(MsgArea *area) {
  if (AreaHandleCheck(area) != 0) return -1;
  SetError(ErrNone);
  return 0;
}

int16_t SdmAreaClose(MsgArea *area) {
  if (AreaHandleCheck(area) != 0) return -1;
  MsgDirData *dir = DirData(area);
  if (dir->highWaterChanged) WriteHighWaterMessage(area);
  if (dir->openMessages != 0) {
    SetError(ErrMessagesOpen);
    return -1;
  }
  FreeArea(area);
  SetError(ErrNone);
  return 0;
}

} // namespace dovaru
