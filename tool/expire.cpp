// expire.cpp - the expiry pass over one area: open and lock it, report the
// cutoffs, test every message from the start number on, kill (or in dump
// mode only list) the due ones, and print the summary.
#include <cstdio>
#include <cstring>

#include "tool/area_walk.h"
#include "tool/expire.h"
#include "tool/last_read.h"
#include "tool/show_header.h"

namespace {

// The last-read user entry the pass starts from (the first user's).
constexpr ToolInt kLastReadEntry = 0;

void ShowDueHeader(const RunOptions &options, const MsgHeader &header, uint32_t number) {
  if (options.verbose) return;
  if (options.longDump)
    ShowLongHeader(header, number);
  else
    ShowShortHeader(header, number);
}

// Message 1 of a *.MSG area may be the tosser's high-water message, which
// carries the area's scan mark rather than mail. It is never expired: losing
// it makes the tosser scan (and export) the whole area again.
constexpr char kHighWaterName[] = "-=|\xFFSquishMail\xFF|=-";

bool IsHighWaterMessage(const MsgArea *area, uint32_t number, const MsgHeader &header) {
  return number == 1 && (area->kind & KindSquish) == 0 &&
         std::strncmp(header.fromName, kHighWaterName, sizeof header.fromName) == 0;
}

// The start number: 1, or with -l the number of the first user's last-read
// message (0 when its UID is not in the area).
uint32_t StartNumber(MsgArea *area, bool atLastRead, uint32_t lastReadUid) {
  if (!atLastRead) return 1;
  uint32_t number = area->ops->UidToNumber(area, lastReadUid, UidExact);
  if (number == 0xFFFFFFFFu) number = 0;
  std::printf("MsgNr of last read msg is <%ld>\n", static_cast<long>(number));
  return number;
}

struct PassCounts {
  uint32_t expired = 0;
  uint32_t examined = 0;
};

// Steps 8.1-8.4 of the pass: walks the area, killing due messages unless in
// dump mode. Ends at the first failure, which has printed its line.
PassCounts WalkArea(const RunOptions &options, const Cutoffs &cutoffs, MsgArea *area,
                    uint16_t kind, uint32_t start) {
  PassCounts counts;
  for (AreaWalk walk(area, kind, start); !walk.Done();) {
    uint32_t number = walk.Number();
    int result = CheckMessage(options, cutoffs, area, number);
    if (result == CheckFailed) break;
    ++counts.examined;
    if (result == CheckKeep) {
      walk.Next();
      continue;
    }
    if (options.dumpMode) {
      ++counts.expired; // would have been expired
      walk.Next();
      continue;
    }
    if (area->ops->MessageKill(area, number) != 0) {
      std::printf("kelvorn: can't kill msg #%lu (%d)!\n", static_cast<unsigned long>(number),
                  static_cast<int>(LibLastError()));
      NoteLibraryFailure();
      break;
    }
    // Counted only once it is gone: the summary never claims a message
    // that is still in the area.
    ++counts.expired;
    walk.NextAfterKill();
  }
  return counts;
}

} // namespace

void NoteLibraryFailure() {
  NoteRunFailure(LibLastError() == ErrInUse ? ExitAreaInUse : ExitAreaFailed);
}

bool ReadMessageHeader(MsgArea *area, uint32_t number, MsgHeader *header, const char *prefix) {
  MsgHandle *message = area->ops->MessageOpen(area, OpenRead, number);
  if (message == nullptr) {
    std::printf("%s: can't open msg #%lu (%d)!\n", prefix, static_cast<unsigned long>(number),
                static_cast<int>(LibLastError()));
    NoteLibraryFailure();
    return false;
  }
  uint32_t read = area->ops->MessageRead(message, header, 0, 0, nullptr, 0, nullptr);
  if (read == 0xFFFFFFFFu) {
    std::printf("%s: can't read msg #%lu (%d)!\n", prefix, static_cast<unsigned long>(number),
                static_cast<int>(LibLastError()));
    NoteLibraryFailure();
    area->ops->MessageClose(message);
    return false;
  }
  area->ops->MessageClose(message);
  return true;
}

int CheckMessage(const RunOptions &options, const Cutoffs &cutoffs, MsgArea *area,
                 uint32_t number) {
  MsgHeader header{};
  if (!ReadMessageHeader(area, number, &header, "kelvorn")) return CheckFailed;
  time_t written = StampToTime(header.writtenAt);
  if (written == static_cast<time_t>(-1)) {
    std::printf("kelvorn: message #%lu have a bad time entry\n",
                static_cast<unsigned long>(number));
    return CheckKeep;
  }
  if (IsHighWaterMessage(area, number, header) || !IsDue(options, cutoffs, header, written))
    return CheckKeep;
  ShowDueHeader(options, header, number);
  return CheckDue;
}

bool ExpireArea(RunOptions &options, const char *path, uint16_t kind) {
  // A stored UID of all ones is a value like any other here: it is not in
  // the area, so the pass reports message 0 as not found.
  uint32_t lastReadUid = 0;
  if (options.startAtLastRead && !ReadLastReadEntry(path, kLastReadEntry, &lastReadUid)) {
    NoteRunFailure(ExitAreaFailed);
    return false;
  }
  MsgArea *area = Lib.AreaOpen(path, AreaOpenExisting, kind);
  if (area == nullptr) {
    std::printf("kelvorn: can't open %s\n", path);
    NoteLibraryFailure();
    return false;
  }
  // Held for the whole pass. A refused lock does not stop the pass: the
  // engine guards each kill by itself.
  area->ops->AreaLock(area);
  Cutoffs cutoffs = ReportCutoffs(options);
  uint32_t highestAtStart = area->highestNumber;
  uint32_t start = StartNumber(area, options.startAtLastRead, lastReadUid);
  PassCounts counts = WalkArea(options, cutoffs, area, kind, start);
  area->ops->AreaUnlock(area);
  area->ops->AreaClose(area);
  // A *.MSG area's highest number says nothing about how many messages it
  // holds; report the messages the pass actually looked at.
  uint32_t total = IsFileNumberedKind(kind) ? counts.examined : highestAtStart;
  std::printf("%s: %lu of %lu message(s) were expired.\n", path,
              static_cast<unsigned long>(counts.expired), static_cast<unsigned long>(total));
  return true;
}
