// mem_platform.h - an in-memory platform table: files are byte vectors kept
// in a map by path, so tests that open thousands of damaged bases never
// touch the disk.
//
//   MemPlatform mem;                          // installed for its lifetime
//   mem.MakeDirectory("/m");
//   mem.PutFile("/m/a.sqd", bytes);           // any path; parents are implied
//   MsgArea *a = AreaOpen("/m/a", AreaOpenExisting, KindSquish);
//   ... mem.GetFile("/m/a.sqd"), mem.OpenDescriptors() ...
//
// Semantics follow the POSIX table where the engines can see a difference:
// an existing name is found without regard to letter case in its last
// component; a removed file stays readable through descriptors already open
// on it; writes past the end fill the gap with zeros; descriptors opened for
// reading refuse writes (EBADF) and the reverse; directories must exist
// before a file is created in them; there are no symbolic links, and files
// have no owners (MatchOwner only checks both descriptors). Locks and leases
// are always taken. SleepMs does not
// wait and Now answers a fixed time.
//
// Files may not grow past kMaxFileLength (EFBIG): a damaged field that makes
// an engine write at a wild offset fails instead of exhausting memory, and
// FileLimitHits() lets a test notice that it happened.
//
// Only one MemPlatform may exist at a time; the destructor puts back the
// table that was in force when it was made. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dovaru/sys/platform.h"

namespace testsupport {

class MemPlatform {
 public:
  static constexpr uint64_t kMaxFileLength = 64u << 20;
  static constexpr time_t kNow = 1735732800; // 2025-01-01 12:00:00 UTC

  MemPlatform();
  ~MemPlatform();
  MemPlatform(const MemPlatform &) = delete;
  MemPlatform &operator=(const MemPlatform &) = delete;

  // Directory entries (the root "/" always exists). MakeDirectory here makes
  // the missing parents too.
  void MakeDirectory(const std::string &path);
  void PutFile(const std::string &path, const std::vector<uint8_t> &bytes);
  void PutFile(const std::string &path, const std::string &bytes);
  bool HasFile(const std::string &path) const; // exact name
  // The file's bytes (empty when it is missing).
  std::vector<uint8_t> GetFile(const std::string &path) const;
  std::vector<std::string> FileNames() const; // every file, sorted
  void Clear();                                // every file and directory

  size_t OpenDescriptors() const;
  size_t OpenDirectoryCursors() const;
  uint64_t FileLimitHits() const;

  const dovaru::PlatformOps &ops() const { return ops_; }

 struct State; // the files, directories and descriptors (the slots' view)

 private:
  std::unique_ptr<State> state_;
  dovaru::PlatformOps ops_;
  const dovaru::PlatformOps *previous_;
};

} // namespace testsupport
