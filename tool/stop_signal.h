// stop_signal.h - stopping a run cleanly on SIGINT, SIGTERM and SIGHUP.
//
// A pass killed in the middle of its work leaves the data file changed and
// the index never written back. So the handler only notes the signal; the
// walks look at the note between two messages (a kill in progress always
// finishes), then unlock the area, which writes the index back, close it,
// print one line and end the run with 128 + the signal's number (130 for
// SIGINT, 143 for SIGTERM and for SIGHUP).
#pragma once

// Installs the handler for SIGINT, SIGTERM and SIGHUP, except for a signal
// that the program was started with ignored (nohup): that one stays
// ignored. Interrupted system calls are restarted, so that no output is
// lost to EINTR.
void InstallStopHandlers();
// True once one of the signals has arrived.
bool StopRequested();
// ExitInterrupted or ExitTerminated after a stop signal, else ExitOk.
int StopStatus();
// Prints the run's one stop line unless it was printed already:
// "kelvorn: stopped by signal, <path> left consistent" when `path` is given,
// "kelvorn: stopped by signal" when not.
void ReportStop(const char *path);
// Forgets a noted signal and a printed stop line (for tests).
void ResetStopRequest();
