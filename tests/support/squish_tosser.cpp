// squish_tosser.cpp - see squish_tosser.h.
#include "tests/support/squish_tosser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "tests/support/squish_builder.h"

namespace testsupport {
namespace {

// A short read or write counts as failure, as does -1. Callers can then test one bool.
bool ReadAt(int fd, void *buf, size_t n, off_t at) { return pread(fd, buf, n, at) == static_cast<ssize_t>(n); }
bool WriteAt(int fd, const void *buf, size_t n, off_t at) {
  return pwrite(fd, buf, n, at) == static_cast<ssize_t>(n);
}

// A descriptor with a classic write lock on byte 0, released when closed.
class LockedFile {
 public:
  explicit LockedFile(const std::string &name) : fd_(open(name.c_str(), O_RDWR | O_CLOEXEC)) {
    // The value-initialised flock has l_start 0. With SEEK_SET and length 1 it covers exactly byte
    // 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    // F_SETLKW blocks until any other holder releases the lock. If the lock still fails, the
    // descriptor is closed and fd() reports -1, which the caller treats as unusable files.
    if (fd_ >= 0 && fcntl(fd_, F_SETLKW, &lock) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One message appended behind `last` at `at`; the header fields in `base`
// follow it.
bool AppendOne(int data, int index, uint8_t *base, const MsgHeader &header, const std::string &text,
               uint32_t *uid) {
  // These are read from the in-memory base header, which this function updates and the caller
  // writes back. A second call therefore continues from the first call's values, not from the
  // disk.
  const uint32_t count = Get32(base + sqoff::dwMessageCount);
  const uint32_t last = Get32(base + sqoff::foLast);
  const uint32_t at = Get32(base + sqoff::foEndOfData);
  const uint32_t messageLen = kSqMsgHeaderLen + static_cast<uint32_t>(text.size());
  // The zeroed header leaves foNextFrame 0 (this becomes the last frame), dwControlLen 0 and
  // wFrameKind 0 (a message).
  std::vector<uint8_t> frame(kSqFrameHeaderLen, 0);
  Put32(&frame[sqoff::dwFrameId], kSqIdFrame);
  Put32(&frame[sqoff::foPrevFrame], last);
  // There is no slack, so frame length equals message length. For text "hi": 238 + 2 = 240 bytes,
  // and the frame takes 268 bytes with its header.
  Put32(&frame[sqoff::dwFrameLen], messageLen);
  Put32(&frame[sqoff::dwMessageLen], messageLen);
  const std::vector<uint8_t> stored = StoredHeaderBytes(header);
  frame.insert(frame.end(), stored.begin(), stored.end());
  frame.insert(frame.end(), text.begin(), text.end());
  if (!WriteAt(data, frame.data(), frame.size(), at)) return false;
  // The old last frame's forward link goes to disk at once. An empty base has no frame to link
  // from, so foFirst is set in the header instead.
  if (last != 0) {
    uint8_t link[4];
    Put32(link, at);
    if (!WriteAt(data, link, 4, last + sqoff::foNextFrame)) return false;
  } else {
    Put32(base + sqoff::foFirst, at);
  }
  *uid = Get32(base + sqoff::dwNextUid);
  uint8_t entry[kSqIndexEntryLen];
  Put32(entry, at);
  Put32(entry + 4, *uid);
  Put32(entry + 8, SqIndexHash(header));
  // The entry goes at count × 12; with 3 messages that is offset 36, which makes it message 4.
  if (!WriteAt(index, entry, sizeof entry, static_cast<off_t>(count) * kSqIndexEntryLen)) return false;
  Put32(base + sqoff::dwMessageCount, count + 1);
  // The highest number is set to the new count, as in a base with no gaps.
  Put32(base + sqoff::dwHighestNumber, count + 1);
  Put32(base + sqoff::dwNextUid, *uid + 1);
  Put32(base + sqoff::foLast, at);
  // Continuing the example, foEndOfData advances by the 268 bytes written.
  Put32(base + sqoff::foEndOfData, at + static_cast<uint32_t>(frame.size()));
  return true;
}

} // namespace

std::vector<uint32_t> AppendAsAnotherProgram(const std::string &path,
                                             const std::vector<std::pair<MsgHeader, std::string>> &messages) {
  std::vector<uint32_t> uids;
  LockedFile data(path + ".sqd");
  // The index is opened only after the lock on the .sqd is held, so the other program's view is
  // taken under the lock.
  const int index = open((path + ".sqi").c_str(), O_RDWR | O_CLOEXEC);
  uint8_t base[kSqBaseHeaderLen];
  if (data.fd() < 0 || index < 0 || !ReadAt(data.fd(), base, sizeof base, 0)) {
    if (index >= 0) close(index);
    return {};
  }
  for (const auto &[header, text] : messages) {
    uint32_t uid = 0;
    // A failed append stops the loop. The header still written below then covers just the messages
    // already appended.
    if (!AppendOne(data.fd(), index, base, header, text, &uid)) break;
    uids.push_back(uid);
  }
  // If the final header write fails, no UIDs are returned, since the base header no longer matches
  // the frames. The lock is released when `data` closes on return.
  if (!WriteAt(data.fd(), base, sizeof base, 0)) uids.clear();
  close(index);
  return uids;
}

} // namespace testsupport
