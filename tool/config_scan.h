// config_scan.h - a table-driven reader for line-oriented configuration
// files such as SQUISH.CFG. It strips comments, splits off each line's first
// word, looks it up in a keyword table and hands the rest of the line to the
// caller's handler. It knows nothing of areas.
#pragma once

#include <cstdint>
#include <cstdio>

// Error codes of a scan; the run driver owns their messages. A handler may
// return any of them, or a code of its own, which passes through unchanged.
enum CfgError : int {
  CfgOk = 0,
  CfgNoMemory = 1,     // the line buffer (or a handler's record) could not be allocated
  CfgUnknownToken = 2, // a first word is not in the table and AllowUnknown is clear
  CfgParseError = 3,   // only ever returned by a handler
  CfgNoFile = 4,       // the file cannot be opened
  CfgReadError = 5,    // reading failed for a reason other than the end of the file
  CfgLineTooLong = 6,  // a line is longer than kMaxLineLength characters
  CfgNotAFile = 7,     // the path names a directory, FIFO, device or socket
};

constexpr int kMaxKeyword = 20; // longest keyword, and the part of a word compared
// The longest line read (without its line end). An EchoArea line that lists
// its downlinks runs far past a screen width, and a line cut short loses its
// path's end and its options (a lost -$ turns a Squish base into a *.MSG
// directory), so a line is always read whole or refused whole.
constexpr size_t kMaxLineLength = 65536;
constexpr size_t kLineBufferSize = kMaxLineLength + 2; // the line, its newline, NUL

// Where a scan ended, for the caller's message.
struct ScanPlace {
  long line = 0;   // the last line read, counting every line of the file from 1
  int osError = 0; // errno of a failed open or read, else 0
};

// One row of a keyword table; a row whose type is kEndOfTable ends the table.
struct KeywordEntry {
  const char *name;
  int type;
};
constexpr int kEndOfTable = -1;
constexpr int kUnknownKeyword = -1; // type handed over with AllowUnknown
constexpr int kRawLine = -2;        // type handed over with RawLines

enum ScanFlags : uint16_t {
  AllowUnknown = 1, // unknown first words reach the handler with type -1
  RawLines = 4,     // no keyword lookup: every line goes to the handler whole, type -2
};

// Called for each significant line: 0 to go on, any other value ends the
// scan with that value as its result. text is the rest of the line after the
// keyword (or the whole line with RawLines); the handler may change it.
using KeywordHandler = int (*)(int type, char *text, void *userData);

struct ScanDescriptor {
  KeywordHandler lineHandler;
  const KeywordEntry *keywords;
  uint16_t flags;
};

// Reads the regular file at path front to back. Returns 0 when the whole
// file was read, else the first error code; a path that is not a regular
// file is refused without reading (a FIFO would block the run, a directory
// or device is no configuration). The file is closed and the line buffer
// released on every path; what the handler built before an error stays with
// the caller. When place is given it receives where the scan ended.
int ScanConfigFile(const ScanDescriptor &descriptor, const char *path, void *userData,
                   ScanPlace *place = nullptr);

// The scan's steps, usable on their own.
enum ReadLineResult : int { LineRead = 1, LineEnd = 0, LineReadError = -1, LineTooLong = -2 };
// Next significant line (not empty, not starting with ';') without its line
// end into line (room for kLineBufferSize). A CR LF pair is one line end.
// *lineNumber counts every line read, skipped ones too. Returns LineRead,
// LineEnd at the end of the file, LineReadError, or LineTooLong for a line
// of more than kMaxLineLength characters (its number is in *lineNumber).
int ReadLine(FILE *file, char *line, long *lineNumber);
// Cuts the line at a ';' outside quotes or at a newline; a backslash makes
// the next character inert.
void StripComment(char *line);
// Copies the line's first word (at most 20 characters kept) into word (room
// for 21) and returns where the rest of the line starts, past the blanks and
// tabs after the word.
char *FirstWord(char *line, char *word);
// The type of the first row whose name equals word as a whole, ignoring the
// case of a-z, over at most 20 characters; -1 when no row does.
int LookupKeyword(const KeywordEntry *table, const char *word);
