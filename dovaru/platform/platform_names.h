// platform_names.h - path-name helpers shared by the POSIX table and the
// primitives: splitting off the last component, comparing names without
// regard to letter case (ASCII only: FidoNet file names are ASCII), matching
// the DOS wildcards * and ?, and finding the stored name of a path.
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface <dovaru/sys/*.h>"
#endif

#include <cstddef>
#include <cstring>

namespace dovaru {

inline char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The last component of a path, ignoring trailing '/': path[nameStart ..
// nameStart + nameLength). Everything before nameStart is the directory
// part (with its '/'), everything after the name is the trailing '/' run.
struct PathParts {
  size_t nameStart;
  size_t nameLength;
};

inline PathParts SplitLastComponent(const char *path) {
  size_t end = std::strlen(path);
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  return PathParts{start, end - start};
}

// The directory to search for the last component: "." when the path has no
// directory part. false when it does not fit.
inline bool CopyDirectoryPart(const char *path, PathParts parts, char *out, size_t size) {
  if (parts.nameStart == 0) {
    if (size < 2) return false;
    out[0] = '.';
    out[1] = '\0';
    return true;
  }
  if (parts.nameStart + 1 > size) return false;
  std::memcpy(out, path, parts.nameStart);
  out[parts.nameStart] = '\0';
  return true;
}

// entry (NUL-terminated) equals want[0..wantLength) without regard to case.
inline bool NamesEqualIgnoringCase(const char *entry, const char *want, size_t wantLength) {
  for (size_t i = 0; i < wantLength; ++i)
    if (entry[i] == '\0' || FoldCase(entry[i]) != FoldCase(want[i])) return false;
  return entry[wantLength] == '\0';
}

// name matches pattern[0..patternLength): '*' any run (also empty), '?'
// exactly one character, anything else itself without regard to case.
inline bool WildcardMatch(const char *pattern, size_t patternLength, const char *name) {
  size_t p = 0, n = 0;
  size_t starP = static_cast<size_t>(-1), starN = 0;
  while (name[n] != '\0') {
    if (p < patternLength && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < patternLength && (pattern[p] == '?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (starP != static_cast<size_t>(-1)) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < patternLength && pattern[p] == '*') ++p;
  return p == patternLength;
}

inline bool HasWildcards(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (text[i] == '*' || text[i] == '?') return true;
  return false;
}

struct PlatformOps;

// Finds the stored name of path's last component by listing its directory
// through ops (OpenDir, ReadDir, CloseDir only): out receives path itself
// when the exact name is listed (or the last component is empty, "." or
// ".."), else path with the first listed name that equals the component
// without regard to letter case. false with errno ENOENT when neither is
// listed or the directory cannot be listed, ENAMETOOLONG when path does not
// fit out (size bytes). The one case-insensitive resolver: the POSIX table
// uses it with its own slots, ResolveExistingPath with the table in force.
bool ResolveStoredName(const PlatformOps &ops, const char *path, char *out, size_t size);

} // namespace dovaru
