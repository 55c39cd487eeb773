// Normalise's checks before its first write: an oversized result is refused at once, a cancel
// during the checks is heard, and the output checks cost the same for every frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "NormaliseFrames.h"
#include "cli/PreviewPng.h"
#include "core/base/Messages.h"
#include "core/run/OutputPaths.h"
#include "core/normalise/Normalise.h"
#include "core/run/NormaliseRun.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

struct CountingObserver : RunObserver {
  bool cancel = false;
  int polls = 0;
  int starts = 0;
  void RunStarted(std::int32_t, std::int32_t) override { ++starts; }
  bool CancelRequested() override {
    ++polls;
    return cancel;
  }
};

// An 8-bit grey TIFF of width x height whose pixel data is a hole in a sparse file.
void WriteHugeGreyTiff(const std::string& path, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out{'I', 'I'};
  test::PutU16LE(out, 42);
  test::PutU32LE(out, 8);
  const std::uint16_t entries = 8;
  const std::uint32_t pixelOffset = 8 + 2 + entries * 12 + 4;
  test::PutU16LE(out, entries);
  auto entry = [&out](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    test::PutU16LE(out, tag);
    test::PutU16LE(out, type);
    test::PutU32LE(out, 1);
    test::PutU32LE(out, value);
  };
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, pixelOffset);
  entry(277, 3, 1);
  entry(279, 4, width * height);
  test::PutU32LE(out, 0);
  test::WriteBytes(path, out);
  fs::resize_file(path, std::uintmax_t(pixelOffset) + std::uintmax_t(width) * height);
}

TEST(NormaliseChecks, RefusesAResultTooLargeForATiffFileBeforeLoadingAFrame) {
  TempDir dir;
  const std::vector<std::string> frames{dir.File("a.tif"), dir.File("b.tif")};
  for (const auto& frame : frames) WriteHugeGreyTiff(frame, 27000, 27000);
  ScopedMessageCapture messages;
  CountingObserver observer;
  EXPECT_EQ(NormaliseRun(frames, dir.Path() / "out", observer), RunOutcome::Refused);
  EXPECT_EQ(messages.Messages(),
            std::vector<std::string>{"Vysledny obrazek 27000 x 27000 je prilis velky."});
  EXPECT_EQ(observer.starts, 0);
  EXPECT_FALSE(fs::exists(dir.Path() / "out"));
}

TEST(NormaliseChecks, CancelDuringTheChecksWritesNothingAndMakesNoFolder) {
  TempDir dir;
  const std::vector<std::string> frames{dir.File("a.tif"), dir.File("b.tif"), dir.File("c.tif")};
  for (const auto& frame : frames)
    test::WriteGreyFrame(frame, 20, 10, [](int x, int) { return 1000 + x; });
  ScopedMessageCapture messages;
  CountingObserver observer;
  observer.cancel = true;
  EXPECT_EQ(NormaliseRun(frames, dir.Path() / "out", observer), RunOutcome::Cancelled);
  EXPECT_GE(observer.polls, 1);
  EXPECT_EQ(observer.starts, 0);
  EXPECT_TRUE(messages.Messages().empty());
  EXPECT_FALSE(fs::exists(dir.Path() / "out"));
}

// The file-system calls of the output checks for n frames (existing files, no content needed)
// written into one folder holding an older output of each.
std::size_t OutputCheckCalls(const fs::path& dir, int n) {
  const fs::path in = dir / ("in" + std::to_string(n));
  const fs::path out = dir / ("out" + std::to_string(n));
  fs::create_directories(in);
  fs::create_directories(out);
  std::vector<std::string> frames;
  OutputPlan plan;
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i) + ".tif";
    frames.push_back((in / name).string());
    test::WriteText(frames.back(), "frame");
    test::WriteText((out / name).string(), "older");
    plan.Add(out / name, OutputRole::NormalisedFrame);
  }
  EXPECT_EQ(plan.Check(frames, std::vector<TImgRec>(std::size_t(n))), OutputPlan::Verdict::Passed);
  return plan.FileSystemCalls();
}

// A check that compares every output with every frame grows with the square of the frames.
TEST(NormaliseChecks, OutputChecksCostTheSameForEveryFrame) {
  TempDir dir;
  const std::size_t calls100 = OutputCheckCalls(dir.Path(), 100);
  const std::size_t calls200 = OutputCheckCalls(dir.Path(), 200);
  const std::size_t calls400 = OutputCheckCalls(dir.Path(), 400);
  EXPECT_EQ(calls400 - calls200, 2 * (calls200 - calls100));
  EXPECT_LE(calls400, 3u * 400u);
}

// The same plan finds a clash with the last frame among many, whatever the order.
TEST(NormaliseChecks, OutputChecksStillFindAClashWithAnyFrame) {
  TempDir dir;
  std::vector<std::string> frames;
  OutputPlan plan;
  for (int i = 0; i < 300; ++i) {
    frames.push_back(dir.File("f" + std::to_string(i) + ".tif"));
    test::WriteText(frames.back(), "frame");
  }
  fs::create_directories(dir.Path() / "out");
  for (int i = 0; i < 300; ++i) {
    const fs::path output = dir.Path() / "out" / ("f" + std::to_string(i) + ".tif");
    if (i == 7) fs::create_hard_link(frames.back(), output);
    plan.Add(output, OutputRole::NormalisedFrame);
  }
  ScopedMessageCapture messages;
  EXPECT_EQ(plan.Check(frames, {}), OutputPlan::Verdict::Refused);
  EXPECT_EQ(messages.Messages(),
            std::vector<std::string>{"Vysledek by prepsal vstupni soubor " + frames.back() + "."});
}

// Frames that only a decoder reads (PNG here) are decoded once: the pixels the checks decoded
// are the ones normalised. Each frame is replaced on disk once the checks are done (when the
// run starts); the outputs are still those of the frames as they were checked.
struct ReplacingObserver : RunObserver {
  std::vector<std::string> frames;
  std::vector<std::uint8_t> other;
  void RunStarted(std::int32_t, std::int32_t) override {
    for (const auto& f : frames) EXPECT_TRUE(cli::WritePreviewPng(f, other, 40, 30));
  }
};

TEST(NormaliseChecks, DecodedFramesAreDecodedOnce) {
  TempDir dir;
  std::vector<std::string> frames;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> rgb(40 * 30 * 3);
    for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = std::uint8_t((k * 7 + i * 29) % 253);
    frames.push_back(dir.File("f" + std::to_string(i) + ".png"));
    ASSERT_TRUE(cli::WritePreviewPng(frames.back(), rgb, 40, 30));
  }
  ScopedMessageCapture messages;
  RunObserver plain;
  ASSERT_EQ(NormaliseRun(frames, dir.Path() / "expected", plain), RunOutcome::Done);
  ReplacingObserver replacing;
  replacing.frames = frames;
  replacing.other.assign(40 * 30 * 3, 200);
  ASSERT_EQ(NormaliseRun(frames, dir.Path() / "got", replacing), RunOutcome::Done);
  for (const auto& f : frames) {
    const std::string name = fs::path(f).filename().string() + ".tif";
    EXPECT_EQ(test::ReadBytes((dir.Path() / "got" / name).string()),
              test::ReadBytes((dir.Path() / "expected" / name).string()))
        << name;
  }
  EXPECT_TRUE(messages.Messages().empty());
}

}  // namespace
}  // namespace framestack
