// squish_repair.h - repairing a Squish base in place, under its lock, after
// copying both files aside under names no earlier repair's copies use. A
// missing index file (names.indexMissing) is created and rebuilt.
#pragma once

#include <string>

#include "dvcheck/base_files.h"

namespace dvcheck {

// What the repair does with a journal of the library beside the base
// (journal.h), looked at under the base's lock.
enum class JournalCare {
  NoneExpected, // none was there: one there now was left by a change
                // interrupted meanwhile, and the repair stops untouched
  ReplaceIt,    // the repair replaces the change it describes: a clean
                // repair removes it before the lock is given back
};

// Prints what it found and what it changed, one line each, every line
// starting with subject. Returns the exit status: 0 when the base checks
// clean afterwards (or needed nothing), 1 when it is damaged in a way that
// cannot be repaired soundly (nothing is changed then), 2 when the base is
// in use or a file cannot be read, copied or written (when the copies
// cannot be made, nothing is changed and none is left behind).
int RepairSquishBase(const std::string &subject, const BaseNames &names,
                     JournalCare journal = JournalCare::NoneExpected);

} // namespace dvcheck
