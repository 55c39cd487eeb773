// Normalise with the smooth background model on rendered frames whose background (a
// gradient and vignetting) is known: the background left is as flat as the noise allows and
// much flatter than the documented model leaves it, a bright star gets no dark halo, a solar
// disk does not bend the model, nothing is cropped, and the FITS output keeps the frame's
// header.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/io/IOGraphics.h"
#include "core/normalise/Normalise.h"
#include "core/normalise/SmoothBackground.h"
#include "core/run/NormaliseRun.h"
#include "core/run/SmoothNormaliseRun.h"
#include "stats/RenderedFrames.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::Rendered;

constexpr double kNoise = 15.0;

std::vector<double> GreenOf(const std::string& path, int& width, int& height) {
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, false);
  EXPECT_TRUE(image.Loaded) << path;
  width = image.Width;
  height = image.Height;
  std::vector<double> g;
  if (!image.Loaded) return g;
  for (std::size_t k = 0; k < std::size_t(width) * height; ++k)
    g.push_back(buffer.Words()[3 * k + 1]);
  return g;
}

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The spread (standard deviation) of the medians of 32 x 32 blocks of values over the sky
// pixels of the top-left 224 x 224 (which the documented output keeps too).
double BlockSpread(const std::vector<double>& values, int width, const Rendered& r) {
  std::vector<double> medians;
  for (int by = 0; by < 7; ++by)
    for (int bx = 0; bx < 7; ++bx) {
      std::vector<double> block;
      for (int y = by * 32; y < by * 32 + 32; ++y)
        for (int x = bx * 32; x < bx * 32 + 32; ++x)
          if (r.Sky[std::size_t(y) * r.W + x]) block.push_back(values[std::size_t(y) * width + x]);
      if (block.size() > 300) medians.push_back(Median(block));
    }
  double mean = 0;
  for (double m : medians) mean += m;
  mean /= double(medians.size());
  double sum = 0;
  for (double m : medians) sum += (m - mean) * (m - mean);
  return std::sqrt(sum / double(medians.size()));
}

struct Scene {
  const char* name;
  bool disk;
};

TEST(SmoothBackground, FlatterThanTheDocumentedModelAndNoHaloBesideABrightStar) {
  for (const Scene& scene : {Scene{"star field", false}, Scene{"solar disk", true}}) {
    SCOPED_TRACE(scene.name);
    std::mt19937 rng(7);
    Rendered r = test::Blank(256, 256);
    test::AddBackground(r, 2000.0, 0.4, 0.35);
    const std::vector<double> background = r.Truth;
    test::AddStars(r, 40, 5 * kNoise, 20000.0, rng);
    // The bright star, and the ring beside it where a model pulled up by its light would
    // leave a dark halo.
    const double sx = 60, sy = 190;
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) {
        const double d2 = (x + 0.5 - sx) * (x + 0.5 - sx) + (y + 0.5 - sy) * (y + 0.5 - sy);
        r.Truth[std::size_t(y) * 256 + x] += 50000.0 * std::exp(-d2 / (2 * 2.5 * 2.5));
        if (d2 < 16 * 16) r.Sky[std::size_t(y) * 256 + x] = 0;
      }
    if (scene.disk)
      test::AddDisk(r, 150, 110, 55, 6000.0, 0.6, {{140, 100, 6, 0.3}}, 0.0, 1.0);
    test::AddNoise(r, kNoise, 0.0, rng);
    const std::vector<std::uint16_t> samples = test::Samples(r);

    test::TempDir dir;
    std::vector<std::string> frames;
    for (const char* name : {"a.fits", "b.fits"}) {
      frames.push_back(dir.File(name));
      test::WriteGreyFits(frames.back(), 256, 256, samples, false);
    }
    RunObserver observer;
    ASSERT_EQ(NormaliseRun(frames, dir.File("documented"), observer), RunOutcome::Done);
    ASSERT_EQ(SmoothNormaliseRun(frames, dir.File("smooth"), observer, NormalisedFormat::Tiff),
              RunOutcome::Done);
    int dw = 0, dh = 0, sw = 0, sh = 0;
    const std::vector<double> documented = GreenOf(dir.File("documented/a.fits.tif"), dw, dh);
    const std::vector<double> smooth = GreenOf(dir.File("smooth/a.fits.tif"), sw, sh);
    ASSERT_EQ(dw, 250);
    ASSERT_EQ(sw, 256);  // no crop
    ASSERT_EQ(sh, 256);

    // The noise floor: the same statistic on the noise alone.
    std::vector<double> noise(r.Value.size());
    for (std::size_t k = 0; k < noise.size(); ++k) noise[k] = r.Value[k] - r.Truth[k];
    const double floor = BlockSpread(noise, 256, r);
    const double smoothSpread = BlockSpread(smooth, 256, r);
    const double documentedSpread = BlockSpread(documented, 250, r);
    EXPECT_LE(smoothSpread, 1.2 * floor) << floor << " documented " << documentedSpread;
    EXPECT_LE(2.0 * smoothSpread, documentedSpread);

    // The level stays the documented one.
    std::vector<double> sky;
    for (std::size_t k = 0; k < smooth.size(); ++k)
      if (r.Sky[k]) sky.push_back(smooth[k]);
    EXPECT_NEAR(Median(sky), double(kBackgroundLevel), 0.2 * kNoise);

    // Beside the bright star, 5 to 15 pixels from it: the residual (the star's own light
    // taken off) is not a sigma below the level.
    double sum = 0;
    int n = 0;
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) {
        const double d = std::hypot(x + 0.5 - sx, y + 0.5 - sy);
        if (d < 5 || d > 15) continue;
        const std::size_t k = std::size_t(y) * 256 + x;
        sum += smooth[k] - double(kBackgroundLevel) - (r.Truth[k] - background[k]);
        ++n;
      }
    EXPECT_GT(sum / n, -kNoise);
  }
}

// --format fits: float32, the frame's size, its cards kept with HISTORY, the same values as
// the TIFF before rounding; a frame of any size keeps every row and column.
TEST(SmoothBackground, FitsOutputKeepsSizeAndHeader) {
  std::mt19937 rng(3);
  Rendered r = test::Blank(103, 77);
  test::AddBackground(r, 900.0, 0.3, 0.2);
  test::AddNoise(r, 5.0, 0.0, rng);
  const std::vector<std::uint16_t> samples = test::Samples(r);
  test::TempDir dir;
  std::vector<std::string> frames;
  const std::vector<std::string> cards = {
      "TELESCOP= 'SOHO    '           / telescope",
      "WAVELNTH=                  195 / wavelength",
      "COMMENT a comment of the frame"};
  for (const char* name : {"a.fits", "b.fits", "c.fits"}) {
    frames.push_back(dir.File(name));
    test::WriteGreyFits(frames.back(), 103, 77, samples, false, cards);
  }
  RunObserver observer;
  ASSERT_EQ(SmoothNormaliseRun(frames, dir.File("fits"), observer, NormalisedFormat::Fits),
            RunOutcome::Done);
  ASSERT_EQ(SmoothNormaliseRun(frames, dir.File("tiff"), observer, NormalisedFormat::Tiff),
            RunOutcome::Done);
  int tw = 0, th = 0;
  const std::vector<double> tiff = GreenOf(dir.File("tiff/b.fits.tif"), tw, th);
  ASSERT_EQ(tw, 103);
  ASSERT_EQ(th, 77);

  fitsfile* file = nullptr;
  int status = 0;
  fits_open_diskfile(&file, dir.File("fits/b.fits").c_str(), READONLY, &status);
  ASSERT_EQ(status, 0);
  int bitpix = 0, naxis = 0;
  long axes[3] = {};
  fits_get_img_param(file, 3, &bitpix, &naxis, axes, &status);
  EXPECT_EQ(bitpix, FLOAT_IMG);
  EXPECT_EQ(naxis, 2);
  EXPECT_EQ(axes[0], 103);
  EXPECT_EQ(axes[1], 77);
  char value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
  fits_read_keyword(file, "TELESCOP", value, comment, &status);
  EXPECT_STREQ(value, "'SOHO    '");
  int count = 0, more = 0, history = 0;
  bool keptComment = false;
  fits_get_hdrspace(file, &count, &more, &status);
  for (int k = 1; k <= count; ++k) {
    char card[FLEN_CARD] = {};
    fits_read_record(file, k, card, &status);
    const std::string text(card);
    history += text.rfind("HISTORY", 0) == 0 ? 1 : 0;
    keptComment = keptComment || text.find("a comment of the frame") != std::string::npos;
  }
  EXPECT_GE(history, 1);
  EXPECT_TRUE(keptComment);
  std::vector<float> pixels(103 * 77);
  long first[2] = {1, 1};
  int anynull = 0;
  fits_read_pix(file, TFLOAT, first, long(pixels.size()), nullptr, pixels.data(), &anynull,
                &status);
  fits_close_file(file, &status);
  ASSERT_EQ(status, 0);
  for (int y = 0; y < 77; ++y)
    for (int x = 0; x < 103; ++x) {
      // FITS row 1 is the bottom row.
      const double f = pixels[std::size_t(76 - y) * 103 + x];
      ASSERT_NEAR(f, tiff[std::size_t(y) * 103 + x], 0.5 + 1e-3) << x << "," << y;
    }
}

}  // namespace
}  // namespace framestack

namespace framestack {
namespace {

// The command line: the smooth model and its FITS output by option; the documented model
// writes FITS too when asked, and keeps its TIFF output otherwise.
TEST(SmoothBackground, CommandLine) {
  std::mt19937 rng(5);
  Rendered r = test::Blank(40, 30);
  test::AddBackground(r, 900.0, 0.3, 0.0);
  test::AddNoise(r, 5.0, 0.0, rng);
  test::TempDir dir;
  std::vector<std::string> frames;
  for (const char* name : {"a.fits", "b.fits"}) {
    frames.push_back(dir.File(name));
    test::WriteGreyFits(frames.back(), 40, 30, test::Samples(r), false);
  }
  auto run = [&](std::vector<std::string> args, std::string& said) {
    args.insert(args.end(), frames.begin(), frames.end());
    return test::RunCli(args, &said);
  };
  std::string said;
  ASSERT_EQ(run({"normalise", "--quiet", "-o", dir.File("x"), "--format", "fits"}, said), 0)
      << said;
  EXPECT_TRUE(std::filesystem::exists(dir.File("x/a.fits")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("x/a.fits.tif")));
  ASSERT_EQ(run({"normalise", "--quiet", "-o", dir.File("t")}, said), 0) << said;
  EXPECT_TRUE(std::filesystem::exists(dir.File("t/a.fits.tif")));
  ASSERT_EQ(run({"normalise", "--quiet", "-o", dir.File("s"), "--background", "smooth",
                 "--format", "fits"},
                said),
            0)
      << said;
  EXPECT_TRUE(std::filesystem::exists(dir.File("s/a.fits")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("s/b.fits")));
}

}  // namespace
}  // namespace framestack

namespace framestack {
namespace {

// Solar frames as the real ones are: a disk that covers half the frame (whose median then lies
// on the disk, so the sky's range must be found below it), and a corona that falls off within
// a few cells of the limb, faster than the polynomial can bend. Off the disk what is left of
// the corona is a small share of its spread (the polynomial alone leaves a third of it with
// the half disk, an eighth with the corona).
TEST(SmoothBackground, SolarFramesLeaveTheSkyFlatOffTheDisk) {
  struct Case {
    const char* name;
    int size;
    double radius, corona, scale;
    double floors;  // what is left, at most this many noise floors
    double share;   // or at most this share of the spread before
  };
  for (const Case& c : {Case{"disk over half the frame", 128, 51.0, 150.0, 8.0, 0.0, 0.15},
                        Case{"corona within a few cells", 256, 60.0, 600.0, 50.0, 0.0, 0.1}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    Rendered r = test::Blank(c.size, c.size);
    test::AddBackground(r, 400.0, 0.2, 0.0);
    const double mid = c.size / 2.0;
    test::AddDisk(r, mid, mid, c.radius, c.size < 200 ? 600.0 : 6000.0, 0.6, {{mid + 10, mid - 8, 5, 0.3}}, c.corona,
                  c.scale);
    const std::vector<double> background = r.Truth;
    test::AddNoise(r, kNoise, 0.0, rng);
    test::TempDir dir;
    std::vector<std::string> frames;
    for (const char* name : {"a.fits", "b.fits"}) {
      frames.push_back(dir.File(name));
      test::WriteGreyFits(frames.back(), c.size, c.size, test::Samples(r), false);
    }
    RunObserver observer;
    ASSERT_EQ(SmoothNormaliseRun(frames, dir.File("smooth"), observer, NormalisedFormat::Tiff),
              RunOutcome::Done);
    int w = 0, h = 0;
    const std::vector<double> smooth = GreenOf(dir.File("smooth/a.fits.tif"), w, h);
    ASSERT_EQ(w, c.size);
    // 16 x 16 block medians of the sky a few pixels beyond the limb: what is left there, and
    // the same statistic of the noise alone.
    const auto spread = [&](auto value) {
      std::vector<double> medians;
      for (int by = 0; by + 16 <= c.size; by += 16)
        for (int bx = 0; bx + 16 <= c.size; bx += 16) {
          std::vector<double> block;
          for (int y = by; y < by + 16; ++y)
            for (int x = bx; x < bx + 16; ++x)
              if (std::hypot(x + 0.5 - mid, y + 0.5 - mid) > c.radius + 6)
                block.push_back(value(std::size_t(y) * c.size + x));
          if (block.size() == 256) medians.push_back(Median(block));
        }
      double mean = 0, sum = 0;
      for (double m : medians) mean += m / double(medians.size());
      for (double m : medians) sum += (m - mean) * (m - mean);
      return std::sqrt(sum / double(medians.size()));
    };
    const double floor = spread([&](std::size_t k) { return r.Value[k] - r.Truth[k]; });
    const double left = spread([&](std::size_t k) { return smooth[k]; });
    const double before = spread([&](std::size_t k) { return background[k]; });
    EXPECT_LE(left, std::max(c.floors * floor, c.share * before))
        << "noise floor " << floor << ", before " << before;
  }
}

}  // namespace
}  // namespace framestack
