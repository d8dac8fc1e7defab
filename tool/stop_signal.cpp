// stop_signal.cpp - see stop_signal.h.
#include "tool/stop_signal.h"

#include <csignal>
#include <cstdio>
#include <initializer_list>

#include "tool/tool.h"

namespace {

// The first stop signal's number; 0 until one arrives. The handler writes
// nothing else.
volatile std::sig_atomic_t g_stopSignal = 0;
bool g_stopReported = false;

extern "C" void NoteStopSignal(int signal) {
  if (g_stopSignal == 0) g_stopSignal = signal;
}

// A signal the program was started with ignored stays ignored: `nohup`
// ignores SIGHUP, a shell ignores SIGINT for a job in the background, and
// the user who started the run that way asked for it to go on.
bool StartedIgnored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

} // namespace

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = NoteStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    if (!StartedIgnored(signal)) sigaction(signal, &action, nullptr);
}

bool StopRequested() { return g_stopSignal != 0; }

int StopStatus() {
  switch (g_stopSignal) {
  case 0: return ExitOk;
  case SIGINT: return ExitInterrupted;
  default: return ExitTerminated; // SIGTERM, and SIGHUP counts as a terminate
  }
}

void ReportStop(const char *path) {
  if (g_stopReported) return;
  g_stopReported = true;
  if (path != nullptr)
    std::printf("kelvorn: stopped by signal, %s left consistent\n", path);
  else
    std::printf("kelvorn: stopped by signal\n");
}

void ResetStopRequest() {
  g_stopSignal = 0;
  g_stopReported = false;
}
