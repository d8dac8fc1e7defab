// platform_find.cpp - directory search with DOS wildcards, the existence
// tests built on it, and case-insensitive resolution of an existing path.
// Every OS access goes through a platform table; the search record comes
// from the library's memory hooks (core.h).
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/core.h"
#include "dovaru/sys/platform.h"
#include "platform/platform_names.h"

namespace dovaru {
namespace {

constexpr uint16_t kAttrDirectory = 0x10;
constexpr uint16_t kAttrArchive = 0x20;

// What a running search keeps: the open directory cursor (nullptr for a
// search without wildcards, which has at most one match), the directory
// prefix to put before entry names, and the last-component pattern.
struct FindState {
  void *cursor;
  uint16_t wanted;
  char directory[PATH_MAX];
  char pattern[256];
};

// The record and its state live in one block from the memory hooks.
struct FindBlock {
  FindRecord record;
  FindState state;
};

void FillRecord(FindRecord *record, const char *name, const PlatformStat &st) {
  record->attributes = st.isDirectory ? kAttrDirectory : kAttrArchive;
  record->size = st.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(st.size);
  size_t length = std::strlen(name);
  if (length >= sizeof record->entryName) length = sizeof record->entryName - 1;
  std::memcpy(record->entryName, name, length);
  record->entryName[length] = '\0';
}

bool Wanted(const FindState &state, const PlatformStat &st) {
  return !st.isDirectory || (state.wanted & kAttrDirectory) != 0;
}

// Stats directory + name; false when it vanished or does not fit.
bool StatEntry(const FindState &state, const char *name, PlatformStat *st) {
  char full[PATH_MAX];
  size_t dirLength = std::strlen(state.directory);
  size_t nameLength = std::strlen(name);
  if (dirLength + nameLength + 1 > sizeof full) return false;
  std::memcpy(full, state.directory, dirLength);
  std::memcpy(full + dirLength, name, nameLength + 1);
  return Platform().Stat(full, st) == 0;
}

// Reads on until an entry matches the pattern and the wanted kinds. false
// at the end of the listing with errno 0, or when the listing fails with
// errno set: a directory that cannot be read must not look empty.
bool NextMatch(FindState *state, FindRecord *record) {
  errno = 0;
  if (state->cursor == nullptr) return false;
  for (;;) {
    errno = 0;
    const char *name = Platform().ReadDir(state->cursor);
    if (name == nullptr) return false;
    if (!WildcardMatch(state->pattern, std::strlen(state->pattern), name)) continue;
    PlatformStat st;
    if (!StatEntry(*state, name, &st) || !Wanted(*state, st)) continue;
    FillRecord(record, name, st);
    return true;
  }
}

// A pattern without wildcards names one entry: a single Stat (which finds
// the name in any letter case) answers it without listing the directory.
bool FindLiteral(const char *path, const FindState &state, FindRecord *record) {
  PlatformStat st;
  if (Platform().Stat(path, &st) != 0) return false;
  if (!Wanted(state, st)) {
    errno = ENOENT;
    return false;
  }
  FillRecord(record, state.pattern, st);
  return true;
}

bool StartSearch(const char *pattern, FindBlock *block) {
  FindState &state = block->state;
  PathParts parts = SplitLastComponent(pattern);
  if (parts.nameLength == 0 || parts.nameLength >= sizeof state.pattern ||
      parts.nameStart >= sizeof state.directory) {
    errno = ENOENT;
    return false;
  }
  std::memcpy(state.directory, pattern, parts.nameStart);
  state.directory[parts.nameStart] = '\0';
  std::memcpy(state.pattern, pattern + parts.nameStart, parts.nameLength);
  state.pattern[parts.nameLength] = '\0';

  if (!HasWildcards(state.pattern, parts.nameLength)) return FindLiteral(pattern, state, &block->record);
  state.cursor = Platform().OpenDir(state.directory);
  if (state.cursor == nullptr) return false;
  if (NextMatch(&state, &block->record)) return true;
  if (errno == 0) errno = ENOENT;
  return false;
}

} // namespace

FindRecord *FindFirst(const char *pattern, uint16_t attributes) {
  if (pattern == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto *block = static_cast<FindBlock *>(MemAllocZero(sizeof(FindBlock)));
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  block->record.state = &block->state;
  block->state.wanted = attributes;
  if (!StartSearch(pattern, block)) {
    int reason = errno != 0 ? errno : ENOENT;
    FindClose(&block->record);
    errno = reason;
    return nullptr;
  }
  return &block->record;
}

int FindNext(FindRecord *record) {
  if (record == nullptr) return -1;
  if (NextMatch(static_cast<FindState *>(record->state), record)) return 0;
  return errno == 0 ? 1 : -1;
}

void FindClose(FindRecord *record) {
  if (record == nullptr) return;
  auto *state = static_cast<FindState *>(record->state);
  if (state != nullptr && state->cursor != nullptr) Platform().CloseDir(state->cursor);
  // record is the first member of its FindBlock.
  MemFree(record);
}

int FileExists(const char *path) {
  FindRecord *found = FindFirst(path, 0);
  FindClose(found);
  return found != nullptr ? 1 : 0;
}

int DirectoryExists(const char *path) {
  if (path == nullptr) return 0;
  char copy[PATH_MAX];
  size_t length = std::strlen(path);
  if (length + 2 > sizeof copy) return 0;
  std::memcpy(copy, path, length + 1);
  AddTrailingChar(copy, '/');
  // The root (given as "", "/" or any run of '/') exists without a search.
  if (std::strspn(copy, "/") == std::strlen(copy)) return 1;
  StripTrailingChar(copy, '/');
  FindRecord *found = FindFirst(copy, 0x13);
  int isDirectory = found != nullptr && (found->attributes & kAttrDirectory) != 0;
  FindClose(found);
  return isDirectory ? 1 : 0;
}

bool ResolveStoredName(const PlatformOps &ops, const char *path, char *out, size_t size) {
  size_t length = std::strlen(path);
  if (length + 1 > size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, path, length + 1); // the exact name, unless the listing says otherwise
  PathParts parts = SplitLastComponent(path);
  const char *name = path + parts.nameStart;
  bool dotName = (parts.nameLength == 1 && name[0] == '.') ||
                 (parts.nameLength == 2 && name[0] == '.' && name[1] == '.');
  if (parts.nameLength == 0 || dotName) return true;

  char directory[PATH_MAX];
  void *cursor = CopyDirectoryPart(path, parts, directory, sizeof directory) ? ops.OpenDir(directory) : nullptr;
  if (cursor == nullptr) {
    errno = ENOENT;
    return false;
  }
  // A name that differs only in case has the length of the one asked for,
  // so it fits wherever path does.
  bool exact = false, other = false;
  while (const char *entry = ops.ReadDir(cursor)) {
    if (!NamesEqualIgnoringCase(entry, name, parts.nameLength)) continue;
    exact = std::memcmp(entry, name, parts.nameLength) == 0;
    if (exact) break;
    if (!other) std::memcpy(out + parts.nameStart, entry, parts.nameLength);
    other = true;
  }
  ops.CloseDir(cursor);
  if (exact) std::memcpy(out, path, length + 1);
  if (exact || other) return true;
  errno = ENOENT;
  return false;
}

bool ResolveExistingPath(const char *path, char *out, size_t outSize) {
  PlatformStat st;
  if (path == nullptr || out == nullptr || Platform().Stat(path, &st) != 0) return false;
  size_t length = std::strlen(path);
  if (length + 1 > outSize) return false;
  // Stat found the path: a listing that cannot be read, or that misses it,
  // leaves the name as given.
  if (!ResolveStoredName(Platform(), path, out, outSize)) std::memcpy(out, path, length + 1);
  return true;
}

} // namespace dovaru
