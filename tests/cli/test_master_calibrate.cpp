// The master and calibrate commands from the command line: their exit statuses, usage errors,
// and a combine that names frames whose header says they are no lights.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/run/MasterRun.h"
#include "core/write/FloatFITSWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::RunCli;

// Writes a 16 x 12 single-plane float frame whose samples repeat level to level + 4 along the
// buffer, so level 100 gives 100, 101, 102, 103, 104, 100 and so on. The pattern depends only on
// the position, so it cancels when one such frame is subtracted from another.
void Frame(const std::string& path, float level, const std::string& type, double exposure) {
  std::vector<float> samples(16 * 12);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = level + float(i % 5);
  // Room for one 80-character header card and its terminating zero; the text printed here takes 30
  // characters for ordinary exposures.
  char exptime[81];
  std::snprintf(exptime, sizeof exptime, "EXPTIME = %20.3f", exposure);
  WriteFloatFits(path, 16, 12, 1, samples, {"IMAGETYP= '" + type + "'", exptime}, {});
}

// Status 2 marks a command line that is refused as such, 1 a run that fails on its files, and 0
// success, even where a warning is printed.
TEST(MasterCalibrateCommands, ExitStatusesAndWhatTheyWrite) {
  test::TempDir dir;
  std::vector<std::string> darks, lights;
  for (int k = 0; k < 3; ++k) {
    darks.push_back(dir.File("dark" + std::to_string(k) + ".fits"));
    Frame(darks.back(), 100.0f + float(k), "Dark Frame", 60);
    lights.push_back(dir.File("light" + std::to_string(k) + ".fits"));
    Frame(lights.back(), 500.0f, "Light Frame", 60);
  }
  // Differs from the other darks in its exposure, 30 against 60, so the series it joins is refused
  // and the message has to name it.
  const std::string odd = dir.File("odd.fits");
  Frame(odd, 100.0f, "Dark Frame", 30);
  const std::string master = dir.File("md.fits");
  struct Case {
    const char* What;
    std::vector<std::string> Args;
    int Status;
    const char* Says;
  };
  std::vector<std::string> mixed = {"master", "dark", "-o", master, darks[0], darks[1], odd};
  std::vector<std::string> good = {"master", "dark", "--quiet", "-o", master};
  good.insert(good.end(), darks.begin(), darks.end());
  std::vector<std::string> calibrate = {"calibrate", "--quiet", "-o", dir.File("out"), "--dark", master};
  calibrate.insert(calibrate.end(), lights.begin(), lights.end());
  // The order of the rows matters: the dark master row writes md.fits, which the calibrated row
  // then reads. The mixed series before them names the same output but has to fail.
  const Case cases[] = {
      {"an unknown kind", {"master", "lights", darks[0], darks[1]}, 2, "lights"},
      {"--dark-flat on a dark", {"master", "dark", "--dark-flat", master, darks[0], darks[1]}, 2, "--dark-flat"},
      {"a mixed series", mixed, 1, "odd.fits"},
      {"a dark master", good, 0, ""},
      {"calibrated", calibrate, 0, ""},
      {"--bad-pixels without --cosmetic", {"calibrate", "--bad-pixels", dir.File("bad.fits"), lights[0]}, 2,
       "--cosmetic"},
      {"no master", {"calibrate", "-o", dir.File("out2"), lights[0]}, 1, "master"},
      {"a combine given a dark", {"median", "--quiet", "-o", dir.File("res"), lights[0], lights[1], darks[0]}, 0,
       "dark0.fits is a dark frame"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(RunCli(c.Args, &output), c.Status) << c.What << ": " << output;
    // An empty Says is found at position 0 of any output, so those rows check the status alone.
    EXPECT_NE(output.find(c.Says), std::string::npos) << c.What << ": " << output;
  }
  // The files are checked after the loop because they are the work of several rows. Calibrated
  // lights keep their own names under out, and the run without a master leaves no out2 behind.
  EXPECT_TRUE(fs::exists(master));
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(fs::exists(dir.Path() / "out" / ("light" + std::to_string(k) + ".fits")));
  EXPECT_FALSE(fs::exists(dir.Path() / "out2"));
}

// Makes a master from three darks, gives it to a median of three lights and checks the numbers
// through the linear result, which holds the physical values before any conversion for display.
TEST(MasterCalibrateCommands, ACombineCalibratesItsLightsInItsOwnCache) {
  test::TempDir dir;
  std::vector<std::string> darks, lights;
  for (int k = 0; k < 3; ++k) {
    darks.push_back(dir.File("dark" + std::to_string(k) + ".fits"));
    Frame(darks.back(), 100.0f + float(k), "Dark Frame", 60);
    lights.push_back(dir.File("light" + std::to_string(k) + ".fits"));
    Frame(lights.back(), 500.0f + float(k), "Light Frame", 60);
  }
  const std::string master = dir.File("md.fits");
  std::vector<std::string> args = {"master", "dark", "--quiet", "-o", master};
  args.insert(args.end(), darks.begin(), darks.end());
  // Stops the test on failure, since everything below needs the master on disk.
  ASSERT_EQ(RunCli(args), 0);
  const std::string linear = dir.File("lin.fits");
  args = {"median", "--quiet", "-o", dir.File("res"), "--dark", master, "--linear", linear};
  args.insert(args.end(), lights.begin(), lights.end());
  std::string output;
  ASSERT_EQ(RunCli(args, &output), 0) << output;
  // Lights 500 + k + i % 5 less the dark 101 + i % 5: 399 + k, whose median is 400.
  const FloatFrame result = LoadPhysicalFile(linear);
  // Without this an empty result would pass, as the loop below would have nothing to compare.
  ASSERT_FALSE(result.Samples.empty());
  // Exact comparison is right here: the inputs, the master and the differences are small whole
  // numbers, which a float holds without rounding.
  for (float v : result.Samples) ASSERT_EQ(v, 400.0f);
  // Nothing calibrated is left on the user's disk.
  for (const auto& entry : fs::directory_iterator(dir.Path()))
    EXPECT_EQ(entry.path().string().find("-light"), std::string::npos) << entry.path();
  // A refused result leaves the lights uncalibrated: nothing is done before the check.
  args = {"median", "--quiet", "-o", lights[0], "--dark", master};
  // The output now names the first light itself, so the run must end with status 1 instead of
  // replacing one of its inputs.
  args.insert(args.end(), lights.begin(), lights.end());
  EXPECT_EQ(RunCli(args, &output), 1) << output;
}

}  // namespace
}  // namespace framestack
