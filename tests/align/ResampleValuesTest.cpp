// The float resampler of physical values: on 16-bit integer values it gives the 16-bit
// resampler's bits once rounded (Lanczos-3 and nearest), on any values it agrees with a
// literal float64 resampling to float precision, missing samples stay where they are, pixels
// off the frame are missing, and the bits do not depend on the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "core/align/Align.h"
#include "core/align/ResampleValues.h"
#include "core/base/WorkerPool.h"
#include "LiteralResample.h"

namespace framestack {
namespace {

// A transform of the reference grid onto a frame of fw x fh: rotated, scaled, sheared at
// times, its centre anywhere on the frame (so partly off it).
AffineMatrix RandomTransform(std::mt19937& random, int trial, int w, int h, int fw, int fh) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double angle = unit(random) * 2 * std::numbers::pi;
  const double scale = 0.5 + unit(random) * 1.5;
  const double shear = trial % 3 == 0 ? unit(random) - 0.5 : 0.0;
  AffineMatrix m;
  m.A = scale * std::cos(angle);
  m.B = -scale * std::sin(angle) + shear;
  m.C = scale * std::sin(angle);
  m.D = scale * std::cos(angle);
  m.Tx = unit(random) * fw - (m.A * w / 2.0 + m.B * h / 2.0);
  m.Ty = unit(random) * fh - (m.C * w / 2.0 + m.D * h / 2.0);
  return m;
}

bool OnFrame(double u, double v, int fw, int fh) {
  return u >= -0.5 && v >= -0.5 && u < fw - 0.5 && v < fh - 0.5;
}

TEST(ResampleValues, IntegerValuesRoundToTheSixteenBitResamplersBits) {
  const int fw = 71, fh = 53, w = 64, h = 58;
  std::mt19937 random(7);
  for (int channels : {1, 3}) {
    std::vector<std::uint16_t> words(std::size_t(fw) * fh * channels);
    for (std::size_t k = 0; k < words.size(); ++k) words[k] = std::uint16_t((k * 7919 + 13) % 65536);
    const std::vector<float> values(words.begin(), words.end());
    for (Interpolation interp : {Interpolation::Lanczos3, Interpolation::Nearest}) {
      for (int trial = 0; trial < 12; ++trial) {
        const AffineMatrix m = trial == 0 ? AffineMatrix{} : RandomTransform(random, trial, w, h, fw, fh);
        std::vector<std::uint16_t> expected(std::size_t(w) * h * channels);
        std::vector<std::uint8_t> footprint(std::size_t(w) * h);
        ResampleSamples(words.data(), words.size(), fw, fh, channels, m, interp, w, h, expected,
                        footprint);
        std::vector<float> got(expected.size());
        ResampleValues(values.data(), values.size(), fw, fh, channels, m, interp, w, h, got);
        for (std::size_t p = 0; p < footprint.size(); ++p)
          for (int c = 0; c < channels; ++c) {
            const float v = got[p * channels + c];
            if (!footprint[p]) {
              ASSERT_TRUE(std::isnan(v)) << channels << " " << trial << " " << p;
              continue;
            }
            ASSERT_EQ(std::uint16_t(std::nearbyint(v)), expected[p * channels + c])
                << "channels " << channels << " interp " << int(interp) << " trial " << trial
                << " pixel " << p;
          }
      }
    }
  }
}

TEST(ResampleValues, AgreesWithAFloat64ResamplingOfPhysicalValues) {
  const int fw = 60, fh = 45, w = 52, h = 47;
  std::mt19937 random(99);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int channels : {1, 3}) {
    // Values a float holds but no 16-bit sample: negative, fractional, far beyond 65535.
    std::vector<float> frame(std::size_t(fw) * fh * channels);
    for (std::size_t k = 0; k < frame.size(); ++k)
      frame[k] = float(-250.0 + 1e5 * std::sin(double(k) * 0.37) + 3.3 * noise(random));
    for (Interpolation interp : {Interpolation::Lanczos3, Interpolation::Bilinear}) {
      for (int trial = 0; trial < 8; ++trial) {
        const AffineMatrix m = RandomTransform(random, trial, w, h, fw, fh);
        std::vector<float> got(std::size_t(w) * h * channels);
        ResampleValues(frame.data(), frame.size(), fw, fh, channels, m, interp, w, h, got);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
              const double u = m.X(x, y), v = m.Y(x, y);
              const float g = got[(std::size_t(y) * w + x) * channels + c];
              if (!OnFrame(u, v, fw, fh)) {
                ASSERT_TRUE(std::isnan(g));
                continue;
              }
              const double want = test::LiteralSample(frame, fw, fh, channels, c, u, v, interp);
              // Float sums of 36 products of values up to 1e5 (a unit in the last place is
              // 0.008 there) and weights rounded to float: a few units at most; neighbours
              // differ by 10^4.
              ASSERT_NEAR(g, want, 0.2)
                  << "channels " << channels << " interp " << int(interp) << " trial " << trial
                  << " at " << x << "," << y;
            }
      }
    }
  }
}

TEST(ResampleValues, MissingSamplesStayMissingAndDoNotSpread) {
  const int fw = 20, fh = 16;
  std::vector<float> frame(std::size_t(fw) * fh);
  for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = float(k) * 0.5f - 30.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  frame[std::size_t(8) * fw + 9] = nan;
  frame[std::size_t(3) * fw + 4] = std::numeric_limits<float>::infinity();
  struct Case {
    double dx, dy;
    Interpolation interp;
  };
  const Case cases[] = {{0, 0, Interpolation::Lanczos3},   {2, -1, Interpolation::Lanczos3},
                        {0.3, 0.6, Interpolation::Lanczos3}, {0.3, 0.6, Interpolation::Bilinear},
                        {-1.4, 2.2, Interpolation::Nearest}};
  for (const Case& k : cases) {
    AffineMatrix m;
    m.Tx = k.dx;
    m.Ty = k.dy;
    std::vector<float> out(frame.size());
    ResampleValues(frame.data(), frame.size(), fw, fh, 1, m, k.interp, fw, fh, out);
    int missing = 0;
    for (int y = 0; y < fh; ++y)
      for (int x = 0; x < fw; ++x) {
        const double u = x + k.dx, v = y + k.dy;
        const float got = out[std::size_t(y) * fw + x];
        if (!OnFrame(u, v, fw, fh)) {
          EXPECT_TRUE(std::isnan(got));
          continue;
        }
        // Where the value is defined it is finite, or the one infinite value itself.
        const int nx = int(std::floor(u + 0.5)), ny = int(std::floor(v + 0.5));
        const float nearest = frame[std::size_t(ny) * fw + nx];
        if (std::isnan(got)) {
          ++missing;
          EXPECT_TRUE(std::isnan(nearest)) << x << "," << y;
        } else if (std::isinf(got)) {
          EXPECT_TRUE(std::isinf(nearest)) << x << "," << y;
        }
        // Whole-pixel shifts copy every value exactly.
        if (k.dx == std::floor(k.dx) && k.dy == std::floor(k.dy) && !std::isnan(nearest)) {
          EXPECT_EQ(got, nearest) << x << "," << y;
        }
      }
    // The one missing sample leaves one pixel missing, at most, not a 6 x 6 block.
    EXPECT_LE(missing, 1) << k.dx << "," << k.dy;
  }
}

TEST(ResampleValues, TheSameBitsAtAnyThreadCount) {
  const int fw = 150, fh = 130, w = 140, h = 150;
  std::vector<float> frame(std::size_t(fw) * fh * 3);
  for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = float(std::sin(k * 0.01) * 1e4);
  std::mt19937 random(5);
  const AffineMatrix m = RandomTransform(random, 1, w, h, fw, fh);
  for (int channels : {1, 3}) {
    std::vector<float> one(std::size_t(w) * h * channels), many(one.size());
    ResampleValues(frame.data(), frame.size(), fw, fh, channels, m, Interpolation::Lanczos3, w, h,
                   one);
    WorkerPool pool(4);
    ResampleValues(frame.data(), frame.size(), fw, fh, channels, m, Interpolation::Lanczos3, w, h,
                   many, &pool);
    ASSERT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(float))) << channels;
  }
}

// Lanczos-3 gives the bits of the definition's float order of operations for every pixel, on
// frames with missing and infinite samples (single ones, and runs of them across the places
// where the result's tiles meet), signed zeros and values of every sign and size, under shifts
// by fractions and whole pixels, rotations, scales, shears and a mirror, on sizes that leave
// partial tiles and rows not a multiple of four pixels.
TEST(ResampleValues, LanczosGivesTheBitsOfTheDefinitionsFloatOrder) {
  enum Kind { Shift, WholeShift, Rotation, Scale, Shear, Mirror, Random };
  struct Case {
    int channels, fw, fh, w, h;
    Kind kind;
    double p;  // shift, angle (rad) or scale, by kind
  };
  const Case cases[] = {
      {1, 203, 131, 197, 140, Shift, 0.37},    {1, 203, 131, 197, 140, WholeShift, 3.0},
      {1, 150, 149, 151, 150, Rotation, 0.004}, {1, 150, 149, 151, 150, Rotation, 2.1},
      {1, 131, 97, 190, 130, Scale, 0.55},     {1, 131, 97, 70, 61, Scale, 1.93},
      {1, 140, 140, 139, 141, Shear, 0.3},     {1, 140, 130, 133, 129, Mirror, 0.25},
      {1, 7, 9, 13, 11, Shift, 0.6},           {1, 129, 66, 131, 65, Random, 0},
      {3, 101, 77, 99, 80, Shift, -0.41},      {3, 101, 77, 99, 80, WholeShift, -2.0},
      {3, 90, 91, 97, 95, Rotation, 0.8},      {3, 90, 91, 97, 95, Scale, 0.7},
      {3, 90, 71, 66, 65, Mirror, 0.5},        {3, 9, 7, 11, 13, Random, 0},
  };
  std::mt19937 random(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& k : cases) {
    const int ch = k.channels;
    std::vector<float> frame(std::size_t(k.fw) * k.fh * ch);
    for (std::size_t i = 0; i < frame.size(); ++i) {
      const double r = unit(random);
      frame[i] = r < 0.01    ? nan
                 : r < 0.013 ? (r < 0.0115 ? inf : -inf)
                 : r < 0.05  ? (r < 0.03 ? -0.0f : 0.0f)
                             : float((unit(random) - 0.3) * std::pow(10.0, 6 * unit(random) - 2));
    }
    // Runs of missing samples along the columns and rows where 32 and 64 px tiles meet.
    for (int y = 0; y < k.fh; ++y)
      for (int x : {31, 32, 63, 64, 65})
        if (x < k.fw && y % 7 < 2) frame[(std::size_t(y) * k.fw + x) * ch] = nan;
    for (int x = 0; x < k.fw; ++x)
      if (64 < k.fh && x % 5 == 0) frame[(std::size_t(64) * k.fw + x) * ch + ch - 1] = nan;
    // A block of negative zeros a whole-pixel shift copies or the weights keep.
    for (int y = 10; y < std::min(k.fh, 30); ++y)
      for (int x = 10; x < std::min(k.fw, 40); ++x)
        for (int c = 0; c < ch; ++c) frame[(std::size_t(y) * k.fw + x) * ch + c] = -0.0f;
    // Zeros of both signs among large values, where a sum beyond the four nearest pixels'
    // range is clamped to a zero of one sign or the other.
    for (int y = 40; y < std::min(k.fh, 52); ++y)
      for (int x = 40; x < std::min(k.fw, 62); ++x)
        for (int c = 0; c < ch; ++c)
          frame[(std::size_t(y) * k.fw + x) * ch + c] =
              (x * 7 + y * 3 + c) % 5 == 0 ? 1e4f : ((x + y + c) % 2 == 0 ? -0.0f : 0.0f);
    AffineMatrix m;
    const double cx = k.w / 2.0, cy = k.h / 2.0;
    switch (k.kind) {
      case Shift:
      case WholeShift:
        m.Tx = k.p;
        m.Ty = k.kind == WholeShift ? -k.p : -0.5 * k.p;
        break;
      case Rotation:
        m.A = m.D = std::cos(k.p);
        m.B = -std::sin(k.p);
        m.C = std::sin(k.p);
        break;
      case Scale:
        m.A = m.D = k.p;
        break;
      case Shear:
        m.B = k.p;
        break;
      case Mirror:
        m.A = -1.0;
        m.Tx = k.fw - 1 + k.p;
        m.Ty = k.p;
        break;
      case Random:
        m = RandomTransform(random, 1, k.w, k.h, k.fw, k.fh);
        break;
    }
    if (k.kind == Rotation || k.kind == Scale || k.kind == Shear) {
      // About the centres of the grid and the frame.
      m.Tx = k.fw / 2.0 - (m.A * cx + m.B * cy) + 0.13;
      m.Ty = k.fh / 2.0 - (m.C * cx + m.D * cy) - 0.21;
    }
    for (int threads : {1, 3}) {
      std::vector<float> got(std::size_t(k.w) * k.h * ch);
      WorkerPool pool(threads);
      ResampleValues(frame.data(), frame.size(), k.fw, k.fh, ch, m, Interpolation::Lanczos3, k.w,
                     k.h, got, threads > 1 ? &pool : nullptr);
      for (int y = 0; y < k.h; ++y)
        for (int x = 0; x < k.w; ++x)
          for (int c = 0; c < ch; ++c) {
            const float want =
                test::LiteralLanczosFloat(frame, k.fw, k.fh, ch, c, m.X(x, y), m.Y(x, y));
            const float g = got[(std::size_t(y) * k.w + x) * ch + c];
            std::uint32_t wantBits, gotBits;
            std::memcpy(&wantBits, &want, 4);
            std::memcpy(&gotBits, &g, 4);
            ASSERT_EQ(wantBits, gotBits)
                << "channels " << ch << " kind " << int(k.kind) << " " << k.p << " threads "
                << threads << " at " << x << "," << y << "," << c << ": " << g << " want " << want;
          }
    }
  }
}

}  // namespace
}  // namespace framestack
