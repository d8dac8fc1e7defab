// analyze.cpp - the analysis report: reads every header of an area once,
// without locking it and without changing anything, and prints a statistic.
#include "tool/analyze.h"

#include <cstdio>
#include <new>

#include "tool/area_kinds.h"
#include "tool/area_open.h"
#include "tool/area_walk.h"
#include "tool/expire.h"
#include "tool/retention.h"
#include "tool/stop_signal.h"
#include "tool/time_text.h"

namespace {

constexpr time_t kSecondsPerDay = 86400;

long AgeInDays(time_t now, time_t when) { return static_cast<long>((now - when) / kSecondsPerDay); }

// Walks the area (see AreaWalk). Returns the messages the area held
// (AreaWalk::MessagesInArea); sets *stopped when a stop signal ended the walk
// and clears *complete when a message could not be read.
uint32_t WalkArea(const RunOptions &options, AreaStats &stats, MsgArea *area, uint16_t kind,
                  std::vector<PlannedMessage> *plan, bool *stopped, bool *complete) {
  // The walk is bounded by highestNumber as it was at the open.
  const uint32_t last = area->highestNumber;
  AreaWalk walk(area, kind, 1);
  for (; !walk.Done() && walk.Number() <= last; walk.Next()) {
    if (StopRequested()) {
      *stopped = true;
      break;
    }
    if (!AnalyzeMessage(options, stats, area, walk.Number(), plan)) {
      *complete = false;
      break;
    }
  }
  return walk.MessagesInArea();
}


} // namespace

bool AnalyzeMessage(const RunOptions &options, AreaStats &stats, MsgArea *area,
                    uint32_t number, std::vector<PlannedMessage> *plan) {
  MsgHeader header{};
  if (!ReadMessageHeader(area, number, &header, "KelvAnalyze")) return false;
  time_t written = StampToTime(header.writtenAt);
  if (stats.oldest == 0) {
    stats.oldest = written;
    stats.first = written;
  } else if (written != static_cast<time_t>(-1) && written < stats.oldest) {
    stats.oldest = written;
  }
  if (IsReadMessage(header, options.readMethod))
    ++stats.read;
  else
    ++stats.unread;
  if (IsThreadMessage(header)) ++stats.thread;
  if (plan != nullptr) plan->push_back(PlanEntry(options, area, number, header, written, false));
  return true;
}

void PrintAreaStats(const AreaStats &stats, time_t now) {
  PrintAreaStatLines(stats, now);
  std::printf("\n");
}

void PrintAreaStatLines(const AreaStats &stats, time_t now) {
  // A *.MSG area may have had no readable message; its share is then 0.
  uint32_t share = stats.messages == 0 ? 0 : stats.thread * 100u / stats.messages;
  std::printf("No. of msgs .........: %lu\n", static_cast<unsigned long>(stats.messages));
  std::printf("Msgs read ...........: %lu\n", static_cast<unsigned long>(stats.read));
  std::printf("Msgs unread .........: %lu\n", static_cast<unsigned long>(stats.unread));
  std::printf("Msgs part of a thread: %lu (%lu%%)\n", static_cast<unsigned long>(stats.thread),
              static_cast<unsigned long>(share));
  std::printf("Oldest messages .....: %ld days, %s", AgeInDays(now, stats.oldest),
              UtcTimeText(stats.oldest).c_str());
  std::printf("Age of first message.: %ld days, %s", AgeInDays(now, stats.first),
              UtcTimeText(stats.first).c_str());
  if (stats.spaceKnown)
    std::printf("Free space ..........: %lu bytes in %lu frame(s)\n",
                static_cast<unsigned long>(stats.space.freeBytes),
                static_cast<unsigned long>(stats.space.freeFrames));
}

namespace {

// Opens the area for the analysis and prints its heading. Null when there
// is nothing to analyse, after the line that says why.
MsgArea *OpenForAnalysis(const char *path, uint16_t kind) {
  // The analysis changes nothing and takes no lock: a base this user may
  // only read is analysed all the same.
  const OpenedArea opened = OpenAreaForPass(path, kind, true, "Kelvorn");
  MsgArea *area = opened.area;
  if (area == nullptr) return nullptr;
  if (opened.changePending) {
    // Read without the lock, the base is half changed; the next run that
    // locks it completes the change.
    ReportPendingChange(path);
    CloseArea(area, path, "Kelvorn");
    return nullptr;
  }
  std::printf("\nAnalyzing %s ...\n\n", path);
  if (area->highestNumber == 0) {
    // An area the tosser has not filled yet is no failure.
    std::printf("warning: this message base is empty.\n");
    CloseArea(area, path, "Kelvorn");
    return nullptr;
  }
  return area;
}

struct AnalysisWalk {
  std::vector<PlannedMessage> plan; // with -c or -m: every message read
  uint32_t messages = 0;            // the messages the area held
  bool stopped = false;
  bool complete = true;
};

// WalkArea, with the plan when `retention`. False when memory ran out for
// the plan (said, and noted as the run's failure).
bool WalkForAnalysis(const RunOptions &options, AreaStats &stats, MsgArea *area, uint16_t kind,
                     const char *path, bool retention, AnalysisWalk &walked) {
  try {
    walked.messages = WalkArea(options, stats, area, kind, retention ? &walked.plan : nullptr, &walked.stopped,
                               &walked.complete);
  } catch (const std::bad_alloc &) {
    std::printf("Kelvorn: not enough memory for the messages of %s\n", path);
    NoteRunFailure(ExitAreaFailed);
    return false;
  }
  return true;
}

// The statistics, then what each rule would remove.
void PrintRetentionAnalysis(RunOptions &options, const AreaStats &stats, const AreaRules &rules,
                            AnalysisWalk &walked, time_t now) {
  PrintAreaStatLines(stats, now);
  if (walked.complete) {
    DecideDue(options, ComputeCutoffs(options, now), rules, walked.plan);
    PrintRetentionStats(options, rules, walked.plan);
  } else {
    // The count rules need every message.
    std::printf("Would be removed ....: not known, a message could not be read\n");
  }
  std::printf("\n");
}

} // namespace

bool AnalyzeArea(RunOptions &options, const char *path, uint16_t kind, const LineLimits *line) {
  MsgArea *area = OpenForAnalysis(path, kind);
  if (area == nullptr) return true;
  AreaStats stats;
  stats.messages = area->highestNumber;
  // With -c or -m: what each rule would remove, from the limits as they
  // were at the open (no lock is taken).
  const time_t now = time(nullptr);
  AreaRules rules;
  const bool retention = options.Retention();
  AnalysisWalk walked;
  if ((retention && !ResolveRules(options, line, area, kind, path, "Kelvorn", now, &rules)) ||
      !WalkForAnalysis(options, stats, area, kind, path, retention, walked)) {
    CloseArea(area, path, "Kelvorn");
    return true;
  }
  if (KindRow(kind).whyNotPacked == nullptr && Lib.AreaPack != nullptr)
    stats.spaceKnown = Lib.AreaPack(area, PackMeasure, &stats.space) == PackDone;
  bool closed = CloseArea(area, path, "Kelvorn");
  if (walked.stopped) {
    ReportStop(closed ? path : nullptr);
    return false;
  }
  stats.messages = walked.messages;
  if (retention) PrintRetentionAnalysis(options, stats, rules, walked, now);
  else PrintAreaStats(stats, time(nullptr));
  return true;
}
