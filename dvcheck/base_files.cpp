// base_files.cpp - see base_files.h.
#include "dvcheck/base_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "dovaru/platform.h"
#include "dovaru/sq_format.h"

namespace dvcheck {

using dovaru::Platform;

namespace {
constexpr size_t kBlockSize = 1u << 20;
constexpr size_t kCopyChunk = 1u << 16;
} // namespace

std::string ResolvedOrGiven(const std::string &path) {
  char resolved[PATH_MAX];
  if (dovaru::ResolveExistingPath(path.c_str(), resolved, sizeof resolved)) return resolved;
  return path;
}

bool ResolveBaseNames(const std::string &base, BaseNames *names, std::string *missing) {
  const std::string wanted[2] = {base + ".sqd", base + ".sqi"};
  std::string *out[2] = {&names->data, &names->index};
  for (int i = 0; i < 2; ++i) {
    char resolved[PATH_MAX];
    dovaru::PlatformStat st{};
    if (!dovaru::ResolveExistingPath(wanted[i].c_str(), resolved, sizeof resolved) ||
        Platform().Stat(resolved, &st) != 0 || st.isDirectory) {
      *missing = wanted[i];
      return false;
    }
    *out[i] = resolved;
  }
  return true;
}

File::File(const std::string &path, int flags) {
  errno = 0;
  fd_ = Platform().Open(path.c_str(), flags);
  if (fd_ < 0) error_ = errno != 0 ? errno : ENOENT;
}

File::~File() {
  if (fd_ >= 0) Platform().Close(fd_);
}

int64_t LengthOf(int fd) { return Platform().FileSize(fd); }

// The platform table has no sync slot: this is the one direct OS call.
bool SyncFile(int fd) { return ::fsync(fd) == 0; }

BlockReader::BlockReader(int fd, uint64_t length) : fd_(fd), length_(length) {}

bool BlockReader::Read(uint64_t offset, void *out, size_t count) {
  if (failed_ || offset > length_ || count > length_ - offset) return false;
  if (count > kBlockSize) {
    if (dovaru::ReadExact(fd_, out, count, offset)) return true;
    failed_ = true;
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  if (offset < blockStart_ || offset + count > blockStart_ + blockFill_) {
    if (block_.empty()) block_.resize(kBlockSize);
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockSize, length_ - offset));
    if (!dovaru::ReadExact(fd_, block_.data(), want, offset)) {
      failed_ = true;
      error_ = errno != 0 ? errno : EIO; // shorter than it was a moment ago
      return false;
    }
    blockStart_ = offset;
    blockFill_ = want;
  }
  std::memcpy(out, block_.data() + (offset - blockStart_), count);
  return true;
}

LockOutcome TakeBaseLock(int fd) {
  for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
    int result = Platform().LockByte0(fd);
    if (result == dovaru::PlatLockTaken) return LockOutcome::Taken;
    if (result != dovaru::PlatLockRefused) return LockOutcome::Failed;
    if (attempt < kLockAttempts) Platform().SleepMs(kLockWaitMs);
  }
  return LockOutcome::InUse;
}

void ReleaseBaseLock(int fd) { Platform().UnlockByte0(fd); }

bool CopyToBackup(int fd, uint64_t length, const std::string &path, std::string *error) {
  File copy(path, dovaru::PlatWrite | dovaru::PlatCreate);
  if (!copy.ok()) {
    *error = "cannot create " + path + ": " + std::strerror(copy.error());
    return false;
  }
  std::vector<uint8_t> chunk(kCopyChunk);
  for (uint64_t at = 0; at < length;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, length - at));
    if (!dovaru::ReadExact(fd, chunk.data(), n, at)) {
      *error = "cannot read the file to copy it to " + path;
      return false;
    }
    if (!dovaru::WriteExact(copy.fd(), chunk.data(), n, at)) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    at += n;
  }
  if (LengthOf(copy.fd()) != static_cast<int64_t>(length) || !SyncFile(copy.fd())) {
    *error = "cannot complete " + path + ": " + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

bool ContainsFrameId(BlockReader &reader, uint64_t from, uint64_t to) {
  uint8_t id[4];
  dovaru::FrameHeader probe{};
  probe.dwFrameId = dovaru::ID_FRAME;
  uint8_t raw[dovaru::kFrameHeaderSize];
  dovaru::EncodeFrameHeader(probe, raw);
  std::memcpy(id, raw, sizeof id);
  // Chunks overlap by three bytes so that an id across a chunk edge is seen.
  std::vector<uint8_t> chunk(kCopyChunk + 3);
  for (uint64_t at = from; at + 4 <= to;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - at));
    if (!reader.Read(at, chunk.data(), n)) return true; // unreadable: assume the worst
    for (size_t i = 0; i + 4 <= n; ++i)
      if (std::memcmp(&chunk[i], id, 4) == 0) return true;
    at += n - 3;
  }
  return false;
}

} // namespace dvcheck
