// platform.h - every operating-system service the library uses.
//
// The engines never call the OS directly: they go through a table of these
// services. Platform() is the process default, the POSIX table unless a test
// installs its own (the in-memory files of tests/support, or a copy of the
// table in force with a few slots replaced) to make a chosen write fail, the
// disk run full, a lock be refused or the clock not wait. An area takes the
// default in force when it is opened and keeps it until it is closed: its
// files, its journal and its messages all go through that one table, so a
// table installed later changes only what opens next. A test that wants a
// fault in an open area's files opens the area under the fault table.
//
// Every table keeps the contract written beside each slot below. In common:
// a slot that fails returns -1 (nullptr for the pointer slots) and leaves the
// reason in errno; an interrupted system call is retried inside the slot,
// never reported as EINTR. Names are case-insensitive in the mail system (a
// base written as FIDO.SQD by one program is opened as fido.sqd by another),
// so Open, Remove and Stat look for the exact name first and, when it is
// missing, for an entry of the same directory whose last component differs
// from it only in letter case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace dovaru {

// Access modes for PlatformOps::Open. Exactly one of the first three, plus
// optionally PlatCreate (create, or truncate an existing file to 0 bytes;
// new files get mode 0666 & ~umask) and PlatExactName (the name as given
// only: no entry of another letter case is looked for, so that a missing
// file costs one failed open and no directory listing). Files are always
// opened O_CLOEXEC.
// A file made beside a base (a journal, an index rebuilt from nothing, a
// backup) is opened with PlatExclusive: a new file of the exact name is
// made with mode 0600, and any entry of that name (a file, a symbolic link,
// even one that leads nowhere) fails the open with EEXIST; MatchOwner then
// gives it the base's owner and mode. PlatNoFollow refuses a name that is a
// symbolic link (ELOOP) instead of opening what it leads to: in a spool
// directory others may write, a link planted under such a name must never
// make a run open, truncate or overwrite another file.
enum PlatformOpenFlags : int {
  PlatRead = 1,
  PlatWrite = 2,
  PlatReadWrite = 3,
  PlatCreate = 4,
  PlatExactName = 8,
  PlatExclusive = 16, // implies the exact name; PlatCreate is not needed
  PlatNoFollow = 32,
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
  // Descriptor >= 3 (never one of the standard descriptors, even when the
  // program has closed them), owned by the caller until Close; -1. Without
  // PlatCreate the name is found in any letter case; with it an existing
  // file of any letter case is truncated, and only a name missing in every
  // case is made. PlatExactName leaves other letter cases out of both.
  int (*Open)(const char *path, int flags);
  // 0 or -1; the descriptor (and any lock it holds) is gone either way.
  int (*Close)(int fd);
  // count bytes read into buf; fewer only where the file ends (0 at or past
  // its end); -1. Never fewer for any other reason: the slot goes on itself.
  int64_t (*ReadAt)(int fd, void *buf, size_t count, uint64_t offset);
  // count, every byte written (a gap before offset reads as zeros); -1, and
  // any part of the range may then hold the new bytes.
  int64_t (*WriteAt)(int fd, const void *buf, size_t count, uint64_t offset);
  // The file's length in bytes; -1.
  int64_t (*FileSize)(int fd);
  // 0, the file now ends at length (extended with zeros); -1.
  int (*Truncate)(int fd, uint64_t length);
  // 0, the file's data and length are on stable storage; -1.
  int (*Sync)(int fd);
  // 0, the entries of the directory that holds path (its last component
  // removed; a name without '/' is in the working directory) are on stable
  // storage: a file created or removed under that name before the call stays
  // so after a power cut. A file system that cannot sync a directory
  // (EINVAL) counts as done. -1.
  int (*SyncDirectoryOf)(const char *path);
  // 0, the name is gone (descriptors open on the file still work); -1.
  int (*Remove)(const char *path);
  // 0; -1 (EEXIST when the name is taken). Parents must exist.
  int (*MakeDirectory)(const char *path);
  // 0 and *out filled, following symbolic links; -1.
  int (*Stat)(const char *path, PlatformStat *out);
  // A cursor over the entries of directory ("" is the working directory),
  // owned by the caller until CloseDir; nullptr.
  void *(*OpenDir)(const char *directory);
  // The next entry name, never "." or "..", valid until the next ReadDir or
  // CloseDir on the cursor; nullptr at the end (errno 0) or on a failure
  // (errno set).
  const char *(*ReadDir)(void *cursor);
  // Ends the listing; nullptr allowed.
  void (*CloseDir)(void *cursor);
  // A PlatformLockResult: tries once, without waiting, to take a write lock
  // on byte 0 (length 1) for this descriptor. It conflicts with other
  // processes and with other descriptors of this process (POSIX: an
  // open-file-description lock; a classic fcntl lock, which the process's
  // other descriptors share, only where the file system refuses those).
  int (*LockByte0)(int fd);
  // 0, byte 0 released; -1.
  int (*UnlockByte0)(int fd);
  // 0, the file at fd now has the owner, group and permission bits of the
  // file at referenceFd; -1 (fstat or fchmod failed), the file's mode then
  // unknown. A process that may not give the file away (not root) keeps its
  // own user, and the group where it may not set that either: the new file
  // then gets for its group only what the reference allows everyone, so
  // that nobody can read it who could not read the reference. Set-user-ID,
  // set-group-ID and sticky bits are never copied.
  int (*MatchOwner)(int fd, int referenceFd);
  // A PlatformLockResult: tries once, without waiting, to learn that no
  // other open file description has this file open, and to be told of the
  // next one (POSIX: a write lease, fcntl F_SETLEASE F_WRLCK, which the
  // kernel refuses while the file is open anywhere else, this process's
  // other descriptors included, and which makes a later open elsewhere wait
  // until we let go or the lease-break time runs out). The lease is taken
  // with no owner (F_SETOWN 0), so that its break sends no signal to the
  // host's process. PlatLockError with errno EINVAL (the file system keeps
  // no leases), EACCES or EPERM (the user may not take one).
  int (*LeaseTake)(int fd);
  // 1 when the lease LeaseTake took is still whole; 0 when another program
  // has begun to open the file (it waits for LeaseRelease) or the lease is
  // gone; -1.
  int (*LeaseHeld)(int fd);
  // 0, the lease is given up and any program waiting to open goes on; -1.
  int (*LeaseRelease)(int fd);
  // Returns after at least ms milliseconds of the monotonic clock.
  void (*SleepMs)(uint32_t ms);
  // The current calendar time.
  time_t (*Now)();
};

// The table in force, and the POSIX default.
const PlatformOps &Platform();
const PlatformOps &PosixPlatform();
// Installs a table (tests); nullptr restores the POSIX default. The table
// must outlive its use.
void SetPlatform(const PlatformOps *ops);

// ---- primitives the engines use, built on the table ------------------------

// Whole transfers through ops, the way the engines want them; count 0
// succeeds without a call. ReadExact: true when all count bytes were read;
// false when the read failed (errno from the table) or the file ended first
// (errno 0).
bool ReadExact(const PlatformOps &ops, int fd, void *buffer, size_t count, uint64_t offset);
// true when all count bytes were written; false with errno set.
bool WriteExact(const PlatformOps &ops, int fd, const void *buffer, size_t count, uint64_t offset);
// The same through the process default, for a program that holds no area.
bool ReadExact(int fd, void *buffer, size_t count, uint64_t offset);
bool WriteExact(int fd, const void *buffer, size_t count, uint64_t offset);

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
// 1 unless Stat finds the name missing (ENOENT) in every letter case: a
// name that could not be looked up (EACCES) may well be there.
int NameTaken(const char *path);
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
