// area_loop.cpp - selects the areas the pattern names and runs the expiry
// pass or the analysis over each, between library start and stop. An area
// that fails does not keep the areas after it from being expired: its pass
// prints the failure and notes the status, and the loop goes on. Only a
// stop signal ends the loop early.
#include <cstdio>

#include "tool/pattern.h"
#include "tool/run_driver.h"
#include "tool/stop_signal.h"

namespace {

bool LeftOut(const char *tag, const std::vector<std::string> &excluded) {
  for (const std::string &pattern : excluded)
    if (MatchTag(pattern.c_str(), tag) == MatchOk) return true;
  return false;
}

} // namespace

std::vector<SelectedArea> SelectAreas(const char *pattern, const AreaList &list,
                                      const std::vector<std::string> &excluded) {
  std::vector<SelectedArea> selected;
  for (const AreaRecord *record = list.head; record != nullptr; record = record->next) {
    if (record->isNetArea) continue; // NetArea lines are never processed
    if (MatchTag(pattern, record->tag) != MatchOk) continue;
    if (LeftOut(record->tag, excluded)) continue;
    selected.push_back({record->path, record->kind,
                        record->isPassthrough, record->tag, record->lineLimits, record->line});
  }
  return selected;
}

namespace {

// A stop signal ends the library's wait for a base another program holds.
int StopWaitingForLocks(void *) { return StopRequested() ? 1 : 0; }

// The area being worked on: the library's notices are about it.
const char *g_areaPath = nullptr;

// What the library did on its own (it rebuilt a base that an interrupted
// change left behind) is one line under the area's path.
void PrintLibraryNotice(void *, const char *base, const char *text) {
  std::printf("%s: %s\n", g_areaPath != nullptr ? g_areaPath : base, text);
}

bool StartLibrary() {
  ApiStartup startup{};
  startup.requiredVersion = 2;
  startup.defaultZone = 2; // every memory hook stays none: the library keeps its own
  startup.stopWaitHook = StopWaitingForLocks;
  startup.noticeHook = PrintLibraryNotice;
  // A pass kills many messages: a base whose chain parts from its index
  // anywhere is refused before the first kill, not half way.
  startup.checkChainAtLock = 1;
  return Lib.MsgOpenApi(&startup) != -1;
}

bool RunArea(RunOptions &options, const SelectedArea &area) {
  g_areaPath = area.path.c_str();
  bool goOn = options.analyze ? AnalyzeArea(options, area.path.c_str(), area.kind, &area.lineLimits)
                              : ExpireArea(options, area.path.c_str(), area.kind, &area.lineLimits);
  g_areaPath = nullptr;
  return goOn;
}

// With -c an area whose line gives a limit that cannot be read is not
// worked on at all: neither its line's limits nor its header's can be
// known to be what the sysop meant.
bool MalformedLimits(const RunOptions &options, const SelectedArea &area) {
  if (!options.areaLimits || area.lineLimits.badFlag.empty()) return false;
  std::printf("kelvorn: %s line %ld: invalid limit %s: %s; area %s skipped\n", options.configPath, area.line,
              area.lineLimits.badFlag.c_str(), area.lineLimits.why.c_str(), area.tag.c_str());
  NoteRunFailure(ExitConfigError);
  return true;
}

} // namespace

int ProcessAreas(RunOptions &options, const AreaList &list) {
  if (!StartLibrary()) {
    std::printf("kelvorn: MsgOpenApi() failed\n");
    return ExitNoLibrary;
  }
  for (const SelectedArea &area : SelectAreas(options.areaPattern, list, options.excludePatterns)) {
    if (StopRequested()) break; // between two areas: nothing is open
    if (area.passthrough) continue; // the tosser keeps no mail there to expire
    if (MalformedLimits(options, area)) continue;
    if (!RunArea(options, area)) break;
  }
  Lib.ApiClose();
  // A signal that came between areas or after the last one is reported
  // here; a pass that stopped has printed the line already.
  if (StopRequested()) ReportStop(nullptr);
  return RunFailureStatus();
}
