// msgdir_check.cpp - see msgdir_check.h.
#include "dvcheck/msgdir_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "dovaru/sys/platform.h"
#include "dovaru/sys/sdm_format.h"
#include "dvcheck/base_files.h"

namespace dvcheck {

using namespace dovaru;

namespace {

// Tests for a ".msg" ending without regard to case, folding only ASCII capitals. "A.MSG" and
// "x.Msg" pass; a bare "msg", at three characters, does not.
bool HasMsgExtension(const std::string &name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char &c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".msg";
}

// The names the area's directory search finds, sorted for a stable report.
bool ListMessageFiles(const std::string &directory, std::vector<std::string> *names, std::string *error) {
  void *cursor = Platform().OpenDir(directory.c_str());
  if (cursor == nullptr) {
    *error = "cannot list " + directory + ": " + std::strerror(errno);
    return false;
  }
  for (;;) {
    // errno is cleared before each read. When ReadDir returns null, a non-zero errno then tells a
    // failed listing apart from the end of the directory.
    errno = 0;
    const char *name = Platform().ReadDir(cursor);
    if (name == nullptr) break;
    if (HasMsgExtension(name)) names->push_back(name);
  }
  // errno is saved before CloseDir, which may change it.
  const int listError = errno;
  Platform().CloseDir(cursor);
  if (listError != 0) {
    *error = "cannot list " + directory + ": " + std::strerror(listError);
    return false;
  }
  // Sorting fixes the order of the report independently of the directory's order. It also decides
  // which of two files naming one number is reported as the first.
  std::sort(names->begin(), names->end());
  return true;
}

// Relies on the layout listing every text field before kStoredOrigPoint. The loop stops at the
// first field at or past that offset. Each text field with no NUL in all its bytes gives one
// damage line.
void CheckTextFields(const std::string &name, const uint8_t stored[kStoredHeaderSize], Report &r) {
  for (const StoredField &field : kStoredHeaderLayout) {
    if (field.offset >= kStoredOrigPoint) break; // the text fields come first
    if (std::memchr(stored + field.offset, 0, field.width) == nullptr)
      r.Damage("header text", name + ": the stored header's " + field.field + " field has no NUL within its " +
                                  Num(field.width) + " bytes");
  }
}

} // namespace

// A failed listing returns at once with nothing reported. After that, a file that cannot be
// stat'ed or read records its error and marks the result false. The loop then moves on, so the
// later files are still checked.
bool CheckMsgDir(const std::string &directory, Report &r, std::string *error) {
  std::vector<std::string> names;
  if (!ListMessageFiles(directory, &names, error)) return false;
  std::map<uint32_t, std::string> byNumber;
  bool readAll = true;
  for (const std::string &name : names) {
    const std::string path = directory + "/" + name;
    PlatformStat st{};
    if (Platform().Stat(path.c_str(), &st) != 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      readAll = false;
      continue;
    }
    if (st.isDirectory) continue; // the area's search finds ordinary files only
    uint32_t number = 0, form = 0;
    if (!ParseMessageFileName(name.c_str(), &number, &form)) {
      r.Damage("file name", name + " is not named by a message number (1 to 65535, no leading zero): "
                                   "the library never sees it");
    } else if (auto [it, fresh] = byNumber.try_emplace(number, name); !fresh) {
      r.Damage("file name", name + " and " + it->second + " both name message " + Num(number));
    }
    // The size test runs even for a badly named file. A file shorter than the stored header is
    // never opened.
    if (st.size < kStoredHeaderSize) {
      r.Damage("short file", name + " is " + Num(st.size) + " byte(s) long, shorter than the 190-byte "
                                    "message header: the library skips it");
      continue;
    }
    File file(path, PlatRead);
    uint8_t stored[kStoredHeaderSize];
    if (!file.ok() || !ReadExact(file.fd(), stored, sizeof stored, 0)) {
      *error = "cannot read " + path + ": " + std::strerror(file.ok() ? (errno != 0 ? errno : EIO) : file.error());
      readAll = false;
      continue;
    }
    CheckTextFields(name, stored, r);
  }
  return readAll;
}

} // namespace dvcheck
