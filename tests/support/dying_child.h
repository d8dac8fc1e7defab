// dying_child.h - work run in a forked child under a platform table that
// ends the child (exit status 137, as a kill -9 leaves it) right after its
// nth change of a file (a write or a cut), or, torn, halfway through the
// nth write: the files keep what every change before made of them.
//
//   uint64_t total = 0;
//   RunDying(0, false, [] { return RunKelvo2(args); }, &total); // counts
//   for (uint64_t n = 1; n <= total; ++n)
//     EXPECT_TRUE(DiedOfIt(RunDying(n, false, work, nullptr)));
#pragma once

#include <cstdint>
#include <functional>

namespace testsupport {

// Runs work() in a child that dies at change dieAfter (0: never) and exits
// with work's result otherwise. Returns the child's wait status; a child
// that lived stores the changes it made in *changes (when not null).
int RunDying(uint64_t dieAfter, bool torn, const std::function<int()> &work, uint64_t *changes);

// The wait status of a child that died at its change.
bool DiedOfIt(int status);

} // namespace testsupport
