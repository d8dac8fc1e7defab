// fake_lib.h - points the tool's library binding (Lib) at the fake library
// of fake_area.h for the life of a scope. Only for tests linked with the
// tool's objects.
#pragma once

#include "tests/support/fake_area.h"
#include "tool/tool.h"

namespace testsupport {

class ScopedFakeLibrary {
public:
  ScopedFakeLibrary() : saved_(Lib) {
    fakelib::Reset();
    Lib.AreaOpen = &fakelib::AreaOpen;
    Lib.MsgOpenApi = &fakelib::MsgOpenApi;
    Lib.ApiClose = &fakelib::ApiClose;
    Lib.lastApiError = &fakelib::lastApiError;
    Lib.lastSystemError = &fakelib::lastSystemError;
    Lib.AreaPresence = &fakelib::AreaPresence;
    Lib.AreaLimitsGet = &FakeArea::LimitsGet;
    Lib.AreaPack = nullptr; // the fake areas are never packed
  }
  ~ScopedFakeLibrary() {
    Lib = saved_;
    fakelib::Reset();
  }
  ScopedFakeLibrary(const ScopedFakeLibrary &) = delete;
  ScopedFakeLibrary &operator=(const ScopedFakeLibrary &) = delete;

private:
  LibraryApi saved_;
};

} // namespace testsupport
