// squish_kind.cpp - the Squish base as the tool sees it: two files (.sqd,
// .sqi) named by the area line's path and marked "-$" on the line; numbers
// are positions that a kill moves down; the header stores the area's limits.
#include <sys/stat.h>

#include "tool/area_kinds.h"
#include "tool/file_names.h"
#include "tool/tool.h"

namespace {

bool NameExists(const std::string &path) {
  struct stat info;
  return lstat(ExistingName(path).c_str(), &info) == 0;
}

// A base with one of its two files: which one is missing, and what mends
// it (the index can be rebuilt from the data file, not the reverse).
std::string MissingFileReason(const char *path) {
  const std::string base = path;
  const bool data = NameExists(base + ".sqd"), index = NameExists(base + ".sqi");
  if (data && !index) return base + ".sqi is missing; dvcheck --repair " + base + " rebuilds it";
  if (index && !data) return base + ".sqd is missing";
  return "one of its two files (.sqd, .sqi) is missing";
}

} // namespace

extern const AreaKindRow kSquishKind = {
    .kind = KindSquish,
    .mask = KindSquish,
    .lineMarker = "-$",
    .numbersAreFiles = false,
    .tosserMarksOne = false,
    .repairable = true,
    .limitsInHeader = true,
    .killReasonFromSystem = false,
    .whyNotPacked = nullptr,
    .missingText = "no such base",
    .badFileText = "damaged base header",
    .partReason = MissingFileReason,
};
