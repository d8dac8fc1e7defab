// base_files.cpp - see base_files.h.
#include "dvcheck/base_files.h"


#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "dovaru/sys/platform.h"
#include "dovaru/sys/sq_recover.h"
#include "dovaru/sys/sq_format.h"

namespace dvcheck {

using dovaru::NameTaken;
using dovaru::Platform;

namespace {
// The size of a BlockReader block, 1 MiB; a request larger than this is read straight from the
// file and never held.
constexpr size_t kBlockSize = 1u << 20;
// The size of a CopyInto transfer and of a ContainsFrameId scan step.
constexpr size_t kCopyChunk = 1u << 16;
} // namespace

std::string ResolvedOrGiven(const std::string &path) {
  char resolved[PATH_MAX];
  if (dovaru::ResolveExistingPath(path.c_str(), resolved, sizeof resolved)) return resolved;
  return path;
}

namespace {

// The stored name of an existing ordinary file, in any letter case.
bool ResolveFile(const std::string &wanted, std::string *resolved) {
  char name[PATH_MAX];
  dovaru::PlatformStat st{};
  // A directory under the name counts as missing, so a BASE.sqd directory makes ResolveBaseNames
  // report the data file as missing.
  if (!dovaru::ResolveExistingPath(wanted.c_str(), name, sizeof name) || Platform().Stat(name, &st) != 0 ||
      st.isDirectory)
    return false;
  *resolved = name;
  return true;
}

// "FIDO.SQD" -> "FIDO.SQI", "fido.sqd" -> "fido.sqi".
std::string IndexNameFor(const std::string &data) {
  std::string index = data;
  // The data name came from resolving base + ".sqd", so it ends in 'd' or 'D'; 'D' becomes 'I' and
  // 'd' becomes 'i'.
  char &d = index[index.size() - 1];
  d = d == 'D' ? 'I' : 'i';
  return index;
}

} // namespace

bool ResolveBaseNames(const std::string &base, BaseNames *names, std::string *missing) {
  if (!ResolveFile(base + ".sqd", &names->data)) {
    *missing = base + ".sqd";
    return false;
  }
  // The index is resolved on its own. When it is missing, its name is derived from the data file
  // so that the repair can create it beside the data file.
  names->indexMissing = !ResolveFile(base + ".sqi", &names->index);
  if (names->indexMissing) names->index = IndexNameFor(names->data);
  return true;
}

bool ChooseBackupNames(const BaseNames &names, BackupNames *out) {
  // With n = 1 the suffix is ".bak", with n = 2 it is ".bak.2", and so on. A number where either
  // name is taken is skipped for both files, so the two copies of one repair always share a
  // suffix.
  for (uint32_t n = 1; n <= kMaxBackups; ++n) {
    const std::string suffix = n == 1 ? ".bak" : ".bak." + std::to_string(n);
    BackupNames candidate{names.data + suffix, names.index + suffix};
    if (NameTaken(candidate.data.c_str()) || NameTaken(candidate.index.c_str())) continue;
    *out = candidate;
    return true;
  }
  return false;
}

void File::Close() {
  if (fd_ >= 0) Platform().Close(fd_);
  fd_ = -1;
}

void File::Open(const std::string &path, int flags) {
  Close();
  error_ = 0;
  // errno is cleared so that error_ reflects only this open. An open that fails without setting
  // errno is reported as ENOENT.
  errno = 0;
  fd_ = Platform().Open(path.c_str(), flags);
  if (fd_ < 0) error_ = errno != 0 ? errno : ENOENT;
}

File::~File() {
  if (fd_ >= 0) Platform().Close(fd_);
}

int64_t LengthOf(int fd) { return Platform().FileSize(fd); }

bool SyncFile(int fd) { return Platform().Sync(fd) == 0; }

bool SyncDirectoryOf(const std::string &path) { return Platform().SyncDirectoryOf(path.c_str()) == 0; }

BlockReader::BlockReader(int fd, uint64_t length) : fd_(fd), length_(length) {}

bool BlockReader::Read(uint64_t offset, void *out, size_t count) {
  // The bound is written as count > length_ - offset so that offset + count cannot overflow. For
  // example, with length 100, offset 90 and count 20, the test is 20 > 10 and the request is
  // refused. Once the reader has failed, every later call is refused.
  if (failed_ || offset > length_ || count > length_ - offset) return false;
  // The held block is left as it was, so later small reads still use it.
  if (count > kBlockSize) {
    if (dovaru::ReadExact(fd_, out, count, offset)) return true;
    failed_ = true;
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  // A miss is a request that starts before the block or ends past its filled part. The refill
  // starts at the requested offset, so a forward walk keeps reading ahead.
  if (offset < blockStart_ || offset + count > blockStart_ + blockFill_) {
    if (block_.empty()) block_.resize(kBlockSize);
    // The first check gives count <= length_ - offset, and count <= kBlockSize here, so want >=
    // count and the memcpy below stays inside the filled part.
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

// The library's own wait (dovaru/sys/sq_recover.h): one convention for every
// program.
static_assert(kLockAttempts == dovaru::kByteZeroAttempts && kLockWaitMs == dovaru::kByteZeroWaitMs);
LockOutcome TakeBaseLock(int fd) {
  // Stopped is reported as InUse, so the caller treats it as a base held by another program.
  switch (dovaru::WaitForByteZero(fd, nullptr, nullptr)) {
  case dovaru::ByteZeroWait::Taken: return LockOutcome::Taken;
  case dovaru::ByteZeroWait::InUse:
  case dovaru::ByteZeroWait::Stopped: return LockOutcome::InUse;
  case dovaru::ByteZeroWait::Failed: break;
  }
  return LockOutcome::Failed;
}

void ReleaseBaseLock(int fd) { Platform().UnlockByte0(fd); }

namespace {

// Each chunk is written at the offset it was read from. The copy's final length is compared with
// length before the sync, which catches a short copy.
bool CopyInto(const File &copy, int fd, uint64_t length, const std::string &path, std::string *error) {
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

} // namespace

bool CreateBesideBase(const std::string &path, int access, int baseFd, File *file, std::string *error) {
  // PlatExclusive makes the open fail with EEXIST when anything already has the name.
  file->Open(path, access | dovaru::PlatExclusive);
  if (!file->ok()) {
    *error = "cannot create " + path + ": " +
             (file->error() == EEXIST ? std::string("another file or a link lies under its name")
                                      : std::string(std::strerror(file->error())));
    return false;
  }
  // The owner is matched before any byte is written. On failure the descriptor is closed before
  // the new file is removed.
  if (Platform().MatchOwner(file->fd(), baseFd) == 0) return true;
  *error = "cannot give " + path + " the owner and mode of the base: " + std::strerror(errno);
  file->Close();
  Platform().Remove(path.c_str());
  return false;
}

bool CopyToBackup(int fd, uint64_t length, const std::string &path, std::string *error) {
  File copy;
  if (!CreateBesideBase(path, dovaru::PlatWrite, fd, &copy, error)) return false;
  if (CopyInto(copy, fd, length, path, error)) return true;
  // Only the file this call made is removed again.
  if (Platform().Remove(path.c_str()) != 0)
    *error += std::string(" (and the part copied could not be removed: ") + std::strerror(errno) + ")";
  return false;
}

bool ContainsFrameId(BlockReader &reader, uint64_t from, uint64_t to) {
  uint8_t id[4];
  dovaru::FrameHeader probe{};
  // The id's bytes are taken from an encoded header with only the id set, which relies on the id
  // being the first 4 bytes of the encoding.
  probe.dwFrameId = dovaru::ID_FRAME;
  uint8_t raw[dovaru::kFrameHeaderSize];
  dovaru::EncodeFrameHeader(probe, raw);
  std::memcpy(id, raw, sizeof id);
  // Chunks overlap by three bytes so that an id across a chunk edge is seen.
  std::vector<uint8_t> chunk(kCopyChunk + 3);
  // Each pass reads up to 65539 bytes and advances n - 3 bytes. Because at + 4 <= to gives n >= 4,
  // every pass moves forward. The loop ends once fewer than 4 bytes remain, and a range shorter
  // than 4 bytes reads nothing and returns false.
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
