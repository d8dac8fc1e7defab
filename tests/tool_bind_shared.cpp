// kelvo2's library binding: a libdovaru32 beside the program is the one it
// uses, and one there that cannot be loaded is reported with the loader's
// reason instead of being passed over for another copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::ProgramResult;
using testsupport::RunProgram;
using testsupport::TempDir;
namespace fs = std::filesystem;

class Kelvo2Binding : public testing::Test {
protected:
  void SetUp() override {
    program_ = dir_.Path("kelvo2");
    fs::copy_file(KELVO2_BIN, program_);
    fs::permissions(program_, fs::perms::owner_all);
    dir_.WriteFile("squish.cfg", "EchoArea FIDO.TEST " + dir_.Path("fido") + " -$\n");
  }
  // The pattern selects an area whose base does not exist: the library is
  // bound before any area is tried, and no base is created.
  ProgramResult Run() {
    return RunProgram(program_, {"-S" + dir_.Path("squish.cfg"), "FIDO.TEST"},
                      {{"LD_LIBRARY_PATH", BUILD_DIR}});
  }
  TempDir dir_;
  std::string program_;
};

TEST_F(Kelvo2Binding, ABrokenLibraryBesideTheProgramIsReportedWithTheLoadersReason) {
  // Each name kelvo2 looks for beside itself; a good library is on
  // LD_LIBRARY_PATH all the while and must not be taken instead.
  for (const char *name : {"libdovaru32.so.1", "libdovaru32.so"}) {
    SCOPED_TRACE(name);
    dir_.WriteFile(name, std::string(256, 'x'));
    ProgramResult r = Run();
    const std::string expected = "Kelvorn/2 BETA-3\n\nkelvorn: can't load libdovaru32.so: " + dir_.Path(name) + ": ";
    EXPECT_EQ(r.output.rfind(expected, 0), 0u) << r.output;
    EXPECT_NE(r.output.find("invalid ELF header"), std::string::npos) << r.output;
    EXPECT_EQ(r.status, 69);
    fs::remove(dir_.Path(name));
  }
}

TEST_F(Kelvo2Binding, TheDevelopmentNameAloneBesideTheProgramIsLoaded) {
  fs::copy_file(std::string(BUILD_DIR) + "/libdovaru32.so.1", dir_.Path("libdovaru32.so"));
  ProgramResult r = RunProgram(program_, {"-S" + dir_.Path("squish.cfg"), "FIDO.TEST"}, {{"LD_LIBRARY_PATH", ""}});
  EXPECT_EQ(r.output.find("can't load"), std::string::npos) << r.output;
  EXPECT_NE(r.status, 69);
}

} // namespace
