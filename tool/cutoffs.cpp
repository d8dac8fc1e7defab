// cutoffs.cpp - the three cutoff times of an area and their report.
#include <cstdio>

#include "tool/expire.h"
#include "tool/time_text.h"

namespace {

constexpr time_t kSecondsPerDay = 86400;

} // namespace

// The product is formed in time_t: a limit of more than 24855 days must not
// wrap into a cutoff in the future, which would make every message due.
time_t DaysBefore(time_t now, int64_t days) { return now - static_cast<time_t>(days) * kSecondsPerDay; }

namespace {

// "expire at <time>" or "do not expire", ending the line.
void PrintRuleEnd(bool active, time_t cutoff) {
  if (active)
    std::printf("expire at %s", LocalTimeText(cutoff).c_str());
  else
    std::printf("do not expire\n");
}

} // namespace

Cutoffs ComputeCutoffs(RunOptions &options, time_t now) {
  Cutoffs cutoffs;
  cutoffs.readCutoff = DaysBefore(now, options.readDays);
  if (options.checkUnread && options.unreadDays == 0) options.checkUnread = false;
  if (options.checkUnread) cutoffs.unreadCutoff = DaysBefore(now, options.unreadDays);
  if (options.expireThreads && options.threadDays == 0) options.expireThreads = false;
  if (options.expireThreads) cutoffs.threadCutoff = DaysBefore(now, options.threadDays);
  return cutoffs;
}

void PrintCutoffLines(const RunOptions &options, const Cutoffs &cutoffs, bool withPattern) {
  const char *pattern = options.areaPattern;
  if (withPattern) {
    std::printf("Read mails in '%s' expire at %s", pattern,
                LocalTimeText(cutoffs.readCutoff).c_str());
    std::printf("Unread mails in '%s' ", pattern);
    PrintRuleEnd(options.checkUnread, cutoffs.unreadCutoff);
    std::printf("Thread mails in '%s' ", pattern);
    PrintRuleEnd(options.expireThreads, cutoffs.threadCutoff);
  } else {
    std::printf("Read mails expire at %s", LocalTimeText(cutoffs.readCutoff).c_str());
    std::printf("Unread mails ");
    PrintRuleEnd(options.checkUnread, cutoffs.unreadCutoff);
    std::printf("Thread mails ");
    PrintRuleEnd(options.expireThreads, cutoffs.threadCutoff);
  }
}

void PrintCutoffReport(const RunOptions &options, const Cutoffs &cutoffs, bool withPattern) {
  PrintCutoffLines(options, cutoffs, withPattern);
  std::printf("\n");
}

Cutoffs ReportCutoffs(RunOptions &options) {
  Cutoffs cutoffs = ComputeCutoffs(options, time(nullptr));
  if (!options.verbose) PrintCutoffReport(options, cutoffs, kCutoffLinesWithPattern);
  return cutoffs;
}
