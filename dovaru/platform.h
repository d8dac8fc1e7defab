// platform.h - every operating-system service the library uses.
//
// The engines never call the OS directly: they go through the table returned
// by Platform(). The POSIX table is the default; a test installs its own
// table (usually a copy of the default with a few slots replaced) to make a
// chosen write fail short, the disk run full, a lock be refused or the clock
// not wait. Slots follow errno conventions: on failure they return -1 and
// leave the reason in errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace dovaru {

// Access modes for PlatformOps::Open. Exactly one of the first three, plus
// optionally PlatCreate (create, or truncate an existing file to 0 bytes;
// new files get mode 0666 & ~umask). Files are always opened O_CLOEXEC.
enum PlatformOpenFlags : int {
  PlatRead = 1,
  PlatWrite = 2,
  PlatReadWrite = 3,
  PlatCreate = 4,
};

enum PlatformLockResult : int {
  PlatLockTaken = 0,   // the byte is now ours
  PlatLockRefused = 1, // another holder has it; nothing was taken
  PlatLockError = -1,  // the lock could not be tried at all (errno set)
};

struct PlatformStat {
  bool isDirectory;
  uint64_t size;
};

struct PlatformOps {
  // Opens path. Without PlatCreate, a path whose exact name is missing is
  // found by comparing its last component without regard to letter case.
  // With PlatCreate the name is created as given (but an existing file whose
  // name differs only in case is truncated instead of making a second one).
  // Returns a descriptor >= 0, or -1.
  int (*Open)(const char *path, int flags);
  int (*Close)(int fd);
  // Positioned transfers: bytes moved (short counts allowed), or -1.
  int64_t (*ReadAt)(int fd, void *buf, size_t count, uint64_t offset);
  int64_t (*WriteAt)(int fd, const void *buf, size_t count, uint64_t offset);
  int64_t (*FileSize)(int fd);             // length or -1
  int (*Truncate)(int fd, uint64_t length); // 0 or -1
  // Path operations; Remove and Stat find the name case-insensitively.
  int (*Remove)(const char *path);
  int (*MakeDirectory)(const char *path);
  int (*Stat)(const char *path, PlatformStat *out);
  // Directory listing: OpenDir returns a cursor or nullptr; ReadDir returns
  // the next entry name (never "." or "..") or nullptr at the end (errno 0)
  // or on a failure (errno set); the name stays valid until the next
  // ReadDir/CloseDir on that cursor.
  void *(*OpenDir)(const char *directory);
  const char *(*ReadDir)(void *cursor);
  void (*CloseDir)(void *cursor);
  // Byte-range lock of byte 0, length 1, tried without waiting. Uses
  // open-file-description locks (conflicting with other processes' classic
  // fcntl locks and with other descriptors of this process); falls back to
  // classic fcntl locks where the file system refuses OFD locks.
  int (*LockByte0)(int fd);  // PlatformLockResult
  int (*UnlockByte0)(int fd); // 0 or -1
  // Waits at least ms milliseconds (monotonic clock).
  void (*SleepMs)(uint32_t ms);
  // Current calendar time.
  time_t (*Now)();
};

// The table in force, and the POSIX default.
const PlatformOps &Platform();
const PlatformOps &PosixPlatform();
// Installs a table (tests); nullptr restores the POSIX default. The table
// must outlive its use.
void SetPlatform(const PlatformOps *ops);

// ---- primitives the engines use, built on the table ------------------------

// Result of a directory search. Allocated by FindFirst, released by FindClose.
struct FindRecord {
  uint16_t attributes; // 0x10 directory, 0x20 archive (ordinary file)
  uint32_t size;       // the file's length, 0xFFFFFFFF when longer
  char entryName[256]; // the name as stored
  void *state;         // search state
};

// Pattern: a path whose last component may hold * and ? (matched without
// regard to case). attributes: 0 = ordinary files only; 0x10 adds
// directories. Returns nullptr when nothing matches or memory runs out;
// errno then tells which (ENOMEM: out of memory). A pattern without
// wildcards is answered by one Stat, and its entryName is the name as given.
// The record comes from the memory hooks (MemAlloc).
FindRecord *FindFirst(const char *pattern, uint16_t attributes);
// 0 and the record refreshed with the next match; 1 when no more; -1 for
// nullptr or when the listing failed (errno set): the search is then
// incomplete, not finished.
int FindNext(FindRecord *record);
void FindClose(FindRecord *record); // nullptr allowed

int FileExists(const char *path);      // 1 when an ordinary file is found
int DirectoryExists(const char *path); // "/" and "" count as existing
// Appends ch unless text already ends with it ("" becomes ch). The buffer
// must have room for one more character. nullptr gives nullptr.
char *AddTrailingChar(char *text, char ch);
char *StripTrailingChar(char *text, char ch);
void SortNumbers(uint32_t *numbers, uint32_t count);
// Makes the file end at length. 0 / -1.
int SetFileLength(int fd, uint32_t length);
int ShareInstalled(); // nonzero: byte-range locks work

// The name under which an existing path is stored: path itself when its
// exact name exists, else path with its last component replaced by the
// entry that differs from it only in letter case. Returns true and fills out
// (size outSize) when the path exists and fits.
bool ResolveExistingPath(const char *path, char *out, size_t outSize);

} // namespace dovaru
