// Fields the first detection cannot match: few stars, faint stars, trailed and hollow
// (out-of-focus) stars. They are found again through the matched filter and aligned, while an
// unrelated field of as few stars stays refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "StarField.h"
#include "core/align/Align.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

constexpr int kW = 400, kH = 300;

using Profile = std::function<double(double dx, double dy)>;

// Every star of sky through m with the profile (scaled by the star's Peak), on a sky of 1000
// with Gaussian noise.
std::vector<float> Render(const std::vector<test::SkyStar>& sky, const AffineMatrix& m,
                          const Profile& profile, int reach, double noise, unsigned seed) {
  std::vector<double> plane(std::size_t(kW) * kH, 1000.0);
  for (const test::SkyStar& s : sky) {
    const double u = m.X(s.X, s.Y), v = m.Y(s.X, s.Y);
    for (int y = int(v) - reach; y <= int(v) + reach; ++y) {
      if (y < 0 || y >= kH) continue;
      for (int x = int(u) - reach; x <= int(u) + reach; ++x) {
        if (x < 0 || x >= kW) continue;
        plane[std::size_t(y) * kW + x] += s.Peak * profile(x - u, y - v);
      }
    }
  }
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> out(plane.size());
  for (std::size_t k = 0; k < plane.size(); ++k)
    out[k] = float(std::clamp(std::round(plane[k] + noise * g(rng)), 0.0, 65535.0));
  return out;
}

std::vector<test::SkyStar> Stars(int count, double low, double high, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<test::SkyStar> sky = std::vector<test::SkyStar>(std::size_t(count));
  for (test::SkyStar& s : sky)
    s = {40 + u(rng) * (kW - 80), 40 + u(rng) * (kH - 80), low + (high - low) * u(rng), 1.3};
  return sky;
}

FrameAlignment AlignPair(const test::TempDir& dir, const std::string& name,
                         const std::vector<float>& reference, const std::vector<float>& frame) {
  const std::string a = dir.File(name + "_a.tif"), b = dir.File(name + "_b.tif");
  SaveImageToTIFF(test::ToRgb(reference).data(), kW, kH, a);
  SaveImageToTIFF(test::ToRgb(frame).data(), kW, kH, b);
  AlignOptions options;
  const auto result = AlignSeries({a, b}, options);
  EXPECT_TRUE(result.has_value());
  return result ? (*result)[1] : FrameAlignment{};
}

TEST(SensitiveAlignment, SparseFaintTrailedAndHollowStarsAlign) {
  const Profile gaussian = [](double dx, double dy) {
    return std::exp(-(dx * dx + dy * dy) / (2 * 1.3 * 1.3));
  };
  // A trail of 14 px at 30 degrees: a line of Gaussians.
  const Profile trail = [](double dx, double dy) {
    const double c = std::cos(0.52), s = std::sin(0.52);
    const double along = c * dx + s * dy, across = -s * dx + c * dy;
    const double beyond = std::max(0.0, std::abs(along) - 7.0);
    return std::exp(-(across * across + beyond * beyond) / (2 * 1.3 * 1.3));
  };
  // A defocused star: a ring of radius 12 px, 3 px wide, with a dark centre.
  const Profile donut = [](double dx, double dy) {
    const double r = std::hypot(dx, dy) - 12.0;
    return 0.25 * std::exp(-r * r / (2 * 1.5 * 1.5));
  };
  struct Case {
    const char* name;
    int stars;
    double low, high, noise;
    Profile profile;
    int reach;
    double tolerance;  // px over the frame
  };
  const Case cases[] = {
      {"eight stars", 8, 3000, 20000, 30, gaussian, 7, 0.1},
      {"faint stars (peak SNR 3 to 10)", 60, 60, 200, 20, gaussian, 7, 0.35},
      {"trailed stars", 40, 3000, 20000, 30, trail, 16, 0.3},
      {"hollow stars", 25, 4000, 20000, 30, donut, 18, 0.3},
  };
  test::TempDir dir;
  const AffineMatrix truth = test::Similarity(kW, kH, 3.0, 1.0, 6.3, -4.7, false);
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sky = Stars(c.stars, c.low, c.high, seed++);
    const auto reference = Render(sky, {}, c.profile, c.reach, c.noise, seed++);
    const auto frame = Render(sky, truth, c.profile, c.reach, c.noise, seed++);
    const FrameAlignment found = AlignPair(dir, "case" + std::to_string(seed), reference, frame);
    ASSERT_TRUE(found.Aligned) << found.Reason;
    EXPECT_LT(test::GridError(found.Matrix, truth, kW, kH), c.tolerance);
  }
  // Another field of eight stars is no match, at either try.
  const Profile& g = gaussian;
  const auto one = Render(Stars(8, 3000, 20000, 101), {}, g, 7, 30, 102);
  const auto other = Render(Stars(8, 3000, 20000, 103), {}, g, 7, 30, 104);
  const FrameAlignment refused = AlignPair(dir, "unrelated", one, other);
  EXPECT_FALSE(refused.Aligned);
  EXPECT_FALSE(refused.Reason.empty());
}

// The second try's filter width follows the stars' profile, however bright they are (the count
// of pixels above the threshold does not) and however few; hollow stars, whose rings and
// blends show no profile's width, leave the fallback.
TEST(SensitiveAlignment, FilterWidthFollowsTheStarsProfile) {
  const auto gaussian = [](double sigma) -> Profile {
    return [sigma](double dx, double dy) {
      return std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
    };
  };
  const Profile ring = [](double dx, double dy) {
    const double r = std::hypot(dx, dy) - 12.0;
    return std::exp(-r * r / (2 * 1.5 * 1.5));
  };
  struct Case {
    const char* name;
    Profile profile;
    int stars;
    double low, high;
    bool apart;       // one star to a cell of 100 x 100 px, none overlapping another
    unsigned seed;    // of the sky; its noise the next
    double expected;  // the filter's sigma in px
  };
  const Case cases[] = {
      {"sharp stars", gaussian(1.3), 12, 3000, 20000, true, 40, 1.3},
      {"wide stars", gaussian(2.4), 12, 3000, 20000, true, 42, 2.4},
      {"three wide bright stars", gaussian(3.3), 3, 20000, 40000, true, 44, 3.3},
      {"two faint wide stars", gaussian(3.3), 2, 300, 400, true, 46, 3.3},
      {"too wide for the filter", gaussian(8.0), 4, 3000, 6000, true, 48, 6.0},
      {"hollow stars", ring, 8, 3000, 6000, true, 50, 1.5},
      // Overlapping rings, some found at first with widths of 12 px and more.
      {"hollow stars, some blended", ring, 25, 1000, 5000, false, 47, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<test::SkyStar> sky = Stars(c.stars, c.low, c.high, c.seed);
    for (int k = 0; c.apart && k < c.stars; ++k) {
      sky[std::size_t(k)].X = 50 + 100 * (k % 4) + (sky[std::size_t(k)].X - kW / 2) / 10;
      sky[std::size_t(k)].Y = 50 + 100 * (k / 4) + (sky[std::size_t(k)].Y - kH / 2) / 10;
    }
    const auto image = Render(sky, {}, c.profile, 30, c.apart ? 10 : 30, c.seed + 1);
    const AlignOptions first;
    const auto stars = DetectStars(image, kW, kH, first);
    EXPECT_NEAR(SensitiveOptions(first, stars, 1.5).SmoothSigma, c.expected, 0.05 * c.expected);
  }
}

// A sparse field like a small telescope's CCD frame: two bright, wide stars (sigma 3.3 px), one
// moderate and a few faint fuzzy ones near the noise, and a copy moved by a sub-pixel shift
// with fresh noise. Too few stars for the first try; through the filter the faint stars'
// centres scatter by most of a pixel, and the transform must follow the bright ones.
TEST(SensitiveAlignment, SparseFieldOfFaintWideStarsAlignsOnItsBrightOnes) {
  const Profile wide = [](double dx, double dy) {
    return std::exp(-(dx * dx + dy * dy) / (2 * 3.3 * 3.3));
  };
  const std::vector<test::SkyStar> sky = {
      {318.4, 61.7, 1400, 3.3}, {92.2, 238.5, 1000, 3.3}, {291.6, 152.3, 50, 3.3},
      {61.3, 33.8, 25, 3.3},    {203.7, 196.1, 18, 3.3},  {247.2, 72.6, 14, 3.3},
      {146.9, 118.4, 12, 3.3},
  };
  const AffineMatrix truth = test::Similarity(kW, kH, 0.0, 1.0, 2.37, -1.62, false);
  test::TempDir dir;
  const auto reference = Render(sky, {}, wide, 15, 7.4, 61);
  const auto frame = Render(sky, truth, wide, 15, 7.4, 62);
  const FrameAlignment found = AlignPair(dir, "sparse_wide", reference, frame);
  ASSERT_TRUE(found.Aligned) << found.Reason;
  EXPECT_LT(test::GridError(found.Matrix, truth, kW, kH), 0.05);
}

}  // namespace
}  // namespace framestack
