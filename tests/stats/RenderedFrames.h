// Frames rendered in the test with a background, noise, stars and disks whose truth is
// known, written as FITS frames (BITPIX 16, BZERO 32768, a BLANK card for missing pixels).
#pragma once

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace framestack::test {

struct Rendered {
  int W = 0, H = 0;
  std::vector<double> Truth;  // the noiseless picture
  std::vector<double> Value;  // with noise
  std::vector<std::uint8_t> Sky;  // 1 where nothing but background (away from stars, disks)
};

inline Rendered Blank(int w, int h) {
  Rendered r;
  r.W = w;
  r.H = h;
  r.Truth.assign(std::size_t(w) * h, 0.0);
  r.Sky.assign(std::size_t(w) * h, 1);
  return r;
}

// Background: level plus a linear gradient (share of level across the frame) and a cos^4-like
// vignetting that darkens the corners by vignette (share).
inline void AddBackground(Rendered& r, double level, double gradient, double vignette) {
  const double cx = r.W / 2.0, cy = r.H / 2.0, rmax = std::hypot(cx, cy);
  for (int y = 0; y < r.H; ++y)
    for (int x = 0; x < r.W; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) / rmax;
      const double g = 1.0 + gradient * ((x + 0.5) / r.W - 0.5 + 0.5 * ((y + 0.5) / r.H - 0.5));
      r.Truth[std::size_t(y) * r.W + x] += level * g * (1.0 - vignette * d * d * d * d);
    }
}

// Round stars with a Gaussian profile (sigma 1.5 px), peaks log-uniform in [low, high]; the
// pixels within 5 sigma of each leave the sky mask.
inline void AddStars(Rendered& r, int count, double low, double high, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int s = 0; s < count; ++s) {
    const double sx = 8 + u(rng) * (r.W - 16), sy = 8 + u(rng) * (r.H - 16);
    const double peak = low * std::pow(high / low, u(rng));
    for (int y = std::max(0, int(sy) - 12); y < std::min(r.H, int(sy) + 13); ++y)
      for (int x = std::max(0, int(sx) - 12); x < std::min(r.W, int(sx) + 13); ++x) {
        const double d2 = (x + 0.5 - sx) * (x + 0.5 - sx) + (y + 0.5 - sy) * (y + 0.5 - sy);
        r.Truth[std::size_t(y) * r.W + x] += peak * std::exp(-d2 / (2 * 1.5 * 1.5));
        if (d2 < 7.5 * 7.5) r.Sky[std::size_t(y) * r.W + x] = 0;
      }
  }
}

// A flat disc of the given height (a faint extended source), off the sky mask (and its edge).
inline void AddPatch(Rendered& r, double cx, double cy, double radius, double height) {
  for (int y = 0; y < r.H; ++y)
    for (int x = 0; x < r.W; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (d < radius) r.Truth[std::size_t(y) * r.W + x] += height;
      if (d < radius + 3) r.Sky[std::size_t(y) * r.W + x] = 0;
    }
}

// A solar disk: centre level times (1 - limb (1 - mu)) (limb < 0: limb brightening), active
// regions as Gaussian blobs (rel. height, radius in px), and beyond the limb a corona
// falling off as exp(-(r - R) / scale) from corona.
struct Region {
  double X, Y, Radius, Height;
};
inline void AddDisk(Rendered& r, double cx, double cy, double radius, double centre, double limb,
                    const std::vector<Region>& regions, double corona, double scale) {
  for (int y = 0; y < r.H; ++y)
    for (int x = 0; x < r.W; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      double v = 0.0;
      if (d < radius) {
        const double mu = std::sqrt(1.0 - (d / radius) * (d / radius));
        v = centre * (1.0 - limb * (1.0 - mu));
        for (const Region& g : regions) {
          const double e2 = (x + 0.5 - g.X) * (x + 0.5 - g.X) + (y + 0.5 - g.Y) * (y + 0.5 - g.Y);
          v += centre * g.Height * std::exp(-e2 / (2 * g.Radius * g.Radius));
        }
      } else if (corona > 0) {
        v = corona * std::exp(-(d - radius) / scale);
      }
      r.Truth[std::size_t(y) * r.W + x] += v;
      if (d < radius + 2 && d > 0) r.Sky[std::size_t(y) * r.W + x] = 0;
    }
}

// Noise: read noise sigma plus shot noise shot x sqrt(level).
inline void AddNoise(Rendered& r, double sigma, double shot, std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  r.Value.resize(r.Truth.size());
  for (std::size_t k = 0; k < r.Truth.size(); ++k)
    r.Value[k] = r.Truth[k] + std::sqrt(sigma * sigma + shot * shot * std::max(r.Truth[k], 0.0)) *
                                  n(rng);
}

inline std::vector<std::uint16_t> Samples(const Rendered& r) {
  std::vector<std::uint16_t> out(r.Value.size());
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = std::uint16_t(std::clamp(std::lround(r.Value[k]), 0L, 65535L));
  return out;
}

// A grey BITPIX 16 frame with BZERO 32768 (values load back unchanged); with a BLANK card
// the samples that are 0 are missing.
inline void WriteGreyFits(const std::string& path, int w, int h,
                          const std::vector<std::uint16_t>& samples, bool blank,
                          const std::vector<std::string>& cards = {}) {
  fitsfile* file = nullptr;
  int status = 0;
  fits_create_diskfile(&file, path.c_str(), &status);
  long axes[2] = {w, h};
  fits_create_img(file, USHORT_IMG, 2, axes, &status);
  if (blank) {
    long stored = -32768;  // a loaded 0
    fits_write_key(file, TLONG, "BLANK", &stored, "", &status);
  }
  for (const std::string& card : cards) fits_write_record(file, card.c_str(), &status);
  for (int row = 1; row <= h; ++row) {
    std::vector<unsigned short> words(samples.begin() + std::size_t(h - row) * w,
                                      samples.begin() + std::size_t(h - row + 1) * w);
    long first[2] = {1, row};
    fits_write_pix(file, TUSHORT, first, w, words.data(), &status);
  }
  fits_close_file(file, &status);
  ASSERT_EQ(status, 0) << path;
}

}  // namespace framestack::test
