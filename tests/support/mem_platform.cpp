// mem_platform.cpp - the in-memory platform table. The slots are plain
// functions (the table has no context pointer), so they reach the one live
// MemPlatform's state through g_state.
#include "tests/support/mem_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace testsupport {

using dovaru::PlatformOps;
using dovaru::PlatformStat;

// The one state every slot function reaches through g_state; a MemPlatform owns it through state_.
struct MemPlatform::State {
  using File = std::shared_ptr<std::vector<uint8_t>>;
  struct Descriptor {
    File data;
    // Checked by MemReadAt, MemWriteAt and MemTruncate; only the access bits of the open flags are
    // kept here.
    int access; // PlatRead / PlatWrite / PlatReadWrite
  };
  // A snapshot of one directory's entry names taken by MemOpenDir; files and directories made
  // later do not show up in it.
  struct Cursor {
    std::vector<std::string> names;
    // Index of the name MemReadDir hands out next.
    size_t next = 0;
  };

  // Keyed by normalized path; std::map keeps the names sorted, and FileNames and MemOpenDir's
  // listings follow that order.
  std::map<std::string, File> files;
  // Holds only directories that were made; the root "/" and the working directory "" are never
  // stored, since DirectoryPresent treats them as always there.
  std::set<std::string> directories;
  std::map<int, Descriptor> descriptors;
  // Cursors opened and not yet closed, reported by OpenDirectoryCursors.
  size_t cursors = 0;
  // Starts at 3 and only grows, so a closed descriptor's number is never handed out again and a
  // stale one keeps failing with EBADF.
  int nextFd = 3;
  // Writes and truncates refused with EFBIG for passing kMaxFileLength, reported by FileLimitHits.
  uint64_t limitHits = 0;
};

namespace {

// Set by the MemPlatform constructor and cleared by its destructor; the slots dereference it
// without a check, so they may only run while a MemPlatform is installed.
MemPlatform::State *g_state = nullptr;

// "/a//b/" -> "/a/b"; "" stays "" (the working directory).
std::string Normalize(const char *path) {
  std::string out;
  for (const char *p = path; *p != '\0'; ++p) {
    // A slash that follows a slash is dropped, so "/a//b" becomes "/a/b".
    if (*p == '/' && !out.empty() && out.back() == '/') continue;
    out += *p;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// "/a/b" gives "/a", "/a" gives "/" (slash at position 0), and "a" gives "", the working
// directory.
std::string ParentOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastComponent(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Folds only ASCII lower-case letters to upper case by subtracting 32, so "MSG" matches "msg";
// every other byte must match exactly.
bool EqualIgnoringCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// "" (the working directory) and "/" always count as present.
bool DirectoryPresent(const std::string &path) {
  return path.empty() || path == "/" || g_state->directories.count(path) != 0;
}

// The stored name of an existing file or directory: the exact name, else
// one in the same directory that differs only in letter case; "" if none.
std::string Resolve(const std::string &path, bool *isDirectory) {
  *isDirectory = false;
  // An exact file name wins over any case-insensitive match.
  if (g_state->files.count(path) != 0) return path;
  if (DirectoryPresent(path)) {
    *isDirectory = true;
    // The working directory comes back as "." so that the result is never empty, which callers
    // read as not found.
    return path.empty() ? "." : path;
  }
  const std::string parent = ParentOf(path), name = LastComponent(path);
  // Files are searched before directories, each in sorted order, so when two stored names differ
  // only in case the first one in that order is returned.
  for (const auto &[stored, file] : g_state->files)
    if (ParentOf(stored) == parent && EqualIgnoringCase(LastComponent(stored), name)) return stored;
  for (const std::string &stored : g_state->directories) {
    if (ParentOf(stored) == parent && EqualIgnoringCase(LastComponent(stored), name)) {
      *isDirectory = true;
      return stored;
    }
  }
  return "";
}

// Sets errno to EBADF for an unknown descriptor, so callers can return -1 at once.
MemPlatform::State::Descriptor *Find(int fd) {
  auto it = g_state->descriptors.find(fd);
  if (it == g_state->descriptors.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

// ---- slots ---------------------------------------------------------------------

int MemOpen(const char *path, int flags) {
  int access = flags & dovaru::PlatReadWrite;
  // With neither access bit set the open is refused with EINVAL.
  if (path == nullptr || access == 0) {
    errno = EINVAL;
    return -1;
  }
  std::string name = Normalize(path);
  bool isDirectory = false;
  std::string stored = Resolve(name, &isDirectory);
  // Exact-name and exclusive opens treat a match that differs only in letter case as absent:
  // asking for "A.MSG" while "a.msg" exists creates a second file with a create flag, and fails
  // with ENOENT without one.
  if ((flags & (dovaru::PlatExactName | dovaru::PlatExclusive)) && stored != name) stored.clear();
  // isDirectory is not reset along with stored, so an exclusive open also fails with EEXIST on a
  // directory matched only by case.
  if ((flags & dovaru::PlatExclusive) && (isDirectory || !stored.empty())) {
    errno = EEXIST;
    return -1;
  }
  if (isDirectory) {
    errno = EISDIR;
    return -1;
  }
  MemPlatform::State::File file;
  if (!stored.empty()) {
    // An existing file opened with PlatCreate is emptied, and through the shared vector every
    // other descriptor on it sees length 0 too.
    file = g_state->files[stored];
    if (flags & dovaru::PlatCreate) file->clear();
  } else {
    // Only a create or exclusive open may make a missing name.
    if (!(flags & (dovaru::PlatCreate | dovaru::PlatExclusive))) {
      errno = ENOENT;
      return -1;
    }
    // The parent must already exist; this slot never makes directories, unlike
    // MemPlatform::MakeDirectory and PutFile.
    if (!DirectoryPresent(ParentOf(name))) {
      errno = ENOENT;
      return -1;
    }
    file = std::make_shared<std::vector<uint8_t>>();
    g_state->files[name] = file;
  }
  int fd = g_state->nextFd++;
  g_state->descriptors[fd] = {file, access};
  return fd;
}

int MemClose(int fd) {
  // erase answers 0 when the descriptor was not open; closing drops only this descriptor's
  // reference, and the bytes stay while the name or another descriptor holds them.
  if (g_state->descriptors.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

int64_t MemReadAt(int fd, void *buf, size_t count, uint64_t offset) {
  auto *d = Find(fd);
  if (d == nullptr) return -1;
  // A write-only descriptor refuses reads with EBADF.
  if (!(d->access & dovaru::PlatRead)) {
    errno = EBADF;
    return -1;
  }
  const std::vector<uint8_t> &bytes = *d->data;
  // An offset at or past the end reads 0 bytes, the end-of-file answer rather than an error.
  if (offset >= bytes.size()) return 0;
  // Example: for a 10-byte file, offset 6 and count 100 give n = 4.
  size_t n = std::min<uint64_t>(count, bytes.size() - offset);
  if (n > 0) std::memcpy(buf, bytes.data() + offset, n);
  return static_cast<int64_t>(n);
}

int64_t MemWriteAt(int fd, const void *buf, size_t count, uint64_t offset) {
  auto *d = Find(fd);
  if (d == nullptr) return -1;
  if (!(d->access & dovaru::PlatWrite)) {
    errno = EBADF;
    return -1;
  }
  // Checked as two comparisons so that offset + count cannot wrap: with the limit at 64 MiB
  // (67108864), offset 67108860 and count 8 give 8 > 4 and fail with EFBIG, while count 4 ends the
  // file exactly at the limit and is allowed.
  if (offset > MemPlatform::kMaxFileLength || count > MemPlatform::kMaxFileLength - offset) {
    ++g_state->limitHits;
    errno = EFBIG;
    return -1;
  }
  std::vector<uint8_t> &bytes = *d->data;
  // A write past the end fills the gap with zeros: 2 bytes written at offset 10 into a 4-byte file
  // leave 12 bytes, with bytes 4 to 9 zero.
  if (offset + count > bytes.size()) bytes.resize(offset + count, 0);
  if (count > 0) std::memcpy(bytes.data() + offset, buf, count);
  return static_cast<int64_t>(count);
}

int64_t MemFileSize(int fd) {
  auto *d = Find(fd);
  return d == nullptr ? -1 : static_cast<int64_t>(d->data->size());
}

// The files live in memory: there is nothing further to flush.
int MemSync(int fd) { return Find(fd) == nullptr ? -1 : 0; }

// Only checks that the directory holding path exists; nothing is flushed.
int MemSyncDirectoryOf(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!DirectoryPresent(ParentOf(Normalize(path)))) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int MemTruncate(int fd, uint64_t length) {
  auto *d = Find(fd);
  if (d == nullptr) return -1;
  if (!(d->access & dovaru::PlatWrite)) {
    errno = EINVAL; // ftruncate on a read-only descriptor
    return -1;
  }
  // The same limit as MemWriteAt; within it, resize either cuts the file or lengthens it with
  // zeros.
  if (length > MemPlatform::kMaxFileLength) {
    ++g_state->limitHits;
    errno = EFBIG;
    return -1;
  }
  d->data->resize(length, 0);
  return 0;
}

int MemRemove(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  bool isDirectory = false;
  std::string stored = Resolve(Normalize(path), &isDirectory);
  // A directory cannot be removed through this slot, even one matched only by letter case.
  if (isDirectory) {
    errno = EISDIR;
    return -1;
  }
  if (stored.empty()) {
    errno = ENOENT;
    return -1;
  }
  g_state->files.erase(stored); // open descriptors keep their bytes
  return 0;
}

int MemMakeDirectory(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string name = Normalize(path);
  bool isDirectory = false;
  // A name already taken by a file or directory, including one that differs only in case, fails
  // with EEXIST; "" fails too.
  if (!Resolve(name, &isDirectory).empty() || name.empty()) {
    errno = EEXIST;
    return -1;
  }
  // Only one level is made per call; the parent must exist already.
  if (!DirectoryPresent(ParentOf(name))) {
    errno = ENOENT;
    return -1;
  }
  g_state->directories.insert(name);
  return 0;
}

int MemStat(const char *path, PlatformStat *out) {
  if (path == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  bool isDirectory = false;
  std::string stored = Resolve(Normalize(path), &isDirectory);
  if (stored.empty()) {
    errno = ENOENT;
    return -1;
  }
  out->isDirectory = isDirectory;
  // files[stored] finds an existing entry here, because Resolve returned stored as a file.
  out->size = isDirectory ? 0 : g_state->files[stored]->size();
  return 0;
}

void *MemOpenDir(const char *directory) {
  if (directory == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::string name = Normalize(directory);
  // "." and "" both name the working directory, which Resolve reports as ".".
  if (name == ".") name = "";
  bool isDirectory = false;
  std::string stored = Resolve(name, &isDirectory);
  if (!isDirectory) {
    // ENOENT when nothing matches, ENOTDIR when the name belongs to a file.
    errno = stored.empty() ? ENOENT : ENOTDIR;
    return nullptr;
  }
  // Set back to "" because the stored children of the working directory have "" as their ParentOf.
  if (stored == ".") stored = "";
  auto *cursor = new MemPlatform::State::Cursor;
  // Files are listed first, then directories, each in sorted order; ParentOf matches only direct
  // children.
  for (const auto &[path, file] : g_state->files)
    if (ParentOf(path) == stored) cursor->names.push_back(LastComponent(path));
  for (const std::string &path : g_state->directories)
    if (ParentOf(path) == stored) cursor->names.push_back(LastComponent(path));
  // Balanced by MemCloseDir, so a test can check that every cursor it opened was closed.
  ++g_state->cursors;
  return cursor;
}

const char *MemReadDir(void *cursor) {
  auto *c = static_cast<MemPlatform::State::Cursor *>(cursor);
  // errno is cleared so that the nullptr at the end of the list can be told apart from an error;
  // each returned pointer stays valid until the cursor is closed, since its names no longer
  // change.
  errno = 0;
  if (c->next >= c->names.size()) return nullptr;
  return c->names[c->next++].c_str();
}

void MemCloseDir(void *cursor) {
  // A nullptr is ignored and leaves the cursor count unchanged.
  if (cursor == nullptr) return;
  delete static_cast<MemPlatform::State::Cursor *>(cursor);
  --g_state->cursors;
}

// The files have no owners here; both descriptors must be open.
int MemMatchOwner(int fd, int referenceFd) { return Find(fd) == nullptr || Find(referenceFd) == nullptr ? -1 : 0; }

// Any open descriptor gets the lock; PlatLockError is only for unknown descriptors.
int MemLockByte0(int fd) { return Find(fd) == nullptr ? dovaru::PlatLockError : dovaru::PlatLockTaken; }
int MemUnlockByte0(int fd) { return Find(fd) == nullptr ? -1 : 0; }
// No other program opens the in-memory files: every lease is whole.
int MemLeaseTake(int fd) { return Find(fd) == nullptr ? dovaru::PlatLockError : dovaru::PlatLockTaken; }
// Answers 1 for any open descriptor, consistent with MemLeaseTake granting every lease.
int MemLeaseHeld(int fd) { return Find(fd) == nullptr ? -1 : 1; }
int MemLeaseRelease(int fd) { return Find(fd) == nullptr ? -1 : 0; }
// Returns at once without waiting.
void MemSleepMs(uint32_t) {}
time_t MemNow() { return MemPlatform::kNow; }

} // namespace

// previous_ is read in the initializer list, before the one-instance check below runs.
MemPlatform::MemPlatform()
    : state_(std::make_unique<State>()),
      ops_{
          .Open = MemOpen,
          .Close = MemClose,
          .ReadAt = MemReadAt,
          .WriteAt = MemWriteAt,
          .FileSize = MemFileSize,
          .Truncate = MemTruncate,
          .Sync = MemSync,
          .SyncDirectoryOf = MemSyncDirectoryOf,
          .Remove = MemRemove,
          .MakeDirectory = MemMakeDirectory,
          .Stat = MemStat,
          .OpenDir = MemOpenDir,
          .ReadDir = MemReadDir,
          .CloseDir = MemCloseDir,
          .LockByte0 = MemLockByte0,
          .UnlockByte0 = MemUnlockByte0,
          .MatchOwner = MemMatchOwner,
          .LeaseTake = MemLeaseTake,
          .LeaseHeld = MemLeaseHeld,
          .LeaseRelease = MemLeaseRelease,
          .SleepMs = MemSleepMs,
          .Now = MemNow,
      },
      previous_(&dovaru::Platform()) {
  // A second live MemPlatform would swap g_state out from under the first one's table, so the
  // process aborts instead.
  if (g_state != nullptr) {
    std::fprintf(stderr, "MemPlatform: only one may exist at a time\n");
    std::abort();
  }
  // g_state is set before SetPlatform, so no slot can run against a null state.
  g_state = state_.get();
  dovaru::SetPlatform(&ops_);
}

// The previous table goes back before g_state is cleared, so the Mem slots are out of use before
// their state disappears.
MemPlatform::~MemPlatform() {
  dovaru::SetPlatform(previous_);
  g_state = nullptr;
}

void MemPlatform::MakeDirectory(const std::string &path) {
  std::string name = Normalize(path.c_str());
  // Records each missing level from the deepest up and stops at the first one already present:
  // with "/m" known, "/m/x/y" adds "/m/x/y" and "/m/x", then inserting "/m" fails; a relative
  // "a/b" climbs to "" and stops.
  while (!name.empty() && name != "/" && state_->directories.insert(name).second)
    name = ParentOf(name);
}

void MemPlatform::PutFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::string name = Normalize(path.c_str());
  // Missing parents are made here, unlike through the Open slot.
  MakeDirectory(ParentOf(name));
  auto it = state_->files.find(name);
  if (it != state_->files.end())
    *it->second = bytes; // descriptors open on it see the new bytes
  else
    state_->files[name] = std::make_shared<std::vector<uint8_t>>(bytes);
}

void MemPlatform::PutFile(const std::string &path, const std::string &bytes) {
  PutFile(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool MemPlatform::HasFile(const std::string &path) const {
  // Matches only the exact normalized name; the case-insensitive lookup of the slots does not
  // apply.
  return state_->files.count(Normalize(path.c_str())) != 0;
}

std::vector<uint8_t> MemPlatform::GetFile(const std::string &path) const {
  auto it = state_->files.find(Normalize(path.c_str()));
  // A missing file and an empty one both give an empty vector; HasFile tells them apart.
  return it == state_->files.end() ? std::vector<uint8_t>{} : *it->second;
}

std::vector<std::string> MemPlatform::FileNames() const {
  std::vector<std::string> names;
  // The map's order gives the sorted list.
  for (const auto &[path, file] : state_->files) names.push_back(path);
  return names;
}

// Descriptors and cursors stay open; descriptors keep their bytes, but those files no longer have
// names.
void MemPlatform::Clear() {
  state_->files.clear();
  state_->directories.clear();
}

size_t MemPlatform::OpenDescriptors() const { return state_->descriptors.size(); }
size_t MemPlatform::OpenDirectoryCursors() const { return state_->cursors; }
uint64_t MemPlatform::FileLimitHits() const { return state_->limitHits; }

} // namespace testsupport
