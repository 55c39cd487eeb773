// A run killed outright (SIGKILL: no handler runs) in the middle of its work leaves nothing that
// looks like a result, older outputs whole, and nothing in the temporary folder that the next
// run does not sweep away.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cli/PreviewPng.h"
#include "reliability/RunFaults.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::CliOnTerminal;
using test::FilesUnder;
using test::TempDir;

// PNG frames are decoded into the run's folder under TMPDIR; TIFF frames are read in place.
std::vector<std::string> PngSeries(const fs::path& dir, int n, int width, int height) {
  std::vector<std::string> frames;
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    for (std::size_t k = 0; k < rgb.size(); ++k)
      rgb[k] = std::uint8_t((k * 31 + std::size_t(i) * 7) % 241);
    frames.push_back((dir / ("frame" + std::to_string(i) + ".png")).string());
    EXPECT_TRUE(cli::WritePreviewPng(frames.back(), rgb, width, height));
  }
  return frames;
}

constexpr int kWidth = 1200, kHeight = 900;
// The size of a whole result or normalised frame of the series.
constexpr std::uintmax_t kWholeOutput = 192 + std::uintmax_t(kWidth) * kHeight * 6;

struct KilledCase {
  const char* name;
  bool pngFrames;  // else TIFF frames, read in place
  const char* command;
  const char* olderOutput;  // a file of an earlier run under the output folder
  // SIGKILL once the progress bar shows killAt percent; or, when fileLimit > 0, the kernel
  // kills the run (SIGXFSZ, no handler) in the write that passes fileLimit bytes of a file.
  int killAt;
  long long fileLimit;
  int frames = 8;  // enough that the run is still going when it is killed
};

void PrintTo(const KilledCase& c, std::ostream* os) {
  *os << c.name;
}

class KilledRun : public ::testing::TestWithParam<KilledCase> {
 protected:
  TempDir dir;
  fs::path tmp = dir.Path() / "tmp";
  fs::path out = dir.Path() / "out";
  std::string previousTmp;
  bool hadTmp = false;

  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(out);
    if (const char* t = std::getenv("TMPDIR")) {
      previousTmp = t;
      hadTmp = true;
    }
    setenv("TMPDIR", tmp.c_str(), 1);  // the child inherits it
  }
  void TearDown() override {
    if (hadTmp) {
      setenv("TMPDIR", previousTmp.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
};

TEST_P(KilledRun, LeavesNoPartialResultAndTheNextRunSweepsTheRest) {
  const KilledCase& c = GetParam();
  const auto frames = c.pngFrames ? PngSeries(dir.Path(), c.frames, kWidth, kHeight)
                                  : test::WriteTiffSeries(dir.Path(), c.frames, kWidth, kHeight);
  const fs::path older = out / c.olderOutput;
  test::WriteText(older.string(), "older");
  std::vector<std::string> args{c.command, "-o", out.string()};
  if (std::string(c.command) != "normalise") args.insert(args.begin() + 1, {"--jobs", "1"});
  args.insert(args.end(), frames.begin(), frames.end());
  std::vector<std::string> outputs;  // every file a whole run writes, sorted
  if (std::string(c.command) == "normalise") {
    for (const auto& frame : frames)
      outputs.push_back(fs::path(frame).filename().string() + (c.pngFrames ? ".tif" : ""));
  } else {
    outputs.push_back(c.olderOutput);
  }

  {
    CliOnTerminal cli(args, 0, c.fileLimit);
    if (c.fileLimit > 0) {
      EXPECT_EQ(cli.Finish(), 128 + SIGXFSZ) << cli.Output();
    } else {
      ASSERT_TRUE(cli.WaitForProgress(c.killAt)) << cli.Output();
      cli.Signal(SIGKILL);
      EXPECT_EQ(cli.Finish(), 128 + SIGKILL) << cli.Output();
    }
  }
  // Whatever the moment: each visible file is an output's name and either the older file as it
  // was or a whole new output; hidden leftovers are all that may remain besides.
  for (const std::string& name : FilesUnder(out)) {
    if (name.front() == '.') continue;
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), name), outputs.end()) << name;
    const auto size = fs::file_size(out / name);
    EXPECT_TRUE(size == kWholeOutput || (out / name == older && size == 5)) << name << size;
  }

  // Any next run, even one that decodes nothing, sweeps what the killed one left in TMPDIR.
  {
    fs::create_directories(dir.Path() / "small");
    const auto tiffs = test::WriteTiffSeries(dir.Path() / "small", 2, 40, 30);
    std::string output;
    EXPECT_EQ(test::RunCli(
                  {"average", "--quiet", "-o", (dir.Path() / "small").string(), tiffs[0], tiffs[1]},
                  &output),
              0)
        << output;
    for (auto& entry : fs::directory_iterator(tmp)) ADD_FAILURE() << entry.path();
  }

  // The next run of the same kind, to its end, sweeps what the killed one left in the output
  // folder, and replaces the older output.
  std::vector<std::string> quiet = args;
  quiet.insert(quiet.begin() + 1, "--quiet");
  std::string output;
  ASSERT_EQ(test::RunCli(quiet, &output), 0) << output;
  EXPECT_EQ(FilesUnder(tmp), std::vector<std::string>{});
  for (auto& entry : fs::directory_iterator(tmp)) ADD_FAILURE() << entry.path();
  EXPECT_EQ(FilesUnder(out), outputs);
  EXPECT_GT(test::ReadBytes(older.string()).size(), 5u) << "the older output was not replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KilledRun,
    ::testing::Values(
        KilledCase{"CombineOfDecodedFrames", true, "sigma-clipping", "SigmaClippingResult.tif", 1,
                   0},
        KilledCase{"CombineWhileDecoding", true, "sigma-clipping", "SigmaClippingResult.tif", 0,
                   1 << 20},
        KilledCase{"CombineWritingItsResult", false, "average", "AverageResult.tif", 0, 3 << 20},
        KilledCase{"NormaliseWritingAFrame", true, "normalise", "frame0.png.tif", 0, 3 << 20},
        KilledCase{"NormaliseWellInside", false, "normalise", "frame07.tif", 20, 0, 40}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace framestack
