/*
 * Drives the combine commands through RunCli and checks the exit code, the printed text and the
 * files left on disk. CliSeries writes a seeded random series into its own temporary folder and
 * puts the frame paths after the command and its options. Expected pixels come from
 * LiteralCombine, so results are held against a separate computation of the same frames. Output
 * files are compared as bytes, and the preview is decoded by ReadPng and compared channel by
 * channel.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "CombineFixtures.h"
#include "LiteralReference.h"
#include "core/run/StackingRun.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack::test {
namespace {

namespace fs = std::filesystem;

struct CliSeries {
  TempDir dir;
  std::vector<std::string> frames;
  CliSeries(std::size_t count, std::int32_t W, std::int32_t H, unsigned seed) {
    std::mt19937 rng(seed);
    frames = WriteRandomSeries(dir.Path().string(), "frame", count, W, H, {3, 16, false}, rng);
  }
  // The caller passes the command first and then its options; the frames go last, as positional
  // arguments.
  std::vector<std::string> Args(std::vector<std::string> head) const {
    head.insert(head.end(), frames.begin(), frames.end());
    return head;
  }
};

TEST(CombineCli, EachMethodWritesTheLiteralResultByteForByte) {
  CliSeries s(8, 41, 47, 1);
  const CombineOperation* ops[] = {&AverageOperation(), &MedianOperation(),
                                   &SigmaClippingOperation(), &SigmaMedianClippingOperation()};
  for (const CombineOperation* op : ops) {
    LiteralResult literal = LiteralCombine(s.frames, *op);
    const std::string expected = s.dir.File(std::string("expected-") + op->ResultFileName);
    // The expected pixels become a TIFF through SaveImageToTIFF, so the byte comparison below
    // covers the file's structure as well as its pixels.
    SaveImageToTIFF(literal.Pixels.data(), literal.Width, literal.Height, expected);
    // One job and fifteen must give identical bytes: the result may not depend on how the work is
    // split.
    for (const char* jobs : {"1", "15"}) {
      const fs::path out = s.dir.Path() / ("out" + std::string(jobs));
      std::string output;
      EXPECT_EQ(RunCli(s.Args({op->Command, "-o", out.string(), "--jobs", jobs}), &output), 0)
          << output;
      EXPECT_EQ(ReadBytes((out / op->ResultFileName).string()), ReadBytes(expected))
          << op->Command << " --jobs " << jobs;
    }
  }
}

TEST(CombineCli, ResultsGoToResultsInTheCurrentFolderByDefault) {
  CliSeries s(2, 5, 3, 2);
  const fs::path work = s.dir.Path() / "work";
  fs::create_directory(work);
  ScopedCurrentDir cd(work);
  std::string output;
  ASSERT_EQ(RunCli(s.Args({"median", "--quiet"}), &output), 0) << output;
  EXPECT_TRUE(fs::exists(work / "results" / "MedianResult.tif"));
  EXPECT_EQ(output, "");
}

TEST(CombineCli, RefusalsExitWithOneAndTheMessage) {
  // Seven frames are one short of the eight that both sigma methods ask for, yet enough for the
  // other two.
  CliSeries s(7, 5, 3, 3);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"average", s.frames[0]}, "Oznacte prosim alespon dva soubory."},
      {{"median"}, "Oznacte prosim alespon dva soubory."},
      {s.Args({"sigma-clipping"}), "Oznacte prosim alespon osm souboru."},
      {s.Args({"sigma-median-clipping"}), "Oznacte prosim alespon osm souboru."},
      {{"average", s.frames[0], s.dir.File("gone.tif")},
       "Soubor " + s.dir.File("gone.tif") + " nebyl nalezen."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Position 1 is just after the command name, which must stay first; for the bare "median" it
    // is also the end of the list.
    args.insert(args.begin() + 1, {"-o", s.dir.File("out")});
    std::string output;
    EXPECT_EQ(RunCli(args, &output), 1) << output;
    EXPECT_EQ(output, c.message + "\n");
  }
  EXPECT_FALSE(fs::exists(s.dir.Path() / "out"));
  std::string output;
  // Exit code 2 marks a command line that cannot be accepted, while 1 above marks a run refused
  // because of its frames.
  EXPECT_EQ(RunCli({"average", "--jobs", "-3", s.frames[0], s.frames[1]}, &output), 2) << output;
  EXPECT_EQ(RunCli({"average", "--no-such-option"}, &output), 2) << output;
}

// On failure the result is empty and W and H may keep the caller's values, so start them at 0 and
// check them before indexing the pixels.
std::vector<std::uint8_t> ReadPng(const std::string& path, std::int32_t& W, std::int32_t& H) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, so pixel k starts at byte 3 * k; a row 7 pixels
  // wide takes 21 bytes.
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  W = std::int32_t(image.width);
  H = std::int32_t(image.height);
  return rgb;
}

TEST(CombineCli, PreviewIsTheHighBytesOfTheResult) {
  CliSeries s(3, 7, 33, 4);
  const std::string preview = s.dir.File("view.png");
  std::string output;
  ASSERT_EQ(RunCli(s.Args({"average", "-o", s.dir.File("out"), "--preview", preview}), &output), 0)
      << output;
  LiteralResult literal = LiteralCombine(s.frames, AverageOperation());
  std::int32_t W = 0, H = 0;
  auto rgb = ReadPng(preview, W, H);
  ASSERT_EQ(W, 7);
  ASSERT_EQ(H, 33);
  for (std::size_t k = 0; k < literal.Pixels.size(); ++k) {
    // The shift drops the low byte without rounding: a level of 14000 must show as 54, although
    // 14000 / 256 is 54.69.
    ASSERT_EQ(rgb[3 * k], literal.Pixels[k].R >> 8) << k;
    ASSERT_EQ(rgb[3 * k + 1], literal.Pixels[k].G >> 8) << k;
    ASSERT_EQ(rgb[3 * k + 2], literal.Pixels[k].B >> 8) << k;
  }
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(s.dir.Path()))
    files += e.path().extension() == ".tmp";
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace framestack::test
