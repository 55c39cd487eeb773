#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "NormaliseFrames.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::RunCli;
using test::TempDir;
namespace fs = std::filesystem;

void WriteFlatFrames(const TempDir& dir) {
  for (const char* name : {"a.tif", "b.tif"})
    test::WriteGreyFrame(dir.File(name), 20, 10, [](int, int) { return 1000; });
}

TEST(NormaliseCommand, WritesIntoTheFolderGivenOrIntoNormalised) {
  TempDir dir;
  WriteFlatFrames(dir);
  std::string output;
  EXPECT_EQ(
      RunCli({"normalise", "--quiet", "-o", dir.File("flat"), dir.File("a.tif"), dir.File("b.tif")},
             &output),
      0)
      << output;
  EXPECT_TRUE(fs::exists(dir.Path() / "flat" / "a.tif"));
  EXPECT_TRUE(fs::exists(dir.Path() / "flat" / "b.tif"));

  test::ScopedCurrentDir here(dir.Path());
  EXPECT_EQ(RunCli({"normalise", "a.tif", "b.tif"}, &output), 0) << output;
  EXPECT_TRUE(fs::exists(dir.Path() / "normalised" / "a.tif"));
  EXPECT_TRUE(fs::exists(dir.Path() / "normalised" / "b.tif"));
}

TEST(NormaliseCommand, RefusalIsStatusOneWithTheMessageAndMissingFramesAreUsage) {
  TempDir dir;
  WriteFlatFrames(dir);
  std::string output;
  EXPECT_EQ(RunCli({"normalise", "-o", dir.File("out"), dir.File("a.tif")}, &output), 1);
  EXPECT_NE(output.find("Oznacte prosim alespon dva soubory."), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(dir.Path() / "out"));
  EXPECT_EQ(RunCli({"normalise", "-o", dir.File("out")}, &output), 2) << output;
}

}  // namespace
}  // namespace framestack
