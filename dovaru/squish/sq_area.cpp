// sq_area.cpp - opening, creating and closing Squish bases; the list of open
// Squish areas that the library's shut-down closes; the engine's AreaOps.
//
// An open area owns: its MsgArea, its copy of SquishAreaOps, its Sqd, the
// index handle, both file descriptors and every message handle on
// pOpenMessages. A failed open leaves nothing allocated and no file open;
// a failed creation leaves no files behind.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "dovaru/sys/platform.h"
#include "squish/sq_internal.h"

namespace dovaru {

const AreaOps SquishAreaOps = {
    .AreaClose = CloseSquishBase,
    .MessageOpen = OpenSquishMessage,
    .MessageClose = CloseSquishMessage,
    .MessageRead = ReadSquishMessage,
    .MessageWrite = WriteSquishMessage,
    .MessageKill = KillSquishMessage,
    .AreaLock = LockSquishArea,
    .AreaUnlock = UnlockSquishArea,
    .PositionSet = SetSquishTextPos,
    .PositionGet = GetSquishTextPos,
    .NumberToUid = SquishUidFromNumber,
    .UidToNumber = SquishNumberFromUid,
    .HighWaterGet = GetSquishHighWater,
    .HighWaterSet = SetSquishHighWater,
    .TextLength = GetSquishTextLength,
    .ControlLength = GetSquishControlLength,
    .NextUid = GetSquishNextUid,
};

namespace {

// Most recently opened Squish area first; each Sqd::pNextOpenArea leads to
// the one opened before it.
MsgArea *OpenSquishAreas = nullptr;

// The two file names of a base: the area path with ".sqd" / ".sqi" appended
// as given. A path too long for the platform names no file that can exist.
struct BaseFileNames {
  char data[PATH_MAX];
  char index[PATH_MAX];
  bool fit;

  explicit BaseFileNames(const char *path) {
    int d = std::snprintf(data, sizeof data, "%s.sqd", path);
    int i = std::snprintf(index, sizeof index, "%s.sqi", path);
    fit = d > 0 && static_cast<size_t>(d) < sizeof data && i > 0 &&
          static_cast<size_t>(i) < sizeof index;
  }
};

void CloseAreaFiles(Sqd *sqd) {
  if (sqd->fdData >= 0) sqd->ops->Close(sqd->fdData);
  if (sqd->fdIndex >= 0) sqd->ops->Close(sqd->fdIndex);
  sqd->fdData = sqd->fdIndex = -1;
}

// The data file by its exact name first: a file found so is stored under
// that name (*exact), and no directory is listed for it. Only a name missing
// in that case is looked for in other letter cases, and created files take
// the platform's usual course.
int OpenDataFile(const PlatformOps &ops, const char *name, int flags, bool *exact) {
  *exact = false;
  if ((flags & PlatCreate) == 0) {
    const int fd = ops.Open(name, flags | PlatExactName);
    if (fd >= 0 || errno != ENOENT) {
      *exact = fd >= 0;
      return fd;
    }
  }
  return ops.Open(name, flags);
}

// Opens both files with the platform's access flags (PlatReadWrite, with
// PlatCreate to create and truncate them, or PlatRead); on failure neither
// stays open, LastApiError is ErrNotFound and LastSystemError the open's
// errno. *exactData: the data file was found under the name as given.
bool OpenAreaFiles(Sqd *sqd, const BaseFileNames &names, int flags, bool *exactData) {
  if (!names.fit) {
    SetSystemError(ENAMETOOLONG);
    SetError(ErrNotFound);
    return false;
  }
  sqd->fdData = OpenDataFile(*sqd->ops, names.data, flags, exactData);
  if (sqd->fdData < 0) {
    SetSystemError(errno);
    SetError(ErrNotFound);
    return false;
  }
  sqd->fdIndex = sqd->ops->Open(names.index, flags);
  if (sqd->fdIndex < 0) {
    SetSystemError(errno);
    CloseAreaFiles(sqd);
    SetError(ErrNotFound);
    return false;
  }
  return true;
}

void RemoveAreaFiles(const PlatformOps &ops, const BaseFileNames &names) {
  ops.Remove(names.data);
  ops.Remove(names.index);
}

// The journal is named after the data file as it is stored, so that every
// program finds it by its exact name, whatever letter case it was given.
// A data file opened under its exact name is stored so; only another letter
// case costs a listing of the directory (which in a mail system may hold
// thousands of bases).
void NameJournal(Sqd *sqd, const BaseFileNames &names, bool exactData) {
  char stored[PATH_MAX];
  if (exactData) InitJournal(sqd, names.data);
  else InitJournal(sqd, ResolveExistingPath(names.data, stored, sizeof stored) ? stored : names.data);
}

bool ReadCheckedHeader(MsgArea *area, SquishBaseHeader *header) {
  uint8_t raw[kBaseHeaderSize];
  if (!ReadHeaderBlock(area, raw)) {
    SetSystemError(errno); // 0 for a file that ends too soon
    return false;
  }
  DecodeBaseHeader(raw, header);
  if (CheckHeader(*header)) return true;
  SetError(ErrBadFile);
  return false;
}

// A base header that fails its checks may be one our interrupted change
// wrote only in part: with its journal there, the base is rebuilt under
// byte 0 and the header read again (not by a read-only handle, which never
// takes byte 0).
bool HealHeaderAtOpen(MsgArea *area, SquishBaseHeader *header) {
  Sqd *sqd = SqdOf(area);
  if (sqd->fReadOnly || !JournalPresent(sqd)) return false;
  uint8_t raw[kBaseHeaderSize];
  if (!ReadHeaderBlock(area, raw)) return false;
  DecodeBaseHeader(raw, header);
  if (header->cbBaseHeader < kBaseHeaderSize || header->cbFrameHeader < kFrameHeaderSize) {
    SetError(ErrBadFile);
    return false;
  }
  HeaderToMemory(area, *header);
  if (!LockBaseFile(area)) return false;
  UnlockBaseFile(area);
  return ReadCheckedHeader(area, header);
}

// Opens an existing base: read-write, or read-only for a reader that may
// not write its files (the handle then never takes byte 0).
bool AttachSquishBase(MsgArea *area, const char *path, bool readOnly) {
  Sqd *sqd = SqdOf(area);
  BaseFileNames names(path);
  bool exactData = false;
  if (!OpenAreaFiles(sqd, names, readOnly ? PlatRead : PlatReadWrite, &exactData)) return false;
  sqd->fReadOnly = readOnly ? 1 : 0;
  NameJournal(sqd, names, exactData);
  SquishBaseHeader header;
  bool ok = ReadCheckedHeader(area, &header);
  if (!ok && LastApiError == ErrBadFile) {
    const uint16_t reason = LastApiError;
    ok = HealHeaderAtOpen(area, &header);
    if (!ok && LastApiError == ErrNone) SetError(reason);
    // A reader never completes the change that tore the header.
    if (!ok && readOnly && JournalPresent(sqd)) SetError(ErrChangePending);
  }
  if (!ok) {
    CloseAreaFiles(sqd);
    return false;
  }
  HeaderToMemory(area, header);
  PositionBeforeFirst(area);
  // What a reader without the lock would see is half changed: the caller
  // may say so instead (the next lock completes the change).
  if (JournalPresent(sqd)) SetError(ErrChangePending);
  return true;
}

SquishBaseHeader NewBaseHeader(const char *path) {
  SquishBaseHeader h;
  std::memset(&h, 0, sizeof h);
  h.cbBaseHeader = kBaseHeaderSize;
  h.dwNextUid = 1;
  // The field holds 80 bytes: a longer path is cut, and the NUL always fits.
  std::strncpy(h.szBaseName, path, kBaseNameSize - 1);
  h.foEndOfData = kBaseHeaderSize;
  h.cbFrameHeader = kFrameHeaderSize;
  return h;
}

// The new base's header, written under byte 0 of its data file when the
// byte can be had: a journal under the base's name (its data file deleted,
// or truncated by this creation) describes files that are gone, and goes
// first. A holder of the byte, if any, ends its own journal.
bool WriteNewBase(MsgArea *area, const SquishBaseHeader &header) {
  Sqd *sqd = SqdOf(area);
  const bool locked = ShareLoaded() && sqd->ops->LockByte0(sqd->fdData) == PlatLockTaken;
  uint8_t raw[kBaseHeaderSize];
  EncodeBaseHeader(header, raw);
  const bool ours = locked || !ShareLoaded();
  const bool ok = (!ours || RemoveJournalOfNewBase(sqd)) && WriteHeaderBlock(area, raw);
  if (locked) sqd->ops->UnlockByte0(sqd->fdData);
  return ok;
}

bool CreateSquishBase(MsgArea *area, const char *path) {
  Sqd *sqd = SqdOf(area);
  BaseFileNames names(path);
  bool exactData = false;
  if (!OpenAreaFiles(sqd, names, PlatReadWrite | PlatCreate, &exactData)) return false;
  NameJournal(sqd, names, exactData);
  SquishBaseHeader header = NewBaseHeader(path);
  if (!WriteNewBase(area, header)) {
    uint16_t reason = LastApiError;
    CloseAreaFiles(sqd);
    RemoveAreaFiles(*sqd->ops, names);
    SetError(reason);
    return false;
  }
  HeaderToMemory(area, header);
  PositionBeforeFirst(area);
  return true;
}

// AreaOpenOrCreate creates a base only where there is none at all: a data
// file without its index (or the reverse) is a damaged base, and creating
// over it would truncate messages away.
bool NothingToOverwrite(const char *path) {
  BaseFileNames names(path);
  return names.fit && !FileExists(names.data) && !FileExists(names.index);
}

void ReleaseArea(MsgArea *area) {
  if (area == nullptr) return;
  if (Sqd *sqd = SqdOf(area)) {
    if (sqd->hix != nullptr) CloseIndex(sqd->hix);
    CloseAreaFiles(sqd);
    ReleaseDataCache(area);
    MemFree(sqd);
  }
  area->magic = 0;
  MemFree(area->ops);
  MemFree(area);
}

MsgArea *NewArea(uint16_t kind) {
  auto *area = static_cast<MsgArea *>(MemAllocZero(sizeof(MsgArea)));
  if (area == nullptr) {
    SetError(ErrNoMemory);
    return nullptr;
  }
  area->magic = AREA_MAGIC;
  area->commonSize = sizeof(MsgArea);
  area->kind = static_cast<uint16_t>(kind & ~KindEcho);
  area->isEcho = (kind & KindEcho) ? 1 : 0;
  area->headerSize = kMsgHeaderSize;
  auto *sqd = static_cast<Sqd *>(MemAllocZero(sizeof(Sqd)));
  if (sqd != nullptr) {
    sqd->fdData = sqd->fdIndex = sqd->journal.fd = -1;
    sqd->ops = sqd->journal.ops = &Platform();
  }
  area->engineData = sqd;
  area->ops = static_cast<AreaOps *>(MemAlloc(sizeof(AreaOps)));
  if (sqd == nullptr || area->ops == nullptr) {
    ReleaseArea(area);
    SetError(ErrNoMemory);
    return nullptr;
  }
  *area->ops = SquishAreaOps;
  sqd->hix = NewIndex(area);
  if (sqd->hix == nullptr) {
    ReleaseArea(area);
    SetError(ErrNoMemory);
    return nullptr;
  }
  return area;
}

// Takes area off the list; false when it was not on it.
bool Unlist(MsgArea *area) {
  for (MsgArea **link = &OpenSquishAreas; *link != nullptr; link = &SqdOf(*link)->pNextOpenArea) {
    if (*link == area) {
      *link = SqdOf(area)->pNextOpenArea;
      SqdOf(area)->pNextOpenArea = nullptr;
      return true;
    }
  }
  return false;
}

// The first failure of a close that goes on regardless: its reason is the
// one reported.
class FirstFailure {
 public:
  void Note(bool ok) {
    if (ok || reason_ != ErrNone) return;
    reason_ = LastApiError != ErrNone ? LastApiError : static_cast<uint16_t>(ErrBadFile);
  }
  int16_t Result() const {
    if (reason_ == ErrNone) return 0;
    SetError(reason_);
    return -1;
  }

 private:
  uint16_t reason_ = ErrNone;
};

// Closes every open message of the area; one whose close fails (giving a
// reserved number back needs a write) is released all the same.
bool CloseOpenMessages(Sqd *sqd) {
  FirstFailure failure;
  while (SquishHandle *msg = sqd->pOpenMessages) {
    if (CloseSquishMessage(&msg->common) == 0) continue;
    failure.Note(false);
    DiscardSquishMessage(&msg->common);
  }
  return failure.Result() == 0;
}

// Releases every level of the area lock and of byte 0, however deeply the
// caller nested them; the outermost area level writes the index back.
bool ReleaseAllLocks(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  FirstFailure failure;
  if (sqd->fHaveExclusive) failure.Note(LeaveExclusive(area, false) != 0);
  if (sqd->wAreaLockDepth != 0) {
    if (sqd->wLockDepth != 0) sqd->wLockDepth = 1;
    sqd->wAreaLockDepth = 1;
    failure.Note(UnlockSquishArea(area) == 0);
  }
  if (sqd->wLockDepth != 0) {
    sqd->wLockDepth = 1;
    failure.Note(UnlockBaseFile(area) != 0);
  }
  return failure.Result() == 0;
}

} // namespace

MsgArea *OpenSquishBase(const char *path, uint16_t mode, uint16_t kind) {
  if (path == nullptr) {
    SetError(ErrBadArgument);
    return nullptr;
  }
  MsgArea *area = NewArea(kind);
  if (area == nullptr) return nullptr;

  SetError(ErrNone);
  bool attached = false;
  if (mode == AreaOpenExisting || mode == AreaOpenOrCreate || mode == AreaOpenReadOnly)
    attached = AttachSquishBase(area, path, mode == AreaOpenReadOnly);
  else SetError(ErrNotFound);

  // Creation follows only a failure to open a file (ErrNotFound), never a
  // damaged header (ErrBadFile): a base that exists is not replaced by
  // AreaOpenOrCreate.
  bool ok = attached;
  if (!attached && LastApiError == ErrNotFound &&
      (mode == AreaCreate || (mode == AreaOpenOrCreate && NothingToOverwrite(path))))
    ok = CreateSquishBase(area, path);
  if (!ok) {
    uint16_t reason = LastApiError;
    ReleaseArea(area);
    SetError(reason);
    return nullptr;
  }
  SetSystemError(0); // an open that failed before a creation is no reason now
  SqdOf(area)->pNextOpenArea = OpenSquishAreas;
  OpenSquishAreas = area;
  return area;
}

int SquishBaseExists(const char *path) {
  if (path == nullptr) return 0;
  BaseFileNames names(path);
  return names.fit && FileExists(names.data) && FileExists(names.index) ? 1 : 0;
}

int16_t SquishBasePresence(const char *path) {
  if (SquishBaseExists(path)) return AreaComplete;
  BaseFileNames names(path);
  // A name too long to exist can be made by no tosser either.
  if (!names.fit) return AreaIncomplete;
  return NameTaken(names.data) || NameTaken(names.index) ? AreaIncomplete : AreaMissing;
}

int CloseAllSquishBases() {
  FirstFailure failure;
  while (OpenSquishAreas != nullptr) failure.Note(CloseSquishBase(OpenSquishAreas) == 0);
  return failure.Result() == 0 ? 1 : 0;
}

// Closing always ends the area: its messages, its locks (the index written
// back), its descriptors and its memory go whatever fails on the way, so a
// failed write can never leave a base locked until the process ends. The
// first failure is reported: -1 with its reason.
int16_t CloseSquishBase(MsgArea *area) {
  if (AreaHandleCheck(area) != 0) return -1;
  Sqd *sqd = SqdOf(area);
  FirstFailure failure;
  failure.Note(CloseOpenMessages(sqd));
  failure.Note(ReleaseAllLocks(area));
  const bool unlisted = Unlist(area);
  ReleaseArea(area);
  // An area missing from the list is closed all the same; the code says so.
  const int16_t result = failure.Result();
  if (!unlisted && result == 0) SetError(ErrBadArgument);
  return result;
}

int CheckHeader(const SquishBaseHeader &h) { return FirstBrokenHeaderRule(h) == kHeaderRuleCount ? 1 : 0; }

void HeaderToMemory(MsgArea *area, const SquishBaseHeader &h) {
  Sqd *sqd = SqdOf(area);
  sqd->cbBaseHeader = h.cbBaseHeader;
  sqd->cbFrameHeader = h.cbFrameHeader;
  sqd->dwMessageLimit = h.dwMessageLimit;
  sqd->wAuxLimit = h.wAuxLimit;
  sqd->wKeepFirst = static_cast<uint16_t>(h.dwKeepFirst);
  sqd->dwNextUid = h.dwNextUid;
  sqd->foFirst = h.foFirst;
  sqd->foLast = h.foLast;
  sqd->foFreeHead = h.foFreeHead;
  sqd->foFreeTail = h.foFreeTail;
  sqd->foEndOfData = h.foEndOfData;
  area->messageCount = h.dwMessageCount;
  area->highestNumber = h.dwMessageCount;
  area->highWater = h.dwHighWaterMark;
}

void MemoryToHeader(MsgArea *area, SquishBaseHeader *h) {
  const Sqd *sqd = SqdOf(area);
  std::memset(h, 0, sizeof *h);
  h->cbBaseHeader = sqd->cbBaseHeader;
  h->cbFrameHeader = sqd->cbFrameHeader;
  h->dwMessageLimit = sqd->dwMessageLimit;
  h->wAuxLimit = sqd->wAuxLimit;
  h->dwKeepFirst = sqd->wKeepFirst;
  h->dwNextUid = sqd->dwNextUid;
  h->foFirst = sqd->foFirst;
  h->foLast = sqd->foLast;
  h->foFreeHead = sqd->foFreeHead;
  h->foFreeTail = sqd->foFreeTail;
  h->foEndOfData = sqd->foEndOfData;
  h->dwMessageCount = area->messageCount;
  h->dwHighestNumber = area->highestNumber;
  h->dwHighWaterMark = area->highWater;
}

} // namespace dovaru
