// process_start.h - what kelvo, kelvo2 and dvcheck do to the process they
// were started in before they touch a file: a user may start them with a
// standard descriptor closed (`>&-` in a cron line), with output into a
// pipe whose reader quits early (`| head`), or under a file size limit
// (`ulimit -f`). None of these may cost a message.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later can take its place and receive what the
// program prints. False when a closed one could not be filled.
bool FillClosedStandardFds();

// Ignores SIGPIPE and SIGXFSZ: a write to a pipe nobody reads any more
// fails with EPIPE, and a write past the file size limit with EFBIG,
// instead of ending the process between two writes of a change. Every
// write already reports its failure (output lost: status 74; a base write:
// the operation fails and says so).
void IgnoreWriteSignals();
