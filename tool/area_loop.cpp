// area_loop.cpp - selects the areas the pattern names and runs the expiry
// pass or the analysis over each, between library start and stop. An area
// that fails does not keep the areas after it from being expired: its pass
// prints the failure and notes the status, and the loop goes on. Only a
// stop signal ends the loop early.
#include <cstdio>

#include "tool/pattern.h"
#include "tool/run_driver.h"
#include "tool/stop_signal.h"

std::vector<SelectedArea> SelectAreas(const char *pattern, const AreaList &list) {
  std::vector<SelectedArea> selected;
  for (const AreaRecord *record = list.head; record != nullptr; record = record->next) {
    if (record->isNetArea) continue; // NetArea lines are never processed
    if (MatchTag(pattern, record->tag) != MatchOk) continue;
    selected.push_back({record->path, static_cast<uint16_t>(record->isSquish ? KindSquish : KindMsgDirectory),
                        record->isPassthrough});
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
    if (StopRequested()) break; // between two areas: nothing is open
    if (area.passthrough) continue; // the tosser keeps no mail there to expire
    if (!RunArea(options, area)) break;
  }
  Lib.ApiClose();
  // A signal that came between areas or after the last one is reported
  // here; a pass that stopped has printed the line already.
  if (StopRequested()) ReportStop(nullptr);
  return RunFailureStatus();
}
