// expire.h - the expiry pass's pieces: cutoff times, the rules that decide
// whether a message is due, and the test of one message. The analysis report
// shares the read/thread rules and the stamp conversion.
#pragma once

#include <cstdint>
#include <ctime>

#include "tool/pass_steps.h"
#include "tool/tool.h"

// The three cutoff times of one area, computed just after it is locked.
// A message written at or before its cutoff is due. A switched-off rule
// keeps 0. Calendar times are time_t throughout: a date after 2038 stays in
// the future instead of wrapping into the past.
struct Cutoffs {
  time_t readCutoff = 0;
  time_t unreadCutoff = 0;
  time_t threadCutoff = 0;
};

// ---- rules (expire_rules.cpp) ---------------------------------------------
bool IsReadMessage(const MsgHeader &header, ReadMethod method);
// replyTo or any of the first nine replies; the tenth doubles as a UID
// carrier in Squish bases and is not a thread link.
bool IsThreadMessage(const MsgHeader &header);
// The stamp as local standard time (mktime, tm_isdst 0). On failure prints
// "kelvorn: error in call to mktime()" and returns -1.
time_t StampToTime(MsgStamp stamp);
// mktime of the stamp's fields (date word, then the time of day), read as
// local standard time; -1 when it cannot be converted. Remembers each day's
// midnight: ForgetLocalDays must follow any change of the time zone.
time_t LocalStandardTime(uint16_t date, int hour, int minute, int second);
void ForgetLocalDays();
// The decision table for a message written at `written` (not -1).
bool IsDue(const RunOptions &options, const Cutoffs &cutoffs, const MsgHeader &header,
           time_t written);
// The same for a message already known to be read or not, in a thread or not.
bool IsDueByAge(const RunOptions &options, const Cutoffs &cutoffs, bool read, bool thread,
                time_t written);

// ---- cutoffs (cutoffs.cpp) -------------------------------------------------
// Computes the cutoffs from `now`. Switches checkUnread / expireThreads off
// for the rest of the run when their limit is 0.
Cutoffs ComputeCutoffs(RunOptions &options, time_t now);
// The moment `days` days before now.
time_t DaysBefore(time_t now, int64_t days);
// The cutoff report: kelvo's lines name the pattern, kelvo2's do not. The
// three lines, then an empty one.
void PrintCutoffReport(const RunOptions &options, const Cutoffs &cutoffs, bool withPattern);
// The three lines alone.
void PrintCutoffLines(const RunOptions &options, const Cutoffs &cutoffs, bool withPattern);
// ComputeCutoffs with the current time, then the report in this program's
// form unless verbose is on.
Cutoffs ReportCutoffs(RunOptions &options);

// ---- one message (expire.cpp) ------------------------------------------------
enum CheckResult : int { CheckFailed = -1, CheckKeep = 0, CheckDue = 1 };
// Opens message `number`, reads its header, closes it and decides. A due
// message's header is shown (unless verbose) before the caller kills it.
// Open and read failures print their line, note the run failure (unless
// noteFailure is false) and return CheckFailed.
int CheckMessage(const RunOptions &options, const Cutoffs &cutoffs, MsgArea *area,
                 uint32_t number, bool noteFailure = true);

// ---- the pass's counts (expire.cpp, retention_pass.cpp) ----------------------
struct PassCounts {
  uint32_t expired = 0;
  uint32_t total = 0;   // the messages the area held (AreaWalk::MessagesInArea)
  bool stopped = false; // a stop signal ended the walk
};
// The pass of a run with -c or -m (retention_pass.cpp) over an area that
// ExpireArea has opened, and locked when `locked`: the report, the plan of
// the whole area, then the due messages listed and (unless in dump mode)
// killed. `line` as for ExpireArea.
PassCounts RetentionPass(RunOptions &options, MsgArea *area, uint16_t kind, const char *path,
                         uint32_t lastReadUid, bool locked, const LineLimits *line);
