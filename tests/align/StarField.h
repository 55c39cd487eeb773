// Rendered frames with known transforms for the alignment tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "core/align/Align.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack::test {

struct SkyStar {
  double X, Y, Peak, Sigma;
};

// count stars over [x0, x1) x [y0, y1) of the reference frame, peaks 1500 .. ~30000.
inline std::vector<SkyStar> RandomSky(int count, double x0, double y0, double x1, double y1,
                                      unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<SkyStar> sky(count);
  for (SkyStar& s : sky)
    s = {x0 + u(rng) * (x1 - x0), y0 + u(rng) * (y1 - y0),
         1500.0 * std::pow(20.0, u(rng) * u(rng) * 1.5), 1.0 + 0.6 * u(rng)};
  return sky;
}

// Similarity about the frame centre: frame = c + shift + scale R(degrees) mirror (p - c).
inline AffineMatrix Similarity(int width, int height, double degrees, double scale, double shiftX,
                               double shiftY, bool mirror) {
  double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  double a = degrees * std::numbers::pi / 180.0;
  double co = scale * std::cos(a), si = scale * std::sin(a), m = mirror ? -1.0 : 1.0;
  AffineMatrix t;
  t.A = co * m;
  t.B = -si;
  t.C = si * m;
  t.D = co;
  t.Tx = cx + shiftX - (t.A * cx + t.B * cy);
  t.Ty = cy + shiftY - (t.C * cx + t.D * cy);
  return t;
}

// The sky seen through matrix (reference position -> frame position), on a sky level of 1000
// with Gaussian noise of the given sigma.
inline std::vector<float> RenderSky(const std::vector<SkyStar>& sky, const AffineMatrix& m,
                                    int width, int height, double noise, unsigned seed) {
  std::vector<double> plane(std::size_t(width) * height, 1000.0);
  for (const SkyStar& s : sky) {
    double u = m.X(s.X, s.Y), v = m.Y(s.X, s.Y);
    int r = int(std::ceil(4.5 * s.Sigma));
    for (int y = int(v) - r; y <= int(v) + r; ++y) {
      if (y < 0 || y >= height) continue;
      for (int x = int(u) - r; x <= int(u) + r; ++x) {
        if (x < 0 || x >= width) continue;
        double dx = x - u, dy = y - v;
        plane[std::size_t(y) * width + x] +=
            s.Peak * std::exp(-(dx * dx + dy * dy) / (2 * s.Sigma * s.Sigma));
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

inline std::vector<Rgb16> ToRgb(const std::vector<float>& plane) {
  std::vector<Rgb16> out(plane.size());
  for (std::size_t k = 0; k < plane.size(); ++k) {
    auto v = std::uint16_t(plane[k]);
    out[k] = {v, v, v};
  }
  return out;
}

// RMS distance between the two matrices' images of a grid of positions across the frame.
inline double GridError(const AffineMatrix& a, const AffineMatrix& b, int width, int height) {
  double sum = 0;
  int n = 0;
  for (int gy = 0; gy < 10; ++gy) {
    for (int gx = 0; gx < 10; ++gx) {
      double x = gx * (width - 1) / 9.0, y = gy * (height - 1) / 9.0;
      double dx = a.X(x, y) - b.X(x, y), dy = a.Y(x, y) - b.Y(x, y);
      sum += dx * dx + dy * dy;
      ++n;
    }
  }
  return std::sqrt(sum / n);
}

// A dark disk in front of the Sun, centred at (X, Y) of the frame, as in a partial eclipse.
struct Occulter {
  double X = 0, Y = 0, Radius = 0;  // Radius 0: none
};

// A solar disk with limb darkening, a texture fixed on the Sun and pixel noise, its centre
// moved by (dx, dy); the Moon, if any, hides the Sun behind it down to the sky.
inline std::vector<float> Disk(int size, double dx, double dy, unsigned seed, Occulter moon = {}) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  const double radius = 0.36 * size, c = (size - 1) / 2.0;
  std::vector<float> out(std::size_t(size) * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double sx = x - dx - c, sy = y - dy - c;
      double r = std::hypot(sx, sy) / radius, mu = std::sqrt(std::max(0.0, 1.0 - r * r));
      double texture = 1.0 + 0.03 * std::cos(0.9 * sx + 0.4 * sy) +
                       0.02 * std::cos(-0.3 * sx + 1.1 * sy + 1.0) +
                       0.02 * std::sin(0.7 * sx - 0.8 * sy);
      double edge = 0.5 * std::erfc((r - 1.0) * radius / 0.7);
      if (moon.Radius > 0)
        edge *= 0.5 * std::erfc((moon.Radius - std::hypot(x - moon.X, y - moon.Y)) / 0.7);
      out[std::size_t(y) * size + x] =
          float(800.0 + 40000.0 * (1.0 - 0.6 * (1.0 - mu)) * texture * edge + 50.0 * g(rng));
    }
  }
  return out;
}

}  // namespace framestack::test
