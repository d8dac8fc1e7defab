// journal.h - the journal the library keeps beside a Squish base while it
// changes the base (BASE.dvj, named after the data file as it is stored):
// found here, it means a change of a DovARU program was interrupted, and
// the library rebuilds the base when a program next takes its lock.
#pragma once

#include <string>

#include "dvcheck/base_files.h"

namespace dvcheck {

// The journal's name for the base's data file.
std::string JournalName(const BaseNames &names);
// Whether an interrupted change left its journal.
bool JournalLeft(const BaseNames &names);
// Whether that change was a pack (the journal holds the packed copy).
bool JournalOfPack(const BaseNames &names);

enum class JournalRebuild {
  Done,    // the library rebuilt the base and removed the journal
  Refused, // the base is damaged in a way no change of ours leaves
  Gone,    // the journal held no change and went; the base's damage is its own
  Failed,  // the base could not be opened or locked (in use, unreadable)
};
// Opens and locks the base through the library, as every program that
// changes it does, so that the library rebuilds it from the journal.
// Prints what happened, each line starting with subject.
JournalRebuild RebuildFromJournal(const std::string &subject, const BaseNames &names);

// One line that says what the next lock of the base does with its journal,
// as the library plans it (nothing is written): what it keeps, frees and
// numbers anew, or why it cannot complete the change.
void PrintPendingChange(const std::string &subject, const BaseNames &names);

// Removes a journal that a repair made stale (the repaired base replaces the
// change it describes); called under the base's lock, so that no other
// program rebuilds the repaired base from it or has begun a journal of its
// own. Prints the line that says so; the exit status.
int DropStaleJournal(const std::string &subject, const BaseNames &names);

} // namespace dvcheck
