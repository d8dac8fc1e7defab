// journal.cpp - see journal.h.
#include "dvcheck/journal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "dovaru/dovaru.h"
#include "dovaru/platform.h"
#include "dovaru/sq_format.h"
#include "dvcheck/report.h"

namespace dvcheck {
namespace {

// The library's notice, on a line of the base's own (the context is the
// subject).
void PrintNotice(void *subject, const char *, const char *text) {
  std::printf("%s: %s\n", static_cast<const char *>(subject), text);
}

std::string WithoutExtension(const std::string &file) {
  return file.size() > 4 ? file.substr(0, file.size() - 4) : file;
}

} // namespace

std::string JournalName(const BaseNames &names) {
  char name[PATH_MAX];
  return dovaru::JournalNameFor(names.data.c_str(), name, sizeof name) ? name : std::string();
}

bool JournalLeft(const BaseNames &names) {
  const std::string name = JournalName(names);
  if (name.empty()) return false;
  int fd = dovaru::Platform().Open(name.c_str(), dovaru::PlatRead | dovaru::PlatExactName);
  if (fd < 0) return false;
  dovaru::Platform().Close(fd);
  return true;
}

bool JournalOfPack(const BaseNames &names) {
  const std::string name = JournalName(names);
  return !name.empty() && dovaru::JournalOfPack(name.c_str());
}

JournalRebuild RebuildFromJournal(const std::string &subject, const BaseNames &names) {
  ApiStartup startup{};
  startup.requiredVersion = 2;
  startup.noticeHook = PrintNotice;
  startup.hookContext = const_cast<char *>(subject.c_str());
  MsgOpenApi(&startup);
  MsgArea *area = AreaOpen(WithoutExtension(names.data).c_str(), AreaOpenExisting, KindSquish);
  int16_t locked = area != nullptr ? area->ops->AreaLock(area) : -1;
  const uint16_t error = LastApiError;
  if (locked == 0) area->ops->AreaUnlock(area);
  if (area != nullptr) area->ops->AreaClose(area);
  MsgOpenApi(nullptr);
  if (locked == 0) return JournalRebuild::Done;
  if (error == ErrBadFile) {
    std::printf("%s: %s: an interrupted change left its journal, but the base is damaged in a way no such "
                "change leaves\n",
                subject.c_str(), JournalName(names).c_str());
    return JournalRebuild::Refused;
  }
  std::printf("%s: the base cannot be locked to complete the interrupted change of %s (error %d)\n",
              subject.c_str(), JournalName(names).c_str(), static_cast<int>(error));
  return JournalRebuild::Failed;
}

int DropStaleJournal(const std::string &subject, const BaseNames &names) {
  const std::string journal = JournalName(names);
  if (dovaru::Platform().Remove(journal.c_str()) != 0) {
    std::printf("%s: cannot remove %s: %s\n", subject.c_str(), journal.c_str(), std::strerror(errno));
    return kExitCannotRead;
  }
  std::printf("%s: removed %s: the repair replaced the change it described\n", subject.c_str(), journal.c_str());
  return kExitClean;
}

} // namespace dvcheck
