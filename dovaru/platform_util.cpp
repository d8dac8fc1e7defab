// platform_util.cpp - block transfers, file length, the millisecond wait,
// the sharing question, and the small text and number helpers the engines
// share. Every OS access goes through Platform().
#include <algorithm>
#include <climits>
#include <cstring>

#include "dovaru/platform.h"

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

// One transfer at the descriptor's position. The POSIX table completes a
// transfer unless the file ends or the disk fails, so a short count is
// reported to the caller as it came.
int32_t BlockRead(int fd, void *buffer, uint32_t count) {
  size_t asked = std::min<uint32_t>(count, INT32_MAX);
  int64_t n = Platform().Read(fd, buffer, asked);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t BlockWrite(int fd, const void *buffer, uint32_t count) {
  size_t asked = std::min<uint32_t>(count, INT32_MAX);
  int64_t n = Platform().Write(fd, buffer, asked);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

// The table's Truncate keeps the descriptor's position; a failure is
// reported (-1) rather than passed off as done.
int SetFileLength(int fd, uint32_t length) { return Platform().Truncate(fd, length) == 0 ? 0 : -1; }

void SleepMs(int32_t milliseconds) {
  if (milliseconds > 0) Platform().SleepMs(static_cast<uint32_t>(milliseconds));
}

// Byte-range locks always work here (open-file-description locks, with the
// classic process locks as fallback).
int ShareInstalled() { return 1; }

} // namespace dovaru
