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

}  // namespace
}  // namespace framestack
