// journal.cpp - see journal.h.
#include "dvcheck/journal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "dovaru/dovaru.h"
#include "dovaru/sys/platform.h"
#include "dovaru/sys/sq_format.h"
#include "dovaru/sys/sq_recover.h"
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
  // Only a missing name means there is none: a journal that cannot be
  // opened (another user's, a link in its place) is still one.
  int fd = dovaru::Platform().Open(name.c_str(), dovaru::PlatRead | dovaru::PlatExactName | dovaru::PlatNoFollow);
  if (fd < 0) return errno != ENOENT;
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
  // The journal could not be opened or read: the library's notice said so.
  if (error == ErrChangePending) return JournalRebuild::Failed;
  // A journal whose slots were never written describes no change: the
  // library removed it, and the base's damage is its own.
  if (error == ErrBadFile && !JournalLeft(names)) return JournalRebuild::Gone;
  if (error == ErrBadFile) {
    std::printf("%s: %s: the library cannot complete the change it describes; the repair recovers the base "
                "without it\n",
                subject.c_str(), JournalName(names).c_str());
    return JournalRebuild::Refused;
  }
  std::printf("%s: the base cannot be locked to complete the interrupted change of %s (error %d)\n",
              subject.c_str(), JournalName(names).c_str(), static_cast<int>(error));
  return JournalRebuild::Failed;
}

namespace {

std::string PlannedText(const dovaru::HealPreview &p) {
  std::string text = std::to_string(p.kept) + " message(s) kept, " + std::to_string(p.freed) + " free frame(s), ";
  if (p.cutsEnd) text += "the unfinished end cut off, ";
  text += std::to_string(p.newUids) + " new UID(s)";
  if (p.missingRecords > 0)
    text += " (" + std::to_string(p.missingRecords) + " journal record(s) it counted were never written)";
  return text;
}

} // namespace

void PrintPendingChange(const std::string &subject, const BaseNames &names) {
  ApiStartup startup{};
  startup.requiredVersion = 2;
  MsgOpenApi(&startup);
  dovaru::HealPreview preview;
  const int planned = dovaru::PreviewHeal(WithoutExtension(names.data).c_str(), &preview);
  MsgOpenApi(nullptr);
  const std::string head = subject + ": an interrupted change is pending (" + JournalName(names) + ")";
  const std::string completes =
      ": the next run that locks the base (kelvo, or dvcheck --repair " + subject + ") completes it";
  if (planned != 0) {
    std::printf("%s%s\n", head.c_str(), completes.c_str());
  } else if (preview.refused) {
    std::printf("%s, but the library cannot complete it: %s; dvcheck --repair %s recovers the base\n", head.c_str(),
                preview.reason, subject.c_str());
  } else {
    std::printf("%s%s: %s\n", head.c_str(), completes.c_str(), PlannedText(preview).c_str());
  }
}

int DropStaleJournal(const std::string &subject, const BaseNames &names) {
  const std::string journal = JournalName(names);
  if (dovaru::Platform().Remove(journal.c_str()) != 0 && errno != ENOENT) {
    std::printf("%s: cannot remove %s: %s\n", subject.c_str(), journal.c_str(), std::strerror(errno));
    return kExitCannotRead;
  }
  // Its removal is made durable: a journal that came back after a power cut
  // would describe a change the repair has replaced.
  if (!SyncDirectoryOf(journal)) {
    std::printf("%s: cannot sync the directory of %s: %s\n", subject.c_str(), journal.c_str(), std::strerror(errno));
    return kExitCannotRead;
  }
  std::printf("%s: removed %s: the repair replaced the change it described\n", subject.c_str(), journal.c_str());
  return kExitClean;
}

} // namespace dvcheck
