// expire.cpp - the expiry pass over one area: open and lock it, report the
// cutoffs, test every message from the start number on, kill (or in dump
// mode only list) the due ones, unlock and close it, and print the summary.
#include <cstdio>
#include <cstring>

#include "tool/area_open.h"
#include "tool/area_walk.h"
#include "tool/expire.h"
#include "tool/last_read.h"
#include "tool/pack.h"
#include "tool/retention.h"
#include "tool/stop_signal.h"

namespace {

// The last-read user entry the pass starts from (the first user's).
constexpr ToolInt kLastReadEntry = 0;

// The pass over the messages: walks the area, killing due messages unless in
// dump mode. Ends at the first failure, which has printed its line, or
// between two messages once a stop signal has arrived: a kill that has begun
// always finishes first.
PassCounts WalkArea(const RunOptions &options, const Cutoffs &cutoffs, MsgArea *area,
                    uint16_t kind, uint32_t start, const char *path, bool locked) {
  PassCounts counts;
  AreaWalk walk(area, kind, start);
  while (!walk.Done()) {
    if (StopRequested()) {
      counts.stopped = true;
      break;
    }
    uint32_t number = walk.Number();
    // Number 0 comes only from a last-read id that names no message of the
    // area (a reader's position in mail since expired, or in another
    // area): the pass ends there, as it always has, but the run has not
    // failed.
    int result = CheckMessage(options, cutoffs, area, number, number != 0);
    if (result == CheckFailed) {
      ReportIfDamaged(area, locked, path, "expiry stopped");
      break;
    }
    if (result == CheckKeep) {
      walk.Next();
      continue;
    }
    if (options.dumpMode) {
      ++counts.expired; // would have been expired
      walk.Next();
      continue;
    }
    if (!KillDueMessage(area, number, path)) {
      walk.EndAtCurrent(); // tried: the summary counts it among the area's
      break;
    }
    // Counted only once it is gone: the summary never claims a message
    // that is still in the area.
    ++counts.expired;
    walk.NextAfterKill();
  }
  counts.total = walk.MessagesInArea();
  return counts;
}

enum class LockOutcome { Locked, ReadUnlocked, Skip };

// Takes the area lock for the whole pass. Kills are only safe under it: the
// numbers the walk examined must still name the same messages when it kills
// them, and only the lock keeps another program from moving them. So a
// refused lock means nothing is killed in this area:
//  - another program holds the base (ErrInUse): a temporary failure; a dry
//    run may still read the area without the lock; a stop signal that ended
//    the wait is no failure of the area;
//  - the engine found the base damaged (ErrBadFile): it is left as it is
//    for the repair program;
//  - anything else: an I/O failure.
LockOutcome LockForPass(const RunOptions &options, MsgArea *area, const char *path) {
  if (area->ops->AreaLock(area) == 0) return LockOutcome::Locked;
  uint16_t error = LibLastError();
  // A stop signal ended the wait: the run stops, and says so, before the
  // next area.
  if (error == ErrInUse && StopRequested()) return LockOutcome::Skip;
  if (error == ErrInUse) {
    if (options.dumpMode) return LockOutcome::ReadUnlocked;
    std::printf("kelvorn: %s is in use by another program, area skipped\n", path);
    NoteRunFailure(ExitAreaInUse);
  } else if (error == ErrBadFile) {
    ReportDamagedBase(path, "nothing expired");
    NoteRunFailure(ExitAreaFailed);
  } else if (error == ErrChangePending) {
    // The library's notice named the journal it could not read, and why.
    NoteRunFailure(ExitAreaFailed);
  } else {
    std::printf("kelvorn: can't lock %s (%d)!\n", path, static_cast<int>(error));
    NoteRunFailure(ExitAreaFailed);
  }
  return LockOutcome::Skip;
}


// Ends a pass that held the lock: the unlock writes the index back, so its
// failure leaves the index disagreeing with the data file and must be told.
// With packLine, a sound pass is followed by the pack (-p) while the area is
// still open, and *packLine receives what it did.
bool UnlockAndClose(MsgArea *area, bool locked, const char *path, std::string *packLine = nullptr,
                    const RunOptions *options = nullptr, uint16_t kind = 0) {
  bool sound = true;
  if (locked && area->ops->AreaUnlock(area) != 0) {
    std::printf("kelvorn: can't unlock %s (%d)!\n", path, static_cast<int>(LibLastError()));
    NoteRunFailure(ExitAreaFailed);
    sound = false;
  }
  if (sound && packLine != nullptr) *packLine = PackAfterPass(*options, area, kind, path);
  return CloseArea(area, path, "kelvorn") && sound;
}

} // namespace

int CheckMessage(const RunOptions &options, const Cutoffs &cutoffs, MsgArea *area,
                 uint32_t number, bool noteFailure) {
  MsgHeader header{};
  if (!ReadMessageHeader(area, number, &header, "kelvorn", noteFailure)) return CheckFailed;
  time_t written = StampToTime(header.writtenAt);
  if (written == static_cast<time_t>(-1)) {
    std::printf("kelvorn: message #%lu have a bad time entry\n",
                static_cast<unsigned long>(number));
    return CheckKeep;
  }
  if (IsTosserMark(area, number, header) || !IsDue(options, cutoffs, header, written))
    return CheckKeep;
  ShowDueHeader(options, header, number);
  return CheckDue;
}

namespace {

// With -l, the UID the pass starts from. False when the area is to be left
// alone: without a last-read file no reader has used the area (a *.MSG
// area never has one), so there is no position to start from, and that is
// no failure; a file that is there but unusable is, and so is an area
// whose directory is missing (which has no last-read file either).
bool TakeLastRead(const RunOptions &options, const char *path, uint32_t *lastReadUid) {
  if (!options.startAtLastRead) return true;
  if (ReportMissingDirectory(path, "kelvorn")) return false;
  bool noLastRead = false;
  if (ReadLastReadEntry(path, kLastReadEntry, lastReadUid, &noLastRead)) return true;
  if (!noLastRead) NoteRunFailure(ExitAreaFailed);
  return false;
}

// The pass over the opened area: the retention pass with -c or -m, else
// the cutoff report and the walk from the start number.
PassCounts RunPass(RunOptions &options, MsgArea *area, uint16_t kind, const char *path, uint32_t lastReadUid,
                   bool locked, const LineLimits *line) {
  if (options.Retention()) return RetentionPass(options, area, kind, path, lastReadUid, locked, line);
  Cutoffs cutoffs = ReportCutoffs(options);
  uint32_t start = StartNumber(area, options.startAtLastRead, lastReadUid);
  return WalkArea(options, cutoffs, area, kind, start, path, locked);
}

} // namespace

bool ExpireArea(RunOptions &options, const char *path, uint16_t kind, const LineLimits *line) {
  // A stored UID of all ones is a value like any other here: it is not in
  // the area, so the pass reports message 0 as not found.
  uint32_t lastReadUid = 0;
  if (!TakeLastRead(options, path, &lastReadUid)) return true;
  // A dry run changes nothing, so it may read a base this user cannot write.
  OpenedArea opened = OpenAreaForPass(path, kind, options.dumpMode, "kelvorn");
  if (opened.area == nullptr) return true;
  MsgArea *area = opened.area;
  if (opened.access == AreaAccess::ReadOnly && opened.changePending) {
    ReportPendingChange(path);
    CloseArea(area, path, "kelvorn");
    return true;
  }
  LockOutcome lock = opened.access == AreaAccess::ReadOnly ? LockOutcome::ReadUnlocked
                                                           : LockForPass(options, area, path);
  if (lock == LockOutcome::Skip) {
    CloseArea(area, path, "kelvorn");
    return true;
  }
  const PassCounts counts = RunPass(options, area, kind, path, lastReadUid, lock == LockOutcome::Locked, line);
  std::string packLine;
  const bool pack = options.pack && !counts.stopped;
  bool closed = UnlockAndClose(area, lock == LockOutcome::Locked, path, pack ? &packLine : nullptr, &options, kind);
  if (counts.stopped) {
    ReportStop(closed ? path : nullptr);
    return false;
  }
  // After a failed unlock or close the counts would read as success.
  if (!closed) return true;
  std::printf("%s: %lu of %lu message(s) were expired.\n", path,
              static_cast<unsigned long>(counts.expired), static_cast<unsigned long>(counts.total));
  if (!packLine.empty()) std::printf("%s\n", packLine.c_str());
  return true;
}
