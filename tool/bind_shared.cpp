// bind_shared.cpp - kelvo2: load libdovaru32.so when the program starts and
// bind entries 1 (AreaOpen), 2 (MsgOpenApi), 4 (ApiClose), 13 (the address
// of LastApiError), 14 (the address of LastSystemError), 15 (AreaPresence)
// and 16 (AreaLimitsGet) through the library's ordinal table, and 17
// (AreaPack) where the library has it (only -p needs it).
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "tool/tool.h"

LibraryApi Lib{};

namespace {

// The library's run-time name is its SONAME; the plain name is the
// development link, which the build tree and copies made by hand may hold
// alone.
constexpr const char *kLibraryName = "libdovaru32.so";
constexpr const char *kRuntimeName = "libdovaru32.so.1";

// The installed tree's library directory, relative to the program's.
#ifndef KELVORN_LIBDIR_FROM_BIN
#define KELVORN_LIBDIR_FROM_BIN "../lib"
#endif

// The directory of the running program with its trailing '/', or "".
std::string ProgramDirectory() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  char *slash = std::strrchr(self, '/');
  if (slash == nullptr) return {};
  slash[1] = '\0';
  return self;
}

// Loads the library at path; on failure *error holds dlerror()'s text.
void *LoadFile(const char *path, std::string *error) {
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) *error = dlerror();
  return h;
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A library beside the program comes first. One that is there but cannot be
// loaded is reported with the loader's reason rather than passed over for
// some other copy. Otherwise the loader searches for the run-time name:
// LD_LIBRARY_PATH, the program's RUNPATH ($ORIGIN/../lib, the installed
// tree's library directory), the system's library directories. Last comes
// that installed directory by name, for when the RUNPATH was not searched
// (a dlopen wrapped by a sanitizer's runtime is not the program's call).
void *LoadLibrary(std::string *error) {
  std::string directory = ProgramDirectory();
  if (!directory.empty()) {
    for (const char *name : {kRuntimeName, kLibraryName})
      if (std::string beside = directory + name; Exists(beside)) return LoadFile(beside.c_str(), error);
  }
  if (void *h = LoadFile(kRuntimeName, error)) return h;
  std::string installed = directory + KELVORN_LIBDIR_FROM_BIN + "/" + kRuntimeName;
  if (!directory.empty() && Exists(installed)) return LoadFile(installed.c_str(), error);
  return nullptr;
}

void *Ordinal(const DovaruOrdinal *table, uint16_t ordinal) {
  for (const DovaruOrdinal *e = table; e->ordinal != 0; ++e)
    if (e->ordinal == ordinal) return e->address;
  return nullptr;
}

} // namespace

bool BindLibrary(const char *) {
  std::string error;
  void *library = LoadLibrary(&error);
  if (library == nullptr) {
    std::printf("kelvorn: can't load %s: %s\n", kLibraryName, error.c_str());
    return false;
  }
  auto *table = static_cast<const DovaruOrdinal *>(dlsym(library, "DovaruOrdinals"));
  if (table == nullptr) {
    std::printf("kelvorn: %s has no ordinal table\n", kLibraryName);
    dlclose(library);
    return false;
  }
  void *areaOpen = Ordinal(table, 1);
  void *openApi = Ordinal(table, 2);
  void *apiClose = Ordinal(table, 4);
  void *lastError = Ordinal(table, 13);
  void *systemError = Ordinal(table, 14);
  void *presence = Ordinal(table, 15);
  void *limits = Ordinal(table, 16);
  if (!areaOpen || !openApi || !apiClose || !lastError || !systemError || !presence || !limits) {
    std::printf("kelvorn: %s lacks ordinal 1, 2, 4, 13, 14, 15 or 16\n", kLibraryName);
    dlclose(library);
    return false;
  }
  Lib.AreaOpen = reinterpret_cast<decltype(Lib.AreaOpen)>(areaOpen);
  Lib.MsgOpenApi = reinterpret_cast<decltype(Lib.MsgOpenApi)>(openApi);
  Lib.ApiClose = reinterpret_cast<decltype(Lib.ApiClose)>(apiClose);
  Lib.lastApiError = static_cast<uint16_t *>(lastError);
  Lib.lastSystemError = static_cast<int *>(systemError);
  Lib.AreaPresence = reinterpret_cast<decltype(Lib.AreaPresence)>(presence);
  Lib.AreaLimitsGet = reinterpret_cast<decltype(Lib.AreaLimitsGet)>(limits);
  Lib.AreaPack = reinterpret_cast<decltype(Lib.AreaPack)>(Ordinal(table, 17));
  return true; // the library stays loaded for the whole run
}
