// config_scan.cpp - the configuration file scanner: line reading, comment
// stripping, keyword lookup and the dispatch to the caller's handler.
#include "tool/config_scan.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kLineBufferSize = 129;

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

// Reads one piece as a text-mode line read would: at most 127 characters,
// stopping after a newline. A CR LF pair counts as one newline, so files
// written with DOS line ends read like native ones. Returns false when
// nothing could be read.
bool ReadPiece(FILE *file, char *line) {
  if (std::fgets(line, kMaxLinePiece + 1, file) == nullptr) return false;
  size_t length = std::strlen(line);
  if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') {
    line[length - 2] = '\n';
    line[length - 1] = '\0';
  } else if (length > 0 && line[length - 1] == '\r') {
    int next = std::fgetc(file);
    if (next == '\n') line[length - 1] = '\n';
    else if (next != EOF) std::ungetc(next, file);
  }
  return true;
}

// Runs the handler over every line of an open file.
int ScanLines(const ScanDescriptor &descriptor, FILE *file, char *line, void *userData) {
  char word[kMaxKeyword + 1];
  int got;
  while ((got = ReadLine(file, line)) == 1) {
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
  return got == 0 ? CfgOk : CfgReadError;
}

} // namespace

int ReadLine(FILE *file, char *line) {
  for (;;) {
    if (!ReadPiece(file, line)) {
      line[0] = '\0';
      return std::ferror(file) ? -1 : 0;
    }
    if (line[0] == '\n' || line[0] == ';') continue;
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    return 1;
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

int ScanConfigFile(const ScanDescriptor &descriptor, const char *path, void *userData) {
  LineBuffer line(static_cast<char *>(std::malloc(kLineBufferSize)));
  if (!line) return CfgNoMemory;
  FileHandle file(std::fopen(path, "r"));
  if (!file) return CfgNoFile;
  return ScanLines(descriptor, file.get(), line.get(), userData);
}
