// bind_shared.cpp - kelvo2: load libdovaru32.so when the program starts and
// bind entries 1 (AreaOpen), 2 (MsgOpenApi), 4 (ApiClose) and 13 (the address
// of LastApiError) through the library's ordinal table.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "tool/tool.h"

LibraryApi Lib{};

namespace {

constexpr const char *kLibraryName = "libdovaru32.so";

// The directory of the running program, so that the library beside it is
// found first; then the usual library path.
std::string BesideProgram() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  char *slash = std::strrchr(self, '/');
  if (slash == nullptr) return {};
  slash[1] = '\0';
  return std::string(self) + kLibraryName;
}

void *LoadLibrary() {
  std::string beside = BesideProgram();
  if (!beside.empty() && access(beside.c_str(), F_OK) == 0) {
    if (void *h = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
}

void *Ordinal(const DovaruOrdinal *table, uint16_t ordinal) {
  for (const DovaruOrdinal *e = table; e->ordinal != 0; ++e)
    if (e->ordinal == ordinal) return e->address;
  return nullptr;
}

} // namespace

bool BindLibrary(const char *) {
  void *library = LoadLibrary();
  if (library == nullptr) {
    std::printf("kelvorn: can't load %s: %s\n", kLibraryName, dlerror());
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
  if (!areaOpen || !openApi || !apiClose || !lastError) {
    std::printf("kelvorn: %s lacks ordinal 1, 2, 4 or 13\n", kLibraryName);
    dlclose(library);
    return false;
  }
  Lib.AreaOpen = reinterpret_cast<decltype(Lib.AreaOpen)>(areaOpen);
  Lib.MsgOpenApi = reinterpret_cast<decltype(Lib.MsgOpenApi)>(openApi);
  Lib.ApiClose = reinterpret_cast<decltype(Lib.ApiClose)>(apiClose);
  Lib.lastApiError = static_cast<uint16_t *>(lastError);
  return true; // the library stays loaded for the whole run
}
