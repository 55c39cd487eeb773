/*
 * Checks the sample statistics, the tone functions and the rounding beneath them, mostly against
 * tables of known answers. Several of these functions change their arguments in place, so the
 * cases work on copies and compare what is left. Two randomised tests use a slow reference
 * instead, with fixed seeds so that a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/base/Rounding.h"
#include "core/stats/FunUnit.h"

namespace framestack {
namespace {

using Samples = std::vector<std::uint16_t>;

// Ties go to the even neighbour: 2.5 gives 2 but 3.5 gives 4. RoundToSample also clamps to
// 0..65535 and turns a NaN into 0.
TEST(Rounding, HalvesGoToEven) {
  const std::pair<double, double> cases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {0.5, 0}, {1.5, 2},
                                             {2.4999, 2}, {2.5001, 3}, {65534.5, 65534}};
  for (auto [in, out] : cases) EXPECT_EQ(RoundHalfEven(in), out) << in;
  EXPECT_EQ(RoundToSample(-3.0), 0);
  EXPECT_EQ(RoundToSample(70000.0), 65535);
  EXPECT_EQ(RoundToSample(std::nan("")), 0);
}

TEST(ArrayMean, IsTheRealQuotient) {
  Samples a{1, 2};
  EXPECT_DOUBLE_EQ(ArrayMean(a.data(), 2), 1.5);
  // The sum is 6619035, so adding up in the 16-bit sample type would fail here.
  Samples big(101, 65535);
  EXPECT_DOUBLE_EQ(ArrayMean(big.data(), 101), 65535.0);
}

TEST(ArrayMedian, KnownAnswers) {
  struct Case {
    Samples samples;
    std::uint16_t median;
  } cases[] = {{{5}, 5},       {{7, 7, 7, 7}, 7}, {{9, 1, 5}, 5}, {{1, 2}, 2},
               {{2, 3}, 2},    {{3, 4}, 4},       {{4, 1, 3, 2}, 2},
               {{10, 50, 20}, 20}};
  for (auto& c : cases) {
    Samples a = c.samples;
    EXPECT_EQ(ArrayMedian(a.data(), int(a.size())), c.median);
    // Same samples afterwards, possibly reordered.
    Samples sortedBefore = c.samples, sortedAfter = a;
    std::sort(sortedBefore.begin(), sortedBefore.end());
    std::sort(sortedAfter.begin(), sortedAfter.end());
    EXPECT_EQ(sortedBefore, sortedAfter);
  }
}

TEST(SelectKth, MatchesSortingOnRandomArraysWithManyTies) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    int n = 1 + int(rng() % 60);
    int range = 1 + int(rng() % 8);
    Samples a(n);
    for (auto& s : a) s = std::uint16_t(rng() % range);
    Samples sorted = a;
    std::sort(sorted.begin(), sorted.end());
    int k = int(rng() % n);
    EXPECT_EQ(SelectKth(k, a.data(), n), sorted[k]);
  }
}

// {1, 2} has the rounded median 2, so the squared deviations are 1 and 0 and the result is
// sqrt(1/2); about 1.5 it would be 0.5.
TEST(DeviationAboutMedian, DividesByNAboutTheRoundedMedian) {
  Samples a{1, 2, 3};
  EXPECT_DOUBLE_EQ(DeviationAboutMedian(a.data(), 3), std::sqrt(2.0 / 3.0));
  Samples b{1, 2};
  EXPECT_DOUBLE_EQ(DeviationAboutMedian(b.data(), 2), std::sqrt(0.5));
}

// Only the count shrinks, not the vector: deleting index 1 moves 30 down and leaves the old 30 in
// the last slot. An index equal to the count changes nothing.
TEST(DeleteSample, RemovesAndShifts) {
  struct Case {
    int index;
    Samples after;
    int count;
  } cases[] = {{1, {10, 30, 30}, 2}, {2, {10, 20, 30}, 2}, {3, {10, 20, 30}, 3}, {0, {20, 30, 30}, 2}};
  for (auto& c : cases) {
    Samples a{10, 20, 30};
    int n = 3;
    DeleteSample(a.data(), c.index, n);
    EXPECT_EQ(n, c.count) << c.index;
    EXPECT_EQ(a, c.after) << c.index;
  }
}


// {9000, 6000, 3000} has mean 6000, halfway up the band, which becomes 0.5^(1/2.2) * 65535 =
// 47824. Red would reach 71736, so it stops at 65535 and its excess of about 6201 goes to blue,
// lifting it from 23912 to 30112.
TEST(ToneStep, KnownAnswers) {
  struct Case {
    std::uint16_t in[3];
    std::uint16_t out[3];
  } cases[] = {
      {{0, 0, 0}, {1256, 1256, 1256}},
      {{6000, 3000, 0}, {0, 0, 0}},
      {{3000, 3000, 3000}, {0, 0, 0}},
      {{3001, 3000, 3000}, {763, 762, 762}},
      {{8000, 6000, 4000}, {63765, 47824, 31882}},
      {{9000, 6000, 3000}, {65535, 47824, 30112}},
      {{12000, 9000, 6000}, {65535, 65535, 65535}},
      {{65535, 65535, 65535}, {65530, 65530, 65530}},
      {{100, 50, 0}, {2513, 1256, 0}},
  };
  for (auto& c : cases) {
    std::uint16_t r = c.in[0], g = c.in[1], b = c.in[2];
    FitBrightnessRange(r, g, b, 3000, 9000);
    GammaStretch(r, g, b, 2.2, 3000, 9000);
    EXPECT_EQ(r, c.out[0]) << c.in[0] << "," << c.in[1] << "," << c.in[2];
    EXPECT_EQ(g, c.out[1]) << c.in[0] << "," << c.in[1] << "," << c.in[2];
    EXPECT_EQ(b, c.out[2]) << c.in[0] << "," << c.in[1] << "," << c.in[2];
  }
}

// The mean decides: {100, 50, 0} has mean 50 and is scaled by 3001 / 50 = 60.02. A mean exactly on
// the edge, 3000, stays.
TEST(FitBrightnessRange, TargetsOneUnitInsideTheBand) {
  struct Case {
    std::uint16_t in[3];
    std::uint16_t out[3];
  } cases[] = {{{0, 0, 0}, {3001, 3001, 3001}},
               {{65535, 65535, 65535}, {8999, 8999, 8999}},
               {{100, 50, 0}, {6002, 3001, 0}},
               {{6000, 3000, 0}, {6000, 3000, 0}}};
  for (auto& c : cases) {
    std::uint16_t r = c.in[0], g = c.in[1], b = c.in[2];
    FitBrightnessRange(r, g, b, 3000, 9000);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{c.out[0], c.out[1], c.out[2]}));
  }
}

TEST(ScaleKeepingHue, EdgeCases) {
  std::uint16_t r = 0, g = 0, b = 0;
  // Black has no ratios to keep, so each channel gets the target, 100.5 rounded to the even 100.
  ScaleKeepingHue(r, g, b, 100.5);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{100, 100, 100}));
  r = 10, g = 20, b = 30;
  ScaleKeepingHue(r, g, b, 0.0);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0, 0, 0}));
  // A largest channel that passes 65535 by less than the tolerance counts as fitting.
  r = 65535, g = 0, b = 0;
  ScaleKeepingHue(r, g, b, 65535.0 / 3.0 + 1e-8);
  EXPECT_EQ(r, 65535);
  EXPECT_EQ(g, 0);
}

}  // namespace
}  // namespace framestack

namespace framestack {
namespace {

// The fast rounding must agree with a literal floor-and-compare on every kind of value.
TEST(Rounding, AgreesWithTheLiteralRuleOnRandomValues) {
  // fmod keeps the sign, so for -2.5 the floor -3 gives -1, counts as odd and yields -2.
  auto literal = [](double v) {
    double r = std::floor(v);
    double diff = v - r;
    if (diff > 0.5) return r + 1.0;
    if (diff < 0.5) return r;
    return std::fmod(r, 2.0) == 0.0 ? r : r + 1.0;
  };
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> any(-70000.0, 70000.0);
  for (int i = 0; i < 200000; ++i) {
    // Uniform draws hardly ever hit a tie, so every even i is made an exact half.
    double v = i % 2 ? any(rng) : std::floor(any(rng)) + 0.5;
    ASSERT_EQ(RoundHalfEven(v), literal(v)) << v;
  }
}

}  // namespace
}  // namespace framestack
