// run_driver.h - the program's run: options, configuration, pattern check,
// library start, the area loop and the library stop.
#pragma once

#include <string>
#include <vector>

#include "tool/area_list.h"
#include "tool/tool.h"

void ShowBanner();
void ShowUsage();
// The block -h adds after the usage text: the retention options.
void ShowRetentionUsage();

// Sets configPath from SQUISH_CFG, else "Squish.Cfg". Returns false (after
// printing why) when the variable's value does not fit configPath.
bool FindConfigFile(RunOptions &options);

// Replaces configPath by the name of the existing file it names without
// regard to letter case (see ExistingName); unchanged when there is none.
void ResolveConfigName(RunOptions &options);

// The exit status for a non-zero ReadAreaList code, after printing its
// message; path is the file that was read, place where the read ended.
int ReportConfigError(int code, const char *path, const ScanPlace &place);

struct SelectedArea {
  std::string path;
  uint16_t kind;    // the library kind its line names (see area_kinds.h)
  bool passthrough; // marked -0: selected, but holds no messages to open
  std::string tag;
  LineLimits lineLimits; // what its line says of its limits (used with -c)
  long line = 0;         // its line in SQUISH.CFG
};
// The areas the pattern selects, in file order: EchoArea records whose whole
// tag matches pattern (passthrough areas too: they match, and the loop
// passes them over in silence), less those whose tag matches one of the
// excluded patterns (-x).
std::vector<SelectedArea> SelectAreas(const char *pattern, const AreaList &list,
                                      const std::vector<std::string> &excluded = {});

// Starts the library, hands every selected area to the expiry pass (or the
// analysis with -A), stops the library. A failed area is reported and the
// loop goes on; a stop signal ends it. Returns the run's exit status.
int ProcessAreas(RunOptions &options, const AreaList &list);
