// Frame quality from a Moffat fit to each of the brightest stars (Levenberg-Marquardt on a
// small cut-out around the star), the medians over the stars taken so that a few blended or
// odd ones do not move the figures.
#include "core/align/Quality.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace framestack {
namespace {

constexpr int kParameters = 8;  // B, A, x0, y0, cxx, cyy, cxy, beta
using Parameters = std::array<double, kParameters>;
constexpr int kFittedStars = 40;  // enough for steady medians; the fit is most of the time
constexpr float kSaturated = 65000.0f;

struct Cutout {
  int x0 = 0, y0 = 0, size = 0;
  std::vector<double> values;
};

double Model(const Parameters& p, double x, double y) {
  const double dx = x - p[2], dy = y - p[3];
  const double q = p[4] * dx * dx + p[5] * dy * dy + 2.0 * p[6] * dx * dy;
  return p[0] + p[1] * std::exp(-p[7] * std::log(1.0 + q));
}

bool Valid(const Parameters& p) {
  return p[1] > 0 && p[4] > 0 && p[5] > 0 && p[4] * p[5] - p[6] * p[6] > 0 && p[7] > 0.6 &&
         p[7] < 30.0;
}

double Residual(const Parameters& p, const Cutout& c) {
  double sum = 0;
  for (int y = 0; y < c.size; ++y)
    for (int x = 0; x < c.size; ++x) {
      const double d = c.values[std::size_t(y) * c.size + x] - Model(p, c.x0 + x, c.y0 + y);
      sum += d * d;
    }
  return sum;
}

// Solves the kParameters x kParameters system in place (Gaussian elimination with pivoting).
bool Solve(std::array<std::array<double, kParameters>, kParameters> m, Parameters& b) {
  for (int col = 0; col < kParameters; ++col) {
    int pivot = col;
    for (int r = col + 1; r < kParameters; ++r)
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    if (!(std::abs(m[pivot][col]) > 1e-300)) return false;
    std::swap(m[col], m[pivot]);
    std::swap(b[col], b[pivot]);
    for (int r = 0; r < kParameters; ++r) {
      if (r == col) continue;
      const double f = m[r][col] / m[col][col];
      for (int k = col; k < kParameters; ++k) m[r][k] -= f * m[col][k];
      b[r] -= f * b[col];
    }
  }
  for (int k = 0; k < kParameters; ++k) b[k] /= m[k][k];
  return true;
}

}  // namespace

StarProfile FitStarProfile(std::span<const float> image, int width, int height, double x,
                           double y) {
  StarProfile profile;
  // A cut-out wide enough for the wings of a star of a few pixels, grown for wider ones.
  Cutout c;
  const int cx = int(std::lround(x)), cy = int(std::lround(y));
  int reach = 7;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (cx - reach < 0 || cy - reach < 0 || cx + reach >= width || cy + reach >= height)
      return profile;
    c.x0 = cx - reach;
    c.y0 = cy - reach;
    c.size = 2 * reach + 1;
    c.values.resize(std::size_t(c.size) * c.size);
    for (int j = 0; j < c.size; ++j)
      for (int i = 0; i < c.size; ++i)
        c.values[std::size_t(j) * c.size + i] =
            image[std::size_t(c.y0 + j) * width + std::size_t(c.x0 + i)];
    // Pixels above half the peak over the border's median: the star's core, for a start.
    std::vector<double> border;
    for (int k = 0; k < c.size; ++k) {
      border.push_back(c.values[std::size_t(k)]);
      border.push_back(c.values[std::size_t(c.size - 1) * c.size + k]);
      border.push_back(c.values[std::size_t(k) * c.size]);
      border.push_back(c.values[std::size_t(k) * c.size + c.size - 1]);
    }
    std::nth_element(border.begin(), border.begin() + std::ptrdiff_t(border.size() / 2),
                     border.end());
    const double sky = border[border.size() / 2];
    const double peak = *std::max_element(c.values.begin(), c.values.end());
    int core = 0;
    for (double v : c.values) core += v - sky > 0.5 * (peak - sky);
    const double fwhm = 2.0 * std::sqrt(std::max(core, 1) / 3.14159265358979);
    if (attempt == 0 && fwhm * 2.5 > reach) {
      reach = std::min(int(std::ceil(fwhm * 3.0)), 30);
      continue;
    }
    // Moffat with beta 3: FWHM = 2 alpha sqrt(2^(1/3) - 1).
    const double beta = 3.0, alpha = fwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0));
    Parameters p{sky, peak - sky, x, y, 1.0 / (alpha * alpha), 1.0 / (alpha * alpha), 0.0, beta};
    double lambda = 1e-3, current = Residual(p, c);
    for (int iteration = 0; iteration < 100; ++iteration) {
      // The Jacobian in closed form (one power and one logarithm a pixel); normal equations
      // with Levenberg's damping.
      std::array<std::array<double, kParameters>, kParameters> jtj{};
      Parameters jtr{};
      for (int j = 0; j < c.size; ++j) {
        for (int i = 0; i < c.size; ++i) {
          const double dx = c.x0 + i - p[2], dy = c.y0 + j - p[3];
          const double u = 1.0 + p[4] * dx * dx + p[5] * dy * dy + 2.0 * p[6] * dx * dy;
          const double logU = std::log(u);
          const double shape = std::exp(-p[7] * logU);
          const double r = c.values[std::size_t(j) * c.size + i] - (p[0] + p[1] * shape);
          // d/dQ of A u^-beta.
          const double dq = -p[1] * p[7] * shape / u;
          Parameters g;
          g[0] = 1.0;
          g[1] = shape;
          g[2] = dq * -2.0 * (p[4] * dx + p[6] * dy);
          g[3] = dq * -2.0 * (p[5] * dy + p[6] * dx);
          g[4] = dq * dx * dx;
          g[5] = dq * dy * dy;
          g[6] = dq * 2.0 * dx * dy;
          g[7] = -p[1] * shape * logU;
          for (int a = 0; a < kParameters; ++a) {
            jtr[a] += g[a] * r;
            for (int b = a; b < kParameters; ++b) jtj[a][b] += g[a] * g[b];
          }
        }
      }
      for (int a = 0; a < kParameters; ++a)
        for (int b = 0; b < a; ++b) jtj[a][b] = jtj[b][a];
      bool improved = false;
      while (lambda < 1e12) {
        auto damped = jtj;
        for (int k = 0; k < kParameters; ++k) damped[k][k] *= 1.0 + lambda;
        Parameters delta = jtr;
        if (!Solve(damped, delta)) break;
        Parameters next = p;
        for (int k = 0; k < kParameters; ++k) next[k] += delta[k];
        const double r = Valid(next) ? Residual(next, c) : INFINITY;
        if (r < current) {
          // A part in 10^8 of the residual moves the widths by far less than 0.1 %.
          const bool converged = current - r < 1e-8 * current;
          p = next;
          current = r;
          lambda = std::max(lambda * 0.3, 1e-12);
          improved = !converged;
          break;
        }
        lambda *= 10.0;
      }
      if (!improved) break;
    }
    if (!Valid(p) || std::abs(p[2] - x) > 3.0 || std::abs(p[3] - y) > 3.0) return profile;
    // The quadratic form's eigenvalues give the axes: FWHM = 2 sqrt((2^(1/beta) - 1) / l).
    const double half = 0.5 * (p[4] + p[5]);
    const double diff = std::sqrt(0.25 * (p[4] - p[5]) * (p[4] - p[5]) + p[6] * p[6]);
    const double large = half + diff, small = half - diff;
    if (!(small > 0)) return profile;
    const double k = std::pow(2.0, 1.0 / p[7]) - 1.0;
    profile.MajorFwhm = 2.0 * std::sqrt(k / small);
    profile.MinorFwhm = 2.0 * std::sqrt(k / large);
    if (!(profile.MajorFwhm > 0.3) || profile.MajorFwhm > 2.0 * reach) return profile;
    profile.X = p[2];
    profile.Y = p[3];
    profile.Background = p[0];
    profile.Amplitude = p[1];
    profile.Beta = p[7];
    profile.Fitted = true;
    return profile;
  }
  return profile;
}

FrameQuality MeasureQuality(std::span<const float> image, int width, int height,
                            const AlignOptions& options) {
  FrameQuality quality;
  SkyLevels(image, width, height, quality.Background, quality.Noise);
  const std::vector<Star> stars = DetectStars(image, width, height, options);
  quality.Stars = int(stars.size());
  std::vector<double> fwhm, roundness;
  for (const Star& s : stars) {
    if (int(fwhm.size()) >= kFittedStars) break;
    const int x = int(std::lround(s.X)), y = int(std::lround(s.Y));
    if (x < 0 || y < 0 || x >= width || y >= height) continue;
    // A saturated star's flat top is no profile.
    if (image[std::size_t(y) * width + x] >= kSaturated) continue;
    const StarProfile p = FitStarProfile(image, width, height, s.X, s.Y);
    if (!p.Fitted) continue;
    fwhm.push_back(0.5 * (p.MajorFwhm + p.MinorFwhm));
    roundness.push_back(p.MinorFwhm / p.MajorFwhm);
  }
  quality.Measured = int(fwhm.size());
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  };
  quality.Fwhm = median(fwhm);
  quality.Roundness = median(roundness);
  return quality;
}

}  // namespace framestack
