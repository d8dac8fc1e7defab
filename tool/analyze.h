// analyze.h - the analysis report's per-area statistic.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "tool/tool.h"

struct PlannedMessage;

struct AreaStats {
  uint32_t messages = 0;
  uint32_t read = 0;
  uint32_t unread = 0;
  uint32_t thread = 0;
  time_t oldest = 0; // 0 until the first message is seen
  time_t first = 0;
  bool spaceKnown = false; // a Squish base: its free space (AreaPack)
  AreaSpace space{};
};

// Reads message `number`'s header into the statistic, and when plan is
// given into the plan too (with -c or -m). False when the message could not
// be opened or read (its line is printed).
bool AnalyzeMessage(const RunOptions &options, AreaStats &stats, MsgArea *area,
                    uint32_t number, std::vector<PlannedMessage> *plan = nullptr);
// The statistic's lines, with the ages measured from `now`, then an empty
// line; PrintAreaStatLines without it.
void PrintAreaStats(const AreaStats &stats, time_t now);
void PrintAreaStatLines(const AreaStats &stats, time_t now);
