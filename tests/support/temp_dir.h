// temp_dir.h - a temporary directory for one test, removed with everything
// in it when the object goes away.
//
//   TempDir dir;                              // $TMPDIR/kelvorn-XXXXXX (or /tmp)
//   dir.WriteFile("FIDO.SQD", bytes);         // relative names are under dir
//   std::string back = dir.ReadFile("FIDO.SQD");
//   AreaOpen(dir.Path("fido").c_str(), ...);
//
// Set-up failures (no temp dir, unwritable file) are reported as gtest
// failures; ReadFile of a missing file fails the test and returns "".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name.
  std::string Path(const std::string &name) const;

  void WriteFile(const std::string &name, const std::string &bytes) const;
  std::string ReadFile(const std::string &name) const;
  bool Exists(const std::string &name) const; // exact name, file or directory
  void MakeDir(const std::string &name) const;

 private:
  std::string path_;
};

// The names of the entries of a directory, sorted.
std::vector<std::string> FilesIn(const std::string &dir);

// The descriptors this process has open now (the entries of /proc/self/fd,
// counting the one that lists them): equal before and after an operation
// when it left none open.
size_t OpenDescriptorCount();

} // namespace testsupport
