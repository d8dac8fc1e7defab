// squish_area.cpp - a Squish base on dvcheck's command line: named without
// its extension (or with .sqd or .sqi), found in any letter case. A check
// that finds a journal of an interrupted change says so and checks nothing;
// a repair lets the library complete the change first.
#include <cstdio>
#include <cstring>

#include "dovaru/sys/platform.h"
#include "dvcheck/area_kinds.h"
#include "dvcheck/base_files.h"
#include "dvcheck/journal.h"
#include "dvcheck/report.h"
#include "dvcheck/squish_check.h"
#include "dvcheck/squish_repair.h"
#include "dvcheck/squish_scan.h"

namespace dvcheck {
namespace {

// "fido.sqd" names the base "fido" too, when there is no "fido.sqd.sqd".
bool FindBase(const std::string &base, BaseNames *names, std::string *missing) {
  if (ResolveBaseNames(base, names, missing)) return true;
  if (base.size() > 4) {
    std::string ext = base.substr(base.size() - 4);
    for (char &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string ignored;
    if ((ext == ".sqd" || ext == ".sqi") && ResolveBaseNames(base.substr(0, base.size() - 4), names, &ignored))
      return true;
  }
  return false;
}

int CheckSquishBase(const std::string &subject, const BaseNames &names) {
  File data(names.data, dovaru::PlatRead);
  File index;
  if (!names.indexMissing) index.Open(names.index, dovaru::PlatRead);
  if (!data.ok() || (!names.indexMissing && !index.ok())) {
    const std::string &which = data.ok() ? names.index : names.data;
    std::printf("%s: cannot open %s: %s\n", subject.c_str(), which.c_str(),
                std::strerror(data.ok() ? index.error() : data.error()));
    return kExitCannotRead;
  }
  SquishScan scan;
  std::string error;
  if (!ScanSquish(data.fd(), index.fd(), &scan, &error)) {
    std::printf("%s: %s\n", subject.c_str(), error.c_str());
    return kExitCannotRead;
  }
  Report report(subject);
  CheckSquish(scan, report);
  report.Print();
  report.PrintVerdict("; repair it with: dvcheck --repair " + subject);
  return report.clean() ? kExitClean : kExitDamaged;
}

// A journal is there: the library rebuilds the base from it first, as any
// program that locks the base would. Only damage the journal does not
// explain is left to the repair, which then makes the journal stale; so is
// a missing index file, without which the library opens no base.
int RepairWithJournal(const std::string &subject, const BaseNames &names) {
  if (!names.indexMissing) {
    switch (RebuildFromJournal(subject, names)) {
    case JournalRebuild::Done:
    case JournalRebuild::Gone: return RepairSquishBase(subject, names);
    case JournalRebuild::Failed: return kExitCannotRead;
    case JournalRebuild::Refused: break;
    }
  }
  return RepairSquishBase(subject, names, JournalCare::ReplaceIt);
}

bool FindNamedBase(const AreaName &name, BaseNames *names) {
  std::string missing;
  if (FindBase(name.trimmed, names, &missing)) return true;
  std::printf("%s: no such base: %s not found, and no such directory\n", name.subject.c_str(), missing.c_str());
  return false;
}

// Half changed on purpose: a check would call every step of the change
// damage. One line says what will happen instead.
int ReportJournal(const std::string &base, const BaseNames &names) {
  if (JournalOfPack(names)) {
    std::printf("%s: an interrupted pack is pending (%s): the next run that locks the base (kelvo, or "
                "dvcheck --repair %s) completes it\n",
                base.c_str(), JournalName(names).c_str(), base.c_str());
  } else {
    PrintPendingChange(base, names);
  }
  return kExitDamaged;
}

int CheckSquishArea(const AreaName &name) {
  BaseNames names;
  if (!FindNamedBase(name, &names)) return kExitCannotRead;
  // Without its index no run opens the base to complete the change: the
  // check names what is missing, which only the repair mends.
  if (!JournalLeft(names) || names.indexMissing) return CheckSquishBase(name.subject, names);
  return ReportJournal(name.subject, names);
}

int RepairSquishArea(const AreaName &name) {
  BaseNames names;
  if (!FindNamedBase(name, &names)) return kExitCannotRead;
  if (!JournalLeft(names)) return RepairSquishBase(name.subject, names);
  return RepairWithJournal(name.subject, names);
}

bool AnyName(const AreaName &) { return true; }

} // namespace

const AreaKind kSquishArea = {AnyName, CheckSquishArea, RepairSquishArea};

} // namespace dvcheck
