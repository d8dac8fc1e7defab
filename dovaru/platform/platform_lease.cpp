// platform_lease.cpp - write leases: the proof that no other program has a
// file open, and the news that one is about to.
//
// A lease normally signals its holder (SIGIO, whose default action ends the
// process) when another program opens the file. The library is a guest in
// its host's process and installs no handler, so the lease is left without
// an owner right after it is taken: the kernel then signals nobody, and the
// holder learns of a break by asking (LeaseHeld) at the points where it can
// stop. The kernel names the taker as owner while it grants the lease; an
// open elsewhere inside the two calls is the one moment a signal could go
// out.
#include "platform/platform_lease.h"

#include <cerrno>

#include <fcntl.h>

#include "dovaru/sys/platform.h"

namespace dovaru {
namespace {

int Fcntl(int fd, int command, int argument) {
  int rc;
  do {
    rc = ::fcntl(fd, command, argument);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

} // namespace

int PosixLeaseTake(int fd) {
  if (Fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
    return errno == EAGAIN || errno == EBUSY ? PlatLockRefused : PlatLockError;
  if (Fcntl(fd, F_SETOWN, 0) != 0) {
    const int saved = errno;
    Fcntl(fd, F_SETLEASE, F_UNLCK);
    errno = saved;
    return PlatLockError;
  }
  return PlatLockTaken;
}

int PosixLeaseHeld(int fd) {
  const int type = Fcntl(fd, F_GETLEASE, 0);
  if (type < 0) return -1;
  return type == F_WRLCK ? 1 : 0;
}

int PosixLeaseRelease(int fd) { return Fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : -1; }

} // namespace dovaru
