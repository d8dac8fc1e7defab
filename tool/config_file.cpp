// config_file.cpp - where SQUISH.CFG is, and what a failed read of it means.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/error_text.h"
#include "tool/file_names.h"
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

void ResolveConfigName(RunOptions &options) {
  std::string existing = ExistingName(options.configPath);
  // Only the letter case of the last component can differ: same length.
  if (existing.size() <= static_cast<size_t>(kMaxConfigPath))
    std::strcpy(options.configPath, existing.c_str());
}

int ReportConfigError(int code, const char *path, const ScanPlace &place) {
  const char *reason = place.osError != 0 ? std::strerror(place.osError) : "read error";
  switch (code) {
  case CfgNoMemory: std::printf("kelvorn: not enough memory\n"); return ExitConfigError;
  case CfgUnknownToken: std::printf("kelvorn: unknown token\n"); return ExitConfigError;
  case CfgParseError: std::printf("kelvorn: error parsing SQUISH.CFG\n"); return ExitConfigError;
  case CfgNoFile:
    if (place.osError == 0 || place.osError == ENOENT || place.osError == ENOTDIR) {
      // Named, so that a cron job run from another directory, or with
      // SQUISH_CFG unset, shows where it looked.
      if (path[0] == '\0')
        std::printf("kelvorn: no CFG file found: SQUISH_CFG is set but empty\n");
      else
        std::printf("kelvorn: no CFG file found: %s: %s\n", path,
                    SystemErrorText(place.osError == 0 ? ENOENT : place.osError).c_str());
      return ExitNoConfig;
    }
    std::printf("kelvorn: can't read %s: %s\n", path, reason);
    return ExitNoConfig;
  case CfgReadError: std::printf("kelvorn: can't read %s: %s\n", path, reason); return ExitNoConfig;
  case CfgNotAFile: std::printf("kelvorn: %s is not a regular file\n", path); return ExitNoConfig;
  case CfgLineTooLong:
    std::printf("kelvorn: %s line %ld is longer than %zu characters\n", path, place.line, kMaxLineLength);
    return ExitConfigError;
  default: std::printf("kelvorn: error %d", code); return ExitConfigError;
  }
}
