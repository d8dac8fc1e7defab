// child_program.cpp - see child_program.h.
#include "tests/support/child_program.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace testsupport {

namespace {

bool Closes(const ChildSetup &setup, int fd) {
  return std::find(setup.closedFds.begin(), setup.closedFds.end(), fd) != setup.closedFds.end();
}

// In the child, between fork and exec: only what is safe there.
[[noreturn]] void ExecChild(const std::string &path, const std::vector<std::string> &args,
                            const ChildSetup &setup, int pipeEnds[2]) {
  // Descriptor 1 becomes the pipe's write end unless the setup closes it; dup2 clears O_CLOEXEC on
  // that copy only, so it alone survives execv.
  if (!Closes(setup, STDOUT_FILENO)) dup2(pipeEnds[1], STDOUT_FILENO);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  for (int fd : setup.closedFds) close(fd);
  for (int signal : setup.ignoredSignals) std::signal(signal, SIG_IGN);
  if (setup.fileSizeLimit > 0) {
    // Soft and hard limits both take the size; exit 125 marks a failed setup, 127 a failed execv.
    struct rlimit limit {setup.fileSizeLimit, setup.fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
  }
  setenv("TZ", "UTC", 1);
  unsetenv("SQUISH_CFG");
  std::vector<char *> argv{const_cast<char *>(path.c_str())};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  _exit(127);
}

} // namespace

ChildProgram::ChildProgram(const std::string &path, const std::vector<std::string> &args,
                           const ChildSetup &setup) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  if (setup.pipeBytes > 0) fcntl(ends[0], F_SETPIPE_SZ, setup.pipeBytes);
  pid_ = fork();
  if (pid_ == 0) ExecChild(path, args, setup, ends);
  // The parent drops its write end so that read sees end of file once the child's copy closes.
  close(ends[1]);
  fd_ = ends[0];
}

ChildProgram::~ChildProgram() {
  // The pipe is closed first; a child not yet reaped is then killed with SIGKILL and waited for.
  CloseOutput();
  if (pid_ > 0 && !finished_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

bool ChildProgram::ReadLine(std::string *line) {
  // Whole lines are served from pending_ first and copied into output_ with their newline; an
  // interrupted read is retried, while end of file or an error returns false, leaving any
  // unterminated tail in pending_.
  for (;;) {
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      output_ += pending_.substr(0, newline + 1);
      pending_.erase(0, newline + 1);
      return true;
    }
    if (fd_ < 0) return false;
    char buffer[8192];
    ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

void ChildProgram::CloseOutput() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool ChildProgram::WaitUntilOpen(const std::string &file) const {
  std::error_code error;
  const std::filesystem::path wanted = std::filesystem::canonical(file, error);
  const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
  // A missing file sets error so no round runs, and a failing iterator, as once the child is gone,
  // ends the loop; 1000 rounds of 10 ms make the ten seconds.
  for (int round = 0; round < 1000 && !error; ++round) {
    for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(entry.path(), ignored) == wanted) return true;
    }
    usleep(10 * 1000);
  }
  return false;
}

bool ChildProgram::WaitUntilSleeping() const {
  const std::string file = "/proc/" + std::to_string(pid_) + "/syscall";
  for (int round = 0; round < 1000; ++round) {
    std::ifstream in(file);
    long number = -1;
    // The first field of /proc/PID/syscall is the number of the call the process is blocked in; a
    // running process gives no number there, so the extraction fails.
    if (in >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep)) return true;
    usleep(10 * 1000);
  }
  return false;
}

void ChildProgram::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int ChildProgram::Finish() {
  for (std::string line; ReadLine(&line);) {
  }
  output_ += pending_;
  pending_.clear();
  return Wait();
}

int ChildProgram::Wait() {
  if (finished_ || pid_ <= 0) return status_;
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  finished_ = true;
  // A normal exit gives its status, a signal its negative: SIGKILL gives -9.
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  return status_;
}

namespace {

// In a child: byte 0 of the file with a classic POSIX write lock, as a
// tosser following the convention takes it; held until the process ends.
bool LockByteZeroOf(const std::string &dataFile) {
  int fd = open(dataFile.c_str(), O_RDWR);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  // The descriptor stays open, since closing any descriptor of the file would drop a POSIX record
  // lock; F_SETLK fails at once when another process holds the byte.
  return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
}

} // namespace

bool OtherProcessCanLock(const std::string &dataFile) {
  pid_t pid = fork();
  // A fresh child takes the lock, because POSIX locks never conflict within one process; its exit
  // releases it.
  if (pid == 0) _exit(LockByteZeroOf(dataFile) ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ByteZeroHolder::ByteZeroHolder(const std::string &dataFile, int releaseAfterMs) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(release[1]);
    char answer = LockByteZeroOf(dataFile) ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    // Ending the process lets go of the byte.
    if (releaseAfterMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(releaseAfterMs));
      _exit(0);
    }
    char ignored;
    // Without a timer the child blocks until the parent closes the release pipe's write end, which
    // read sees as end of file.
    while (read(release[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  releaseFd_ = release[1];
  char answer = 'n';
  // The parent blocks on the child's one-byte answer, 'y' or 'n', so Held is settled when the
  // constructor returns.
  held_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
  close(ready[0]);
}

void ByteZeroHolder::Release() {
  // Closing releaseFd_ wakes a child that waits on it; waitpid reaps it, and the reset fields make
  // a second call, as from the destructor, do nothing.
  if (releaseFd_ >= 0) close(releaseFd_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  releaseFd_ = -1;
  pid_ = -1;
}

} // namespace testsupport
