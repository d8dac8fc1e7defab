// sq_lock.cpp - the three layers of exclusion on a Squish base: the nestable
// byte-range lock on byte 0 of the data file, the exclusive section every
// changing operation runs in, and the caller's area lock (slots 7 and 8).
//
// Invariants: byte 0 is ours exactly while wLockDepth > 0 (when the platform
// has working locks); a failed attempt to take a level leaves wLockDepth and
// wAreaLockDepth as they were, so the next call really tries the byte again
// and no caller ever releases a level it never obtained. fHaveExclusive is
// set only between a successful EnterExclusive and its LeaveExclusive, and
// the base header in memory is the one on disk at the start of the section.
#include "dovaru/platform.h"
#include "dovaru/sq_internal.h"

namespace dovaru {
namespace {

constexpr int kLockAttempts = 5;
constexpr uint32_t kLockRetryWaitMs = 1000;

// Tries byte 0 up to five times, waiting after every refusal (the last one
// included, so that a failure has given the holder the full five seconds).
bool TakeByteZero(int fd) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (Platform().LockByte0(fd) == PlatLockTaken) return true;
    Platform().SleepMs(kLockRetryWaitMs);
  }
  return false;
}

bool ReloadBaseHeader(MsgArea *area) {
  uint8_t raw[kBaseHeaderSize];
  if (!ReadHeaderBlock(area, raw)) return false;
  SquishBaseHeader header;
  DecodeBaseHeader(raw, &header);
  HeaderToMemory(area, header);
  return true;
}

bool StoreBaseHeader(MsgArea *area) {
  SquishBaseHeader header;
  MemoryToHeader(area, &header);
  uint8_t raw[kBaseHeaderSize];
  EncodeBaseHeader(header, raw);
  return WriteHeaderBlock(area, raw) != 0;
}

} // namespace

int LockBaseFile(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  if (sqd->wLockDepth > 0) {
    ++sqd->wLockDepth;
    return 1;
  }
  if (ShareLoaded() && !TakeByteZero(sqd->fdData)) {
    SetError(ErrInUse);
    return 0; // no level was obtained: the depth stays 0
  }
  sqd->wLockDepth = 1;
  return 1;
}

int UnlockBaseFile(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  if (sqd->wLockDepth == 0) return 1; // nothing held: never wrap the depth
  if (--sqd->wLockDepth == 0 && ShareLoaded()) Platform().UnlockByte0(sqd->fdData);
  return 1;
}

int EnterExclusive(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  if (sqd->fHaveExclusive) {
    SetError(ErrInUse);
    return 0;
  }
  if (!LockBaseFile(area)) return 0;
  if (!ReloadBaseHeader(area)) {
    uint16_t reason = LastApiError;
    UnlockBaseFile(area);
    SetError(reason);
    return 0;
  }
  sqd->fHaveExclusive = 1;
  return 1;
}

int LeaveExclusive(MsgArea *area) {
  Sqd *sqd = SqdOf(area);
  if (!sqd->fHaveExclusive) {
    SetError(ErrNotLocked);
    return 0;
  }
  bool written = StoreBaseHeader(area);
  UnlockBaseFile(area);
  sqd->fHaveExclusive = 0;
  return written ? 1 : 0;
}

int16_t LockSquishArea(MsgArea *area) {
  if (AreaHandleCheck(area)) return -1;
  Sqd *sqd = SqdOf(area);
  if (sqd->wAreaLockDepth > 0) {
    ++sqd->wAreaLockDepth;
    return 0;
  }
  if (!LockBaseFile(area)) return -1;
  if (!LoadIndex(sqd->hix)) {
    uint16_t reason = LastApiError;
    UnlockBaseFile(area);
    SetError(reason);
    return -1;
  }
  sqd->wAreaLockDepth = 1;
  return 0;
}

// Releases one area-lock level. At the outermost level the cached index is
// written back before byte 0 is released (the write-back relies on the lock).
// A failed write-back still releases the lock, but is reported: the index
// file then disagrees with the data file and the caller must know.
int16_t UnlockSquishArea(MsgArea *area) {
  if (AreaHandleCheck(area)) return -1;
  Sqd *sqd = SqdOf(area);
  if (sqd->wAreaLockDepth == 0) {
    SetError(ErrNotLocked);
    return -1;
  }
  if (--sqd->wAreaLockDepth > 0) return 0;
  bool written = UnloadIndex(sqd->hix) != 0;
  UnlockBaseFile(area);
  if (!written) {
    SetError(ErrWriteFailed);
    return -1;
  }
  return 0;
}

} // namespace dovaru
