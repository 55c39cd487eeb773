// Frame quality measured on rendered Moffat stars of known width, shape and sky.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include "core/align/Quality.h"

namespace framestack {
namespace {

// Renders star fields from known parameters and checks that MeasureQuality recovers them. A field
// sets width, roundness, turn, Moffat beta, sky level and noise sigma for a whole image; Render
// draws it and the first test compares the measured values with the field's own. The second test
// feeds noise alone and expects no stars. Seeds are fixed, so a failure repeats.
struct Field {
  double fwhm, roundness, degrees, beta, sky, noise;
};

// 30 stars on a grid (no blends), peaks 2000 .. 20000, sampled at the pixel centres.
std::vector<float> Render(const Field& f, int width, int height, unsigned seed) {
  std::vector<double> plane(std::size_t(width) * height, f.sky);
  // A Moffat profile has FWHM = k * alpha, so dividing by k turns a width into alpha. The two axes
  // average to the requested width: fwhm 4 with roundness 0.7 gives 4.71 and 3.29 px.
  const double k = 2.0 * std::sqrt(std::pow(2.0, 1.0 / f.beta) - 1.0);
  const double major = f.fwhm * 2.0 / (1.0 + f.roundness) / k;  // alpha of the major axis
  const double minor = major * f.roundness;
  const double a = f.degrees * std::numbers::pi / 180.0, c = std::cos(a), s = std::sin(a);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int gy = 0; gy < 5; ++gy) {
    for (int gx = 0; gx < 6; ++gx) {
      const double x0 = 40.0 + gx * 80.0 + u(rng), y0 = 30.0 + gy * 80.0 + u(rng);
      const double peak = 2000.0 + 18000.0 * u(rng);
      // The writes are unchecked, so the 41 px stamp must fit the plane: at 480 x 380, x reaches
      // 460 at most and y 370.
      for (int y = int(y0) - 20; y <= int(y0) + 20; ++y) {
        for (int x = int(x0) - 20; x <= int(x0) + 20; ++x) {
          const double dx = x - x0, dy = y - y0;
          const double p = (c * dx + s * dy) / major, q = (-s * dx + c * dy) / minor;
          plane[std::size_t(y) * width + x] += peak * std::pow(1.0 + p * p + q * q, -f.beta);
        }
      }
    }
  }
  // Noise is drawn after the stars, whose draws do not depend on the field, so one seed puts the
  // same stars in each field.
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> out(plane.size());
  for (std::size_t i = 0; i < plane.size(); ++i)
    out[i] = float(std::round(plane[i] + f.noise * g(rng)));
  return out;
}

TEST(FrameQuality, FwhmRoundnessAndSkyOfRenderedMoffatStars) {
  const Field fields[] = {
      {3.0, 1.0, 0.0, 3.0, 1000.0, 10.0},   {4.5, 1.0, 0.0, 2.5, 500.0, 20.0},
      {2.2, 1.0, 0.0, 4.0, 2000.0, 8.0},    {4.0, 0.7, 30.0, 3.0, 1000.0, 10.0},
      {6.0, 0.85, 120.0, 2.0, 800.0, 15.0},
  };
  const int width = 480, height = 380;  // 80 px between stars
  for (const Field& f : fields) {
    const auto image = Render(f, width, height, 7);
    AlignOptions options;
    const FrameQuality q = MeasureQuality(image, width, height, options);
    EXPECT_EQ(q.Stars, 30) << f.fwhm;
    EXPECT_GE(q.Measured, 28) << f.fwhm;
    EXPECT_NEAR(q.Fwhm, f.fwhm, 0.03 * f.fwhm) << f.fwhm << " " << f.roundness;
    EXPECT_NEAR(q.Roundness, f.roundness, 0.03) << f.fwhm << " " << f.roundness;
    EXPECT_NEAR(q.Background, f.sky, 0.2 * f.noise) << f.fwhm;
    EXPECT_NEAR(q.Noise, f.noise, 0.15 * f.noise) << f.fwhm;
  }
}

TEST(FrameQuality, AnEmptySkyHasNoStarsAndNoWidth) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> sky(200 * 150);
  for (float& v : sky) v = float(std::round(700.0 + 12.0 * g(rng)));
  const FrameQuality q = MeasureQuality(sky, 200, 150, AlignOptions{});
  EXPECT_EQ(q.Stars, 0);
  EXPECT_EQ(q.Measured, 0);
  // Without stars the width is exactly zero, not NaN.
  EXPECT_EQ(q.Fwhm, 0.0);
  EXPECT_NEAR(q.Background, 700.0, 3.0);
  EXPECT_NEAR(q.Noise, 12.0, 2.0);
}

}  // namespace
}  // namespace framestack
