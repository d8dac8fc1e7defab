// tool.h - the expiry tool's shared declarations: the program's integer
// width, the run's settings, exit statuses, and the library binding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"

#if defined(KELVORN_OS2)
using ToolInt = int32_t; // the OS/2 program's plain integer
constexpr const char *kProgramName = "Kelvorn/2";
constexpr const char *kCommandName = "kelvo2";
constexpr int kMaxPattern = 255;
constexpr bool kCutoffLinesWithPattern = false;
#else
using ToolInt = int16_t; // the DOS program's plain integer
constexpr const char *kProgramName = "Kelvorn";
constexpr const char *kCommandName = "kelvo";
constexpr int kMaxPattern = 254;
constexpr bool kCutoffLinesWithPattern = true;
#endif
constexpr const char *kVersionText = "BETA-3";
constexpr int kMaxConfigPath = 255;
// The most days whose seconds fit 32 bits.
constexpr int32_t kMaxDays = 24855;

enum ReadMethod : int { ReadAttribute = 1, Xx2Attribute = 2, FleetStreetMethod = 3 };

struct RunOptions {
  ToolInt readDays = 7;
  ToolInt unreadDays = 0;
  ToolInt threadDays = 0;
  bool checkUnread = false;
  bool expireThreads = true;
  ReadMethod readMethod = ReadAttribute;
  bool startAtLastRead = false;
  bool dumpMode = false;
  bool longDump = false;
  bool verbose = false;
  bool analyze = false;
  char areaPattern[kMaxPattern + 1] = {};
  char configPath[kMaxConfigPath + 1] = {};
  // Retention. A run that sets none of these works exactly as without them.
  bool areaLimits = false;                  // -c: each area's own limits
  uint32_t keepNewest = 0;                  // -m<n>: the newest n stay; 0: off
  std::vector<std::string> excludePatterns; // -x<pattern>: areas left out
  bool pack = false;                        // -p: pack each Squish area after its pass

  // -c or -m: the pass decides over the whole area before it removes
  // anything (see retention.h).
  bool Retention() const { return areaLimits || keepNewest != 0; }
};

// Exit statuses (sysexits.h values where one fits).
enum ExitStatus : int {
  ExitOk = 0,
  ExitNoMatch = 1,         // the area pattern selects no EchoArea
  ExitBadPattern = 2,      // the area pattern is malformed
  ExitUsage = 64,          // EX_USAGE: unknown option, no pattern, more than one pattern
  ExitNoPattern = ExitUsage,
  ExitBadValue = 65,       // EX_DATAERR: a refused option value
  ExitNoConfig = 66,       // EX_NOINPUT: SQUISH.CFG not found, unreadable or not a file
  ExitNoLibrary = 69,      // EX_UNAVAILABLE: the library could not be loaded/started
  ExitAreaFailed = 74,     // EX_IOERR: an area or message operation failed, output lost
  ExitAreaInUse = 75,      // EX_TEMPFAIL: a base was locked by another program
  ExitConfigError = 78,    // EX_CONFIG: SQUISH.CFG is broken
  ExitInterrupted = 130,   // stopped by SIGINT (128 + 2)
  ExitTerminated = 143,    // stopped by SIGTERM or SIGHUP (128 + 15)
};

// The run's outcome after the area list was read: the first failure wins,
// except that a stop by signal wins over every failure (see stop_signal.h).
void NoteRunFailure(int status);
int RunFailureStatus(); // ExitOk when nothing failed and no stop was asked for
void ResetRunFailure();

// The library entries the tool binds by name (kelvo) or by ordinal from
// libdovaru32.so (kelvo2): 1, 2, 4 and 13, 14 and 15 to say why an area
// cannot be opened, and 16 to read the limits a base stores. Everything else
// goes through AreaOps.
struct LibraryApi {
  MsgArea *(*AreaOpen)(const char *path, uint16_t mode, uint16_t kind);
  int16_t (*MsgOpenApi)(ApiStartup *startup);
  int16_t (*ApiClose)(void);
  uint16_t *lastApiError;
  int *lastSystemError;
  int16_t (*AreaPresence)(uint16_t kind, const char *path);
  int16_t (*AreaLimitsGet)(MsgArea *area, uint32_t *messageLimit, uint16_t *keepFirst,
                           uint16_t *auxLimit);
  // Ordinal 17; null when the library has none (-p then packs nothing).
  int16_t (*AreaPack)(MsgArea *area, uint16_t flags, AreaSpace *space);
};
extern LibraryApi Lib;
// Fills Lib. On failure prints one "kelvorn: " line and returns false.
bool BindLibrary(const char *argv0);
inline uint16_t LibLastError() { return *Lib.lastApiError; }
inline int LibLastSystemError() { return *Lib.lastSystemError; }

// Per-area passes: true to go on with the next area, false when the run was
// stopped by a signal (the pass has printed its stop line). Every failure in
// an area prints its line and is noted with NoteRunFailure; the run then goes
// on with the next area. `line` is what the area's EchoArea line says about
// its limits; only a run with -c looks at it.
struct LineLimits;
bool ExpireArea(RunOptions &options, const char *path, uint16_t kind,
                const LineLimits *line = nullptr);
bool AnalyzeArea(RunOptions &options, const char *path, uint16_t kind,
                 const LineLimits *line = nullptr);

// The program entry: returns the exit status.
int RunDriver(int argc, char **argv);
