// msgdir_kind.cpp - the *.MSG area as the tool sees it: a directory of
// numbered files, the kind of an area line without another kind's marker.
// A message's number is its file's name: it stays when others are killed,
// and the tosser may keep its high-water mark in 1.msg.
#include "tool/area_kinds.h"
#include "tool/tool.h"

extern const AreaKindRow kMsgDirectoryKind = {
    .kind = KindMsgDirectory,
    .mask = 0,
    .lineMarker = nullptr,
    .numbersAreFiles = true,
    .tosserMarksOne = true,
    .repairable = false,
    .limitsInHeader = false,
    // A file that is there but may not be deleted fails with the same code
    // as a missing one; the system's reason tells them apart.
    .killReasonFromSystem = true,
    .whyNotPacked = "a *.MSG area is not packed (its numbers are its file names)",
    .missingText = "no such directory",
    .badFileText = "the directory cannot be read",
    .partReason = nullptr,
};
