// Star detection: local background and noise on a grid of cells, connected pixels above the
// threshold, shape checks that turn away hot pixels, cosmic-ray hits and trails, and a
// Gaussian-windowed centroid for sub-pixel positions.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/align/Align.h"
#include "core/align/Quality.h"
#include "core/base/HugePages.h"

namespace framestack {
namespace {

constexpr int kCell = 64;

typedef float Lanes __attribute__((vector_size(16)));
typedef std::int32_t Mask4 __attribute__((vector_size(16)));
// Components larger than this are nebulae, trails or saturated blobs, not stars to match.
constexpr int kMaxStarPixels = 4000;
// Stars whose width is measured, the brightest first.
constexpr std::size_t kWidthStars = 25;

struct Grid {
  int columns = 0, rows = 0;
  std::vector<float> level, noise;
  // Bilinear between cell centres, constant beyond the outer centres.
  void At(int x, int y, float& bg, float& sigma) const {
    float gx = (float(x) + 0.5f) / kCell - 0.5f, gy = (float(y) + 0.5f) / kCell - 0.5f;
    gx = std::clamp(gx, 0.0f, float(columns - 1));
    gy = std::clamp(gy, 0.0f, float(rows - 1));
    int x0 = std::min(int(gx), columns - 1), y0 = std::min(int(gy), rows - 1);
    int x1 = std::min(x0 + 1, columns - 1), y1 = std::min(y0 + 1, rows - 1);
    float fx = gx - float(x0), fy = gy - float(y0);
    auto lerp = [&](const std::vector<float>& v) {
      float top =
          v[std::size_t(y0) * columns + x0] * (1 - fx) + v[std::size_t(y0) * columns + x1] * fx;
      float bottom =
          v[std::size_t(y1) * columns + x0] * (1 - fx) + v[std::size_t(y1) * columns + x1] * fx;
      return top * (1 - fy) + bottom * fy;
    };
    bg = lerp(level);
    sigma = lerp(noise);
  }
};

// The k-th smallest of samples 0 .. 65535, from two histograms of 256 bins (the high byte,
// then the low byte within the bin that holds it): the very value nth_element finds, without
// its data-dependent branches.
std::uint16_t SelectKth(const std::vector<std::uint16_t>& keys, std::size_t k) {
  std::array<std::uint32_t, 256> count{};
  for (std::uint16_t v : keys) ++count[v >> 8];
  int high = 0;
  while (k >= count[std::size_t(high)]) k -= count[std::size_t(high++)];
  count.fill(0);
  for (std::uint16_t v : keys)
    if ((v >> 8) == high) ++count[v & 255];
  int low = 0;
  while (k >= count[std::size_t(low)]) k -= count[std::size_t(low++)];
  return std::uint16_t((high << 8) | low);
}

Grid BackgroundGrid(std::span<const float> image, int width, int height) {
  Grid grid;
  grid.columns = (width + kCell - 1) / kCell;
  grid.rows = (height + kCell - 1) / kCell;
  grid.level.resize(std::size_t(grid.columns) * grid.rows);
  grid.noise.resize(grid.level.size());
  std::vector<float> samples;
  std::vector<std::uint16_t> keys;
  std::array<std::uint32_t, 4096> counts;
  samples.reserve(kCell * kCell);
  for (int gy = 0; gy < grid.rows; ++gy) {
    for (int gx = 0; gx < grid.columns; ++gx) {
      samples.clear();
      // Every other pixel of every other row: the median and the noise of a cell do not need
      // all 4096.
      for (int y = gy * kCell; y < std::min(height, (gy + 1) * kCell); y += 2)
        for (int x = gx * kCell + (y / 2) % 2; x < std::min(width, (gx + 1) * kCell); x += 2)
          samples.push_back(image[std::size_t(y) * width + x]);
      const std::size_t half = samples.size() / 2;
      // Grey frames' samples are whole numbers: their median and MAD come from histograms.
      bool whole = true;
      keys.resize(samples.size());
      std::uint16_t least = 65535, most = 0;
      for (std::size_t k = 0; k < samples.size(); ++k) {
        const float v = samples[k];
        keys[k] = std::uint16_t(v >= 0.0f && v <= 65535.0f ? v : 0.0f);
        whole = whole && float(keys[k]) == v;
        least = std::min(least, keys[k]);
        most = std::max(most, keys[k]);
      }
      float median, mad;
      if (whole && !samples.empty() && most - least < int(counts.size())) {
        // A sky's cell spans a short range of values: one histogram over it gives the
        // median, then the MAD by walking out from it, the very k-th values SelectKth finds.
        std::fill(counts.begin(), counts.begin() + (most - least + 1), 0u);
        for (std::uint16_t v : keys) ++counts[std::size_t(v - least)];
        int m = least;
        for (std::size_t seen = 0;; ++m) {
          seen += counts[std::size_t(m - least)];
          if (seen > half) break;
        }
        int d = 0;
        for (std::size_t seen = counts[std::size_t(m - least)]; seen <= half;) {
          ++d;
          if (m - d >= least) seen += counts[std::size_t(m - d - least)];
          if (m + d <= most) seen += counts[std::size_t(m + d - least)];
        }
        median = float(m);
        mad = float(d);
      } else if (whole && !samples.empty()) {
        const std::uint16_t m = SelectKth(keys, half);
        for (std::uint16_t& v : keys) v = std::uint16_t(v > m ? v - m : m - v);
        median = float(m);
        mad = float(SelectKth(keys, half));
      } else {
        auto mid = samples.begin() + std::ptrdiff_t(half);
        std::nth_element(samples.begin(), mid, samples.end());
        median = *mid;
        for (float& s : samples) s = std::abs(s - median);
        std::nth_element(samples.begin(), mid, samples.end());
        mad = *mid;
      }
      // MAD of Gaussian noise is 0.6745 sigma; 8-bit skies can have a MAD of 0.
      float sigma = std::max(mad * 1.4826f, 0.5f);
      grid.level[std::size_t(gy) * grid.columns + gx] = median;
      grid.noise[std::size_t(gy) * grid.columns + gx] = sigma;
    }
  }
  return grid;
}

struct Candidate {
  double x, y, flux, spread;
  int pixels;
  double snr;  // the brightest pixel over the noise there
};

// Sub-pixel centre: the centroid under a Gaussian window that follows it. It converges to the
// centre of any symmetric profile, which a plain thresholded centroid does not.
// False when it moves more than leash px from where it started.
bool WindowedCentroid(const std::vector<float>& signal, int width, int height, double& cx,
                      double& cy, double sigma, double leash = 3.0) {
  const double inv = 1.0 / (2.0 * sigma * sigma);
  const int reach = int(std::ceil(3.0 * sigma));
  double x = cx, y = cy;
  for (int iteration = 0; iteration < 30; ++iteration) {
    int ix = int(std::lround(x)), iy = int(std::lround(y));
    if (ix - reach < 0 || iy - reach < 0 || ix + reach >= width || iy + reach >= height)
      return false;
    double sw = 0, sx = 0, sy = 0;
    for (int py = iy - reach; py <= iy + reach; ++py) {
      double dy = py - y;
      for (int px = ix - reach; px <= ix + reach; ++px) {
        double dx = px - x;
        double w = std::exp(-(dx * dx + dy * dy) * inv) * signal[std::size_t(py) * width + px];
        sw += w;
        sx += w * dx;
        sy += w * dy;
      }
    }
    if (!(sw > 0.0)) return false;
    double stepX = sx / sw, stepY = sy / sw;
    x += stepX;
    y += stepY;
    if (std::abs(x - cx) > leash || std::abs(y - cy) > leash) return false;
    if (stepX * stepX + stepY * stepY < 1e-10) break;
  }
  cx = x;
  cy = y;
  return true;
}

// Second moments along x and y of the signal under a Gaussian window of sigma px at (cx, cy),
// and the windowed sum's signal to noise for a pixel noise of noise. False when the window
// leaves the frame or holds no signal.
struct WindowMoments {
  double xx = 0, yy = 0, xy = 0, snr = 0;
  // The larger second moment, along the profile's longest axis.
  double Major() const {
    return 0.5 * (xx + yy) + std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
  }
};
bool MomentsAt(const std::vector<float>& signal, int width, int height, double cx, double cy,
               double sigma, double noise, WindowMoments& out) {
  const double inv = 1.0 / (2.0 * sigma * sigma);
  const int reach = int(std::ceil(3.0 * sigma));
  const int ix = int(std::lround(cx)), iy = int(std::lround(cy));
  if (ix - reach < 0 || iy - reach < 0 || ix + reach >= width || iy + reach >= height) return false;
  double sw = 0, sxx = 0, syy = 0, sxy = 0, ww = 0;
  for (int py = iy - reach; py <= iy + reach; ++py) {
    const double dy = py - cy;
    for (int px = ix - reach; px <= ix + reach; ++px) {
      const double dx = px - cx;
      const double g = std::exp(-(dx * dx + dy * dy) * inv);
      const double w = g * signal[std::size_t(py) * width + px];
      sw += w;
      sxx += w * dx * dx;
      syy += w * dy * dy;
      sxy += w * dx * dy;
      ww += g * g;
    }
  }
  if (!(sw > 0.0)) return false;
  out.xx = sxx / sw;
  out.yy = syy / sw;
  out.xy = sxy / sw;
  out.snr = sw / (noise * std::sqrt(ww));
  return true;
}

// The profile's sigma from adaptive moments: a Gaussian of sigma s under a Gaussian window of
// w has the moment m = s^2 w^2 / (s^2 + w^2) per axis, so s follows from m, and the window is
// set to s again until they agree. 0 when the window leaves the frame, holds no signal or does
// not settle (a ring's or a blend's moments keep growing it).
double MomentWidth(const std::vector<float>& signal, int width, int height, double cx, double cy,
                   double start) {
  constexpr double kWidest = 16.0;
  double w = std::clamp(start, 0.8, kWidest), s = 0.0;
  bool settled = false;
  for (int iteration = 0; iteration < 12 && !settled; ++iteration) {
    WindowMoments m;
    if (!MomentsAt(signal, width, height, cx, cy, w, 1.0, m)) return 0.0;
    const double moment = 0.5 * (m.xx + m.yy), w2 = w * w;
    if (!(moment > 0.0)) return 0.0;
    s = moment < 0.9 * w2 ? std::sqrt(moment * w2 / (w2 - moment)) : 2.0 * w;
    s = std::clamp(s, 0.5, kWidest);
    settled = std::abs(s - w) < 0.01;
    w = s;
  }
  return settled && s < kWidest ? s : 0.0;
}

// A 3 x 3 median of the frame, edges copied: hot pixels and cosmic rays gone, stars kept.
std::vector<float> Median3(std::span<const float> image, int width, int height) {
  const std::size_t n = std::size_t(width) * height;
  std::vector<float> median(image.begin(), image.begin() + std::ptrdiff_t(n));
  for (int y = 1; y + 1 < height; ++y)
    for (int x = 1; x + 1 < width; ++x) {
      std::array<float, 9> v;
      int k = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) v[k++] = image[std::size_t(y + dy) * width + (x + dx)];
      std::nth_element(v.begin(), v.begin() + 4, v.end());
      median[std::size_t(y) * width + x] = v[4];
    }
  return median;
}

// The median frame through a separable Gaussian of sigma px (edges clamped).
std::vector<float> GaussianOf(const std::vector<float>& median, int width, int height,
                              double sigma) {
  const std::size_t n = std::size_t(width) * height;
  const int reach = std::max(1, int(std::ceil(3.0 * sigma)));
  std::vector<float> kernel(std::size_t(2 * reach + 1));
  float sum = 0;
  for (int k = -reach; k <= reach; ++k)
    sum += kernel[std::size_t(k + reach)] = float(std::exp(-0.5 * k * k / (sigma * sigma)));
  for (float& k : kernel) k /= sum;
  std::vector<float> rows(n), out(n);
  for (int y = 0; y < height; ++y) {
    const float* in = median.data() + std::size_t(y) * width;
    float* o = rows.data() + std::size_t(y) * width;
    for (int x = 0; x < width; ++x) {
      float acc = 0;
      for (int k = -reach; k <= reach; ++k)
        acc += kernel[std::size_t(k + reach)] * in[std::clamp(x + k, 0, width - 1)];
      o[x] = acc;
    }
  }
  std::vector<float> acc = std::vector<float>(std::size_t(width));
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int k = -reach; k <= reach; ++k) {
      const float w = kernel[std::size_t(k + reach)];
      const float* in = rows.data() + std::size_t(std::clamp(y + k, 0, height - 1)) * width;
      for (int x = 0; x < width; ++x) acc[std::size_t(x)] += w * in[x];
    }
    std::copy(acc.begin(), acc.end(), out.begin() + std::ptrdiff_t(std::size_t(y) * width));
  }
  return out;
}

}  // namespace

std::vector<float> Luminance(std::span<const Rgb16> frame) {
  std::vector<float> out(frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i)
    out[i] = (float(frame[i].R) + float(frame[i].G) + float(frame[i].B)) * (1.0f / 3.0f);
  return out;
}

void SkyLevels(std::span<const float> image, int width, int height, double& level, double& noise) {
  level = noise = 0.0;
  if (width < 1 || height < 1 || image.size() < std::size_t(width) * height) return;
  // A quarter of the pixels; the median and MAD again over those within three sigma, until
  // the stars and their wings are clipped away.
  std::vector<float> all;
  all.reserve(std::size_t(width / 2 + 1) * std::size_t(height / 2 + 1));
  for (int y = 0; y < height; y += 2)
    for (int x = (y / 2) % 2; x < width; x += 2) all.push_back(image[std::size_t(y) * width + x]);
  if (all.empty()) return;
  // Whole numbers (frames as loaded): the same medians from a histogram, each round walking
  // only the bins of the samples kept.
  bool whole = true;
  for (float v : all) whole = whole && v >= 0.0f && v <= 65535.0f && v == std::floor(v);
  if (whole) {
    std::vector<std::uint32_t> histogram(65536, 0);
    for (float v : all) ++histogram[std::size_t(v)];
    long lo = 0, hi = 65535;
    double median = 0, sigma = 0;
    for (int round = 0; round < 5; ++round) {
      std::size_t total = 0;
      for (long v = lo; v <= hi; ++v) total += histogram[std::size_t(v)];
      if (total == 0) break;
      const std::size_t k = total / 2;
      long m = lo;
      for (std::size_t seen = 0;; ++m) {
        seen += histogram[std::size_t(m)];
        if (seen > k) break;
      }
      // The k-th smallest distance from the median among the samples kept.
      long d = 0;
      for (std::size_t seen = 0;; ++d) {
        if (m - d >= lo) seen += histogram[std::size_t(m - d)];
        if (d > 0 && m + d <= hi) seen += histogram[std::size_t(m + d)];
        if (seen > k) break;
      }
      median = double(m);
      sigma = std::max(double(d) * 1.4826, 0.5);
      const double reach = 3.0 * sigma;
      lo = std::max(0L, long(std::ceil(median - reach)));
      while (lo > 0 && std::abs(double(lo - 1) - median) <= reach) --lo;
      while (std::abs(double(lo) - median) > reach) ++lo;
      hi = std::min(65535L, long(std::floor(median + reach)));
      while (hi < 65535 && std::abs(double(hi + 1) - median) <= reach) ++hi;
      while (std::abs(double(hi) - median) > reach) --hi;
    }
    level = median;
    noise = sigma;
    return;
  }
  std::vector<float> kept = all, deviations;
  double median = 0, sigma = 0;
  for (int round = 0; round < 5 && !kept.empty(); ++round) {
    auto mid = kept.begin() + std::ptrdiff_t(kept.size() / 2);
    std::nth_element(kept.begin(), mid, kept.end());
    median = *mid;
    deviations.resize(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) deviations[k] = std::abs(kept[k] - float(median));
    auto dmid = deviations.begin() + std::ptrdiff_t(deviations.size() / 2);
    std::nth_element(deviations.begin(), dmid, deviations.end());
    sigma = std::max(double(*dmid) * 1.4826, 0.5);
    kept.clear();
    for (float v : all)
      if (std::abs(v - median) <= 3.0 * sigma) kept.push_back(v);
  }
  level = median;
  noise = sigma;
}

// The frame through a 3 x 3 median (edges copied), then a separable Gaussian of sigma px
// (edges clamped): faint, wide, trailed or hollow stars become one peak at their centroid,
// and single bright pixels do not become stars.
std::vector<float> MatchedFilter(std::span<const float> image, int width, int height,
                                 double sigma) {
  return GaussianOf(Median3(image, width, height), width, height, sigma);
}

std::vector<Star> DetectStars(std::span<const float> original, int width, int height,
                              const AlignOptions& options) {
  std::vector<Star> stars;
  if (width < 8 || height < 8 || original.size() < std::size_t(width) * height) return stars;
  std::vector<float> smoothed, median;
  if (options.SmoothSigma > 0) {
    median = Median3(original, width, height);
    smoothed = GaussianOf(median, width, height, options.SmoothSigma);
  }
  const std::span<const float> image = options.SmoothSigma > 0 ? smoothed : original;
  Grid grid = BackgroundGrid(image, width, height);

  // Background-subtracted signal, and the pixels above the threshold.
  const std::size_t n = std::size_t(width) * height;
  // Both are written whole below: a thread keeps them for its next frame rather than
  // clearing and faulting in fresh pages for every frame.
  thread_local std::vector<float> signal;
  thread_local std::vector<std::uint8_t> above;
  ResizeLarge(signal, n);
  ResizeLarge(above, n);
  // The same bilinear weights as Grid::At, split into a column part made once and a row part
  // made once a row.
  std::vector<int> col0(width), col1(width);
  std::vector<float> colF(width);
  for (int x = 0; x < width; ++x) {
    float gx = std::clamp((float(x) + 0.5f) / kCell - 0.5f, 0.0f, float(grid.columns - 1));
    col0[x] = std::min(int(gx), grid.columns - 1);
    col1[x] = std::min(col0[x] + 1, grid.columns - 1);
    colF[x] = gx - float(col0[x]);
  }
  // Runs of columns between the same two cell centres.
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < width; ++x) {
    if (x == 0 || col0[x] != col0[x - 1] || col1[x] != col1[x - 1])
      runs.push_back({x, x + 1});
    else
      runs.back().second = x + 1;
  }
  std::vector<float> rowLevel(grid.columns), rowLimit(grid.columns);
  const float k = float(options.DetectionSigma);
  for (int y = 0; y < height; ++y) {
    float gy = std::clamp((float(y) + 0.5f) / kCell - 0.5f, 0.0f, float(grid.rows - 1));
    int y0 = std::min(int(gy), grid.rows - 1), y1 = std::min(y0 + 1, grid.rows - 1);
    float fy = gy - float(y0);
    for (int c = 0; c < grid.columns; ++c) {
      std::size_t a = std::size_t(y0) * grid.columns + c, b = std::size_t(y1) * grid.columns + c;
      rowLevel[c] = grid.level[a] * (1 - fy) + grid.level[b] * fy;
      rowLimit[c] = k * (grid.noise[a] * (1 - fy) + grid.noise[b] * fy);
    }
    const float* in = image.data() + std::size_t(y) * width;
    float* out = signal.data() + std::size_t(y) * width;
    std::uint8_t* mark = above.data() + std::size_t(y) * width;
    // Column by column run of one pair of cells, four pixels at a time: each lane does the
    // scalar operations.
    for (const auto& [begin, end] : runs) {
      const float l0 = rowLevel[col0[begin]], l1 = rowLevel[col1[begin]];
      const float m0 = rowLimit[col0[begin]], m1 = rowLimit[col1[begin]];
      int x = begin;
      for (; x + 4 <= end; x += 4) {
        Lanes f, v;
        std::memcpy(&f, colF.data() + x, sizeof f);
        std::memcpy(&v, in + x, sizeof v);
        const Lanes bg = l0 * (1 - f) + l1 * f;
        const Lanes limit = m0 * (1 - f) + m1 * f;
        const Lanes d = v - bg;
        std::memcpy(out + x, &d, sizeof d);
        const Mask4 over = d > limit;
        for (int k = 0; k < 4; ++k) mark[x + k] = over[k] ? 1 : 0;
      }
      for (; x < end; ++x) {
        float f = colF[x];
        float bg = l0 * (1 - f) + l1 * f;
        float limit = m0 * (1 - f) + m1 * f;
        out[x] = in[x] - bg;
        mark[x] = out[x] > limit ? 1 : 0;
      }
    }
  }

  // A pixel far brighter than all its neighbours is a hot pixel or a cosmic-ray hit, even on
  // a star's wing (no star is that sharp): it takes the brightest neighbour's value, so that
  // it neither makes a detection nor pulls a star's centre.
  for (int y = 1; y + 1 < height; ++y) {
    for (int x = 1; x + 1 < width; ++x) {
      std::size_t i = std::size_t(y) * width + x;
      // Most of the sky is below the threshold: eight pixels checked at once.
      if (x + 8 < width) {
        std::uint64_t eight;
        std::memcpy(&eight, above.data() + i, sizeof eight);
        if (eight == 0) {
          x += 7;
          continue;
        }
      }
      if (!above[i]) continue;
      float brightest = -1e30f;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (dx != 0 || dy != 0)
            brightest = std::max(brightest, signal[std::size_t(y + dy) * width + (x + dx)]);
      if (signal[i] > 3.0f * std::max(brightest, 0.0f)) {
        signal[i] = brightest;
        float bg, sigma;
        grid.At(x, y, bg, sigma);
        above[i] = signal[i] > k * sigma ? 1 : 0;
      }
    }
  }

  std::vector<Candidate> candidates;
  std::vector<std::int32_t> stack;
  std::vector<std::int32_t> members;
  for (std::size_t start = 0; start < n; ++start) {
    if (above[start] != 1) {
      const void* next = std::memchr(above.data() + start, 1, n - start);
      if (next == nullptr) break;
      start = std::size_t(static_cast<const std::uint8_t*>(next) - above.data());
    }
    // Flood fill, 8-connected; visited pixels are marked 2.
    stack.assign(1, std::int32_t(start));
    above[start] = 2;
    members.clear();
    bool touchesEdge = false;
    while (!stack.empty()) {
      std::int32_t k = stack.back();
      stack.pop_back();
      members.push_back(k);
      int x = k % width, y = k / width;
      if (x == 0 || y == 0 || x == width - 1 || y == height - 1) touchesEdge = true;
      for (int dy = -1; dy <= 1; ++dy) {
        int ny = y + dy;
        if (ny < 0 || ny >= height) continue;
        for (int dx = -1; dx <= 1; ++dx) {
          int nx = x + dx;
          if (nx < 0 || nx >= width) continue;
          std::int32_t m = std::int32_t(ny) * width + nx;
          if (above[m] == 1) {
            above[m] = 2;
            stack.push_back(m);
          }
        }
      }
    }
    int count = int(members.size());
    if (touchesEdge || count < options.MinStarPixels || count > kMaxStarPixels) continue;
    // Moments of the signal over the component: its centre, flux and shape.
    double sw = 0, sx = 0, sy = 0;
    for (std::int32_t k : members) {
      double w = signal[k];
      sw += w;
      sx += w * (k % width);
      sy += w * (k / width);
    }
    if (!(sw > 0)) continue;
    double mx = sx / sw, my = sy / sw;
    double cxx = 0, cyy = 0, cxy = 0, peak = 0;
    for (std::int32_t k : members) {
      double w = signal[k], dx = k % width - mx, dy = k / width - my;
      cxx += w * dx * dx;
      cyy += w * dy * dy;
      cxy += w * dx * dy;
      peak = std::max(peak, w);
    }
    cxx /= sw;
    cyy /= sw;
    cxy /= sw;
    double half = 0.5 * (cxx + cyy), diff = std::sqrt(0.25 * (cxx - cyy) * (cxx - cyy) + cxy * cxy);
    double major = half + diff, minor = half - diff;
    // Trails and cosmic-ray streaks are long and thin; stars are round.
    if (!(major > 0) || (options.SmoothSigma <= 0 && minor < 0.2 * major)) continue;
    float bg, sigma;
    grid.At(int(std::lround(mx)), int(std::lround(my)), bg, sigma);
    candidates.push_back({mx, my, sw, std::sqrt(half), count, peak / double(sigma)});
  }

  // Brightest first; the position breaks ties so the order never depends on the scan.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.flux != b.flux) return a.flux > b.flux;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
  });
  // Through the filter, the stars' widths and final centres are measured on the median frame
  // (hot pixels and cosmic rays gone, not blurred) less its own background, made in place;
  // the filtered frame is done with.
  Grid rawGrid;
  if (options.SmoothSigma > 0) {
    std::vector<float>().swap(smoothed);
    rawGrid = BackgroundGrid(median, width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        float bg, sigma;
        rawGrid.At(x, y, bg, sigma);
        median[std::size_t(y) * width + x] -= bg;
      }
  }
  const std::vector<float>& raw = options.SmoothSigma > 0 ? median : signal;
  for (const Candidate& c : candidates) {
    if (int(stars.size()) >= options.MaxStars) break;
    double x = c.x, y = c.y;
    // The thresholded part underestimates the profile's width; a window near the star's own
    // width gives the least noisy centre.
    double sigma = std::clamp(c.spread * 1.2, 0.8, options.SmoothSigma > 0 ? 12.0 : 5.0);
    if (!WindowedCentroid(signal, width, height, x, y, sigma)) continue;
    Star star{x, y, c.flux, c.pixels};
    if (options.SmoothSigma > 0) {
      const double w = options.SmoothSigma;
      // The centre again on the frame itself under a window of the filter's width, the same
      // for every star of the frame: the filtered centre of a faint fuzzy object depends on
      // how far its noisy threshold reached. Hollow and trailed stars wider than the window,
      // and stars too faint within it, keep the filtered centre.
      float bg, noise;
      rawGrid.At(int(std::lround(x)), int(std::lround(y)), bg, noise);
      WindowMoments m;
      double rx = x, ry = y;
      if (MomentsAt(raw, width, height, x, y, w, noise, m) && m.snr >= 5.0 &&
          m.Major() < 0.75 * w * w && WindowedCentroid(raw, width, height, rx, ry, w, 2.0)) {
        star.X = rx;
        star.Y = ry;
      }
      // A profile's centre is found to about sqrt(2) its width over its signal to noise.
      star.Error = std::sqrt(2.0) * w / std::max(c.snr, 1.0);
    }
    // The median over the brightest is all the width is wanted for.
    if (stars.size() < kWidthStars)
      star.Width = MomentWidth(raw, width, height, star.X, star.Y, sigma);
    stars.push_back(star);
  }
  return stars;
}

}  // namespace framestack

namespace framestack {

AlignOptions SensitiveOptions(const AlignOptions& options, const std::vector<Star>& stars,
                              double fallbackSigma) {
  AlignOptions sensitive = options;
  // The filter matched to the stars: their median width, from their second moments (the
  // count of pixels above the threshold grows with a star's brightness, its moments do not).
  // One or two stars are enough to show it; none leaves the fallback. A width beyond 10 px
  // (a FWHM of 24) is a defocused star's ring, a blend or a nebula, not a star's profile, and
  // a filter that wide would blur a field of rings into its background.
  constexpr double kWidestProfile = 10.0;
  std::vector<double> widths;
  for (const Star& s : stars)
    if (s.Width > 0 && s.Width <= kWidestProfile) widths.push_back(s.Width);
  double sigma = fallbackSigma;
  if (!widths.empty()) {
    std::sort(widths.begin(), widths.end());
    const std::size_t h = widths.size() / 2;
    const double median = widths.size() % 2 ? widths[h] : 0.5 * (widths[h - 1] + widths[h]);
    sigma = std::clamp(median, 1.0, 6.0);
  }
  sensitive.SmoothSigma = sigma;
  sensitive.DetectionSigma = 4.0;
  sensitive.MinStarPixels = 5;
  // The chance test, not a fixed count, decides whether so few stars are a match.
  sensitive.MinMatches = 4;
  // Stars of unrelated fields that meet by chance after the many triangles tried lie spread
  // over the matching radius; true matches of even faint stars lie within a fraction of it.
  sensitive.MaxRms = std::min(options.MaxRms, 0.6);
  return sensitive;
}

}  // namespace framestack
