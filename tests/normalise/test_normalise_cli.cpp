/*
 * Runs the normalise command through RunCli on two flat 20 x 10 grey frames and checks its exit
 * status, message and output files. The frames are written to a temporary folder, and each output
 * is loaded again and compared sample by sample with the level expected for that frame. Both
 * choices of output folder are tried, then the two ways to give too few frames.
 */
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

// Flat frames a (level 1000) and b (level 1200); b is the reference, so a's output is 3300
// and b's 3500 in every sample, which tells the outputs apart.
void WriteFlatFrames(const TempDir& dir) {
  test::WriteGreyFrame(dir.File("a.tif"), 20, 10, [](int, int) { return 1000; });
  test::WriteGreyFrame(dir.File("b.tif"), 20, 10, [](int, int) { return 1200; });
}

::testing::AssertionResult IsNormalisedFlatFrame(const fs::path& file, std::uint16_t level) {
  const test::LoadedFrame frame = test::LoadFrame(file.string());
  // A grey input comes back with three channels, so 20 x 10 x 3 = 600 samples are compared below.
  if (frame.Width != 20 || frame.Height != 10 || frame.Channels != 3)
    return ::testing::AssertionFailure() << file << " is " << frame.Width << " x " << frame.Height
                                         << " with " << frame.Channels << " channels";
  for (std::size_t i = 0; i < frame.Samples.size(); ++i)
    if (frame.Samples[i] != level)
      return ::testing::AssertionFailure()
             << file << ": sample " << i << " is " << frame.Samples[i] << ", not " << level;
  return ::testing::AssertionSuccess();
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
  EXPECT_TRUE(IsNormalisedFlatFrame(dir.Path() / "flat" / "a.tif", 3300));
  EXPECT_TRUE(IsNormalisedFlatFrame(dir.Path() / "flat" / "b.tif", 3500));

  // Without -o the folder normalised is made under the current directory, so the second run is
  // started from inside dir, with relative names.
  test::ScopedCurrentDir here(dir.Path());
  EXPECT_EQ(RunCli({"normalise", "a.tif", "b.tif"}, &output), 0) << output;
  EXPECT_TRUE(IsNormalisedFlatFrame(dir.Path() / "normalised" / "a.tif", 3300));
  EXPECT_TRUE(IsNormalisedFlatFrame(dir.Path() / "normalised" / "b.tif", 3500));
}

TEST(NormaliseCommand, RefusalIsStatusOneWithTheMessageAndMissingFramesAreUsage) {
  TempDir dir;
  WriteFlatFrames(dir);
  std::string output;
  EXPECT_EQ(RunCli({"normalise", "-o", dir.File("out"), dir.File("a.tif")}, &output), 1);
  EXPECT_NE(output.find("Oznacte prosim alespon dva soubory."), std::string::npos) << output;
  // A refused run must not leave even an empty output folder behind.
  EXPECT_FALSE(fs::exists(dir.Path() / "out"));
  EXPECT_EQ(RunCli({"normalise", "-o", dir.File("out")}, &output), 2) << output;
}

}  // namespace
}  // namespace framestack
