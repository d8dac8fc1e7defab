// journal.cpp - see journal.h.
#include "dvcheck/journal.h"

#include <cstdio>

#include "dovaru/dovaru.h"
#include "dovaru/platform.h"

namespace dvcheck {
namespace {

const std::string *g_subject = nullptr;

void PrintNotice(void *, const char *, const char *text) {
  std::printf("%s: %s\n", g_subject->c_str(), text);
}

std::string WithoutExtension(const std::string &file) {
  return file.size() > 4 ? file.substr(0, file.size() - 4) : file;
}

} // namespace

std::string JournalName(const BaseNames &names) { return WithoutExtension(names.data) + ".dvj"; }

bool JournalLeft(const BaseNames &names) {
  const std::string name = JournalName(names);
  int fd = dovaru::Platform().Open(name.c_str(), dovaru::PlatRead | dovaru::PlatExactName);
  if (fd < 0) return false;
  dovaru::Platform().Close(fd);
  return true;
}

JournalRebuild RebuildFromJournal(const std::string &subject, const BaseNames &names) {
  g_subject = &subject;
  ApiStartup startup{};
  startup.requiredVersion = 2;
  startup.noticeHook = PrintNotice;
  MsgOpenApi(&startup);
  MsgArea *area = AreaOpen(WithoutExtension(names.data).c_str(), AreaOpenExisting, KindSquish);
  int16_t locked = area != nullptr ? area->ops->AreaLock(area) : -1;
  const uint16_t error = LastApiError;
  if (locked == 0) area->ops->AreaUnlock(area);
  if (area != nullptr) area->ops->AreaClose(area);
  MsgOpenApi(nullptr);
  g_subject = nullptr;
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

} // namespace dvcheck
