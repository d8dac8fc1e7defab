// child_program.h - a built program run in a child process the way a user
// or cron starts it: standard output on a pipe the test reads as it goes
// (or closed, or wherever the setup says), other standard descriptors
// closed, a file size limit, signals inherited as ignored, and signals sent
// while it runs. Also a second program that holds a base's lock.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// How the child is started besides its arguments.
struct ChildSetup {
  std::vector<int> closedFds;      // closed before the program starts (`>&-`)
  rlim_t fileSizeLimit = 0;        // `ulimit -f` in bytes; 0: none
  std::vector<int> ignoredSignals; // ignored when it starts (`nohup`: SIGHUP)
  int pipeBytes = 0;               // capacity of the output pipe; 0: the system's
};

class ChildProgram {
public:
  // Starts path with args, with TZ=UTC and no SQUISH_CFG.
  // Standard output goes to a pipe unless the setup closes descriptor 1.
  ChildProgram(const std::string &path, const std::vector<std::string> &args, const ChildSetup &setup = {});
  ~ChildProgram(); // a child still running is killed
  ChildProgram(const ChildProgram &) = delete;
  ChildProgram &operator=(const ChildProgram &) = delete;

  // Waits (up to ten seconds) until the child has the file open: a program
  // that opens a base before it asks for its lock has then begun to.
  bool WaitUntilOpen(const std::string &file) const;
  // Waits (up to ten seconds) until the child sleeps (nanosleep), as a
  // program does between two refused attempts at a lock.
  bool WaitUntilSleeping() const;
  // The next whole line of output without its newline; false at its end.
  bool ReadLine(std::string *line);
  // The reader of the pipe goes away (a pager quit, `| head` has its lines).
  void CloseOutput();
  void Signal(int signal);
  // Reads the rest of the output (while the pipe is open) and waits for the
  // end: the exit status, or minus the number of the signal that ended it.
  int Finish();
  const std::string &Output() const { return output_; }

private:
  int Wait();

  pid_t pid_ = -1;
  int fd_ = -1;
  bool finished_ = false;
  int status_ = 0;
  std::string pending_, output_;
};

// True when another process can take byte 0 of the data file right now
// (and lets go of it at once).
bool OtherProcessCanLock(const std::string &dataFile);

// Another program that keeps byte 0 of a data file locked (a classic POSIX
// lock, as a tosser following the convention takes it) until it is
// released or destroyed, or, with releaseAfterMs > 0, until it lets go by
// itself after that long.
class ByteZeroHolder {
public:
  explicit ByteZeroHolder(const std::string &dataFile, int releaseAfterMs = 0);
  ~ByteZeroHolder() { Release(); }
  // Lets go of the byte and waits until the holder has ended.
  void Release();
  ByteZeroHolder(const ByteZeroHolder &) = delete;
  ByteZeroHolder &operator=(const ByteZeroHolder &) = delete;
  bool Held() const { return held_; }

private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool held_ = false;
};

} // namespace testsupport
