// area_loop.cpp - selects the areas the pattern names and runs the expiry
// pass or the analysis over each, between library start and stop.
#include <cstdio>

#include "tool/pattern.h"
#include "tool/run_driver.h"

std::vector<SelectedArea> SelectAreas(const char *pattern, const AreaList &list) {
  std::vector<SelectedArea> selected;
  for (const AreaRecord *record = list.head; record != nullptr; record = record->next) {
    if (record->isNetArea) continue; // NetArea lines are never processed
    if (MatchTag(pattern, record->tag) != MatchOk) continue;
    selected.push_back({record->path, static_cast<uint16_t>(record->isSquish ? KindSquish : KindMsgDirectory)});
  }
  return selected;
}

namespace {

bool StartLibrary() {
  ApiStartup startup{};
  startup.requiredVersion = 1;
  startup.defaultZone = 2; // every hook stays none: the library keeps its own
  return Lib.MsgOpenApi(&startup) != -1;
}

bool RunArea(RunOptions &options, const SelectedArea &area) {
  if (options.analyze) return AnalyzeArea(options, area.path.c_str(), area.kind);
  return ExpireArea(options, area.path.c_str(), area.kind);
}

} // namespace

int ProcessAreas(RunOptions &options, const AreaList &list) {
  if (!StartLibrary()) {
    std::printf("kelvorn: MsgOpenApi() failed\n");
    return ExitNoLibrary;
  }
  for (const SelectedArea &area : SelectAreas(options.areaPattern, list)) {
    if (!RunArea(options, area)) {
      // The pass says why it stopped; if it noted no status of its own the
      // run still must not end as a success.
      NoteRunFailure(ExitAreaFailed);
      break;
    }
  }
  Lib.ApiClose();
  return RunFailureStatus();
}
