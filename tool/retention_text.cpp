// retention_text.cpp - what a run with -c or -m says about an area's rules:
// the report before its messages, why each listed message is due, and the
// analysis' counts.
#include <cstdio>

#include "tool/retention.h"
#include "tool/time_text.h"

namespace {

// The separator goes only between parts: "" plus "a" gives "a", then "a" plus "b" with ", " gives
// "a, b".
void Append(std::string &text, const std::string &part, const char *separator) {
  if (!text.empty()) text += separator;
  text += part;
}

std::string Number(uint64_t value) { return std::to_string(value); }

// With -c: "none of its own", or the limits and where they come from.
std::string AreaLimitsLine(const AreaRules &rules) {
  // For example, limits {500 messages, first 2 kept, 30 days} from the line give "at most 500
  // messages, the first 2 kept, 30 days (EchoArea line)".
  if (rules.source == LimitSource::None) return "none of its own";
  return LimitsText(rules.limits) + " (" + SourceText(rules.source) + ")";
}

void PrintCount(const char *label, uint32_t count) {
  std::printf("%s: %lu\n", label, static_cast<unsigned long>(count));
}

} // namespace

std::string LimitsText(const RetentionLimits &limits) {
  std::string text;
  // Parts appear in a fixed order: message limit, keepFirst, days. A zero field is left out, and
  // all zero gives "none".
  if (limits.maxMessages != 0) Append(text, "at most " + Number(limits.maxMessages) + " messages", ", ");
  if (limits.keepFirst != 0) Append(text, "the first " + Number(limits.keepFirst) + " kept", ", ");
  if (limits.days != 0) Append(text, Number(limits.days) + " days", ", ");
  return text.empty() ? "none" : text;
}

const char *SourceText(LimitSource source) {
  // LimitSource::None, like any value not listed, falls through to "command line".
  switch (source) {
  case LimitSource::Line: return "EchoArea line";
  case LimitSource::Header: return "base header";
  case LimitSource::None: break;
  }
  return "command line";
}

std::string DueText(const RunOptions &options, const AreaRules &rules, const PlannedMessage &message) {
  std::string text;
  // Only one age text is chosen: thread is tested before read, so a read thread message reports
  // the thread days.
  if (message.due & DueByAge) {
    if (message.thread)
      Append(text, "in a thread, older than " + Number(options.threadDays) + " days", "; ");
    else if (message.read)
      Append(text, "read, older than " + Number(options.readDays) + " days", "; ");
    else
      Append(text, "unread, older than " + Number(options.unreadDays) + " days", "; ");
  }
  // Reasons follow the DueReason bit order and are joined with "; ", so a message due for several
  // reasons lists them all on one line.
  if (message.due & DueByAreaDays) Append(text, "older than the area's " + Number(rules.limits.days) + " days", "; ");
  if (message.due & DueByAreaCount)
    Append(text, "beyond the area's " + Number(rules.limits.maxMessages) + " messages", "; ");
  if (message.due & DueByKeepNewest) Append(text, "not among the newest " + Number(rules.keepNewest), "; ");
  return text;
}

void PrintRetentionReport(const RunOptions &options, const Cutoffs &cutoffs, const AreaRules &rules) {
  if (options.areaLimits) std::printf("Area limits: %s\n", AreaLimitsLine(rules).c_str());
  // The command line's cutoffs are shown only when the area has no governing limit of its own,
  // matching AgeReasons in DecideDue.
  if (rules.CommandLineAges()) PrintCutoffLines(options, cutoffs, kCutoffLinesWithPattern);
  if (rules.limits.days != 0) std::printf("All mails expire at %s", LocalTimeText(rules.daysCutoff).c_str());
  if (rules.keepNewest != 0)
    std::printf("Mails beyond the newest %lu expire\n", static_cast<unsigned long>(rules.keepNewest));
  // The empty line ends the report before the message listing starts.
  std::printf("\n");
}

void PrintRetentionStats(const RunOptions &options, const AreaRules &rules,
                         const std::vector<PlannedMessage> &plan) {
  if (options.areaLimits) std::printf("Area limits .........: %s\n", AreaLimitsLine(rules).c_str());
  // Each rule's line appears only when that rule can apply, so a zero count there means the rule
  // made nothing due, not that it was off.
  if (rules.CommandLineAges()) PrintCount("Due by age rules ....", CountDue(plan, DueByAge));
  if (rules.limits.days != 0) PrintCount("Due by days limit ...", CountDue(plan, DueByAreaDays));
  if (rules.limits.maxMessages != 0) PrintCount("Due by message limit.", CountDue(plan, DueByAreaCount));
  if (rules.keepNewest != 0) PrintCount("Due by -m ...........", CountDue(plan, DueByKeepNewest));
  // The default 0xFF reason counts a message with any due bit once. A message due for several
  // reasons therefore shows in several lines above but only once here, so the lines may add up to
  // more than this total.
  PrintCount("Would be removed ....", CountDue(plan));
}
