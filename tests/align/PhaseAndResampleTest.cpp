#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "StarField.h"
#include "core/align/Align.h"
#include "core/base/WorkerPool.h"
#include "core/fft/FFT.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack {
namespace {

using test::Disk;

TEST(PhaseCorrelation, FindsSubPixelShiftsOfADisk) {
  constexpr int kSize = 160;
  const double shifts[][2] = {{0.0, 0.0}, {3.3, -2.7}, {0.25, 0.6}, {-10.45, 7.05}, {12.5, 0.5}};
  PhaseReference reference(Disk(kSize, 0, 0, 1), kSize, kSize);
  for (const auto& s : shifts) {
    FrameAlignment found = reference.Measure(Disk(kSize, s[0], s[1], 2), kSize, kSize);
    ASSERT_TRUE(found.Aligned) << found.Reason;
    EXPECT_NEAR(found.Matrix.Tx, s[0], 0.05) << s[0] << ", " << s[1];
    EXPECT_NEAR(found.Matrix.Ty, s[1], 0.05) << s[0] << ", " << s[1];
    EXPECT_EQ(found.Matrix.A, 1.0);
    EXPECT_EQ(found.Matrix.B, 0.0);
  }
}

// The reference frame itself correlates in a lone peak on a surface flat around it: the
// clearest peak of all, not one lost in noise.
TEST(PhaseCorrelation, TheReferenceFrameItselfIsAlignedWithNoShift) {
  const auto disk = Disk(96, 2.0, -1.0, 5);
  FrameAlignment found = PhaseReference(disk, 96, 96).Measure(disk, 96, 96);
  ASSERT_TRUE(found.Aligned) << found.Reason;
  EXPECT_NEAR(found.Matrix.Tx, 0.0, 1e-6);
  EXPECT_NEAR(found.Matrix.Ty, 0.0, 1e-6);
}

// A camera's hot pixels sit at the same place in every frame and correlate at no shift; a
// few of them once outweighed the disk (refused as ambiguous, or aligned at no shift).
TEST(PhaseCorrelation, HotPixelsOfTheCameraDoNotPullTheShift) {
  constexpr int kSize = 256;
  const struct {
    int count;
    float excess;
    bool mustAlign;  // many hot pixels include pairs and some on the limb, which stay
  } cases[] = {{5, 8000.0f, true},   {20, 8000.0f, true},   {20, 20000.0f, true},
               {20, 60000.0f, true}, {100, 8000.0f, false}, {100, 60000.0f, false}};
  for (const auto& c : cases) {
    auto withHotPixels = [&](std::vector<float> frame) {
      std::mt19937 place(99);
      for (int k = 0; k < c.count; ++k) {
        float& v = frame[place() % frame.size()];
        v = std::min(65535.0f, v + c.excess);
      }
      return frame;
    };
    PhaseReference reference(withHotPixels(Disk(kSize, 0, 0, 1)), kSize, kSize);
    FrameAlignment found =
        reference.Measure(withHotPixels(Disk(kSize, 6.3, -4.2, 2)), kSize, kSize);
    if (c.mustAlign) {
      EXPECT_TRUE(found.Aligned) << c.count << ", " << c.excess << ": " << found.Reason;
    }
    if (found.Aligned) {
      EXPECT_NEAR(found.Matrix.Tx, 6.3, 0.05) << c.count << ", " << c.excess;
      EXPECT_NEAR(found.Matrix.Ty, -4.2, 0.05) << c.count << ", " << c.excess;
    }
  }
}

TEST(PhaseCorrelation, AFlatFrameHasNoPeak) {
  PhaseReference reference(Disk(64, 0, 0, 1), 64, 64);
  FrameAlignment found = reference.Measure(std::vector<float>(64 * 64, 500.0f), 64, 64);
  EXPECT_FALSE(found.Aligned);
  EXPECT_FALSE(found.Reason.empty());
}

// Two frames of pure noise share no shift: whatever the highest point of their correlation,
// it is chance, and must not be reported as an alignment.
TEST(PhaseCorrelation, RefusesFramesOfPureNoise) {
  const struct {
    int width, height;
    double sigma;
  } cases[] = {
      {64, 64, 50.0}, {256, 256, 50.0}, {300, 200, 3000.0}, {512, 512, 10.0}, {1024, 768, 100.0}};
  for (const auto& c : cases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      auto noise = [&](unsigned s) {
        std::mt19937_64 rng(s);
        std::normal_distribution<double> g(0.0, 1.0);
        std::vector<float> plane(std::size_t(c.width) * c.height);
        for (float& v : plane)
          v = float(std::clamp(std::round(20000.0 + c.sigma * g(rng)), 0.0, 65535.0));
        return plane;
      };
      PhaseReference reference(noise(seed), c.width, c.height);
      FrameAlignment found = reference.Measure(noise(seed + 100), c.width, c.height);
      EXPECT_FALSE(found.Aligned) << c.width << "x" << c.height << " seed " << seed << ": "
                                  << found.Matrix.Tx << ", " << found.Matrix.Ty;
      EXPECT_NE(found.Reason.find("no significant correlation peak"), std::string::npos)
          << found.Reason;
    }
  }
}

// A Moon in front of the Sun moves against it: its limb correlates too, at its own shift.
// The frame is aligned on the Sun or refused, never aligned on the Moon or between the two.
TEST(PhaseCorrelation, AnOccultedDiskIsAlignedOnTheSunOrRefused) {
  constexpr int kSize = 256;
  const double c = (kSize - 1) / 2.0, sun = 0.36 * kSize, moon = 0.37 * kSize;
  const struct {
    const char* name;
    double sunX, sunY;      // the Sun's shift in the frame
    test::Occulter before;  // the Moon in the reference frame
    test::Occulter after;   // and in the frame
    bool mustAlign;         // a bite too small to mislead
  } cases[] = {
      {"small bite",
       5.3,
       -3.2,
       {c + 1.9 * sun, c, moon},
       {c + 1.85 * sun + 5.3, c - 2.2, moon},
       true},
      {"half covered, Moon moving",
       4.6,
       2.4,
       {c + sun, c, moon},
       {c + sun - 15.0, c + 9.0, moon},
       false},
      {"half covered, Moon still",
       -6.2,
       3.7,
       {c + 0.9 * sun, c + 0.3 * sun, moon},
       {c + 0.9 * sun, c + 0.3 * sun, moon},
       false},
      {"crescent",
       3.1,
       -7.7,
       {c + 0.35 * sun, c + 0.2 * sun, moon},
       {c + 0.35 * sun + 20.0, c + 0.2 * sun - 25.0, moon},
       false},
      {"Moon only in the frame", 7.5, 1.5, {}, {c - 0.8 * sun, c + 0.5 * sun, moon}, false},
  };
  for (const auto& k : cases) {
    PhaseReference reference(Disk(kSize, 0, 0, 1, k.before), kSize, kSize);
    FrameAlignment found = reference.Measure(Disk(kSize, k.sunX, k.sunY, 2, k.after), kSize, kSize);
    if (k.mustAlign) {
      EXPECT_TRUE(found.Aligned) << k.name << ": " << found.Reason;
    }
    if (found.Aligned) {
      EXPECT_NEAR(found.Matrix.Tx, k.sunX, 0.3) << k.name;
      EXPECT_NEAR(found.Matrix.Ty, k.sunY, 0.3) << k.name;
    } else {
      EXPECT_FALSE(found.Reason.empty()) << k.name;
    }
  }
}

// The grid is the reference frame's; a frame of any other shape is refused before any
// transform (a 1 x 10000 reference and a 10000 x 1 frame once took a 10000 x 10000 grid).
TEST(PhaseCorrelation, RefusesAFrameOfAnotherSizeBeforeAnyTransform) {
  PhaseReference disk(Disk(64, 0, 0, 1), 64, 64);
  const struct {
    int width, height;
  } sizes[] = {{65, 64}, {64, 63}, {1, 10000}, {10000, 1}, {128, 128}};
  for (const auto& s : sizes) {
    std::vector<float> plane(std::size_t(s.width) * s.height);
    for (std::size_t k = 0; k < plane.size(); ++k) plane[k] = float((k * 7919) % 1000);
    FrameAlignment found = disk.Measure(plane, s.width, s.height);
    EXPECT_FALSE(found.Aligned) << s.width << "x" << s.height;
    EXPECT_NE(found.Reason.find("reference frame's size (64 x 64"), std::string::npos)
        << found.Reason;
  }
  // A line of a frame has nothing to correlate, and asks for no large grid either.
  std::vector<float> line(10000);
  for (std::size_t k = 0; k < line.size(); ++k) line[k] = float((k * 7919) % 1000);
  PhaseReference thin(line, 1, 10000);
  FrameAlignment found = thin.Measure(line, 1, 10000);
  EXPECT_FALSE(found.Aligned);
  EXPECT_FALSE(found.Reason.empty());
}

TEST(FFT2D, MatchesTheDefinitionAndGoodSizesHaveSmallFactors) {
  const int rows = 3, columns = 5;
  ComplexGrid grid(rows, columns);
  std::vector<std::complex<double>> input(15);
  for (int i = 0; i < 15; ++i) {
    input[i] = {double((i * 37) % 11), double((i * 5) % 7) - 3.0};
    grid.Data()[i] = {float(input[i].real()), float(input[i].imag())};
  }
  ForwardFFT2D(grid);
  for (int k = 0; k < rows; ++k) {
    for (int l = 0; l < columns; ++l) {
      std::complex<double> sum;
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
          sum += input[r * columns + c] *
                 std::polar(
                     1.0, -2 * std::numbers::pi * (double(r * k) / rows + double(c * l) / columns));
      EXPECT_NEAR(grid.Data()[k * columns + l].Re, sum.real(), 1e-4);
      EXPECT_NEAR(grid.Data()[k * columns + l].Im, sum.imag(), 1e-4);
    }
  }
  InverseFFT2D(grid);
  for (int i = 0; i < 15; ++i) {
    EXPECT_NEAR(grid.Data()[i].Re, 15 * input[i].real(), 1e-3);
    EXPECT_NEAR(grid.Data()[i].Im, 15 * input[i].imag(), 1e-3);
  }
  const int sizes[][2] = {{1, 1}, {11, 12}, {13, 14}, {97, 98}, {2000, 2000}, {3001, 3024}};
  for (const auto& s : sizes) EXPECT_EQ(GoodFFTSize(s[0]), s[1]) << s[0];
}

std::vector<Rgb16> Varied(int w, int h) {
  std::vector<Rgb16> p(std::size_t(w) * h);
  for (std::size_t k = 0; k < p.size(); ++k)
    p[k] = {std::uint16_t((k * 7919) % 65536), std::uint16_t((k * 104729 + 3) % 65536),
            std::uint16_t((k * 31) % 65536)};
  return p;
}

struct Resampled {
  std::vector<Rgb16> out;
  std::vector<std::uint8_t> mask;
};

Resampled Resample(const std::vector<Rgb16>& frame, int w, int h, const AffineMatrix& m,
                   Interpolation interp, WorkerPool* pool = nullptr) {
  Resampled r{std::vector<Rgb16>(frame.size()), std::vector<std::uint8_t>(frame.size(), 9)};
  ResampleFrame(frame, w, h, m, interp, w, h, r.out, r.mask, pool);
  return r;
}

const Interpolation kAll[] = {Interpolation::Lanczos3, Interpolation::Bilinear,
                              Interpolation::Nearest};

TEST(ResampleFrame, IdentityAndWholePixelShiftsCopyTheSamples) {
  const int w = 37, h = 23;
  const auto frame = Varied(w, h);
  for (Interpolation interp : kAll) {
    Resampled same = Resample(frame, w, h, {}, interp);
    EXPECT_EQ(same.out, frame) << int(interp);
    EXPECT_EQ(std::count(same.mask.begin(), same.mask.end(), 1), w * h);
    // Not only the identity itself: a matrix a hair away from it samples on the centres too.
    AffineMatrix near;
    near.Tx = 1e-9;
    Resampled nearly = Resample(frame, w, h, near, interp);
    EXPECT_EQ(nearly.out, frame) << int(interp);

    AffineMatrix shift;
    shift.Tx = 3;
    shift.Ty = -2;
    Resampled moved = Resample(frame, w, h, shift, interp);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::size_t k = std::size_t(y) * w + x;
        bool inside = x + 3 < w && y - 2 >= 0;
        ASSERT_EQ(moved.mask[k], inside ? 1 : 0) << x << "," << y;
        ASSERT_EQ(moved.out[k], inside ? frame[std::size_t(y - 2) * w + x + 3] : Rgb16{})
            << int(interp) << " " << x << "," << y;
      }
    }
  }
}

TEST(ResampleFrame, TheFootprintEndsHalfAPixelBeyondTheOuterPixelCentres) {
  const int w = 10, h = 4;
  const auto frame = Varied(w, h);
  AffineMatrix m;
  m.Tx = 0.6;  // the last column would take the frame at x = 9.6
  Resampled r = Resample(frame, w, h, m, Interpolation::Lanczos3);
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(r.mask[std::size_t(y) * w + w - 2], 1);
    EXPECT_EQ(r.mask[std::size_t(y) * w + w - 1], 0);
    EXPECT_EQ(r.out[std::size_t(y) * w + w - 1], Rgb16{});
  }
  m.Tx = -0.5;  // exactly on the left edge: still on the frame
  r = Resample(frame, w, h, m, Interpolation::Bilinear);
  EXPECT_EQ(r.mask[0], 1);
}

TEST(ResampleFrame, LanczosDoesNotRingAndMovesByTheSubPixelShift) {
  const int w = 41, h = 41;
  std::vector<float> plane(std::size_t(w) * h, 1000.0f);
  plane[20 * w + 20] = 50000.0f;  // a hot pixel: the sharpest thing there is
  AffineMatrix half;
  half.Tx = 0.5;
  half.Ty = 0.25;
  Resampled r = Resample(test::ToRgb(plane), w, h, half, Interpolation::Lanczos3);
  for (std::size_t k = 0; k < r.out.size(); ++k) {
    if (r.mask[k]) {
      ASSERT_GE(r.out[k].G, 1000) << k;
    }
  }

  // A smooth star moves by the shift (bilinear keeps the centre of light exactly; the
  // truncated Lanczos kernel within a few hundredths).
  std::vector<test::SkyStar> star = {{20.0, 20.0, 30000.0, 1.6}};
  const auto frame = test::ToRgb(test::RenderSky(star, {}, w, h, 0.0, 1));
  const struct {
    Interpolation interp;
    double tolerance;
  } cases[] = {{Interpolation::Lanczos3, 0.03}, {Interpolation::Bilinear, 0.002}};
  for (const auto& c : cases) {
    AffineMatrix shift;
    shift.Tx = 0.3;
    shift.Ty = -0.45;
    Resampled moved = Resample(frame, w, h, shift, c.interp);
    double sw = 0, sx = 0, sy = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (!moved.mask[std::size_t(y) * w + x]) continue;
        double v = moved.out[std::size_t(y) * w + x].G - 1000.0;
        sw += v;
        sx += v * x;
        sy += v * y;
      }
    }
    // Result pixel p takes the frame at p + shift: the star appears at 20 - shift.
    EXPECT_NEAR(sx / sw, 20.0 - 0.3, c.tolerance) << int(c.interp);
    EXPECT_NEAR(sy / sw, 20.0 + 0.45, c.tolerance) << int(c.interp);
  }
}

// Lanczos-3 of one pixel straight from the frame's samples, as defined: weights for the
// fraction in steps of 1/1024 px normalised to sum 1 (exactly the pixel on a centre), the six
// taps of a row summed in pairs then pairs of pairs away from the edges and one by one with
// clamped indices near them, clamped to the four nearest pixels' range, rounded to even.
Rgb16 DirectLanczos(const std::vector<Rgb16>& frame, int w, int h, double u, double v) {
  auto weights = [](int q) {
    std::array<float, 6> out{};
    if (q == 0 || q == 1024) {
      out[q == 0 ? 2 : 3] = 1;
      return out;
    }
    const double f = q / 1024.0;
    std::array<double, 6> d{};
    double sum = 0;
    for (int k = -2; k <= 3; ++k) {
      const double t = f - k, pt = std::numbers::pi * t;
      d[k + 2] = std::abs(t) >= 3.0 ? 0.0 : 3.0 * std::sin(pt) * std::sin(pt / 3.0) / (pt * pt);
      sum += d[k + 2];
    }
    for (int k = 0; k < 6; ++k) out[k] = float(d[k] / sum);
    return out;
  };
  const int ix = int(std::floor(u)), iy = int(std::floor(v));
  const auto wx = weights(int((u - ix) * 1024 + 0.5)), wy = weights(int((v - iy) * 1024 + 0.5));
  const bool inner = ix >= 2 && iy >= 2 && ix + 3 < w && iy + 3 < h;
  auto at = [&](int x, int y, int c) {
    const Rgb16& p = frame[std::size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
    return float(c == 0 ? p.R : c == 1 ? p.G : p.B);
  };
  std::uint16_t result[3];
  for (int c = 0; c < 3; ++c) {
    float hs[6], sum = 0;
    for (int j = 0; j < 6; ++j) {
      const int y = iy - 2 + j;
      float t[6];
      for (int i = 0; i < 6; ++i) t[i] = wx[i] * at(ix - 2 + i, y, c);
      if (inner) {
        hs[j] = (t[0] + t[1]) + (t[2] + t[3]) + (t[4] + t[5]);
      } else {
        hs[j] = t[0];
        for (int i = 1; i < 6; ++i) hs[j] += t[i];
        sum += wy[j] * hs[j];
      }
    }
    if (inner)
      sum = ((wy[0] * hs[0] + wy[1] * hs[1]) + (wy[2] * hs[2] + wy[3] * hs[3])) +
            (wy[4] * hs[4] + wy[5] * hs[5]);
    const float n[4] = {at(ix, iy, c), at(ix + 1, iy, c), at(ix, iy + 1, c), at(ix + 1, iy + 1, c)};
    const float lo = std::min({n[0], n[1], n[2], n[3]}), hi = std::max({n[0], n[1], n[2], n[3]});
    result[c] = std::uint16_t(std::nearbyint(std::clamp(sum, lo, hi)));
  }
  return {result[0], result[1], result[2]};
}

// The resampler works tile by tile on blocks of the frame; every pixel must still be the
// definition's, bit for bit, whatever the transform: rotations, mirrors, scales far from 1,
// shears, shifts partly off the frame, a result grid of another size than the frame.
TEST(ResampleFrame, LanczosGivesTheDefinitionsBitsAtRandomTransforms) {
  const int fw = 97, fh = 61, w = 83, h = 71;
  const auto frame = Varied(fw, fh);
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  WorkerPool pool(3);
  for (int trial = 0; trial < 40; ++trial) {
    const double angle = unit(random) * 2 * std::numbers::pi;
    const double scale = trial == 0 ? 12.0 : 0.4 + unit(random) * 2.1;
    const double shear = trial % 3 == 0 ? unit(random) - 0.5 : 0.0;
    const double mirror = trial % 4 == 1 ? -1.0 : 1.0;
    AffineMatrix m;
    m.A = scale * std::cos(angle);
    m.B = -scale * std::sin(angle) + shear;
    m.C = mirror * scale * std::sin(angle);
    m.D = mirror * scale * std::cos(angle);
    // The result's centre lands anywhere on the frame: partly off it, mostly.
    const double cx = w / 2.0, cy = h / 2.0;
    m.Tx = unit(random) * fw - (m.A * cx + m.B * cy);
    m.Ty = unit(random) * fh - (m.C * cx + m.D * cy);
    std::vector<Rgb16> out(std::size_t(w) * h);
    std::vector<std::uint8_t> mask(out.size());
    ResampleFrame(frame, fw, fh, m, Interpolation::Lanczos3, w, h, out, mask,
                  trial % 2 ? &pool : nullptr);
    int covered = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double u = m.X(x, y), v = m.Y(x, y);
        const bool on = u >= -0.5 && v >= -0.5 && u < fw - 0.5 && v < fh - 0.5;
        const std::size_t k = std::size_t(y) * w + x;
        ASSERT_EQ(mask[k], on ? 1 : 0) << trial << ": " << x << "," << y;
        ASSERT_EQ(out[k], on ? DirectLanczos(frame, fw, fh, u, v) : Rgb16{})
            << trial << ": " << x << "," << y;
        covered += on;
      }
    }
    EXPECT_GT(covered, 0) << trial;
  }
}

// A grey frame is resampled once, as one channel, straight from its loaded buffer; its
// samples are those of the same frame made RGB (each channel its own bits), by every method,
// near the edges too; an RGB frame straight from its buffer is the RGB resampling itself.
TEST(ResampleFrame, GreyFramesAsOneChannelAndLoadedBuffersGiveTheSameBits) {
  const int fw = 67, fh = 45, w = 59, h = 50;
  const auto rgb = Varied(fw, fh);
  std::vector<std::uint16_t> grey(rgb.size());
  std::vector<Rgb16> greyAsRgb(rgb.size());
  for (std::size_t k = 0; k < rgb.size(); ++k) {
    grey[k] = rgb[k].G;
    greyAsRgb[k] = {rgb[k].G, rgb[k].G, rgb[k].G};
  }
  auto loaded = [&](int channels) {
    std::pair<TImgRec, PixelBuffer> frame;
    frame.first.Width = fw;
    frame.first.Height = fh;
    frame.first.Channels = channels;
    frame.second.Allocate(rgb.size() * 2 * channels);
    for (std::size_t k = 0; k < rgb.size(); ++k) {
      if (channels == 1) {
        frame.second.Words()[k] = grey[k];
      } else {
        frame.second.Words()[3 * k] = rgb[k].R;
        frame.second.Words()[3 * k + 1] = rgb[k].G;
        frame.second.Words()[3 * k + 2] = rgb[k].B;
      }
    }
    return frame;
  };
  const auto greyFrame = loaded(1), rgbFrame = loaded(3);
  const AffineMatrix transforms[] = {{},
                                     test::Similarity(fw, fh, 0.0, 1.0, 0.37, -0.81, false),
                                     test::Similarity(fw, fh, 71.0, 0.93, 3.2, 5.1, true),
                                     test::Similarity(fw, fh, 180.0, 1.0, -30.0, 2.5, false)};
  WorkerPool pool(3);
  for (Interpolation interp : kAll) {
    for (const AffineMatrix& m : transforms) {
      std::vector<Rgb16> expected(std::size_t(w) * h), fromGrey(expected.size()),
          fromRgb(expected.size());
      std::vector<std::uint8_t> mask(expected.size()), greyMask(expected.size()),
          loadedMask(expected.size());
      ResampleFrame(greyAsRgb, fw, fh, m, interp, w, h, expected, mask);
      std::vector<std::uint16_t> one(expected.size());
      ResampleSamples(grey.data(), grey.size(), fw, fh, 1, m, interp, w, h, one, greyMask, &pool);
      EXPECT_EQ(greyMask, mask) << int(interp);
      for (std::size_t k = 0; k < one.size(); ++k)
        ASSERT_EQ(one[k], expected[k].G) << int(interp) << " pixel " << k;
      ResampleLoadedFrame(greyFrame.first, greyFrame.second, m, interp, w, h, fromGrey, loadedMask);
      EXPECT_EQ(fromGrey, expected) << int(interp);
      EXPECT_EQ(loadedMask, mask) << int(interp);
      ResampleFrame(rgb, fw, fh, m, interp, w, h, expected, mask);
      ResampleLoadedFrame(rgbFrame.first, rgbFrame.second, m, interp, w, h, fromRgb, loadedMask,
                          &pool);
      EXPECT_EQ(fromRgb, expected) << int(interp);
      EXPECT_EQ(loadedMask, mask) << int(interp);
    }
  }
}

TEST(ResampleFrame, SameBitsAtAnyThreadCount) {
  const int w = 301, h = 203;
  const auto frame = Varied(w, h);
  AffineMatrix m = test::Similarity(w, h, 33.0, 1.01, 4.3, -7.9, true);
  WorkerPool one(1), many(7);
  for (Interpolation interp : kAll) {
    Resampled a = Resample(frame, w, h, m, interp, &one);
    Resampled b = Resample(frame, w, h, m, interp, &many);
    Resampled c = Resample(frame, w, h, m, interp, nullptr);
    EXPECT_TRUE(a.out == b.out && a.out == c.out) << int(interp);
    EXPECT_TRUE(a.mask == b.mask && a.mask == c.mask) << int(interp);
  }
}

}  // namespace
}  // namespace framestack
