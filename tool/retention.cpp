// retention.cpp - the decision over a whole area's plan (see retention.h).
#include "tool/retention.h"

#include "tool/area_walk.h"

namespace {

// Indices into the counted messages (those the rules may count: every one
// but a high-water message) of the ones a count rule makes due.
struct CountedRange {
  uint64_t from = 0, to = 0; // [from, to)
};

// The library trim's count: the first keepFirst stay and count towards the
// limit; behind them the oldest go until the limit is reached.
CountedRange BeyondAreaLimit(uint64_t counted, const RetentionLimits &limits) {
  if (limits.maxMessages == 0 || counted <= limits.maxMessages || counted <= limits.keepFirst) return {};
  const uint64_t behind = counted - limits.keepFirst;
  const uint64_t keptBehind = limits.maxMessages > limits.keepFirst ? limits.maxMessages - limits.keepFirst : 0;
  return {limits.keepFirst, limits.keepFirst + (behind - keptBehind)};
}

// -m: all but the n with the highest numbers.
CountedRange BeyondNewest(uint64_t counted, uint32_t keepNewest) {
  if (keepNewest == 0 || counted <= keepNewest) return {};
  return {0, counted - keepNewest};
}

bool In(const CountedRange &range, uint64_t index) { return index >= range.from && index < range.to; }

uint8_t AgeReasons(const RunOptions &options, const Cutoffs &cutoffs, const AreaRules &rules,
                   const PlannedMessage &m) {
  if (m.written == static_cast<time_t>(-1)) return 0;
  if (rules.CommandLineAges())
    return IsDueByAge(options, cutoffs, m.read, m.thread, m.written) ? DueByAge : 0;
  return rules.limits.days != 0 && m.written <= rules.daysCutoff ? DueByAreaDays : 0;
}

} // namespace

PlannedMessage PlanEntry(const RunOptions &options, const MsgArea *area, uint32_t number,
                         const MsgHeader &header, time_t written, bool beforeStart) {
  PlannedMessage m;
  m.number = number;
  m.written = written;
  m.read = IsReadMessage(header, options.readMethod);
  m.thread = IsThreadMessage(header);
  m.mark = IsTosserMark(area, number, header);
  m.beforeStart = beforeStart;
  return m;
}

AreaRules MakeRules(LimitSource source, const RetentionLimits &limits, uint32_t keepNewest, time_t now) {
  AreaRules rules;
  rules.source = source;
  rules.limits = limits;
  rules.keepNewest = keepNewest;
  if (limits.days != 0) rules.daysCutoff = DaysBefore(now, limits.days);
  return rules;
}

void DecideDue(const RunOptions &options, const Cutoffs &cutoffs, const AreaRules &rules,
               std::vector<PlannedMessage> &plan) {
  uint64_t counted = 0;
  for (const PlannedMessage &m : plan)
    if (!m.mark) ++counted;
  const CountedRange overLimit = BeyondAreaLimit(counted, rules.limits);
  const CountedRange overNewest = BeyondNewest(counted, rules.keepNewest);
  uint64_t index = 0;
  for (PlannedMessage &m : plan) {
    m.due = 0;
    if (m.mark) continue; // neither counted nor ever due
    const uint64_t at = index++;
    if (m.beforeStart || at < rules.limits.keepFirst) continue;
    m.due = AgeReasons(options, cutoffs, rules, m);
    if (In(overLimit, at)) m.due |= DueByAreaCount;
    if (In(overNewest, at)) m.due |= DueByKeepNewest;
  }
}

uint32_t CountDue(const std::vector<PlannedMessage> &plan, uint8_t reason) {
  uint32_t due = 0;
  for (const PlannedMessage &m : plan)
    if ((m.due & reason) != 0) ++due;
  return due;
}
