// process_start.cpp - see process_start.h.
#include "common/process_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

} // namespace

bool FillClosedStandardFds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (IsOpen(fd)) continue;
    // The lowest free descriptor is this one: every lower one is open.
    int filled = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (filled != fd) {
      if (filled >= 0) close(filled);
      return false;
    }
  }
  return true;
}

void IgnoreWriteSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}
