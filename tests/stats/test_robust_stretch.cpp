// The stretch from the image's statistics (--band auto) on rendered frames whose sky, noise,
// stars, faint source and disks are known: where the sky and a faint source show, that a
// dark border, missing pixels and hot pixels do not move the band, and that solar disks keep
// their limb and active regions inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/io/IOGraphics.h"
#include "core/run/StackingRun.h"
#include "core/stats/MidtoneTransfer.h"
#include "core/stats/RobustStretch.h"
#include "core/stats/ToneTable.h"
#include "stats/RenderedFrames.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::Rendered;

constexpr int kSize = 256;
constexpr double kSkyLevel = 1000.0, kNoise = 20.0;

struct Stretched {
  ToneBand Band;
  std::vector<std::uint16_t> Shown;  // the result's G samples
};

// Average of two copies of the frame (the combined image is then the frame itself), band
// from the image.
Stretched StretchRun(const std::vector<std::uint16_t>& samples, bool blank, int threads = 3,
                     double target = kDefaultStretchTarget) {
  test::TempDir dir;
  std::vector<std::string> frames;
  for (const char* name : {"a.fits", "b.fits"}) {
    frames.push_back(dir.File(name));
    test::WriteGreyFits(frames.back(), kSize, kSize, samples, blank);
  }
  StackingOptions options;
  options.Mode = BandMode::FromImage;
  options.Threads = threads;
  options.StretchTarget = target;
  RunObserver observer;
  StackingSummary summary;
  Stretched out;
  EXPECT_EQ(StackingRun(frames, AverageOperation(), dir.File("out"), observer, options, summary),
            RunOutcome::Done);
  out.Band = summary.Band;
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(dir.File("out/AverageResult.tif"), image, buffer, 16, true, false);
  EXPECT_TRUE(image.Loaded);
  if (!image.Loaded) return out;
  for (std::size_t k = 0; k < std::size_t(kSize) * kSize; ++k)
    out.Shown.push_back(buffer.Words()[3 * k + 1]);
  return out;
}

double MedianOf(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// A star field: flat sky, 60 stars up to saturation, a faint flat patch 3 sigma above the
// sky, a few single hot pixels.
Rendered StarField(std::mt19937& rng) {
  Rendered r = test::Blank(kSize, kSize);
  test::AddBackground(r, kSkyLevel, 0.0, 0.0);
  test::AddStars(r, 60, 5 * kNoise, 60000.0, rng);
  test::AddPatch(r, 190, 70, 24, 3 * kNoise);
  test::AddNoise(r, kNoise, 0.0, rng);
  return r;
}

std::vector<std::size_t> Where(const Rendered& r, bool sky, double cx = 190, double cy = 70,
                               double radius = 20) {
  std::vector<std::size_t> at;
  for (int y = 0; y < r.H; ++y)
    for (int x = 0; x < r.W; ++x) {
      const std::size_t k = std::size_t(y) * r.W + x;
      const bool inPatch = std::hypot(x + 0.5 - cx, y + 0.5 - cy) < radius;
      if (sky ? (r.Sky[k] && x >= 16 && y >= 16 && x < r.W - 16 && y < r.H - 16) : inPatch)
        at.push_back(k);
    }
  return at;
}

// The sky at the target (within 2 %) and the faint patch at least 40 of 255 levels above it,
// for the plain frame, one with a dark border, one whose border is missing, one with hot
// pixels; the border and missing pixels move the black point by at most a tenth of the
// noise, hot pixels not the white point at all.
TEST(RobustStretch, StarFieldSkyAtTheTargetAndAFaintSourceShows) {
  std::mt19937 rng(11);
  const Rendered field = StarField(rng);
  const std::vector<std::uint16_t> clean = test::Samples(field);
  const std::vector<std::size_t> sky = Where(field, true), patch = Where(field, false);
  ASSERT_GT(sky.size(), 20000u);

  struct Variant {
    const char* name;
    int border;           // rows and columns at each edge
    std::uint16_t level;  // there; 0 with blank: missing
    bool blank;
    int hot;  // single hot pixels at 65535
  } variants[] = {{"plain", 0, 0, false, 0},
                  {"dark border", 14, 40, false, 0},
                  {"missing border", 14, 0, true, 0},
                  {"hot pixels", 0, 0, false, 12}};
  ToneBand plainBand;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    std::vector<std::uint16_t> samples = clean;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        if (x < v.border || y < v.border || x >= kSize - v.border || y >= kSize - v.border)
          samples[std::size_t(y) * kSize + x] = v.level;
    std::mt19937 where(3);
    for (int h = 0; h < v.hot; ++h) {
      std::size_t k = sky[where() % sky.size()];
      samples[k] = 65535;
    }
    const Stretched s = StretchRun(samples, v.blank);
    ASSERT_EQ(s.Shown.size(), samples.size());
    std::vector<double> skyShown, patchShown, skyByte, patchByte;
    for (std::size_t k : sky) {
      const int x = int(k % kSize), y = int(k / kSize);
      if (x < 16 || y < 16 || x >= kSize - 16 || y >= kSize - 16) continue;
      if (samples[k] == 65535) continue;
      skyShown.push_back(s.Shown[k] / 65535.0);
      skyByte.push_back(s.Shown[k] >> 8);
    }
    for (std::size_t k : patch) patchByte.push_back(s.Shown[k] >> 8);
    EXPECT_NEAR(MedianOf(skyShown), kDefaultStretchTarget, 0.02 * kDefaultStretchTarget);
    EXPECT_GE(MedianOf(patchByte) - MedianOf(skyByte), 40.0);
    if (v.border == 0 && v.hot == 0) {
      plainBand = s.Band;
      continue;
    }
    EXPECT_LE(std::abs(int(s.Band.Low) - int(plainBand.Low)), int(0.1 * kNoise));
    if (v.hot > 0) {
      EXPECT_EQ(s.Band.High, plainBand.High);
      EXPECT_LT(s.Band.High, 65535);
    }
  }
}

// Another target moves the sky there; the thread count changes nothing.
TEST(RobustStretch, TargetAndThreads) {
  std::mt19937 rng(12);
  const std::vector<std::uint16_t> samples = test::Samples(StarField(rng));
  std::mt19937 again(12);
  const std::vector<std::size_t> sky = Where(StarField(again), true);
  const Stretched one = StretchRun(samples, false, 1, 0.15);
  const Stretched many = StretchRun(samples, false, 8, 0.15);
  EXPECT_EQ(one.Shown, many.Shown);
  EXPECT_EQ(one.Band.Midtone, many.Band.Midtone);
  std::vector<double> shown;
  for (std::size_t k : sky) shown.push_back(one.Shown[k] / 65535.0);
  EXPECT_NEAR(MedianOf(shown), 0.15, 0.02 * 0.15);
}

// Solar disks: EIT-like (dark sky, limb brightening), AIA-like (a corona beyond the limb,
// bright active regions) and a limb-darkened disk that fills the frame. Fewer than 0.5 % of
// the disk's pixels are pinned to an edge of the band, and the disk shows neither dark nor
// washed out (its median between 0.2 and 0.75 of full brightness).
TEST(RobustStretch, DisksKeepLimbAndActiveRegionsInTheBand) {
  struct Disk {
    const char* name;
    double sky, radius, centre, limb, corona, noise, shot;
    std::vector<test::Region> regions;
  } disks[] = {
      {"EIT-like",
       20,
       100,
       1500,
       -0.35,
       0,
       3,
       0.5,
       {{100, 110, 9, 0.6}, {160, 140, 6, 0.5}, {120, 170, 5, 0.4}}},
      {"AIA-like",
       40,
       95,
       800,
       -0.3,
       500,
       4,
       0.7,
       {{110, 100, 8, 4.0}, {150, 160, 5, 3.0}, {90, 150, 12, 1.5}}},
      {"fills the frame",
       0,
       200,
       30000,
       0.6,
       0,
       30,
       1.0,
       {{100, 100, 10, 0.15}, {170, 150, 8, 0.2}}},
  };
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.name);
    std::mt19937 rng(21);
    Rendered r = test::Blank(kSize, kSize);
    test::AddBackground(r, d.sky, 0.0, 0.0);
    test::AddDisk(r, 128, 128, d.radius, d.centre, d.limb, d.regions, d.corona, 20.0);
    test::AddNoise(r, d.noise, d.shot, rng);
    const std::vector<std::uint16_t> samples = test::Samples(r);
    const Stretched s = StretchRun(samples, false);
    ASSERT_EQ(s.Shown.size(), samples.size());
    std::size_t disk = 0, pinned = 0;
    std::vector<double> shown;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        if (std::hypot(x + 0.5 - 128, y + 0.5 - 128) >= d.radius - 0.5) continue;
        const std::size_t k = std::size_t(y) * kSize + x;
        ++disk;
        pinned += (samples[k] <= s.Band.Low || samples[k] >= s.Band.High) ? 1 : 0;
        shown.push_back(s.Shown[k] / 65535.0);
      }
    EXPECT_LT(double(pinned), 0.005 * double(disk))
        << s.Band.Low << ":" << s.Band.High << " m " << s.Band.Midtone;
    const double median = MedianOf(shown);
    EXPECT_GT(median, 0.2);
    EXPECT_LT(median, 0.75);
  }
}

// The statistics themselves: a normal sky gives its median and sigma; a disjoint dark
// border, however large a share, is left out to the bin; a constant image keeps a band.
TEST(RobustStretch, SkyStatisticsOfHistograms) {
  BrightnessHistogram h(kBrightnessBins, 0);
  const double mean = 5000, sigma = 37;
  for (int k = 4700; k <= 5300; ++k)
    h[std::size_t(k)] = std::uint64_t(1e6 * 0.5 *
                                      (std::erfc(-(k + 0.5 - mean) / (sigma * std::sqrt(2.0))) -
                                       std::erfc(-(k - 0.5 - mean) / (sigma * std::sqrt(2.0)))));
  const SkyStatistics plain = MeasureSky(h);
  EXPECT_EQ(plain.Median, 5000);
  EXPECT_NEAR(plain.Sigma, sigma, 0.02 * sigma);
  for (std::uint64_t share : {1u, 30u, 45u}) {
    BrightnessHistogram bordered = h;
    bordered[12] += std::uint64_t(1e6 * share / 100.0);
    const SkyStatistics s = MeasureSky(bordered);
    EXPECT_EQ(s.Median, plain.Median) << share;
    EXPECT_EQ(s.Sigma, plain.Sigma) << share;
    EXPECT_EQ(ChooseRobustStretch(bordered, bordered, 0.25, 2.2).Band.Low,
              ChooseRobustStretch(h, h, 0.25, 2.2).Band.Low);
  }
  BrightnessHistogram constant(kBrightnessBins, 0);
  constant[700] = 1000;
  const RobustStretch c = ChooseRobustStretch(constant, constant, 0.25, 2.2);
  EXPECT_GE(c.Band.High - c.Band.Low, kNarrowestBand);
  EXPECT_LT(c.Band.Low, 700);
  EXPECT_GT(c.Band.High, 700);
  const RobustStretch empty =
      ChooseRobustStretch(BrightnessHistogram(kBrightnessBins, 0), BrightnessHistogram(), 0.25, 2);
  EXPECT_EQ(empty.Band.Low, kDocumentedBandLow);
  EXPECT_EQ(empty.Band.Midtone, 0.0);
}

// A disk on a dark sky: the disk's median shows at 1.8 x the target (at most 0.9), brighter
// than the sky's target would put it, while a sky alone keeps the target.
TEST(RobustStretch, DiskOnASkyShowsAboveTheSkysTarget) {
  const auto normal = [](BrightnessHistogram& h, double mean, double sigma, double count) {
    for (int k = int(mean - 6 * sigma); k <= int(mean + 6 * sigma); ++k)
      h[std::size_t(k)] += std::uint64_t(count * 0.5 *
                                         (std::erfc(-(k + 0.5 - mean) / (sigma * std::sqrt(2.0))) -
                                          std::erfc(-(k - 0.5 - mean) / (sigma * std::sqrt(2.0)))));
  };
  BrightnessHistogram sky(kBrightnessBins, 0);
  normal(sky, 1000, 20, 6e5);
  BrightnessHistogram disk = sky;
  normal(disk, 20000, 2000, 4e5);
  const struct {
    const char* name;
    const BrightnessHistogram& histogram;
    double target, shown;
  } cases[] = {
      {"disk", disk, 0.25, 0.45},
      {"disk, --target 0.4", disk, 0.4, 0.72},
      {"disk, --target 0.6", disk, 0.6, 0.9},
      {"disk, --target 0.95", disk, 0.95, 0.95},
      {"sky alone", sky, 0.25, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RobustStretch r = ChooseRobustStretch(c.histogram, c.histogram, c.target, 2.2);
    const bool isDisk = &c.histogram == &disk;
    EXPECT_EQ(r.Object, isDisk);
    const double at = isDisk ? r.ObjectMedian : r.Sky.Median;
    const double x = (at - r.Band.Low) / double(r.Band.High - r.Band.Low);
    EXPECT_NEAR(MidtoneTransfer(x, r.Band.Midtone), c.shown, 1e-9);
    if (isDisk) {
      EXPECT_NEAR(r.ObjectMedian, 20000, 100);
    }
  }
}

// A picture already toned to black beyond its corona: a fifth of the frame exactly 0, the
// corona falling from the limb to that floor with no sky of noise between, so the sky's
// clipped range takes in the whole frame and its median is the corona's. The floor is the
// sky instead: the disk is the object above it, its median shown at 1.8 x the target, the
// empty outside black. A sky of noise beside the same share of an empty border keeps its
// own statistics (the dark-border cases above).
TEST(RobustStretch, EmptyOutsideIsTheSkyOfTheDisk) {
  std::vector<std::uint16_t> samples(std::size_t(kSize) * kSize, 0);
  std::vector<double> diskShown, coronaShown;
  std::vector<std::size_t> disk, corona, outside;
  std::mt19937 rng(5);
  std::normal_distribution<double> texture(0.0, 1500.0);
  const double centre = kSize / 2.0, limb = 95.0, edge = kSize / 2.0;
  BrightnessHistogram histogram(kBrightnessBins, 0);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const std::size_t k = std::size_t(y) * kSize + x;
      const double r = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      double v = 0.0;
      if (r < limb) {
        v = 20000.0 + texture(rng);
        disk.push_back(k);
      } else if (r < edge) {
        v = 6000.0 * (edge - r) / (edge - limb);
        corona.push_back(k);
      } else {
        outside.push_back(k);
      }
      samples[k] = std::uint16_t(std::lround(std::clamp(v, 0.0, 65535.0)));
      ++histogram[samples[k]];
    }
  ASSERT_GE(outside.size() * 10, samples.size());

  const RobustStretch chosen = ChooseRobustStretch(histogram, histogram, 0.25, 2.2);
  EXPECT_TRUE(chosen.Object);
  EXPECT_EQ(chosen.Sky.Median, 0);
  EXPECT_EQ(chosen.Band.Low, 0);
  // Only the stretch takes the floor for the sky; the sky's own statistics (which the smooth
  // background's disk mask uses) keep the clipped range.
  EXPECT_GT(MeasureSky(histogram).Median, 0);
  const double place = (chosen.ObjectMedian - chosen.Band.Low) /
                       double(chosen.Band.High - chosen.Band.Low);
  EXPECT_NEAR(MidtoneTransfer(place, chosen.Band.Midtone), DiskTarget(kDefaultStretchTarget),
              1e-9);

  const Stretched s = StretchRun(samples, false);
  ASSERT_EQ(s.Shown.size(), samples.size());
  EXPECT_EQ(s.Band.Low, chosen.Band.Low);
  EXPECT_EQ(s.Band.High, chosen.Band.High);
  for (std::size_t k : disk) diskShown.push_back(s.Shown[k] / 65535.0);
  for (std::size_t k : corona) coronaShown.push_back(s.Shown[k] / 65535.0);
  EXPECT_GE(MedianOf(diskShown), DiskTarget(kDefaultStretchTarget) - 0.01);
  EXPECT_GE(MedianOf(diskShown) - MedianOf(coronaShown), 0.3);
  for (std::size_t k : outside) ASSERT_EQ(s.Shown[k], 0) << k;
}

// The midtone transfer's table: every sum of the band gives the curve's value, the median
// lands at the target, and the documented gamma table is untouched by the new member.
TEST(RobustStretch, MidtoneTableMatchesTheCurve) {
  ToneBand band{900, 20000, 2.2, MidtoneBalance(100.0 / 19100.0, 0.25)};
  ToneTable table(band);
  for (int v : {900, 901, 1000, 5000, 19999, 20000}) {
    const Rgb16 p = table.Tone(std::uint16_t(v), std::uint16_t(v), std::uint16_t(v));
    const double y = MidtoneTransfer((v - 900.0) / 19100.0, band.Midtone) * 65535.0;
    EXPECT_NEAR(p.G, y, 0.5) << v;
  }
  EXPECT_NEAR(table.Tone(1000, 1000, 1000).G / 65535.0, 0.25, 1e-4);
  EXPECT_NEAR(MidtoneTransfer(0.3, MidtoneBalance(0.3, 0.7)), 0.7, 1e-12);
}

}  // namespace
}  // namespace framestack
