// main.cpp - entry of kelvo and kelvo2.
#include "common/process_start.h"
#include "tool/tool.h"

int main(int argc, char **argv) {
  // Without the three standard descriptors nothing is safe to open: a base
  // could become standard output. Nothing has been opened yet, so stopping
  // here loses nothing.
  if (!FillClosedStandardFds()) return ExitAreaFailed;
  IgnoreWriteSignals();
  return RunDriver(argc, argv);
}
