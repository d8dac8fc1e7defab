// platform_posix.cpp - the POSIX platform table, and the switch that lets a
// test put its own table in force.
//
// POSIX names are case-sensitive, the mail system's are not: Open, Remove
// and Stat try the exact name with one system call and, only when it is
// missing, list the directory for a name that differs in letter case alone
// (through this table's own listing slots). New files are created with the
// name as given.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dovaru/sys/platform.h"
#include "platform/platform_lease.h"
#include "platform/platform_names.h"

namespace dovaru {
namespace {

// ---- case-insensitive resolution ------------------------------------------

// The stored name of a path whose exact name is missing (the caller has just
// been told ENOENT): false with errno ENOENT when no letter case matches.
bool ResolveMissing(const char *path, char *resolved, size_t size) {
  return ResolveStoredName(PosixPlatform(), path, resolved, size);
}

// ---- descriptors -------------------------------------------------------------

int OpenFlagsFor(int flags) {
  int access;
  switch (flags & PlatReadWrite) {
  case PlatRead: access = O_RDONLY; break;
  case PlatWrite: access = O_WRONLY; break;
  case PlatReadWrite: access = O_RDWR; break;
  default: return -1;
  }
  if (flags & PlatExclusive) access |= O_CREAT | O_EXCL | O_NOFOLLOW;
  else if (flags & PlatCreate) access |= O_CREAT | O_TRUNC;
  if (flags & PlatNoFollow) access |= O_NOFOLLOW;
  return access | O_CLOEXEC;
}

// A file made exclusively is the owner's alone until MatchOwner has given
// it the base's owner and mode.
mode_t CreationMode(int flags) { return (flags & PlatExclusive) ? 0600 : 0666; }

// The first descriptor above the standard ones. A base file must never be
// descriptor 0, 1 or 2: a program started with one of them closed (`>&-`)
// would print its output, or a host its diagnostics, into the base.
constexpr int kFirstPrivateFd = 3;

// Moves a descriptor that landed on 0, 1 or 2 above them; the slot is free
// again afterwards, as the program left it. -1 (and nothing open) when no
// descriptor above 2 is free.
int AboveStandardFds(int fd) {
  if (fd < 0 || fd >= kFirstPrivateFd) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstPrivateFd);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

int OpenRetrying(const char *path, int oflags, mode_t mode = 0666) {
  int fd;
  do {
    fd = ::open(path, oflags, mode);
  } while (fd < 0 && errno == EINTR);
  return AboveStandardFds(fd);
}

void ForgetClassicLock(int fd);

int PosixOpen(const char *path, int flags) {
  int oflags = OpenFlagsFor(flags);
  if (path == nullptr || oflags < 0) {
    errno = EINVAL;
    return -1;
  }
  char resolved[PATH_MAX];
  if (flags & (PlatExactName | PlatExclusive)) return OpenRetrying(path, oflags, CreationMode(flags));
  if ((flags & PlatCreate) == 0) {
    // The exact name first: one system call in the common case.
    int fd = OpenRetrying(path, oflags);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (!ResolveMissing(path, resolved, sizeof resolved)) return -1;
    return OpenRetrying(resolved, oflags);
  }
  // An existing file of any letter case is used (and truncated); only a
  // name that is missing in every case is created. Any other failure of the
  // exact name is left for the open to report.
  struct stat st;
  if (::stat(path, &st) != 0 && errno == ENOENT && ResolveMissing(path, resolved, sizeof resolved))
    return OpenRetrying(resolved, oflags);
  return OpenRetrying(path, oflags);
}

int PosixClose(int fd) {
  ForgetClassicLock(fd);
  // Linux releases the descriptor even when close reports EINTR: no retry.
  return ::close(fd);
}

bool OffsetFits(uint64_t offset) { return offset <= static_cast<uint64_t>(INT64_MAX); }

// pread may stop short of count for reasons other than the end of the file
// (a signal, the kernel's limit on one transfer, a file that is not a
// regular one on a local disk), so the slot goes on until it has count bytes
// or a pread returns 0: only that is the end of the file. A read that
// reaches the end costs that one more call; reads in the middle of a file,
// the engines' usual ones, are whole at the first.
int64_t PosixReadAt(int fd, void *buf, size_t count, uint64_t offset) {
  if (!OffsetFits(offset)) {
    errno = EINVAL;
    return -1;
  }
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, static_cast<char *>(buf) + done, count - done,
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// Likewise a short pwrite goes on with the rest, and the next call reports
// why it stopped; a pwrite that makes no progress means a full disk.
int64_t PosixWriteAt(int fd, const void *buf, size_t count, uint64_t offset) {
  if (!OffsetFits(offset)) {
    errno = EINVAL;
    return -1;
  }
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd, static_cast<const char *>(buf) + done, count - done,
                         static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t PosixFileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int PosixTruncate(int fd, uint64_t length) {
  if (!OffsetFits(length)) {
    errno = EINVAL;
    return -1;
  }
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int PosixSync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The group bits a file gets when its group could not be set to the
// reference's: no more than the reference grants everyone else.
mode_t GroupBitsAsOthers(mode_t mode) { return (mode & ~S_IRWXG) | ((mode & S_IRWXO) << 3); }

int PosixMatchOwner(int fd, int referenceFd) {
  struct stat ref;
  if (::fstat(referenceFd, &ref) != 0) return -1;
  mode_t mode = ref.st_mode & 0777;
  // Root gives the file away; anyone else may still set a group of theirs.
  if (::fchown(fd, ref.st_uid, ref.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), ref.st_gid) != 0)
    mode = GroupBitsAsOthers(mode);
  int rc;
  do {
    rc = ::fchmod(fd, mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int PosixSyncDirectoryOf(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char directory[PATH_MAX];
  const char *slash = std::strrchr(path, '/');
  const size_t length = slash == nullptr ? 1 : slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= sizeof directory) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(directory, slash == nullptr ? "." : path, length);
  directory[length] = '\0';
  const int fd = OpenRetrying(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = PosixSync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0 && error == EINVAL) return 0; // no directory sync on this file system
  errno = error;
  return rc;
}

// ---- paths -------------------------------------------------------------------

int PosixRemove(const char *path) {
  char resolved[PATH_MAX];
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The exact name first; another letter case only when it is missing.
  int rc = ::unlink(path);
  if (rc == 0 || errno != ENOENT) return rc;
  if (!ResolveMissing(path, resolved, sizeof resolved)) return -1;
  return ::unlink(resolved);
}

int PosixMakeDirectory(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::mkdir(path, 0777);
}

int PosixStat(const char *path, PlatformStat *out) {
  char resolved[PATH_MAX];
  struct stat st;
  if (path == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (::stat(path, &st) != 0) {
    if (errno != ENOENT || !ResolveMissing(path, resolved, sizeof resolved)) return -1;
    if (::stat(resolved, &st) != 0) return -1;
  }
  out->isDirectory = S_ISDIR(st.st_mode);
  out->size = static_cast<uint64_t>(st.st_size);
  return 0;
}

void *PosixOpenDir(const char *directory) {
  if (directory == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return ::opendir(directory[0] == '\0' ? "." : directory);
}

const char *PosixReadDir(void *cursor) {
  DIR *dir = static_cast<DIR *>(cursor);
  errno = 0; // readdir leaves it 0 at the end, sets it on a failure
  while (struct dirent *entry = ::readdir(dir)) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    return name;
  }
  return nullptr;
}

void PosixCloseDir(void *cursor) {
  if (cursor != nullptr) ::closedir(static_cast<DIR *>(cursor));
}

// ---- the byte-0 lock ---------------------------------------------------------
//
// Open-file-description locks make two descriptors of one process exclude
// each other, as two programs would. A file system that refuses them (old
// kernels, some network file systems) gets a classic process lock instead;
// which descriptors hold such a lock is remembered so that the unlock
// releases the kind that was taken.

constexpr int kMaxClassicLocks = 64;
int g_classicLocked[kMaxClassicLocks];
int g_classicCount = 0;

bool HoldsClassicLock(int fd) {
  for (int i = 0; i < g_classicCount; ++i)
    if (g_classicLocked[i] == fd) return true;
  return false;
}

void RememberClassicLock(int fd) {
  if (!HoldsClassicLock(fd) && g_classicCount < kMaxClassicLocks)
    g_classicLocked[g_classicCount++] = fd;
}

void ForgetClassicLock(int fd) {
  for (int i = 0; i < g_classicCount; ++i) {
    if (g_classicLocked[i] == fd) {
      g_classicLocked[i] = g_classicLocked[--g_classicCount];
      return;
    }
  }
}

bool OfdUnsupported(int err) { return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP; }

int SetByte0Lock(int fd, int command, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl); // OFD locks require l_pid 0
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, command, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int LockResultFor(int rc) {
  if (rc == 0) return PlatLockTaken;
  if (errno == EAGAIN || errno == EACCES) return PlatLockRefused;
  return PlatLockError;
}

int PosixLockByte0(int fd) {
  if (SetByte0Lock(fd, F_OFD_SETLK, F_WRLCK) == 0) return PlatLockTaken;
  if (!OfdUnsupported(errno)) return LockResultFor(-1);
  int rc = SetByte0Lock(fd, F_SETLK, F_WRLCK);
  if (rc == 0) RememberClassicLock(fd);
  return LockResultFor(rc);
}

int PosixUnlockByte0(int fd) {
  if (HoldsClassicLock(fd)) {
    ForgetClassicLock(fd);
    return SetByte0Lock(fd, F_SETLK, F_UNLCK);
  }
  if (SetByte0Lock(fd, F_OFD_SETLK, F_UNLCK) == 0) return 0;
  if (!OfdUnsupported(errno)) return -1;
  return SetByte0Lock(fd, F_SETLK, F_UNLCK);
}

// ---- time ------------------------------------------------------------------------

int64_t MonotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps until the monotonic clock has moved on by at least ms; signals and
// early wake-ups only shorten one round of the loop.
void PosixSleepMs(uint32_t ms) {
  const int64_t deadline = MonotonicNs() + static_cast<int64_t>(ms) * 1000000;
  for (;;) {
    int64_t left = deadline - MonotonicNs();
    if (left <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(left / 1000000000);
    ts.tv_nsec = static_cast<long>(left % 1000000000);
    ::nanosleep(&ts, nullptr);
  }
}

time_t PosixNow() { return std::time(nullptr); }

constexpr PlatformOps kPosixOps = {
    .Open = PosixOpen,
    .Close = PosixClose,
    .ReadAt = PosixReadAt,
    .WriteAt = PosixWriteAt,
    .FileSize = PosixFileSize,
    .Truncate = PosixTruncate,
    .Sync = PosixSync,
    .SyncDirectoryOf = PosixSyncDirectoryOf,
    .Remove = PosixRemove,
    .MakeDirectory = PosixMakeDirectory,
    .Stat = PosixStat,
    .OpenDir = PosixOpenDir,
    .ReadDir = PosixReadDir,
    .CloseDir = PosixCloseDir,
    .LockByte0 = PosixLockByte0,
    .UnlockByte0 = PosixUnlockByte0,
    .MatchOwner = PosixMatchOwner,
    .LeaseTake = PosixLeaseTake,
    .LeaseHeld = PosixLeaseHeld,
    .LeaseRelease = PosixLeaseRelease,
    .SleepMs = PosixSleepMs,
    .Now = PosixNow,
};

const PlatformOps *g_current = &kPosixOps;

} // namespace

const PlatformOps &Platform() { return *g_current; }
const PlatformOps &PosixPlatform() { return kPosixOps; }
void SetPlatform(const PlatformOps *ops) { g_current = ops != nullptr ? ops : &kPosixOps; }

} // namespace dovaru
