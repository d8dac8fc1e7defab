// retention.h - which messages of an area a run with -c or -m removes.
//
// The rules see the whole area before anything is removed: a count limit
// depends on how many messages there are, and a dry run must list exactly
// what the real run then removes. A pass therefore first reads every header
// into a plan, decides over the plan, and only then lists or kills.
//
// What makes a message due:
//  - the age rules: the command line's (read, unread, thread; as without
//    -c or -m), or, with -c for an area that has a count or days limit of
//    its own, only that area's days limit, which takes every message older
//    than it, read or not;
//  - the area's count limit (-c), counted as the library's own trim counts:
//    the first keepFirst messages count towards it and stay, and behind
//    them the oldest go first, until the area holds the limit (never fewer
//    than keepFirst);
//  - -m<n>: every message that is not among the n with the highest numbers.
// No rule ever removes the area's first keepFirst messages (-c), a message
// before the -l start, or a *.MSG area's tosser high-water message (which
// is not counted either).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tool/expire.h"
#include "tool/line_limits.h"

// Why a message is due; a message may be due for several.
enum DueReason : uint8_t {
  DueByAge = 1,        // the command line's read, unread or thread rule
  DueByAreaDays = 2,   // older than the area's days limit
  DueByAreaCount = 4,  // beyond the area's message limit
  DueByKeepNewest = 8, // not among the newest n of -m
};

// One message as the rules see it.
struct PlannedMessage {
  uint32_t number = 0;
  time_t written = -1;      // -1: no usable date, so no age rule takes it
  bool read = false;        // under the run's read method
  bool thread = false;
  bool mark = false;        // a *.MSG area's high-water message
  bool beforeStart = false; // before the -l start number
  uint8_t due = 0;          // DueReason bits (DecideDue)
};

enum class LimitSource { None, Line, Header };

// What governs one area in this run.
struct AreaRules {
  LimitSource source = LimitSource::None; // where limits came from (-c only)
  RetentionLimits limits;                 // the area's own; all 0 without -c
  time_t daysCutoff = 0;                  // with limits.days: written at or before is due
  uint32_t keepNewest = 0;                // -m

  // The command line's age rules apply: no count or days limit of its own.
  bool CommandLineAges() const { return !limits.Governs(); }
};

// The rules of an area whose limits are known: the days cutoff is
// limits.days before now.
AreaRules MakeRules(LimitSource source, const RetentionLimits &limits, uint32_t keepNewest, time_t now);

// The plan entry of message `number`, whose header has been read;
// `written` is its converted date (-1 when it has none or was not
// converted, as for a message before the start).
PlannedMessage PlanEntry(const RunOptions &options, const MsgArea *area, uint32_t number,
                         const MsgHeader &header, time_t written, bool beforeStart);

// Sets `due` of every message of the plan (in ascending number order).
void DecideDue(const RunOptions &options, const Cutoffs &cutoffs, const AreaRules &rules,
               std::vector<PlannedMessage> &plan);

// How many messages of the plan are due, and how many for a reason.
uint32_t CountDue(const std::vector<PlannedMessage> &plan, uint8_t reason = 0xFF);

// ---- texts (retention_text.cpp) ----------------------------------------------
// "at most 500 messages, the first 2 kept, 30 days" ("none" without any).
std::string LimitsText(const RetentionLimits &limits);
// "the EchoArea line", "the base header".
const char *SourceText(LimitSource source);
// Why a message is due, for the long listing: "older than the area's 30
// days; not among the newest 100".
std::string DueText(const RunOptions &options, const AreaRules &rules, const PlannedMessage &message);
// The lines a pass prints in place of the cutoff report (unless -v): the
// area's limits (with -c), the command line's cutoffs when they apply, the
// area's days cutoff, the -m count, then an empty line.
void PrintRetentionReport(const RunOptions &options, const Cutoffs &cutoffs, const AreaRules &rules);
// The analysis' lines: the area's limits (with -c) and how many messages
// each rule would remove, and all of them together.
void PrintRetentionStats(const RunOptions &options, const AreaRules &rules,
                         const std::vector<PlannedMessage> &plan);

// ---- the pass (retention_pass.cpp) --------------------------------------------
// The rules of an open area: with -c the line's limits when it gives any,
// else (Squish) those stored in the base's header. False, after printing
// why and noting the failure, when the header's cannot be read.
bool ResolveRules(const RunOptions &options, const LineLimits *line, MsgArea *area, uint16_t kind,
                  const char *path, const char *prefix, time_t now, AreaRules *rules);
