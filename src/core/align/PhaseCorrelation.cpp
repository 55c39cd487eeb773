// Phase correlation of disk frames (Sun, Moon, planets), which have no stars to match: the
// whole-pixel shift from the peak of the normalised cross-power spectrum, then the sub-pixel
// part from the slope of its phase. Each refinement windows both frames over the part they
// share, the frame's window moved by the shift found so far, so the two windowed pictures are
// shifted copies of each other and the window itself pulls the estimate nowhere.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "core/base/Catalogue.h"
#include "core/align/Align.h"
#include "core/fft/FFT.h"

namespace framestack {
namespace {

// Hann window over [start, start + length), sampled at the pixel centres 0 .. count - 1.
std::vector<double> Window(int count, double start, double length) {
  std::vector<double> w(count, 0.0);
  if (!(length > 1.0)) return w;
  for (int i = 0; i < count; ++i) {
    double t = (i - start) / length;
    if (t > 0.0 && t < 1.0) w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * t);
  }
  return w;
}

// The picture times the window, less its windowed mean, at the corner of a zeroed grid.
void Windowed(std::span<const float> image, int width, int height, const std::vector<double>& wx,
              const std::vector<double>& wy, ComplexGrid& grid) {
  double sum = 0, weights = 0;
  for (int y = 0; y < height; ++y) {
    if (wy[y] == 0.0) continue;
    for (int x = 0; x < width; ++x) {
      double w = wx[x] * wy[y];
      sum += w * image[std::size_t(y) * width + x];
      weights += w;
    }
  }
  double mean = weights > 0 ? sum / weights : 0.0;
  ComplexSingle* data = grid.Data();
  std::fill(data, data + grid.Size(), ComplexSingle{});
  for (int y = 0; y < height; ++y) {
    if (wy[y] == 0.0) continue;
    for (int x = 0; x < width; ++x)
      data[std::size_t(y) * grid.Columns() + x].Re =
          float((image[std::size_t(y) * width + x] - mean) * wx[x] * wy[y]);
  }
}

// The picture with its hot and cold pixels (a sample beyond all eight neighbours by more than
// four times the pixel noise and half their own spread) set to the nearest neighbour's value.
// They sit at the same place in every frame of a camera, so they correlate at no shift: a
// handful outweighs a disk's limb in the whitened spectrum.
std::vector<float> WithoutHotPixels(std::span<const float> image, int width, int height) {
  std::vector<float> out(image.begin(), image.end());
  if (width < 3 || height < 3) return out;
  // The noise from the differences of horizontal neighbours (MAD, over a subsample).
  std::vector<float> steps;
  for (int y = 0; y < height; y += 3)
    for (int x = 0; x + 1 < width; x += 3)
      steps.push_back(
          std::abs(image[std::size_t(y) * width + x + 1] - image[std::size_t(y) * width + x]));
  if (steps.empty()) return out;
  auto mid = steps.begin() + std::ptrdiff_t(steps.size() / 2);
  std::nth_element(steps.begin(), mid, steps.end());
  const float limit = std::max(4.0f * 1.4826f * *mid / std::sqrt(2.0f), 1.0f);
  for (int y = 1; y + 1 < height; ++y) {
    for (int x = 1; x + 1 < width; ++x) {
      const float* row = image.data() + std::size_t(y) * width + x;
      float low = row[-width - 1], high = low;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const float v = row[std::ptrdiff_t(dy) * width + dx];
          low = std::min(low, v);
          high = std::max(high, v);
        }
      float& v = out[std::size_t(y) * width + x];
      // Fine structure of the disk peaks too, but not far beyond the spread of the samples
      // around it.
      const float margin = limit + 0.5f * (high - low);
      if (*row > high + margin)
        v = high;
      else if (*row < low - margin)
        v = low;
    }
  }
  return out;
}

int Signed(int index, int size) {
  return index <= size / 2 ? index : index - size;
}

// Positions within this many pixels of the peak (either way, round the grid's wrap) belong to
// it: a sub-pixel shift and the windows spread its height over its neighbours.
constexpr int kPeakReach = 4;
// Unrelated frames, windowed, give a surface with a heavier tail than Gaussian noise: their
// highest points reach about 1.45 sqrt(2 ln n) standard deviations (measured on pure noise
// from 64 x 64 to 2048 x 2048); a peak must clear that with room to spare.
constexpr double kChanceFactor = 1.6;
constexpr double kPeakMargin = 2.0;
// A second peak above chance and at least this share of the first's height makes the shift
// ambiguous: a Moon's limb may well outweigh the Sun's, so the higher peak is not reliably the
// Sun's.
constexpr double kRivalShare = 0.1;

bool NearPeak(int r, int c, int peakRow, int peakColumn, int rows, int columns) {
  const int dr = std::abs(Signed((r - peakRow + rows) % rows, rows));
  const int dc = std::abs(Signed((c - peakColumn + columns) % columns, columns));
  return dr <= kPeakReach && dc <= kPeakReach;
}

std::string Shift(double x, double y) {
  char text[64];
  std::snprintf(text, sizeof text, "(%.0f, %.0f)", x, y);
  return text;
}

}  // namespace

PhaseReference::PhaseReference(std::span<const float> luminance, int width, int height)
    : image_(WithoutHotPixels(luminance, width, height)), width_(width), height_(height) {}

FrameAlignment PhaseReference::Measure(std::span<const float> frameLuminance, int width,
                                       int height) const {
  FrameAlignment result;
  auto [low, high] = std::minmax_element(frameLuminance.begin(), frameLuminance.end());
  if (frameLuminance.empty() || *high - *low < 1.0f) {
    result.Reason = Text(Msg::AlignReasonNoPeak);
    return result;
  }
  // Checked before any transform: the grid is the reference frame's, and a frame of another
  // size has no shift alone to be found.
  if (width != width_ || height != height_) {
    result.Reason = Text(Msg::AlignReasonPhaseSize, width_, height_, width, height);
    return result;
  }
  if (width_ < 16 || height_ < 16) {
    result.Reason = Text(Msg::AlignReasonTooSmall);
    return result;
  }
  if (frameLuminance.size() < std::size_t(width) * std::size_t(height)) {
    result.Reason = Text(Msg::AlignReasonCannotLoad);
    return result;
  }
  const std::vector<float> cleaned = WithoutHotPixels(frameLuminance, width, height);
  const std::span<const float> luminance = cleaned;
  const int columns = GoodFFTSize(width_);
  const int rows = GoodFFTSize(height_);
  ComplexGrid ref(rows, columns), frame(rows, columns);

  // Whole pixels: both frames windowed over their own extent.
  Windowed(image_, width_, height_, Window(width_, -0.5, width_), Window(height_, -0.5, height_),
           ref);
  Windowed(luminance, width, height, Window(width, -0.5, width), Window(height, -0.5, height),
           frame);
  ForwardFFT2D(ref);
  ForwardFFT2D(frame);
  const std::size_t n = frame.Size();
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::complex<float> f(frame.Data()[i].Re, frame.Data()[i].Im);
    std::complex<float> r(ref.Data()[i].Re, ref.Data()[i].Im);
    std::complex<float> q = f * std::conj(r);
    float magnitude = std::abs(q);
    total += magnitude;
    q = magnitude > 0.0f ? q / magnitude : std::complex<float>(0.0f, 0.0f);
    frame.Data()[i] = {q.real(), q.imag()};
  }
  if (!(total > 0.0) || !std::isfinite(total)) {
    result.Reason = Text(Msg::AlignReasonNoPeak);
    return result;
  }
  InverseFFT2D(frame);
  std::size_t peak = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (frame.Data()[i].Re > frame.Data()[peak].Re) peak = i;
  const int peakRow = int(peak / columns), peakColumn = int(peak % columns);
  double sx = Signed(peakColumn, columns), sy = Signed(peakRow, rows);

  // The surface's spread away from the peak, and the highest point there.
  double sum = 0, squares = 0;
  std::size_t rest = 0, rival = n;
  for (int r = 0; r < rows; ++r) {
    const ComplexSingle* line = frame.Data() + std::size_t(r) * columns;
    const bool nearRow = std::abs(Signed((r - peakRow + rows) % rows, rows)) <= kPeakReach;
    for (int c = 0; c < columns; ++c) {
      if (nearRow && NearPeak(r, c, peakRow, peakColumn, rows, columns)) continue;
      const double v = line[c].Re;
      sum += v;
      squares += v * v;
      ++rest;
      if (rival == n || v > frame.Data()[rival].Re) rival = std::size_t(r) * columns + c;
    }
  }
  if (rest < 16) {
    result.Reason = Text(Msg::AlignReasonTooSmall);
    return result;
  }
  const double mean = sum / double(rest);
  const double spread = std::sqrt(std::max(squares / double(rest) - mean * mean, 0.0));
  const double height1 = frame.Data()[peak].Re - mean;
  const double height2 = frame.Data()[rival].Re - mean;
  const double chance = kChanceFactor * std::sqrt(2.0 * std::log(double(n))) + kPeakMargin;
  // A surface flat but for its peak (a frame identical to the reference, or its exact copy
  // shifted by whole pixels) is the clearest peak of all.
  if (!(height1 > chance * spread) || !(height1 > 0.0)) {
    char found[32], needed[32];
    std::snprintf(found, sizeof found, "%.1f",
                  spread > 0.0 ? height1 / spread : 0.0);  // height1 <= 0 when flat
    std::snprintf(needed, sizeof needed, "%.1f", chance);
    result.Reason = Text(Msg::AlignReasonWeakPeak, found, needed);
    return result;
  }
  if (height2 > chance * spread && height2 >= kRivalShare * height1) {
    result.Reason = Text(
        Msg::AlignReasonAmbiguous, Shift(sx, sy),
        Shift(Signed(int(rival % columns), columns), Signed(int(rival / columns), rows)));
    return result;
  }

  // Sub-pixel: fit the phase slope of the cross-power spectrum at the lower frequencies,
  // each weighted by its magnitude, after taking out the shift found so far.
  for (int round = 0; round < 6; ++round) {
    double x0 = std::max(0.0, -sx), x1 = std::min(double(width_), width - sx);
    double y0 = std::max(0.0, -sy), y1 = std::min(double(height_), height - sy);
    if (x1 - x0 < 8 || y1 - y0 < 8) {
      result.Reason = Text(Msg::AlignReasonNoOverlap);
      return result;
    }
    Windowed(image_, width_, height_, Window(width_, x0 - 0.5, x1 - x0),
             Window(height_, y0 - 0.5, y1 - y0), ref);
    Windowed(luminance, width, height, Window(width, x0 + sx - 0.5, x1 - x0),
             Window(height, y0 + sy - 0.5, y1 - y0), frame);
    ForwardFFT2D(ref);
    ForwardFFT2D(frame);
    double sxx = 0, sxy = 0, syy = 0, bx = 0, by = 0;
    for (int r = 0; r < rows; ++r) {
      double fy = double(Signed(r, rows)) / rows;
      if (std::abs(fy) > 0.25) continue;
      for (int c = 0; c < columns; ++c) {
        double fx = double(Signed(c, columns)) / columns;
        if (std::abs(fx) > 0.25 || (r == 0 && c == 0)) continue;
        std::size_t i = std::size_t(r) * columns + c;
        std::complex<double> f(frame.Data()[i].Re, frame.Data()[i].Im);
        std::complex<double> g(ref.Data()[i].Re, ref.Data()[i].Im);
        std::complex<double> q = f * std::conj(g);
        double w = std::abs(q);
        if (!(w > 0.0)) continue;
        double turn = 2.0 * std::numbers::pi * (fx * sx + fy * sy);
        double phase = std::arg(q * std::complex<double>(std::cos(turn), std::sin(turn)));
        // phase = -2 pi (fx dx + fy dy)
        sxx += w * fx * fx;
        sxy += w * fx * fy;
        syy += w * fy * fy;
        bx += w * fx * phase;
        by += w * fy * phase;
      }
    }
    double det = sxx * syy - sxy * sxy;
    if (!(det > 0.0)) break;
    double k = -1.0 / (2.0 * std::numbers::pi);
    double dx = k * (bx * syy - by * sxy) / det, dy = k * (by * sxx - bx * sxy) / det;
    if (!std::isfinite(dx) || !std::isfinite(dy)) break;
    sx += std::clamp(dx, -1.0, 1.0);
    sy += std::clamp(dy, -1.0, 1.0);
    if (dx * dx + dy * dy < 1e-8) break;
  }
  result.Matrix.Tx = sx;
  result.Matrix.Ty = sy;
  result.Aligned = true;
  return result;
}

}  // namespace framestack
