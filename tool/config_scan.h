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
};

constexpr int kMaxKeyword = 20;   // longest keyword, and the part of a word compared
constexpr int kMaxLinePiece = 127; // one read delivers at most this many characters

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

// Reads the file at path front to back. Returns 0 when the whole file was
// read, else the first error code. The file is closed and the line buffer
// released on every path; what the handler built before an error stays with
// the caller.
int ScanConfigFile(const ScanDescriptor &descriptor, const char *path, void *userData);

// The scan's steps, usable on their own.
// Next significant line (not empty, not starting with ';') without its
// newline, in pieces of at most 127 characters, into line (room for 129).
// Returns 1 for a line, 0 at the end of the file, -1 on a read error.
int ReadLine(FILE *file, char *line);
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
