/*
 * Checks the forward 10 x 10 transform against its definition and the inverse 3600 x 3600
 * transform against maps that can be worked out by hand. The two are then chained: a forward
 * spectrum goes into the low-frequency corner of a large grid, is inverted once for the suite, and
 * the tests compare the map, the grid and a one-thread rerun with what went in. Those tests share
 * static vectors, so they must only read them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "core/fft/FFT.h"

namespace framestack {
namespace {

constexpr std::size_t kPoints = std::size_t(kMapSize) * kMapSize;

std::vector<std::uint16_t> VariedValues() {
  std::vector<std::uint16_t> values(100);
  // 7919 and 60000 share no factor, so the 100 values all differ, and they stay within 16 bits.
  // For i = 8 the value is 63365 % 60000 = 3365.
  for (int i = 0; i < 100; ++i) values[i] = std::uint16_t((i * 7919 + 13) % 60000);
  return values;
}

TEST(ForwardFFT10x10, EqualValuesGiveTheirValueAtZeroFrequencyOnly) {
  for (std::uint16_t v :
       {std::uint16_t(0), std::uint16_t(1), std::uint16_t(1000), std::uint16_t(65535)}) {
    std::vector<std::uint16_t> values(100, v);
    std::vector<ComplexSingle> spectrum(100);
    ForwardFFT10x10(values.data(), spectrum.data());
    // The tolerance scales with v: for 0 it is 0, so the result must be exactly zero, and for
    // 65535 it is about 0.066.
    EXPECT_NEAR(spectrum[0].Re, v, v * 1e-6) << v;
    EXPECT_NEAR(spectrum[0].Im, 0.0, 1e-6 + v * 1e-6) << v;
    for (int i = 1; i < 100; ++i) {
      EXPECT_NEAR(spectrum[i].Re, 0.0, 1e-6 + v * 1e-5) << v << " at " << i;
      EXPECT_NEAR(spectrum[i].Im, 0.0, 1e-6 + v * 1e-5) << v << " at " << i;
    }
  }
}

TEST(ForwardFFT10x10, MatchesTheUnnormalisedSumOfValuesOverHundred) {
  const std::vector<std::uint16_t> values = VariedValues();
  std::vector<ComplexSingle> spectrum(100);
  ForwardFFT10x10(values.data(), spectrum.data());
  for (int k = 0; k < 10; ++k) {
    for (int l = 0; l < 10; ++l) {
      std::complex<double> sum = 0.0;
      // Direct evaluation in double. Row r pairs with k and column c with l, and the values are
      // not symmetric, so swapped axes would fail.
      for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c)
          sum += values[r * 10 + c] / 100.0 *
                 std::polar(1.0, -2.0 * std::numbers::pi * (r * k + c * l) / 10.0);
      EXPECT_NEAR(spectrum[k * 10 + l].Re, sum.real(), 0.05) << k << "," << l;
      EXPECT_NEAR(spectrum[k * 10 + l].Im, sum.imag(), 0.05) << k << "," << l;
    }
  }
}

// A lone Grid[0][0] = (a, 0) gives a everywhere, rounded half to even and clamped.
struct FlatCase {
  const char* name;
  float a;
  std::uint16_t expected;
};

class InverseFlatMap : public ::testing::TestWithParam<FlatCase> {};

TEST_P(InverseFlatMap, LoneZeroFrequencyGivesFlatRoundedMap) {
  std::vector<ComplexSingle> grid(kPoints);
  grid[0] = {GetParam().a, 0.0f};
  // Filled with a value no case expects, so an entry left unwritten counts as wrong.
  std::vector<std::uint16_t> map(kPoints, 12345);
  InverseFFT3600x3600(grid.data(), map.data());
  std::size_t wrong = 0;
  for (std::uint16_t v : map) wrong += v != GetParam().expected;
  EXPECT_EQ(wrong, 0u) << "first " << map[0];
}

INSTANTIATE_TEST_SUITE_P(HalvesToEvenAndClamps, InverseFlatMap,
                         ::testing::Values(FlatCase{"TwoAndHalfToTwo", 2.5f, 2},
                                           FlatCase{"ThreeAndHalfToFour", 3.5f, 4},
                                           FlatCase{"NegativeToZero", -7.0f, 0},
                                           FlatCase{"AboveRangeTo65535", 70000.0f, 65535}),
                         [](const auto& info) { return std::string(info.param.name); });
// The forward transform's spectrum in the corner of a zero grid, transformed back once and
// shared by the tests below (the 3600 x 3600 transform is the slow part).
class ScaleTrue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    values_ = new std::vector<std::uint16_t>(VariedValues());
    std::vector<ComplexSingle> spectrum(100);
    ForwardFFT10x10(values_->data(), spectrum.data());
    grid_ = new std::vector<ComplexSingle>(kPoints);
    // Only the row stride changes: spectrum[23] (k = 2, l = 3) lands at 2 * 3600 + 3 = 7203.
    for (int k = 0; k < 10; ++k)
      for (int l = 0; l < 10; ++l) (*grid_)[std::size_t(k) * kMapSize + l] = spectrum[k * 10 + l];
    // Must be copied before the inverse runs, or a change to the grid could not be seen.
    gridBefore_ = new std::vector<ComplexSingle>(*grid_);
    map_ = new std::vector<std::uint16_t>(kPoints);
    InverseFFT3600x3600(grid_->data(), map_->data());
  }
  static void TearDownTestSuite() {
    delete values_;
    delete grid_;
    delete gridBefore_;
    delete map_;
  }
  static std::vector<std::uint16_t>* values_;
  static std::vector<ComplexSingle>* grid_;
  static std::vector<ComplexSingle>* gridBefore_;
  static std::vector<std::uint16_t>* map_;
};
std::vector<std::uint16_t>* ScaleTrue::values_ = nullptr;
std::vector<ComplexSingle>* ScaleTrue::grid_ = nullptr;
std::vector<ComplexSingle>* ScaleTrue::gridBefore_ = nullptr;
std::vector<std::uint16_t>* ScaleTrue::map_ = nullptr;

// At row 360 p the phase 2 pi k * 360 p / 3600 equals 2 pi k p / 10, the forward transform's own
// angle, so the inverse sum returns the original sample. For p = 2, q = 3, map entry (720, 1080)
// must equal values[23] = 2150.
TEST_F(ScaleTrue, MapMeetsEveryValueAtMultiplesOf360) {
  for (int p = 0; p < 10; ++p)
    for (int q = 0; q < 10; ++q)
      EXPECT_EQ((*map_)[std::size_t(360 * p) * kMapSize + 360 * q], (*values_)[p * 10 + q])
          << p << "," << q;
}

TEST_F(ScaleTrue, CallersGridIsUnchanged) {
  ASSERT_EQ(grid_->size(), gridBefore_->size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < kPoints; ++i)
    changed += (*grid_)[i].Re != (*gridBefore_)[i].Re || (*grid_)[i].Im != (*gridBefore_)[i].Im;
  EXPECT_EQ(changed, 0u);
}

TEST_F(ScaleTrue, OneThreadGivesTheSameMap) {
  SetFFTThreads(1);
  std::vector<std::uint16_t> single(kPoints);
  // Reads the shared grid again, so this comparison also relies on the first inverse having left
  // it unchanged.
  InverseFFT3600x3600(grid_->data(), single.data());
  SetFFTThreads(0);
  EXPECT_TRUE(single == *map_);
}

}  // namespace
}  // namespace framestack
