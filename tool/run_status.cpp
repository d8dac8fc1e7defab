// run_status.cpp - the run's outcome once the area list has been read. The
// first failure noted decides the exit status, so that a later, milder
// failure cannot hide the one that ended the work. A stop by signal decides
// over every failure: the caller that sent it must learn that the run did
// not finish.
#include "tool/stop_signal.h"
#include "tool/tool.h"

namespace {
int g_runFailure = ExitOk;
}

void NoteRunFailure(int status) {
  if (g_runFailure == ExitOk) g_runFailure = status;
}

int RunFailureStatus() {
  if (int stop = StopStatus(); stop != ExitOk) return stop;
  return g_runFailure;
}

void ResetRunFailure() {
  g_runFailure = ExitOk;
  ResetStopRequest();
}
