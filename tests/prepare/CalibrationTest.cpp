#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "core/prepare/Calibration.h"

namespace framestack {
namespace {

// A synthetic night on an RGGB sensor: a bias level with a column pattern, dark current with
// amp glow and hot pixels, a vignetted flat with dust rings and per-colour gains, and a sky.
struct Night {
  int W, H;
  BayerCell cell = *ParseBayerPattern("RGGB");
  std::vector<double> bias, current, flat;  // current: ADU a second
  std::vector<std::uint32_t> hot;
  Night(int w, int h, int hotPixels, unsigned seed) : W(w), H(h) {
    std::mt19937 random(seed);
    const std::size_t n = std::size_t(W) * H;
    bias.resize(n), current.resize(n), flat.resize(n);
    const double gains[3] = {0.9, 1.0, 0.8};
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const std::size_t i = std::size_t(y) * W + x;
        bias[i] = 1000 + 5 * std::sin(x * 0.7) + 2 * (x % 3);
        current[i] = 0.5 + 3.0 * std::exp(-(x + y) / 20.0);  // glow from the top-left corner
        const double u = (x - W / 2.0) / W, v = (y - H / 2.0) / H;
        double f = (1 - 0.8 * (u * u + v * v)) * gains[int(cell.Colour(x, y))];
        for (const auto& [cx, cy, r] : {std::tuple{W / 3, H / 3, 8.0}, {2 * W / 3, H / 2, 6.0}}) {
          const double d = std::hypot(x - cx, y - cy);
          if (d > r - 1.5 && d < r + 1.5) f *= 0.85;  // a dust ring
        }
        flat[i] = f;
      }
    std::uniform_int_distribution<std::uint32_t> where(0, std::uint32_t(n - 1));
    std::set<std::uint32_t> chosen;
    while (int(chosen.size()) < hotPixels) chosen.insert(where(random));
    hot.assign(chosen.begin(), chosen.end());
    for (std::uint32_t p : hot) current[p] += 200.0;
  }
  FloatFrame Frame(const std::vector<double>& values, double exposure = 0.0) const {
    FloatFrame f;
    f.Width = W, f.Height = H, f.Channels = 1, f.Pattern = cell, f.Exposure = exposure;
    f.Samples.assign(values.begin(), values.end());
    return f;
  }
  // A light of a sky of `sky` ADU seen through the flat, exposed `exposure` seconds.
  std::vector<double> Light(double sky, double exposure, double noise, std::mt19937& random) const {
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> light(bias.size());
    for (std::size_t i = 0; i < light.size(); ++i)
      light[i] = bias[i] + current[i] * exposure + sky * flat[i] + noise * gauss(random);
    return light;
  }
  std::vector<double> Dark(double exposure) const {
    std::vector<double> d(bias.size());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = bias[i] + current[i] * exposure;
    return d;
  }
};

TEST(Calibration, MastersTakeAwayBiasDarkAndFlatAsTheFloat64ReferenceDoes) {
  const Night night(120, 90, 40, 1);
  std::mt19937 random(2);
  const std::vector<double> light = night.Light(400.0, 60.0, 0.0, random);
  FloatFrame bias = night.Frame(night.bias), dark = night.Frame(night.Dark(60.0), 60.0);
  FloatFrame flat = night.Frame(night.flat);
  ASSERT_TRUE(NormaliseFlat(flat));
  // Every combination of masters against the literal formula in double precision.
  for (int mask = 1; mask < 8; ++mask) {
    FloatFrame frame = night.Frame(light, 60.0);
    CalibrationMasters m;
    if (mask & 1) m.Bias = &bias;
    if (mask & 2) m.Dark = &dark;
    if (mask & 4) m.Flat = &flat;
    Calibrate(frame, m);
    for (std::size_t i = 0; i < light.size(); ++i) {
      double v = light[i];
      if (m.Bias) v -= bias.Samples[i];
      if (m.Dark) v -= m.Bias ? dark.Samples[i] - double(bias.Samples[i]) : dark.Samples[i];
      if (m.Flat) v /= flat.Samples[i];
      ASSERT_NEAR(frame.Samples[i], v, 1e-5 * std::max(1.0, std::fabs(v)) + 2e-3)
          << "masters " << mask << " sample " << i;
    }
  }
  // With all three, the sky of each colour comes back flat: no bias pattern, glow, hot pixel
  // or dust ring.
  FloatFrame frame = night.Frame(light, 60.0);
  Calibrate(frame, {&bias, &dark, false, &flat});
  for (int colour = 0; colour < 3; ++colour) {
    float lo = 1e30f, hi = -1e30f;
    for (std::size_t p = 0; p < frame.Pixels(); ++p)
      if (ColourClassOf(frame, p, 0) == colour) lo = std::min(lo, frame.Samples[p]), hi = std::max(hi, frame.Samples[p]);
    EXPECT_LT(hi - lo, 0.05f) << "colour " << colour;
  }
}

TEST(Calibration, DarkScalingByExposureAndByNoiseRecoversTheFactor) {
  const Night night(200, 150, 60, 3);
  std::mt19937 random(4);
  // Lights of 60 s against a dark of 150 s: the factor is 0.4.
  FloatFrame bias = night.Frame(night.bias), dark = night.Frame(night.Dark(150.0), 150.0);
  for (const DarkScaling scaling : {DarkScaling::Exposure, DarkScaling::Auto}) {
    FloatFrame light = night.Frame(night.Light(300.0, 60.0, 6.0, random), 60.0);
    CalibrationMasters m;
    m.Bias = &bias, m.Dark = &dark, m.Scaling = scaling;
    const CalibrationReport report = Calibrate(light, m);
    EXPECT_NEAR(report.DarkFactor, 0.4, 0.004) << (scaling == DarkScaling::Auto ? "auto" : "exposure");
  }
}

TEST(Calibration, AFlatAtOrBelowItsFloorGivesAMissingSampleNotInfinity) {
  const Night night(40, 30, 0, 5);
  FloatFrame flat = night.Frame(night.flat);
  ASSERT_TRUE(NormaliseFlat(flat));
  flat.Samples[17] = 0.0f;
  flat.Samples[18] = 0.04f;
  std::mt19937 random(6);
  FloatFrame light = night.Frame(night.Light(500.0, 0.0, 0.0, random));
  CalibrationMasters m;
  m.Flat = &flat;
  const CalibrationReport report = Calibrate(light, m);
  EXPECT_EQ(report.FlatMissing, 2u);
  EXPECT_TRUE(std::isnan(light.Samples[17]));
  EXPECT_TRUE(std::isnan(light.Samples[18]));
  for (float v : light.Samples) EXPECT_FALSE(std::isinf(v));
}

TEST(Calibration, AFlatIsNormalisedToAMeanOfOnePerColour) {
  const Night night(64, 48, 0, 7);
  FloatFrame flat = night.Frame(night.flat);
  for (float& v : flat.Samples) v *= 20000.0f;
  ASSERT_TRUE(NormaliseFlat(flat));
  double sum[3] = {}, count[3] = {};
  for (std::size_t p = 0; p < flat.Pixels(); ++p) {
    const int k = ColourClassOf(flat, p, 0);
    sum[k] += flat.Samples[p], count[k] += 1;
  }
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(sum[k] / count[k], 1.0, 1e-5) << "colour " << k;
  FloatFrame black = night.Frame(std::vector<double>(night.flat.size(), 0.0));
  EXPECT_FALSE(NormaliseFlat(black));
}

TEST(Cosmetic, EveryHotPixelIsFoundWithFewFalseOnes) {
  const Night night(400, 300, 120, 8);
  std::mt19937 random(9);
  // A master dark of 60 s with the noise left by combining.
  std::vector<double> dark = night.Dark(60.0);
  std::normal_distribution<double> gauss(0.0, 2.0);
  for (double& v : dark) v += gauss(random);
  const std::vector<std::uint32_t> bad = FindBadPixels(night.Frame(dark), nullptr, 5.0, 5.0);
  const std::set<std::uint32_t> found(bad.begin(), bad.end());
  for (std::uint32_t p : night.hot) EXPECT_TRUE(found.count(p)) << "hot pixel " << p << " missed";
  const std::size_t falseOnes = bad.size() - night.hot.size();
  EXPECT_LE(double(falseOnes), 1e-4 * double(dark.size())) << falseOnes << " false hot pixels";
}

TEST(Cosmetic, ABadPixelTakesTheMedianOfItsSameColourNeighbours) {
  FloatFrame f;
  f.Width = 8, f.Height = 8, f.Channels = 1, f.Pattern = *ParseBayerPattern("RGGB");
  f.Samples.assign(64, 0.0f);
  for (int i = 0; i < 64; ++i) f.Samples[std::size_t(i)] = float(i);
  // Pixel (4, 4) is red: its red neighbours are two photosites away; (6, 4) is bad too.
  f.Samples[4 * 8 + 4] = 60000.0f;
  f.Samples[4 * 8 + 6] = 60000.0f;
  CorrectBadPixels(f, {4 * 8 + 4, 4 * 8 + 6});
  // Red neighbours of (4, 4) left: (2,4)=34, (4,2)=20, (4,6)=52, (2,2)=18, (6,2)=22, (2,6)=50,
  // (6,6)=54; their median is 34.
  EXPECT_EQ(f.Samples[4 * 8 + 4], 34.0f);
  EXPECT_LT(f.Samples[4 * 8 + 6], 100.0f);
}

}  // namespace
}  // namespace framestack
