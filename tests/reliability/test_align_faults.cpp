// Faults during an align run: a signal, a full device, and what a killed run left in the output
// folder. The run writes its frames into a hidden folder and puts them in place only at its
// end, so whatever stops it leaves the older files as they were and nothing of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "reliability/RunFaults.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::CliOnTerminal;
using test::FilesUnder;
using test::RunCli;
using test::TempDir;
using test::With;

std::string Contents(const fs::path& file) {
  const auto bytes = test::ReadBytes(file.string());
  return std::string(bytes.begin(), bytes.end());
}

// Hidden entries (the run's staging folder, a writer's part file) included.
std::vector<std::string> EntriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct SignalCase {
  const char* name;
  int signal;
  int status;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

// Twelve frames aligned by phase correlation: time enough to act in the middle.
struct AlignInProgress : ::testing::TestWithParam<SignalCase> {
  TempDir dir;
  std::vector<std::string> frames = test::WriteTiffSeries(dir.Path(), 12, 1200, 900);
  fs::path out = dir.Path() / "aligned";
  std::vector<std::string> Args(const std::string& format) {
    return With({"align", "--align", "phase", "--format", format, "-o", out.string(),
                 "--transforms", dir.File("t.json")},
                frames);
  }
};

TEST_P(AlignInProgress, ASignalEndsTheRunWithItsStatusAndLeavesNothing) {
  for (const char* format : {"tiff", "fits"}) {
    CliOnTerminal cli(Args(format));
    ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
    cli.Signal(GetParam().signal);
    EXPECT_EQ(cli.Finish(), GetParam().status) << format << ": " << cli.Output();
    EXPECT_TRUE(cli.Exited()) << "the signal ended the program instead of cancelling the run";
    EXPECT_FALSE(fs::exists(out)) << format << ": a folder made for a run that wrote nothing";
    EXPECT_FALSE(fs::exists(dir.File("t.json"))) << format;
  }
}

TEST_P(AlignInProgress, ASignalKeepsTheOlderFrames) {
  fs::create_directories(out);
  test::WriteText((out / "frame00.tif").string(), "an older frame");
  CliOnTerminal cli(Args("tiff"));
  ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
  cli.Signal(GetParam().signal);
  EXPECT_EQ(cli.Finish(), GetParam().status) << cli.Output();
  EXPECT_EQ(EntriesOf(out), std::vector<std::string>{"frame00.tif"});
  EXPECT_EQ(Contents(out / "frame00.tif"), "an older frame");
}

INSTANTIATE_TEST_SUITE_P(Signals, AlignInProgress,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT, 130},
                                           SignalCase{"SIGTERM", SIGTERM, 143},
                                           SignalCase{"SIGHUP", SIGHUP, 129}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlignFaults, FullDeviceLeavesTheOlderFramesAndNoPartialFile) {
  for (const char* format : {"tiff", "fits"}) {
    TempDir dir;
    test::SmallTmpfs device(dir.Path() / "small", "1m");
    if (!device.Mounted()) GTEST_SKIP() << device.Reason();
    // 500 x 400 pixels: an aligned frame of 1.2 MB, more than the device holds.
    const auto frames = test::WriteTiffSeries(dir.Path(), 3, 500, 400);
    const fs::path out = dir.Path() / "small";
    const std::string older = std::string(format) == "fits" ? "frame00.fits" : "frame00.tif";
    test::WriteText((out / older).string(), "an older frame");
    std::string output;
    EXPECT_EQ(RunCli(With({"align", "--quiet", "--align", "phase", "--format", format, "-o",
                           out.string()},
                          frames),
                     &output),
              1)
        << format;
    EXPECT_NE(output.find("No space left on device"), std::string::npos) << format << ": " << output;
    EXPECT_EQ(EntriesOf(out), std::vector<std::string>{older}) << format;
    EXPECT_EQ(Contents(out / older), "an older frame") << format;
  }
}

TEST(AlignFaults, OutOfMemoryLeavesTheOlderFramesAndNothingElse) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit in an address-space limit";
#endif
  TempDir dir;
  // Phase correlation of 4000 x 3000 frames needs spectra of about 100 MB each, more than the
  // limit leaves.
  const auto frames = test::WriteTiffSeries(dir.Path(), 3, 4000, 3000);
  const fs::path out = dir.Path() / "aligned";
  fs::create_directories(out);
  test::WriteText((out / "frame00.tif").string(), "an older frame");
  std::string output;
  EXPECT_EQ(test::RunCliLimited(With({"align", "--quiet", "--align", "phase", "-o", out.string()},
                                     frames),
                                {{RLIMIT_AS, 250ll << 20}}, &output),
            1)
      << output;
  EXPECT_EQ(EntriesOf(out), std::vector<std::string>{"frame00.tif"}) << output;
  EXPECT_EQ(Contents(out / "frame00.tif"), "an older frame");
}

// The FITS writer's own text for a failed write hides the cause; a full device is named.
TEST(AlignFaults, FitsResultOnAFullDeviceSaysSo) {
  TempDir dir;
  test::SmallTmpfs device(dir.Path() / "small", "1m");
  if (!device.Mounted()) GTEST_SKIP() << device.Reason();
  // 300 x 300 pixels: a linear FITS of 1.08 MB on the small device, the result beside it.
  const auto frames = test::WriteTiffSeries(dir.Path(), 2, 300, 300);
  const fs::path small = dir.Path() / "small";
  const fs::path out = dir.Path() / "results";
  const std::string linear = (small / "lin.fits").string();
  std::string output;
  EXPECT_EQ(RunCli(With({"average", "--quiet", "-o", out.string(), "--linear", linear}, frames),
                   &output),
            1);
  EXPECT_EQ(output, "Soubor " + linear + " nelze zapsat: No space left on device\n");
  EXPECT_TRUE(EntriesOf(small).empty());
  EXPECT_FALSE(fs::exists(out));
}

// The process id of a process that has ended.
pid_t GonePid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(AlignFaults, TheNextRunSweepsWhatAKilledRunLeftInTheOutputFolder) {
  TempDir dir;
  const auto frames = test::WriteTiffSeries(dir.Path(), 3, 120, 90);
  // Copies of one frame: phase correlation refuses frames with nothing but noise in common.
  for (std::size_t i = 1; i < frames.size(); ++i)
    fs::copy_file(frames[0], frames[i], fs::copy_options::overwrite_existing);
  const fs::path out = dir.Path() / "aligned";
  const std::string gone = std::to_string(GonePid());
  // The run's own staging folder, and the FITS writer's part folder of an older version.
  const fs::path staging = out / (".framestack-align.part-" + gone + "-Ab12Cd");
  const fs::path part = out / (".frame00.fits.part-" + gone + "-Xy34Zw");
  fs::create_directories(staging);
  fs::create_directories(part);
  test::WriteText((staging / "frame00.tif").string(), "half a frame");
  test::WriteText((part / "result.fits").string(), "half a frame");
  std::string output;
  ASSERT_EQ(RunCli(With({"align", "--quiet", "--align", "phase", "--format", "fits", "-o",
                         out.string()},
                        frames),
                   &output),
            0)
      << output;
  EXPECT_EQ(EntriesOf(out),
            (std::vector<std::string>{"frame00.fits", "frame01.fits", "frame02.fits"}));
}

}  // namespace
}  // namespace framestack
