// file_names.cpp - see file_names.h.
#include "tool/file_names.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>

std::string ExistingName(const std::string &path) {
  struct stat info;
  // Returned unchanged when empty or when lstat finds that exact name, so a dangling symlink
  // counts as existing.
  if (path.empty() || lstat(path.c_str(), &info) == 0) return path;
  size_t slash = path.rfind('/');
  // "/x" lists "/" (slash at 0 keeps one character), "a/b" lists "a", and a bare name lists ".".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty()) return path;
  DIR *listing = opendir(dir.c_str());
  if (listing == nullptr) return path;
  std::string found;
  while (dirent *e = readdir(listing)) {
    if (strcasecmp(e->d_name, leaf.c_str()) != 0) continue;
    // Of several case-insensitive matches the byte-order least is kept, so "AREA.SQL" beats
    // "area.sql" whatever order readdir gives.
    if (found.empty() || std::strcmp(e->d_name, found.c_str()) < 0) found = e->d_name;
  }
  closedir(listing);
  if (found.empty()) return path;
  return slash == std::string::npos ? found : path.substr(0, slash + 1) + found;
}
