// config_scan.cpp - the configuration file scanner: line reading, comment
// stripping, keyword lookup and the dispatch to the caller's handler.
#include "tool/config_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(FILE *file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

struct BufferFree {
  void operator()(char *buffer) const { std::free(buffer); }
};
using LineBuffer = std::unique_ptr<char, BufferFree>;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameWord(const char *a, const char *b) {
  for (int i = 0; i < kMaxKeyword; ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

enum PhysicalLine { PhysicalRead, PhysicalEnd, PhysicalError, PhysicalTooLong };

// Reads one physical line into line with its newline (none on a last line
// without one) and a NUL. A CR LF pair counts as one newline, so files
// written with DOS line ends read like native ones; a lone CR stays.
// Bytes are stored as read, NUL bytes too (the line then ends early for
// everything after the read).
PhysicalLine ReadPhysicalLine(FILE *file, char *line) {
  size_t length = 0;
  for (;;) {
    int c = std::getc(file);
    if (c == EOF) {
      if (std::ferror(file)) return PhysicalError;
      if (length == 0) return PhysicalEnd;
      break;
    }
    if (c == '\r') {
      int next = std::getc(file);
      if (next == '\n') c = '\n';
      else if (next != EOF) std::ungetc(next, file);
    }
    if (c == '\n') {
      line[length++] = '\n';
      break;
    }
    if (length == kMaxLineLength) return PhysicalTooLong;
    line[length++] = static_cast<char>(c);
  }
  line[length] = '\0';
  return PhysicalRead;
}

// Runs the handler over every line of an open file.
int ScanLines(const ScanDescriptor &descriptor, FILE *file, char *line, void *userData, ScanPlace &place) {
  char word[kMaxKeyword + 1];
  int got;
  while ((got = ReadLine(file, line, &place.line)) == LineRead) {
    StripComment(line);
    int type = kRawLine;
    char *rest = line;
    if ((descriptor.flags & RawLines) == 0) {
      rest = FirstWord(line, word);
      type = LookupKeyword(descriptor.keywords, word);
      if (type == kUnknownKeyword && (descriptor.flags & AllowUnknown) == 0) return CfgUnknownToken;
    }
    int code = descriptor.lineHandler(type, rest, userData);
    if (code != 0) return code;
  }
  switch (got) {
  case LineEnd: return CfgOk;
  case LineTooLong: return CfgLineTooLong;
  default: place.osError = errno; return CfgReadError;
  }
}

// Opens path for reading if it is a regular file. O_NONBLOCK keeps the open
// of a FIFO from waiting for a writer; it means nothing for a regular file.
int OpenRegularFile(const char *path, FileHandle &file, ScanPlace &place) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    place.osError = errno;
    return CfgNoFile;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    place.osError = errno;
    close(fd);
    return CfgNotAFile;
  }
  file.reset(fdopen(fd, "r"));
  if (!file) {
    close(fd);
    return CfgNoMemory;
  }
  return CfgOk;
}

} // namespace

int ReadLine(FILE *file, char *line, long *lineNumber) {
  for (;;) {
    switch (ReadPhysicalLine(file, line)) {
    case PhysicalEnd: line[0] = '\0'; return LineEnd;
    case PhysicalError: line[0] = '\0'; return LineReadError;
    case PhysicalTooLong: ++*lineNumber; line[0] = '\0'; return LineTooLong;
    case PhysicalRead: break;
    }
    ++*lineNumber;
    if (line[0] == '\n' || line[0] == ';') continue;
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    return LineRead;
  }
}

void StripComment(char *line) {
  bool inQuotes = false;
  for (char *c = line; *c != '\0'; ++c) {
    switch (*c) {
    case '"':
      inQuotes = !inQuotes;
      break;
    case '\\':
      if (c[1] == '\0') return;
      ++c; // the escaped character is passed over unexamined
      break;
    case ';':
      if (!inQuotes) {
        *c = '\0';
        return;
      }
      break;
    case '\n':
      *c = '\0';
      return;
    default:
      break;
    }
  }
}

char *FirstWord(char *line, char *word) {
  char *c = line;
  while (IsBlank(*c)) ++c;
  int kept = 0;
  for (; *c != '\0' && !IsBlank(*c); ++c)
    if (kept < kMaxKeyword) word[kept++] = *c;
  word[kept] = '\0';
  while (IsBlank(*c)) ++c;
  return c;
}

int LookupKeyword(const KeywordEntry *table, const char *word) {
  for (const KeywordEntry *row = table; row->type != kEndOfTable; ++row)
    if (SameWord(row->name, word)) return row->type;
  return kUnknownKeyword;
}

int ScanConfigFile(const ScanDescriptor &descriptor, const char *path, void *userData,
                   ScanPlace *place) {
  ScanPlace here;
  ScanPlace &where = place != nullptr ? *place : here;
  where = ScanPlace{};
  LineBuffer line(static_cast<char *>(std::malloc(kLineBufferSize)));
  if (!line) return CfgNoMemory;
  FileHandle file;
  if (int code = OpenRegularFile(path, file, where); code != CfgOk) return code;
  return ScanLines(descriptor, file.get(), line.get(), userData, where);
}
