// retention_pass.cpp - the expiry pass of a run with -c or -m: the area's
// rules, the plan of the whole area, the decision, and then the due
// messages listed and killed one by one (see retention.h).
#include <cstdio>
#include <new>

#include "tool/area_kinds.h"
#include "tool/area_walk.h"
#include "tool/retention.h"
#include "tool/stop_signal.h"

namespace {

// The limits stored in a Squish base's header, read through the library.
bool HeaderLimits(MsgArea *area, const char *path, const char *prefix, RetentionLimits *limits) {
  uint32_t messageLimit = 0;
  uint16_t keepFirst = 0, days = 0;
  if (Lib.AreaLimitsGet(area, &messageLimit, &keepFirst, &days) != 0) {
    std::printf("%s: can't read the limits of %s (%d)!\n", prefix, path, static_cast<int>(LibLastError()));
    NoteLibraryFailure();
    return false;
  }
  *limits = {messageLimit, days, keepFirst};
  return true;
}

struct Plan {
  std::vector<PlannedMessage> messages;
  uint32_t total = 0;    // the messages the area held (AreaWalk::MessagesInArea)
  bool complete = false; // every message was read
  bool stopped = false;  // a stop signal ended the reading
};

// Reads every message of the area, from the first on: the count rules
// count the messages before the -l start too, though they never remove
// them. A message before the start is not dated, as the pass without the
// new options never looks at it.
void ReadPlan(const RunOptions &options, MsgArea *area, uint16_t kind, uint32_t start, const char *path,
              bool locked, Plan &plan) {
  AreaWalk walk(area, kind, 1);
  for (; !walk.Done(); walk.Next()) {
    if (StopRequested()) {
      plan.stopped = true;
      break;
    }
    const uint32_t number = walk.Number();
    MsgHeader header{};
    if (!ReadMessageHeader(area, number, &header, "kelvorn")) {
      ReportIfDamaged(area, locked, path, "nothing expired");
      break;
    }
    const bool beforeStart = number < start;
    time_t written = -1;
    if (!beforeStart) {
      written = StampToTime(header.writtenAt);
      if (written == static_cast<time_t>(-1))
        std::printf("kelvorn: message #%lu have a bad time entry\n", static_cast<unsigned long>(number));
    }
    plan.messages.push_back(PlanEntry(options, area, number, header, written, beforeStart));
  }
  plan.complete = !plan.stopped && walk.Done();
  plan.total = walk.MessagesInArea();
}

// Lists and (unless in dump mode) kills the due messages in number order.
// A Squish kill moves every later message down one number, so a planned
// message is found below its planned number by the kills before it; a
// *.MSG number stays. Ends at the first failure, or between two messages
// once a stop signal has arrived.
void RemoveDue(const RunOptions &options, const AreaRules &rules, const Plan &plan, MsgArea *area,
               uint16_t kind, const char *path, bool locked, PassCounts &counts) {
  const bool numbersMove = !KindRow(kind).numbersAreFiles;
  uint32_t killed = 0;
  for (const PlannedMessage &message : plan.messages) {
    if (message.due == 0) continue;
    if (StopRequested()) {
      counts.stopped = true;
      break;
    }
    const uint32_t number = numbersMove ? message.number - killed : message.number;
    if (!options.verbose) {
      MsgHeader header{};
      if (!ReadMessageHeader(area, number, &header, "kelvorn")) {
        ReportIfDamaged(area, locked, path, "expiry stopped");
        break;
      }
      const std::string why = options.longDump ? DueText(options, rules, message) : std::string();
      ShowDueHeader(options, header, number, why.c_str());
    }
    if (options.dumpMode) {
      ++counts.expired; // would have been expired
      continue;
    }
    if (!KillDueMessage(area, number, path)) break;
    ++counts.expired;
    ++killed;
  }
}

} // namespace

bool ResolveRules(const RunOptions &options, const LineLimits *line, MsgArea *area, uint16_t kind,
                  const char *path, const char *prefix, time_t now, AreaRules *rules) {
  LimitSource source = LimitSource::None;
  RetentionLimits limits;
  if (options.areaLimits) {
    if (line != nullptr && line->given) {
      source = LimitSource::Line;
      limits = line->limits;
    } else if (KindRow(kind).limitsInHeader) {
      if (!HeaderLimits(area, path, prefix, &limits)) return false;
      if (limits.Any()) source = LimitSource::Header;
    }
  }
  *rules = MakeRules(source, limits, options.keepNewest, now);
  return true;
}

PassCounts RetentionPass(RunOptions &options, MsgArea *area, uint16_t kind, const char *path,
                         uint32_t lastReadUid, bool locked, const LineLimits *line) {
  PassCounts counts;
  const time_t now = time(nullptr);
  const Cutoffs cutoffs = ComputeCutoffs(options, now);
  AreaRules rules;
  if (!ResolveRules(options, line, area, kind, path, "kelvorn", now, &rules)) return counts;
  if (!options.verbose) PrintRetentionReport(options, cutoffs, rules);
  const uint32_t start = StartNumber(area, options.startAtLastRead, lastReadUid);
  if (start == 0) {
    // A last-read id that names no message: the pass ends at once, as it
    // always has, and the run has not failed.
    MsgHeader header{};
    ReadMessageHeader(area, 0, &header, "kelvorn", false);
    counts.total = AreaWalk(area, kind, 0).MessagesInArea();
    return counts;
  }
  Plan plan;
  try {
    ReadPlan(options, area, kind, start, path, locked, plan);
  } catch (const std::bad_alloc &) {
    std::printf("kelvorn: not enough memory for the messages of %s, nothing expired\n", path);
    NoteRunFailure(ExitAreaFailed);
    return counts;
  }
  counts.total = plan.total;
  counts.stopped = plan.stopped;
  // Without every message the count rules cannot be right: nothing goes.
  if (!plan.complete) return counts;
  DecideDue(options, cutoffs, rules, plan.messages);
  RemoveDue(options, rules, plan, area, kind, path, locked, counts);
  return counts;
}
