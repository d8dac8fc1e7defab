// dying_child.cpp - see dying_child.h.
#include "tests/support/dying_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dovaru/sys/platform.h"

namespace testsupport {
namespace {

// DiedOfIt looks only for this exit status. A work() that itself returns 137 cannot be told apart
// from a child that died at its change.
constexpr int kDiedStatus = 137;
// gChanges counts completed changes. The first change makes it 1, so a gDieAfter of 0 never
// matches and the child never dies.
uint64_t gChanges = 0, gDieAfter = 0;
bool gTorn = false;

void Counted() {
  // The change is already on disk when the count is checked. With dieAfter 2, the second write
  // lands and then the child exits, so the file keeps both changes.
  if (++gChanges == gDieAfter) _exit(kDiedStatus);
}
int64_t DyingWriteAt(int fd, const void *buf, size_t count, uint64_t offset) {
  // The torn check runs before the write. The nth write puts only count/2 bytes (a 9-byte write
  // puts 4) and the child exits without counting it.
  if (gTorn && gChanges + 1 == gDieAfter) {
    dovaru::PosixPlatform().WriteAt(fd, buf, count / 2, offset);
    _exit(kDiedStatus);
  }
  const int64_t r = dovaru::PosixPlatform().WriteAt(fd, buf, count, offset);
  Counted();
  return r;
}
int DyingTruncate(int fd, uint64_t length) {
  const int r = dovaru::PosixPlatform().Truncate(fd, length);
  Counted();
  return r;
}

} // namespace

int RunDying(uint64_t dieAfter, bool torn, const std::function<int()> &work, uint64_t *changes) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    // The child's stdout goes to /dev/null, so output from work() does not mix with the test's own
    // output.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    static dovaru::PlatformOps ops = dovaru::PosixPlatform();
    ops.WriteAt = DyingWriteAt;
    ops.Truncate = DyingTruncate;
    dovaru::SetPlatform(&ops);
    gDieAfter = dieAfter;
    gTorn = torn;
    const int result = work();
    // Only a child that returns from work() sends its count. A child that dies through _exit sends
    // nothing.
    ssize_t ignored = write(pipeFds[1], &gChanges, sizeof gChanges);
    (void)ignored;
    _exit(result);
  }
  // The parent closes its write end so that the read below sees end of file once the child is
  // gone. The dead child's empty pipe then leaves *changes unchanged.
  close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  uint64_t counted = 0;
  if (read(pipeFds[0], &counted, sizeof counted) == sizeof counted && changes != nullptr) *changes = counted;
  close(pipeFds[0]);
  return status;
}

bool DiedOfIt(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == kDiedStatus; }

} // namespace testsupport
