// temp_dir.cpp - TempDir over plain POSIX and std::filesystem; the library's
// platform table is deliberately not used, so fixtures stay independent of
// the code under test (and of any fault a test has installed).
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace testsupport {

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp needs the trailing XXXXXX, which it
  // replaces in place.
  std::string templ = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kelvorn-XXXXXX";
  // mkdtemp writes into its argument, so it gets a NUL-terminated writable copy of the template.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << templ;
    // path_ stays empty, so the destructor removes nothing, and Path() yields "/name".
    return;
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload does not throw. A failed removal is ignored, so a destructor never
  // throws.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string &name) const { return path_ + "/" + name; }

void TempDir::WriteFile(const std::string &name, const std::string &bytes) const {
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked only after the write, which catches both a failed open and a
  // failed write.
  if (!out) ADD_FAILURE() << "cannot write " << Path(name);
}

std::string TempDir::ReadFile(const std::string &name) const {
  std::ifstream in(Path(name), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << Path(name);
    return std::string();
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempDir::Exists(const std::string &name) const {
  struct stat st;
  // lstat does not follow symlinks, so a dangling symlink still counts as existing.
  return ::lstat(Path(name).c_str(), &st) == 0;
}

void TempDir::MakeDir(const std::string &name) const {
  // The mode is reduced by the process umask.
  if (::mkdir(Path(name).c_str(), 0777) != 0) ADD_FAILURE() << "cannot make " << Path(name);
}

std::vector<std::string> FilesIn(const std::string &dir) {
  std::vector<std::string> names;
  // Only file names are kept, sorted so tests can compare lists. A missing directory throws from
  // directory_iterator.
  for (const auto &entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

size_t OpenDescriptorCount() {
  size_t count = 0;
  // The count includes the descriptor the iterator holds open on /proc/self/fd while listing.
  // Comparing two counts cancels it.
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

} // namespace testsupport
