// msgdir_area.cpp - a *.MSG area on dvcheck's command line: the directory
// itself. It is only checked, never repaired.
#include <cstdio>

#include "dovaru/sys/platform.h"
#include "dvcheck/area_kinds.h"
#include "dvcheck/msgdir_check.h"
#include "dvcheck/report.h"

namespace dvcheck {
namespace {

// Claims the name as a *.MSG area only when the resolved path can be stat'ed and is a directory. A
// missing path or a plain file is not claimed.
bool IsDirectory(const AreaName &name) {
  dovaru::PlatformStat st{};
  return dovaru::Platform().Stat(name.resolved.c_str(), &st) == 0 && st.isDirectory;
}

// The problem lines found are printed even when a file could not be read. The read error then
// takes the place of the verdict line, and the status is 2.
int CheckMsgDirArea(const AreaName &name) {
  Report report(name.subject);
  std::string error;
  const bool readAll = CheckMsgDir(name.resolved, report, &error);
  report.Print();
  if (!readAll) {
    std::printf("%s: %s\n", name.subject.c_str(), error.c_str());
    return kExitCannotRead;
  }
  report.PrintVerdict("");
  return report.clean() ? kExitClean : kExitDamaged;
}

// Points to the plain check instead. It returns 2, so a --repair run over such an area never
// reports success.
int RefuseRepair(const AreaName &name) {
  std::printf("%s: a *.MSG area is only checked, never repaired: run dvcheck %s\n", name.subject.c_str(),
              name.subject.c_str());
  return kExitCannotRead;
}

} // namespace

const AreaKind kMsgDirectoryArea = {IsDirectory, CheckMsgDirArea, RefuseRepair};

} // namespace dvcheck
