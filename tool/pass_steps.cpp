// pass_steps.cpp - the steps one message or one area takes in every pass
// (the expiry, the retention pass, the analysis, the pack): its header
// read, its kill, the lines for damage and pending changes, the close.
#include "tool/pass_steps.h"

#include <cstdio>

#include "tool/area_kinds.h"
#include "tool/area_walk.h"
#include "tool/error_text.h"
#include "tool/show_header.h"

// Without -l the pass starts at message 1. With -l the last-read UID must name a message exactly;
// the library's 0xFFFFFFFF result is turned into 0, which the caller takes as "nothing to expire".
uint32_t StartNumber(MsgArea *area, bool atLastRead, uint32_t lastReadUid) {
  if (!atLastRead) return 1;
  uint32_t number = area->ops->UidToNumber(area, lastReadUid, UidExact);
  if (number == 0xFFFFFFFFu) number = 0;
  std::printf("MsgNr of last read msg is <%ld>\n", static_cast<long>(number));
  return number;
}

void ReportPendingChange(const char *path) {
  std::printf("%s: an interrupted change is pending; the next run (or dvcheck --repair %s) completes it\n", path,
              path);
}

void ReportDamagedBase(const char *path, const char *what) {
  std::printf("kelvorn: %s is damaged, %s; repair it with: dvcheck --repair %s\n", path, what,
              path);
}

void ShowDueHeader(const RunOptions &options, const MsgHeader &header, uint32_t number, const char *why) {
  // With -v nothing is listed here at all; otherwise -d+ picks the long form, which is the only
  // one that shows `why`.
  if (options.verbose) return;
  if (options.longDump)
    ShowLongHeader(header, number, why);
  else
    ShowShortHeader(header, number);
}

void ReportIfDamaged(const MsgArea *area, bool locked, const char *path, const char *what) {
  // This relies on LibLastError still holding the error of the failed read, so it has to be called
  // right after that failure, before any other library call.
  if (locked && IsRepairableDamage(area, LibLastError())) ReportDamagedBase(path, what);
}

bool KillDueMessage(MsgArea *area, uint32_t number, const char *path) {
  if (area->ops->MessageKill(area, number) == 0) return true;
  // The library error is saved before printing; the system's reason is fetched only for kinds
  // whose row sets killReasonFromSystem, and 0 means no reason is appended.
  const uint16_t error = LibLastError();
  const int systemError = KindRow(area->kind).killReasonFromSystem ? LibLastSystemError() : 0;
  std::printf("kelvorn: can't kill msg #%lu (%d)!%s%s\n", static_cast<unsigned long>(number),
              static_cast<int>(error), systemError != 0 ? " " : "",
              systemError != 0 ? SystemErrorText(systemError).c_str() : "");
  // The kill found the chain or the index around the message broken (a
  // writer stopped half-way) and changed nothing.
  if (IsRepairableDamage(area, error)) ReportDamagedBase(path, "expiry stopped");
  // This reads LibLastError again itself rather than using the saved `error`, so ErrInUse still
  // maps to the in-use exit status.
  NoteLibraryFailure();
  return false;
}

void NoteLibraryFailure() {
  // ErrInUse maps to ExitAreaInUse and every other error to ExitAreaFailed; NoteRunFailure decides
  // how the run's status combines these.
  NoteRunFailure(LibLastError() == ErrInUse ? ExitAreaInUse : ExitAreaFailed);
}

bool CloseArea(MsgArea *area, const char *path, const char *prefix) {
  // AreaClose returns 0 on success; any other value is printed with the library error and fails
  // the run.
  if (area->ops->AreaClose(area) == 0) return true;
  std::printf("%s: can't close %s (%d)!\n", prefix, path, static_cast<int>(LibLastError()));
  NoteRunFailure(ExitAreaFailed);
  return false;
}

bool ReadMessageHeader(MsgArea *area, uint32_t number, MsgHeader *header, const char *prefix,
                       bool noteFailure) {
  // Without noteFailure a failed open or read only prints its line and does not fail the run; the
  // -l start-0 path relies on this.
  MsgHandle *message = area->ops->MessageOpen(area, OpenRead, number);
  if (message == nullptr) {
    std::printf("%s: can't open msg #%lu (%d)!\n", prefix, static_cast<unsigned long>(number),
                static_cast<int>(LibLastError()));
    if (noteFailure) NoteLibraryFailure();
    return false;
  }
  // A header-only read: zero lengths and null buffers ask for no text or control data, and
  // 0xFFFFFFFF is the failure result.
  uint32_t read = area->ops->MessageRead(message, header, 0, 0, nullptr, 0, nullptr);
  if (read == 0xFFFFFFFFu) {
    std::printf("%s: can't read msg #%lu (%d)!\n", prefix, static_cast<unsigned long>(number),
                static_cast<int>(LibLastError()));
    if (noteFailure) NoteLibraryFailure();
    // On a failed read the handle is closed too, but only after the error has been printed and
    // noted.
    area->ops->MessageClose(message);
    return false;
  }
  area->ops->MessageClose(message);
  return true;
}
