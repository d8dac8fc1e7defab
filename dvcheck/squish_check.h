// squish_check.h - judging a scanned Squish base against the format: the
// header invariants, the frames tiling the data file, both chains with
// their back links, frame kinds and lengths, every frame on exactly one
// chain, and the index against the message chain.
#pragma once

#include "dvcheck/report.h"
#include "dvcheck/squish_scan.h"

namespace dvcheck {

void CheckSquish(const SquishScan &scan, Report &report);

} // namespace dvcheck
