// Tests of the platform layer: case-insensitive names, the byte-0 lock
// against another process and another descriptor, file length and whole
// transfers, directory search, existence tests, the small helpers, and
// faults injected over a table other than the default.
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dovaru/dovaru.h"
#include "dovaru/sys/platform.h"
#include "tests/support/child_program.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/fault_platform.h"
#include "tests/support/mem_platform.h"
#include "tests/support/temp_dir.h"

using namespace dovaru;
using testsupport::ByteZeroHolder;
using testsupport::CountingHooks;
using testsupport::FaultPlatform;
using testsupport::MemPlatform;
using testsupport::Slot;
using testsupport::TempDir;
using testsupport::WriteFault;

namespace {

std::vector<std::string> ListDir(const std::string &path) {
  std::vector<std::string> names;
  void *cursor = Platform().OpenDir(path.c_str());
  EXPECT_NE(cursor, nullptr);
  if (cursor == nullptr) return names;
  while (const char *name = Platform().ReadDir(cursor)) names.emplace_back(name);
  Platform().CloseDir(cursor);
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAll(int fd) {
  std::string text(64, '\0');
  int64_t n = Platform().ReadAt(fd, text.data(), text.size(), 0);
  EXPECT_GE(n, 0);
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

// ---- names -------------------------------------------------------------------

TEST(PlatformNames, ExistingFileIsFoundInAnyLetterCase) {
  TempDir dir;
  dir.WriteFile("FIDO.SQD", "squish");
  int fd = Platform().Open(dir.Path("fido.sqd").c_str(), PlatRead);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd), "squish");
  EXPECT_EQ(Platform().Close(fd), 0);

  PlatformStat st{};
  ASSERT_EQ(Platform().Stat(dir.Path("Fido.Sqd").c_str(), &st), 0);
  EXPECT_FALSE(st.isDirectory);
  EXPECT_EQ(st.size, 6u);

  EXPECT_EQ(Platform().Remove(dir.Path("fIDO.sqD").c_str()), 0);
  EXPECT_FALSE(dir.Exists("FIDO.SQD"));
}

TEST(PlatformNames, MissingFileIsNotCreatedWithoutCreateFlag) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(Platform().Open(dir.Path("none.sqd").c_str(), PlatReadWrite), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Platform().Remove(dir.Path("none.sqd").c_str()), -1);
  PlatformStat st{};
  EXPECT_EQ(Platform().Stat(dir.Path("none.sqd").c_str(), &st), -1);
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(PlatformNames, CreateReusesAnExistingNameOfOtherCaseAndTruncatesIt) {
  TempDir dir;
  dir.WriteFile("AREA.SQL", "old contents");
  int fd = Platform().Open(dir.Path("area.sql").c_str(), PlatReadWrite | PlatCreate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Platform().WriteAt(fd, "x", 1, 0), 1);
  Platform().Close(fd);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"AREA.SQL"});
  EXPECT_EQ(dir.ReadFile("AREA.SQL"), "x");
}

TEST(PlatformNames, CreateMakesTheNameAsGiven) {
  TempDir dir;
  int fd = Platform().Open(dir.Path("new.sqd").c_str(), PlatWrite | PlatCreate);
  ASSERT_GE(fd, 0);
  Platform().Close(fd);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"new.sqd"});
  // Descriptors do not leak into programs the process starts.
  fd = Platform().Open(dir.Path("NEW.SQD").c_str(), PlatRead);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  Platform().Close(fd);
}

TEST(PlatformNames, ResolveExistingPath) {
  TempDir dir;
  dir.WriteFile("Mixed.Msg", "");
  dir.WriteFile("exact.msg", "");
  dir.WriteFile("EXACT.MSG", "");
  char out[PATH_MAX];
  ASSERT_TRUE(ResolveExistingPath(dir.Path("MIXED.MSG").c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), dir.Path("Mixed.Msg"));
  // An exact name wins over another of different case.
  ASSERT_TRUE(ResolveExistingPath(dir.Path("exact.msg").c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), dir.Path("exact.msg"));
  EXPECT_FALSE(ResolveExistingPath(dir.Path("missing.msg").c_str(), out, sizeof out));
  // Too small an output buffer is a failure, not a cut name.
  EXPECT_FALSE(ResolveExistingPath(dir.Path("MIXED.MSG").c_str(), out, 8));
}

// ---- the byte-0 lock -----------------------------------------------------------

TEST(PlatformLock, LockHeldByAnotherProcessIsRefusedUntilReleased) {
  TempDir dir;
  dir.WriteFile("base.sqd", std::string(256, '\0'));
  int fd = Platform().Open(dir.Path("base.sqd").c_str(), PlatReadWrite);
  ASSERT_GE(fd, 0);
  ByteZeroHolder holder(dir.Path("base.sqd"));
  ASSERT_TRUE(holder.Held());
  EXPECT_EQ(Platform().LockByte0(fd), PlatLockRefused);
  EXPECT_EQ(Platform().LockByte0(fd), PlatLockRefused); // no waiting, no change
  holder.Release();
  EXPECT_EQ(Platform().LockByte0(fd), PlatLockTaken);
  EXPECT_EQ(Platform().UnlockByte0(fd), 0);
  Platform().Close(fd);
}

TEST(PlatformLock, TwoDescriptorsOfOneProcessExcludeEachOther) {
  TempDir dir;
  dir.WriteFile("base.sqd", std::string(256, '\0'));
  int first = Platform().Open(dir.Path("base.sqd").c_str(), PlatReadWrite);
  int second = Platform().Open(dir.Path("BASE.SQD").c_str(), PlatReadWrite);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(Platform().LockByte0(first), PlatLockTaken);
  EXPECT_EQ(Platform().LockByte0(second), PlatLockRefused);
  EXPECT_EQ(Platform().UnlockByte0(first), 0);
  EXPECT_EQ(Platform().LockByte0(second), PlatLockTaken);
  EXPECT_EQ(Platform().LockByte0(first), PlatLockRefused);
  // Closing the holder's descriptor releases its lock.
  Platform().Close(second);
  EXPECT_EQ(Platform().LockByte0(first), PlatLockTaken);
  Platform().Close(first);
}

TEST(PlatformLock, LockOnABadDescriptorIsAnErrorNotATakenLock) {
  EXPECT_EQ(Platform().LockByte0(-1), PlatLockError);
  EXPECT_EQ(Platform().UnlockByte0(-1), -1);
}

// ---- files made beside a base -------------------------------------------------------

// A name that is taken (a file, a link to one, a link that leads nowhere)
// is never opened by an exclusive creation, and a link is never followed
// with PlatNoFollow: the file behind it keeps its bytes, and a missing
// target is not made.
TEST(PlatformCreate, ExclusiveAndNoFollowNeverGoThroughALink) {
  TempDir dir;
  dir.WriteFile("victim", "keep me");
  dir.WriteFile("taken.dvj", "someone's");
  ASSERT_EQ(symlink(dir.Path("victim").c_str(), dir.Path("link.dvj").c_str()), 0);
  ASSERT_EQ(symlink(dir.Path("nowhere").c_str(), dir.Path("dangling.dvj").c_str()), 0);
  for (const char *name : {"taken.dvj", "link.dvj", "dangling.dvj"}) {
    errno = 0;
    EXPECT_EQ(Platform().Open(dir.Path(name).c_str(), PlatReadWrite | PlatExclusive), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  errno = 0;
  EXPECT_EQ(Platform().Open(dir.Path("link.dvj").c_str(), PlatReadWrite | PlatNoFollow), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(dir.ReadFile("victim"), "keep me");
  EXPECT_EQ(dir.ReadFile("taken.dvj"), "someone's");
  EXPECT_NE(access(dir.Path("nowhere").c_str(), F_OK), 0);
  // A free name is made, for its creator alone until MatchOwner.
  const int fd = Platform().Open(dir.Path("new.dvj").c_str(), PlatReadWrite | PlatExclusive);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Platform().Close(fd);
}

// The file gets the reference's owner, group and permission bits (never
// its set-ID bits). A user who may not give it away keeps it, and where the
// group cannot be set either, the group gets what the reference allows
// everyone: nobody reads the copy who could not read the original.
TEST(PlatformCreate, MatchOwnerCopiesOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  struct Case {
    mode_t referenceMode;
    uid_t referenceUid;
    gid_t referenceGid;
    bool asRoot;
    mode_t wantMode;
    uid_t wantUid;
    gid_t wantGid;
  };
  const Case cases[] = {
      {02660, 12345, 12346, true, 0660, 12345, 12346},
      {0640, 12345, 12346, true, 0640, 12345, 12346},
      {0674, 0, 0, false, 0644, 12345, 12345}, // another's group: it gets what others get
      {0664, 0, 0, false, 0644, 12345, 12345},
      {0660, 0, 12345, false, 0660, 12345, 12345}, // the user's own group is set
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string refName = "ref" + std::to_string(n), made = dir.Path("made" + std::to_string(n++));
    const std::string ref = dir.Path(refName);
    dir.WriteFile(refName, "base");
    ASSERT_EQ(chown(ref.c_str(), c.referenceUid, c.referenceGid), 0);
    ASSERT_EQ(chmod(ref.c_str(), c.referenceMode), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!c.asRoot && (setgroups(0, nullptr) != 0 || setgid(12345) != 0 || setuid(12345) != 0)) _exit(3);
      const int refFd = Platform().Open(ref.c_str(), PlatRead);
      const int fd = Platform().Open(made.c_str(), PlatWrite | PlatExclusive);
      _exit(refFd < 0 || fd < 0 ? 4 : Platform().MatchOwner(fd, refFd) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << made << " status " << status;
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.wantMode) << made;
    EXPECT_EQ(st.st_uid, c.wantUid) << made;
    EXPECT_EQ(st.st_gid, c.wantGid) << made;
  }
  EXPECT_EQ(Platform().MatchOwner(-1, -1), -1);
}

// ---- file length and transfers ----------------------------------------------------

TEST(PlatformFile, SetFileLengthShortensAndExtends) {
  TempDir dir;
  dir.WriteFile("index.sqi", std::string(100, 'a'));
  int fd = Platform().Open(dir.Path("index.sqi").c_str(), PlatReadWrite);
  ASSERT_GE(fd, 0);

  EXPECT_EQ(SetFileLength(fd, 10), 0);
  EXPECT_EQ(Platform().FileSize(fd), 10);

  EXPECT_EQ(SetFileLength(fd, 300), 0);
  EXPECT_EQ(Platform().FileSize(fd), 300);
  Platform().Close(fd);
  std::string content = dir.ReadFile("index.sqi");
  EXPECT_EQ(content, std::string(10, 'a') + std::string(290, '\0'));
}

TEST(PlatformFile, SetFileLengthReportsAFailure) {
  FaultPlatform faults;
  faults.FailCall(Slot::Truncate, 1, EIO);
  TempDir dir;
  dir.WriteFile("index.sqi", "abc");
  int fd = Platform().Open(dir.Path("index.sqi").c_str(), PlatReadWrite);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SetFileLength(fd, 0), -1);
  Platform().Close(fd);
  EXPECT_EQ(dir.ReadFile("index.sqi"), "abc");
}

// The directory of a name is synced whether the name exists or not (a
// removal is synced after the name is gone); a name in the working
// directory or at the root has one too. A directory that is missing fails.
TEST(PlatformFile, SyncDirectoryOfSyncsTheDirectoryThatHoldsAName) {
  TempDir dir;
  dir.WriteFile("area.dvj", "x");
  for (const std::string &path : {dir.Path("area.dvj"), dir.Path("gone.dvj"), std::string("here.dvj"),
                                  std::string("/top.dvj")})
    EXPECT_EQ(PosixPlatform().SyncDirectoryOf(path.c_str()), 0) << path << ": " << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(PosixPlatform().SyncDirectoryOf(dir.Path("missing/area.dvj").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(PosixPlatform().SyncDirectoryOf(nullptr), -1);
}

TEST(PlatformFile, WholeTransfersMoveEveryByteOrFail) {
  TempDir dir;
  int fd = Platform().Open(dir.Path("data").c_str(), PlatReadWrite | PlatCreate);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WriteExact(fd, "0123456789", 10, 0));
  EXPECT_TRUE(WriteExact(fd, "xy", 2, 12)); // the gap reads as zeros
  char buffer[16] = {};
  ASSERT_TRUE(ReadExact(fd, buffer, 14, 0));
  EXPECT_EQ(std::string(buffer, 14), std::string("0123456789\0\0xy", 14));
  // The table reads short only where the file ends.
  EXPECT_EQ(Platform().ReadAt(fd, buffer, sizeof buffer, 10), 4);
  EXPECT_EQ(Platform().ReadAt(fd, buffer, 4, 20), 0);
  errno = EAGAIN;
  EXPECT_FALSE(ReadExact(fd, buffer, 5, 10));
  EXPECT_EQ(errno, 0); // the file ended first: no system error to tell
  {
    FaultPlatform faults;
    faults.FailReadAt(1, EACCES);
    EXPECT_FALSE(ReadExact(fd, buffer, 2, 0));
    EXPECT_EQ(errno, EACCES);
    faults.FailWriteAt(1, WriteFault::Short);
    errno = 0;
    EXPECT_FALSE(WriteExact(fd, "abcdef", 6, 0));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(faults.Calls(Slot::WriteAt), 1);
  }
  Platform().Close(fd);
  EXPECT_EQ(dir.ReadFile("data").substr(0, 6), "abc345"); // half the failed write landed
  fd = Platform().Open(dir.Path("data").c_str(), PlatRead);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(Platform().WriteAt(fd, "z", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  Platform().Close(fd);
}

// ---- directory search and existence ------------------------------------------------

class PlatformFind : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("1.MSG", "one");
    dir_.WriteFile("2.msg", "two!");
    dir_.WriteFile("10.Msg", "");
    dir_.WriteFile("readme.txt", "");
    dir_.WriteFile("a-rather-long-name.msg", "");
    dir_.MakeDir("SUB.MSG");
  }
  // name -> attributes of every match.
  std::vector<std::pair<std::string, uint16_t>> Matches(const std::string &pattern, uint16_t attributes) {
    std::vector<std::pair<std::string, uint16_t>> found;
    FindRecord *record = FindFirst(dir_.Path(pattern).c_str(), attributes);
    if (record == nullptr) return found;
    do {
      found.emplace_back(record->entryName, record->attributes);
    } while (FindNext(record) == 0);
    FindClose(record);
    std::sort(found.begin(), found.end());
    return found;
  }
  TempDir dir_;
};

TEST_F(PlatformFind, WildcardsMatchWithoutRegardToCase) {
  using Found = std::vector<std::pair<std::string, uint16_t>>;
  EXPECT_EQ(Matches("*.msg", 0),
            (Found{{"1.MSG", 0x20}, {"10.Msg", 0x20}, {"2.msg", 0x20}, {"a-rather-long-name.msg", 0x20}}));
  EXPECT_EQ(Matches("*.MSG", 0x10), (Found{{"1.MSG", 0x20},
                                           {"10.Msg", 0x20},
                                           {"2.msg", 0x20},
                                           {"SUB.MSG", 0x10},
                                           {"a-rather-long-name.msg", 0x20}}));
  EXPECT_EQ(Matches("?.msg", 0), (Found{{"1.MSG", 0x20}, {"2.msg", 0x20}}));
  EXPECT_EQ(Matches("1*", 0), (Found{{"1.MSG", 0x20}, {"10.Msg", 0x20}}));
  EXPECT_EQ(Matches("*", 0x10).size(), 6u);
  EXPECT_TRUE(Matches("*.sqd", 0x10).empty());
}

TEST_F(PlatformFind, ANameWithoutWildcardsHasOneMatchUnderTheNameGiven) {
  FindRecord *record = FindFirst(dir_.Path("2.MSG").c_str(), 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, 4u);
  EXPECT_EQ(record->attributes, 0x20);
  EXPECT_STREQ(record->entryName, "2.MSG");
  EXPECT_NE(FindNext(record), 0);
  FindClose(record);
  EXPECT_EQ(FindNext(nullptr), -1);
  FindClose(nullptr);
}

TEST_F(PlatformFind, ExistenceTests) {
  struct Case {
    std::string path;
    int file, directory;
  };
  const Case cases[] = {
      {dir_.Path("1.msg"), 1, 0},         {dir_.Path("10.MSG"), 1, 0},
      {dir_.Path("nothing.msg"), 0, 0},   {dir_.Path("SUB.MSG"), 0, 1},
      {dir_.Path("sub.msg"), 0, 1},       {dir_.Path("sub.msg/"), 0, 1},
      {dir_.path(), 0, 1},                {dir_.path() + "/", 0, 1},
      {dir_.Path("nothing/"), 0, 0},      {"/", 0, 1},
      {"", 0, 1},                         {dir_.Path("1.msg/"), 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileExists(c.path.c_str()), c.file);
    EXPECT_EQ(DirectoryExists(c.path.c_str()), c.directory);
  }
}

TEST_F(PlatformFind, AFailingListingIsAnErrorNotAnEmptyDirectory) {
  {
    FaultPlatform faults;
    faults.FailCall(Slot::ReadDir, 1, EIO);
    errno = 0;
    EXPECT_EQ(FindFirst(dir_.Path("*").c_str(), 0x10), nullptr);
    EXPECT_EQ(errno, EIO);
  }
  {
    FaultPlatform faults;
    faults.FailCall(Slot::ReadDir, 2, EIO);
    FindRecord *record = FindFirst(dir_.Path("*").c_str(), 0x10);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(FindNext(record), -1);
    EXPECT_EQ(errno, EIO);
    FindClose(record);
  }
  {
    FaultPlatform faults;
    faults.FailCall(Slot::OpenDir, 1, EACCES);
    EXPECT_EQ(FindFirst(dir_.Path("*.msg").c_str(), 0), nullptr);
    EXPECT_EQ(errno, EACCES);
  }
  // Out of memory is told apart from no match.
  errno = 0;
  {
    CountingHooks hooks;
    hooks.FailAllocation(1);
    EXPECT_EQ(FindFirst(dir_.Path("*.msg").c_str(), 0), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
  FindRecord *record = FindFirst(dir_.Path("*.sqd").c_str(), 0);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The end of a listing is 1, not a failure.
  record = FindFirst(dir_.Path("?.msg").c_str(), 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(FindNext(record), 0);
  EXPECT_EQ(FindNext(record), 1);
  FindClose(record);
}

TEST(PlatformFindRoot, RootNeedsNoSearchAndFailedSearchesReportWhy) {
  FaultPlatform faults;
  EXPECT_EQ(DirectoryExists(""), 1);
  EXPECT_EQ(DirectoryExists("/"), 1);
  EXPECT_EQ(faults.Calls(Slot::Stat), 0);
  errno = 0;
  EXPECT_EQ(FindFirst("/nonexistent-kelvorn-dir/*.msg", 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// ---- helpers ------------------------------------------------------------------------

TEST(PlatformHelpers, TrailingCharacters) {
  struct Case {
    const char *text, *added, *stripped;
  };
  const Case cases[] = {
      {"", "/", ""}, {"/", "/", ""}, {"dir", "dir/", "dir"}, {"dir/", "dir/", "dir"}, {"a//", "a//", "a/"},
  };
  for (const Case &c : cases) {
    char buffer[16];
    std::strcpy(buffer, c.text);
    EXPECT_STREQ(AddTrailingChar(buffer, '/'), c.added) << c.text;
    std::strcpy(buffer, c.text);
    EXPECT_STREQ(StripTrailingChar(buffer, '/'), c.stripped) << c.text;
  }
  EXPECT_EQ(AddTrailingChar(nullptr, '/'), nullptr);
  EXPECT_EQ(StripTrailingChar(nullptr, '/'), nullptr);
}

TEST(PlatformHelpers, SortNumbersAscendingAsUnsigned) {
  uint32_t numbers[] = {40000, 3, 20, 0xFFFFFFFFu, 0};
  SortNumbers(numbers, 5);
  EXPECT_EQ(std::vector<uint32_t>(numbers, numbers + 5), (std::vector<uint32_t>{0, 3, 20, 40000, 0xFFFFFFFFu}));
  uint32_t one[] = {7};
  SortNumbers(one, 1);
  SortNumbers(nullptr, 0);
  EXPECT_EQ(one[0], 7u);
  EXPECT_NE(ShareInstalled(), 0);
}

TEST(PlatformTime, PosixSleepWaitsAtLeastTheTimeAsked) {
  // A lower bound only: the wait may be longer on a busy machine.
  auto start = std::chrono::steady_clock::now();
  PosixPlatform().SleepMs(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// ---- descriptors ---------------------------------------------------------------

bool IsOpenFd(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A program started with its standard descriptors closed (`>&- 2>&- <&-`):
// no file the library opens (a base's two files, a *.MSG file, any open
// through the table) lands on 0, 1 or 2, where the program's own output
// would go into it, and the three stay closed as the program left them.
TEST(PlatformDescriptors, NoFileLandsOnAStandardDescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  dir.WriteFile("plain", "bytes");
  ASSERT_EQ(mkdir(dir.Path("msgs").c_str(), 0777), 0);
  const std::string plain = dir.Path("plain"), base = dir.Path("base"), msgs = dir.Path("msgs");
  auto withClosedStandardFds = [&] {
    for (int fd : {0, 1, 2}) close(fd);
    int opened[3] = {Platform().Open(plain.c_str(), PlatRead),
                     Platform().Open(plain.c_str(), PlatReadWrite),
                     Platform().Open(dir.Path("new").c_str(), PlatWrite | PlatCreate)};
    for (int fd : opened)
      if (fd < 3) _exit(10);
    MsgOpenApi(nullptr);
    MsgArea *squish = AreaOpen(base.c_str(), AreaCreate, KindSquish);
    MsgArea *msgDir = AreaOpen(msgs.c_str(), AreaOpenExisting, KindMsgDirectory);
    if (squish == nullptr || msgDir == nullptr) _exit(11);
    MsgHandle *msg = msgDir->ops->MessageOpen(msgDir, OpenCreate, 2);
    if (msg == nullptr) _exit(12);
    for (int fd : {0, 1, 2})
      if (IsOpenFd(fd)) _exit(20 + fd);
    _exit(0);
  };
  EXPECT_EXIT(withClosedStandardFds(), ::testing::ExitedWithCode(0), "");
}

// ---- fault injection over another table ------------------------------------------

TEST(PlatformFaults, WrapTheTableInForceAndPutItBack) {
  {
    MemPlatform mem;
    mem.MakeDirectory("/m");
    mem.PutFile("/m/a.sqd", "0123456789");
    {
      FaultPlatform faults;
      faults.FailWriteAt(2, WriteFault::Short);
      int fd = Platform().Open("/m/A.SQD", PlatReadWrite); // the in-memory file
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(WriteExact(fd, "AB", 2, 0));
      errno = 0;
      EXPECT_FALSE(WriteExact(fd, "cdef", 4, 4));
      EXPECT_EQ(errno, ENOSPC);
      EXPECT_EQ(faults.Calls(Slot::Open), 1);
      Platform().Close(fd);
    }
    EXPECT_EQ(&Platform(), &mem.ops());
    const std::vector<uint8_t> bytes = mem.GetFile("/m/a.sqd");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "AB23cd6789");
  }
  EXPECT_EQ(&Platform(), &PosixPlatform());
}

} // namespace
