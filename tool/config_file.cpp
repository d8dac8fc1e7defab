// config_file.cpp - where SQUISH.CFG is, and what a failed read of it means.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/run_driver.h"

bool FindConfigFile(RunOptions &options) {
  const char *value = std::getenv("SQUISH_CFG");
  if (value == nullptr) value = "Squish.Cfg"; // relative to the current directory
  // A cut path would name some other file: refuse it as -S refuses one. An
  // empty value stays empty, and the open then fails with CfgNoFile.
  if (std::strlen(value) > static_cast<size_t>(kMaxConfigPath)) {
    std::printf("kelvorn: SQUISH.CFG path too long!\n");
    return false;
  }
  std::strcpy(options.configPath, value);
  return true;
}

int ReportConfigError(int code) {
  switch (code) {
  case CfgNoMemory: std::printf("kelvorn: not enough memory\n"); return ExitConfigError;
  case CfgUnknownToken: std::printf("kelvorn: unknown token\n"); return ExitConfigError;
  case CfgParseError: std::printf("kelvorn: error parsing SQUISH.CFG\n"); return ExitConfigError;
  case CfgNoFile: std::printf("kelvorn: no CFG file found\n"); return ExitNoConfig;
  case CfgReadError: std::printf("kelvorn: can't read\n"); return ExitNoConfig;
  default: std::printf("kelvorn: error %d", code); return ExitConfigError;
  }
}
