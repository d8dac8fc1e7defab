// squish_tosser.h - another program at work on a Squish base: one that keeps
// the locking convention but knows nothing of this library (nor of the
// journal it keeps beside a base), written from the on-disk layout alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dovaru/dovaru.h"

namespace testsupport {

// Appends the messages as a simple tosser does: under a classic lock on
// byte 0 of the .sqd (waited for), each new frame at foEndOfData, linked
// behind foLast, its index entry at the new count with the next UID, and
// the base header written last. It trusts the base header as it finds it.
// Returns the UIDs it gave, in order; empty when the files cannot be used.
std::vector<uint32_t> AppendAsAnotherProgram(const std::string &path,
                                             const std::vector<std::pair<MsgHeader, std::string>> &messages);

} // namespace testsupport
