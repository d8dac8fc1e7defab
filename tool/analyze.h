// analyze.h - the analysis report's per-area statistic.
#pragma once

#include <cstdint>
#include <ctime>

#include "tool/tool.h"

struct AreaStats {
  uint32_t messages = 0;
  uint32_t read = 0;
  uint32_t unread = 0;
  uint32_t thread = 0;
  time_t oldest = 0; // 0 until the first message is seen
  time_t first = 0;
};

// Reads message `number`'s header into the statistic. False when the
// message could not be opened or read (its line is printed).
bool AnalyzeMessage(const RunOptions &options, AreaStats &stats, MsgArea *area,
                    uint32_t number);
// The statistic's lines, with the ages measured from `now`.
void PrintAreaStats(const AreaStats &stats, time_t now);
