#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "StarField.h"
#include "core/align/Align.h"
#include "core/base/Messages.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

constexpr int kW = 480, kH = 360;

struct TransformCase {
  const char* name;
  double degrees, scale, shiftX, shiftY;
  bool mirror;
};

// The sky around the frame, so that rotated and shifted frames see stars everywhere.
std::vector<test::SkyStar> Sky(unsigned seed, int count = 260) {
  return test::RandomSky(count, -200, -200, kW + 200, kH + 200, seed);
}

TEST(StarAlignment, RecoversKnownTransforms) {
  const TransformCase cases[] = {
      {"shift", 0.0, 1.0, 31.4, -17.2, false},
      {"rotation", 37.0, 1.0, 5.5, 12.25, false},
      {"half turn", 180.0, 1.0, -20.0, 8.0, false},
      {"mirror", 0.0, 1.0, 10.0, 3.0, true},
      {"mirror rotated", 123.0, 0.99, -15.0, -9.0, true},
      {"scale and rotation", 251.0, 1.02, 40.0, 30.0, false},
  };
  const auto sky = Sky(7);
  AlignOptions options;
  const auto reference = test::RenderSky(sky, {}, kW, kH, 30.0, 1);
  const auto refStars = DetectStars(reference, kW, kH, options);
  ASSERT_GE(refStars.size(), 50u);
  for (const TransformCase& c : cases) {
    AffineMatrix truth = test::Similarity(kW, kH, c.degrees, c.scale, c.shiftX, c.shiftY, c.mirror);
    const auto frame = test::RenderSky(sky, truth, kW, kH, 30.0, 2);
    const auto stars = DetectStars(frame, kW, kH, options);
    FrameAlignment found = MatchStars(refStars, stars, kW, kH, kW, kH, options);
    ASSERT_TRUE(found.Aligned) << c.name << ": " << found.Reason;
    EXPECT_LT(test::GridError(found.Matrix, truth, kW, kH), 0.02) << c.name;
    EXPECT_GE(found.Matched, 30) << c.name;
    EXPECT_LT(found.Rms, 0.1) << c.name;
    EXPECT_EQ(found.Matrix.Determinant() < 0, c.mirror) << c.name;
  }
}

TEST(StarAlignment, AffineOptionFitsAShear) {
  const auto sky = Sky(11);
  AffineMatrix truth = test::Similarity(kW, kH, 20.0, 1.0, 4.0, -6.0, false);
  truth.B += 0.01;  // a slight shear no similarity can follow
  AlignOptions options;
  const auto refStars = DetectStars(test::RenderSky(sky, {}, kW, kH, 30.0, 3), kW, kH, options);
  const auto stars = DetectStars(test::RenderSky(sky, truth, kW, kH, 30.0, 4), kW, kH, options);
  FrameAlignment similarity = MatchStars(refStars, stars, kW, kH, kW, kH, options);
  options.Model = TransformModel::Affine;
  FrameAlignment affine = MatchStars(refStars, stars, kW, kH, kW, kH, options);
  ASSERT_TRUE(affine.Aligned) << affine.Reason;
  EXPECT_LT(test::GridError(affine.Matrix, truth, kW, kH), 0.02);
  EXPECT_GT(test::GridError(similarity.Matrix, truth, kW, kH), 0.3);
  // A similarity cannot follow the shear: with a tight residual limit the frame is refused.
  options.Model = TransformModel::Similarity;
  options.MaxRms = 0.05;
  FrameAlignment refused = MatchStars(refStars, stars, kW, kH, kW, kH, options);
  EXPECT_FALSE(refused.Aligned);
  EXPECT_NE(refused.Reason.find("residual too large"), std::string::npos) << refused.Reason;
}

// Two unrelated star lists: a sparse pair shares too few stars to match at all; a crowded
// pair meets by chance in more stars than the minimum, and the refusal must say that the
// match failed the chance test, not that there were too few.
TEST(StarMatching, UnrelatedFieldsAreRefusedWithTheReason) {
  const struct {
    const char* name;
    int stars, size;
    const char* reason;
  } cases[] = {
      {"sparse", 40, 1000, "too few matched stars ("},
      {"crowded", 1500, 300, "the matched stars could be a chance alignment ("},
  };
  for (const auto& c : cases) {
    auto field = [&](unsigned seed) {
      std::mt19937_64 rng(seed);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      std::vector<Star> stars(std::size_t(c.stars));
      for (int i = 0; i < c.stars; ++i)
        stars[std::size_t(i)] = {u(rng) * c.size, u(rng) * c.size, 1e6 - i, 9};
      return stars;
    };
    FrameAlignment found = MatchStars(field(1), field(2), c.size, c.size, c.size, c.size, {});
    EXPECT_FALSE(found.Aligned) << c.name;
    EXPECT_EQ(found.Reason.rfind(c.reason, 0), 0u) << c.name << ": " << found.Reason;
  }
}

TEST(StarDetection, HotPixelsCosmicRaysAndATrailAreNotStars) {
  const auto sky = test::RandomSky(60, 20, 20, kW - 20, kH - 20, 5);
  auto frame = test::RenderSky(sky, {}, kW, kH, 30.0, 6);
  struct Spot {
    int x, y;
  };
  std::vector<Spot> hot;
  for (int k = 0; k < 40; ++k)
    hot.push_back({15 + (k * 97) % (kW - 30), 15 + (k * 53) % (kH - 30)});
  for (const Spot& p : hot) frame[std::size_t(p.y) * kW + p.x] = 60000;
  // Pairs of hot pixels side by side, and short cosmic-ray streaks.
  for (int k = 0; k < 10; ++k) {
    int x = 30 + 40 * k, y = 40 + 25 * k;
    frame[std::size_t(y) * kW + x] = frame[std::size_t(y) * kW + x + 1] = 50000;
    for (int t = 0; t < 8; ++t) frame[std::size_t(y + 10 + t) * kW + x + t] = 52000;
  }
  // A satellite trail across the frame.
  for (int x = 0; x < kW; ++x) {
    double yc = 30 + 0.5 * x;
    for (int y = int(yc) - 3; y <= int(yc) + 3; ++y)
      frame[std::size_t(y) * kW + x] += float(9000.0 * std::exp(-(y - yc) * (y - yc) / 1.5));
  }
  AlignOptions options;
  const auto stars = DetectStars(frame, kW, kH, options);
  for (const Star& s : stars) {
    double nearest = 1e9;
    for (const auto& t : sky) nearest = std::min(nearest, std::hypot(t.X - s.X, t.Y - s.Y));
    // Two stars that touch make one detection between them; nothing else may be found.
    EXPECT_LT(nearest, 3.0) << "a detection at " << s.X << ", " << s.Y << " is no star";
  }
  // The stars themselves are found (a few lie on the trail or touch each other).
  EXPECT_GE(stars.size(), 50u);
  EXPECT_LE(stars.size(), sky.size());
}

TEST(StarDetection, CentroidsAreSubPixel) {
  std::vector<test::SkyStar> sky;
  for (int k = 0; k < 30; ++k)
    sky.push_back(
        {40.0 + 70.0 * (k % 6) + 0.137 * k, 40.0 + 60.0 * (k / 6) + 0.291 * k, 8000, 1.3});
  AlignOptions options;
  const auto stars = DetectStars(test::RenderSky(sky, {}, kW, kH, 20.0, 9), kW, kH, options);
  ASSERT_EQ(stars.size(), sky.size());
  for (const Star& s : stars) {
    double best = 1e9;
    for (const auto& t : sky) best = std::min(best, std::hypot(t.X - s.X, t.Y - s.Y));
    EXPECT_LT(best, 0.03);
  }
}

// Frames on disk: the reference, one shifted frame, one of another part of the sky.
TEST(AlignSeries, AFrameWithoutOverlapIsNamedAndLeftOut) {
  test::TempDir dir;
  const auto sky = Sky(21);
  const auto elsewhere = test::RandomSky(200, 0, 0, kW, kH, 99);
  AffineMatrix shift = test::Similarity(kW, kH, 90.0, 1.0, 12.0, -7.0, false);
  std::vector<std::vector<float>> planes = {test::RenderSky(sky, {}, kW, kH, 30.0, 1),
                                            test::RenderSky(sky, shift, kW, kH, 30.0, 2),
                                            test::RenderSky(elsewhere, {}, kW, kH, 30.0, 3)};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    names.push_back(dir.File("f" + std::to_string(i) + ".tif"));
    SaveImageToTIFF(test::ToRgb(planes[i]).data(), kW, kH, names.back());
  }
  names.push_back(dir.File("missing.tif"));
  ScopedMessageCapture messages;
  std::vector<std::vector<FrameAlignment>> runs;
  for (int threads : {1, 4}) {
    AlignOptions options;
    options.Threads = threads;
    int calls = 0;
    auto result = AlignSeries(names, options, [&](int done, int total) {
      ++calls;
      EXPECT_EQ(total, 4);
      EXPECT_LE(done, total);
      return true;
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 4u);
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE((*result)[0].Aligned);
    EXPECT_EQ((*result)[0].Matrix, AffineMatrix{});
    EXPECT_EQ((*result)[0].Width, kW);
    ASSERT_TRUE((*result)[1].Aligned) << (*result)[1].Reason;
    EXPECT_LT(test::GridError((*result)[1].Matrix, shift, kW, kH), 0.02);
    EXPECT_FALSE((*result)[2].Aligned);
    EXPECT_NE((*result)[2].Reason.find("the matched stars could be a chance alignment"),
              std::string::npos)
        << (*result)[2].Reason;
    EXPECT_FALSE((*result)[3].Aligned);
    EXPECT_EQ((*result)[3].Reason, "file not found");
    runs.push_back(*result);
  }
  // The same bits whatever the number of threads.
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    EXPECT_EQ(runs[0][i].Matrix, runs[1][i].Matrix) << i;
    EXPECT_EQ(runs[0][i].Rms, runs[1][i].Rms) << i;
    EXPECT_EQ(runs[0][i].Matched, runs[1][i].Matched) << i;
  }
  // Cancelling gives no result.
  AlignOptions options;
  EXPECT_FALSE(AlignSeries(names, options, [](int, int) { return false; }).has_value());
}

}  // namespace
}  // namespace framestack
