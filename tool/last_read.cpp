// last_read.cpp - reading one entry of the last-read file.
#include "tool/last_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tool/error_text.h"
#include "tool/file_names.h"

namespace {

constexpr const char *kLastReadSuffix = ".SQL";
constexpr int kEntrySize = 4;

// Opens `name` read-only. When no file has exactly that name, a file in the
// same directory whose name differs only in letter case is taken (AREA.sql
// written by another program for the area AREA).
int OpenCaseInsensitive(const std::string &name) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  std::string existing = ExistingName(name);
  if (existing == name) {
    errno = ENOENT; // the search may have left another value behind
    return -1;
  }
  return open(existing.c_str(), O_RDONLY | O_CLOEXEC);
}

// Reads up to `size` bytes, going on after short reads; returns the count.
ssize_t ReadFully(int fd, unsigned char *buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

uint32_t DecodeLe32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct FileCloser {
  int fd;
  ~FileCloser() { close(fd); }
};

} // namespace

bool ReadLastReadEntry(const char *path, ToolInt entry, uint32_t *value, bool *missing) {
  std::string name = std::string(path) + kLastReadSuffix;
  int fd = OpenCaseInsensitive(name);
  const int openError = fd < 0 ? errno : 0;
  if (missing != nullptr) *missing = openError == ENOENT;
  if (fd < 0) {
    std::printf("kelvorn: can't open %s: %s\n", name.c_str(), SystemErrorText(openError).c_str());
    return false;
  }
  FileCloser closer{fd};
  if (entry != 0) {
    off_t offset = (static_cast<off_t>(entry) - 1) * kEntrySize;
    if (lseek(fd, offset, SEEK_SET) < 0) {
      std::printf("kelvorn: can't address entry #%d\n", static_cast<int>(entry));
      return false;
    }
  }
  unsigned char bytes[kEntrySize];
  if (ReadFully(fd, bytes, sizeof bytes) != kEntrySize) {
    std::printf("kelvorn: can't read entry #%d\n", entry == 0 ? 1 : static_cast<int>(entry));
    return false;
  }
  *value = DecodeLe32(bytes);
  return true;
}

uint32_t ReadLastRead(const char *path, ToolInt entry) {
  uint32_t value = kLastReadFailed;
  return ReadLastReadEntry(path, entry, &value) ? value : kLastReadFailed;
}
