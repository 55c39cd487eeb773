// The band from the image on whole runs from the command line: the demo's star field and the
// real-like solar disk both come out spanning the display range, the same at one thread and
// at many; the documented band flattens the disk, and says so, but not the star field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/io/IOGraphics.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> FramesIn(const std::string& folder) {
  std::vector<std::string> frames;
  for (auto& entry : fs::directory_iterator(folder)) frames.push_back(entry.path());
  std::sort(frames.begin(), frames.end());
  return frames;
}

struct Series {
  std::string label;
  std::string tool;  // the generator and its arguments after the folder
  std::string arguments;
  bool flatWithDocumentedBand;
};

std::vector<std::string> Make(const test::TempDir& dir, const Series& s) {
  const std::string folder = dir.File("series");
  const std::string command = "'" + s.tool + "' '" + folder + "' " + s.arguments + " >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return FramesIn(folder);
}

// The result's display levels (high bytes of G, the channel every pixel has) sorted.
std::vector<int> ShownLevels(const std::string& path) {
  TImgRec image;
  PixelBuffer pixels;
  LoadAndTransformImage(path, image, pixels, 16, true, false);
  EXPECT_TRUE(image.Loaded) << path;
  std::vector<int> levels;
  const std::size_t count = std::size_t(image.Width) * std::size_t(image.Height);
  for (std::size_t k = 0; k < count; ++k) levels.push_back(pixels.Words()[3 * k + 1] >> 8);
  std::sort(levels.begin(), levels.end());
  return levels;
}

TEST(BandRuns, FromTheImageSpansTheRangeAndTheDocumentedBandSaysWhenItIsFlat) {
  const Series series[] = {
      {"demo star field", FRAMESTACK_MAKE_SERIES, "8 160 120 tif 1", false},
      {"solar disk, 8-bit PNG", FRAMESTACK_MAKE_DISK_SERIES, "8 128 png 2", true},
      {"solar disk, FITS", FRAMESTACK_MAKE_DISK_SERIES, "8 128 fits 4", true},
  };
  for (const Series& s : series) {
    SCOPED_TRACE(s.label);
    test::TempDir dir;
    const std::vector<std::string> frames = Make(dir, s);
    ASSERT_EQ(frames.size(), 8u);
    auto run = [&](const std::string& out, std::vector<std::string> options, std::string& said) {
      std::vector<std::string> args{"sigma-clipping", "--quiet", "-o", dir.File(out)};
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), frames.begin(), frames.end());
      return test::RunCli(args, &said);
    };

    std::string said;
    ASSERT_EQ(run("documented", {}, said), 0) << said;
    EXPECT_TRUE(fs::exists(dir.File("documented/SigmaClippingResult.tif")));
    EXPECT_EQ(said.find("zplostilo obrazek") != std::string::npos, s.flatWithDocumentedBand)
        << said;
    if (s.flatWithDocumentedBand) {
      EXPECT_NE(said.find("Zkuste jas z obrazku (--band auto)."), std::string::npos) << said;
    }

    std::string one, many;
    ASSERT_EQ(run("one", {"--band", "auto", "--jobs", "1"}, one), 0) << one;
    ASSERT_EQ(run("many", {"--band", "auto", "--jobs", "9"}, many), 0) << many;
    EXPECT_EQ(one, many);
    EXPECT_EQ(one.find("zplostilo"), std::string::npos) << one;
    EXPECT_NE(one.find("Pasmo jasu z obrazku: "), std::string::npos) << one;
    const std::string result = dir.File("one/SigmaClippingResult.tif");
    EXPECT_EQ(test::ReadBytes(result), test::ReadBytes(dir.File("many/SigmaClippingResult.tif")));

    // Spanning the range: the darkest 1 % of the pixels shown in the lowest eighth of the
    // display levels and the brightest 0.1 % in the top fifth (stars, or the bright
    // structure of the disk); the median pixel (the sky, or the disk) neither black nor white;
    // at least 100 of the 256 levels in use.
    const std::vector<int> levels = ShownLevels(result);
    ASSERT_FALSE(levels.empty());
    const auto at = [&](double share) {
      return levels[std::size_t(share * double(levels.size()))];
    };
    EXPECT_LT(at(0.01), 32);
    // (The white point is the brightest 0.01 % without hot pixels: on the small FITS disk the
    // next 0.09 % - the rest of a satellite trail - lie just below it.)
    EXPECT_GT(at(0.999), 207);
    EXPECT_GE(at(0.5), 32);
    EXPECT_LE(at(0.5), 192);
    std::vector<int> distinct = levels;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GE(distinct.size(), 100u);
  }
}

TEST(BandRuns, CommandLineRefusesBadBandsAsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"average", "--band", "5:6"}, "--band: the band 5:6 is narrower than 3 units"},
      {{"median", "--band", "9000:3000"}, "expected auto or LOW:HIGH"},
      {{"average", "--gamma", "0"}, "expected a number greater than 0"},
      {{"average", "--rejection-map", "m.fits"}, "only sigma-clipping and sigma-median-clipping"},
      {{"median", "--rejection-map", "m.fits"}, "not median"},
      {{"average", "--target", "0.3"}, "--target: only with --band auto"},
      {{"average", "--band", "auto", "--target", "1"}, "expected a number between 0 and 1"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", dir.File("out"), dir.File("a.tif"), dir.File("b.tif")});
    std::string said;
    EXPECT_EQ(test::RunCli(args, &said), 2) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(dir.File("out")));
  }
}

}  // namespace
}  // namespace framestack
