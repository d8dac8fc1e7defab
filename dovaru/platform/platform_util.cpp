// platform_util.cpp - whole transfers at an offset, file length, the
// sharing question, and the small text and number helpers the engines
// share. Every OS access goes through Platform().
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dovaru/sys/platform.h"

namespace dovaru {

char *AddTrailingChar(char *text, char ch) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  if (length == 0 || text[length - 1] != ch) {
    text[length] = ch;
    text[length + 1] = '\0';
  }
  return text;
}

char *StripTrailingChar(char *text, char ch) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == ch) text[length - 1] = '\0';
  return text;
}

void SortNumbers(uint32_t *numbers, uint32_t count) {
  if (numbers == nullptr || count < 2) return;
  std::sort(numbers, numbers + count);
}

// The table's ReadAt is short only at the end of the file, and its WriteAt
// moves every byte or fails, so one call decides.
bool ReadExact(const PlatformOps &ops, int fd, void *buffer, size_t count, uint64_t offset) {
  if (count == 0) return true;
  int64_t got = ops.ReadAt(fd, buffer, count, offset);
  if (got == static_cast<int64_t>(count)) return true;
  if (got >= 0) errno = 0; // the file ended first: no system error to tell
  return false;
}

bool WriteExact(const PlatformOps &ops, int fd, const void *buffer, size_t count, uint64_t offset) {
  if (count == 0) return true;
  return ops.WriteAt(fd, buffer, count, offset) == static_cast<int64_t>(count);
}

bool ReadExact(int fd, void *buffer, size_t count, uint64_t offset) {
  return ReadExact(Platform(), fd, buffer, count, offset);
}

bool WriteExact(int fd, const void *buffer, size_t count, uint64_t offset) {
  return WriteExact(Platform(), fd, buffer, count, offset);
}

// A failure is reported (-1) rather than passed off as done.
int SetFileLength(int fd, uint32_t length) { return Platform().Truncate(fd, length) == 0 ? 0 : -1; }

int NameTaken(const char *path) {
  PlatformStat info;
  if (Platform().Stat(path, &info) == 0) return 1;
  return errno == ENOENT ? 0 : 1;
}

// Byte-range locks always work here (open-file-description locks, with the
// classic process locks as fallback).
int ShareInstalled() { return 1; }

} // namespace dovaru
