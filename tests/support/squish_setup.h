// squish_setup.h - what most engine tests begin with: a scratch directory,
// the library started, a base written there from a fixture, and the base
// open through the public interface. Members are made in the order given
// and go in the reverse order: the area is closed before the library stops
// and the directory is removed.
#pragma once

#include <string>

#include "tests/support/squish_builder.h"
#include "tests/support/squish_session.h"

namespace testsupport {

struct SquishSetup {
  explicit SquishSetup(const SquishFixture &fx, const std::string &name = "area")
      : wb(fx.Write(scratch.dir(), name)), area(wb.path) {}
  SquishSetup(const SquishSetup &) = delete;
  SquishSetup &operator=(const SquishSetup &) = delete;

  SquishScratch scratch;
  ApiSession api;
  WrittenBase wb;
  SquishArea area;
};

} // namespace testsupport
