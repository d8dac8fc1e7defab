// base_files.h - the files of a base as this program reaches them: names
// found without regard to letter case (as the library finds them), an owned
// descriptor, a block reader for the walks, the byte-0 lock of the data file
// and the backup copies. Every OS call goes through the library's platform
// table, the sync to stable storage too, so a test can make any of them
// fail; whole transfers at an offset are the library's ReadExact and
// WriteExact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dvcheck {

// The resolved names of BASE.sqd and BASE.sqi. false when the data file is
// missing; *missing then names the file looked for. A missing index file is
// damage the repair mends: indexMissing is then set, and index names the
// file to create (the data file's name with the extension of an index, in
// the same letter case).
struct BaseNames {
  std::string data, index;
  bool indexMissing = false;
};
bool ResolveBaseNames(const std::string &base, BaseNames *names, std::string *missing);

// The resolved name of path when it exists (any letter case), else path.
std::string ResolvedOrGiven(const std::string &path);

// A descriptor from Platform().Open, closed when the object goes away.
class File {
 public:
  File() = default;
  File(const std::string &path, int flags) { Open(path, flags); }
  ~File();
  // Opens path, closing the file held before.
  void Open(const std::string &path, int flags);
  void Close();
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int error() const { return error_; } // errno of a failed open

 private:
  int fd_ = -1;
  int error_ = 0;
};

// The file's length, or -1.
int64_t LengthOf(int fd);
// Flushes the file to stable storage. false with errno set.
bool SyncFile(int fd);
// Flushes the entries of the directory holding path (a file created or
// removed there stays so after a power cut). false with errno set.
bool SyncDirectoryOf(const std::string &path);

// Reads a file front to back in large blocks, so that a walk over a base of
// a million frames makes a few thousand reads instead of two million.
// Requests may go back; they are served from the block when they lie in it.
class BlockReader {
 public:
  BlockReader(int fd, uint64_t length);
  // count bytes at offset. false when any of them lies at or past the
  // length, or the read fails (failed() then tells).
  bool Read(uint64_t offset, void *out, size_t count);
  bool failed() const { return failed_; }
  int error() const { return error_; }

 private:
  int fd_;
  uint64_t length_;
  std::vector<uint8_t> block_;
  uint64_t blockStart_ = 0;
  size_t blockFill_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

// The convention every program that changes a base keeps: hold byte 0 of
// the data file, waited for as the library waits: up to kLockAttempts
// tries, kLockWaitMs after each refusal.
constexpr int kLockAttempts = 5;
constexpr uint32_t kLockWaitMs = 1000;
enum class LockOutcome { Taken, InUse, Failed };
LockOutcome TakeBaseLock(int fd);
void ReleaseBaseLock(int fd);

// Makes path new, with the access given (PlatWrite, PlatReadWrite), under
// its exact name: never through a symbolic link, never over a file that is
// there (another program's, or a link planted in a directory others may
// write), and gives it the owner, group and mode of the file at baseFd
// before a byte is written. false with a reason in *error; a file it made
// is removed again.
bool CreateBesideBase(const std::string &path, int access, int baseFd, File *file, std::string *error);

// Copies length bytes of the file at fd to path (made by CreateBesideBase,
// so owned like the base and no more readable) and syncs the copy. false
// with a reason in *error; a copy that could not be completed is removed
// again.
bool CopyToBackup(int fd, uint64_t length, const std::string &path, std::string *error);

// The names of one repair's copies of the two files: BASE.sqd.bak and
// BASE.sqi.bak for the first repair, then BASE.sqd.bak.2 and BASE.sqi.bak.2,
// .3, and so on: the first pair of which neither name exists in any letter
// case, so that no repair ever replaces an earlier one's copies. false when
// every number up to kMaxBackups is taken.
constexpr uint32_t kMaxBackups = 9999;
struct BackupNames {
  std::string data, index;
};
bool ChooseBackupNames(const BaseNames &names, BackupNames *out);

// The 4 bytes of a frame id as they lie in the file; true when they occur
// anywhere in [from, to) of the file.
bool ContainsFrameId(BlockReader &reader, uint64_t from, uint64_t to);

} // namespace dvcheck
