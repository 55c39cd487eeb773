#include "core/normalise/SmoothBackground.h"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "core/base/Messages.h"
#include "core/base/Rounding.h"
#include "core/base/WorkerPool.h"
#include "core/io/IOGraphics.h"
#include "core/io/frame/MyGlobal.h"
#include "core/normalise/Normalise.h"
#include "core/stats/AutoBand.h"
#include "core/stats/RobustStretch.h"

namespace framestack {
namespace {

constexpr int kCellsAcross = 16;  // along the shorter side
constexpr int kSmallestCell = 8, kLargestCell = 64;

struct Cell {
  double U = 0, V = 0;  // centre, scaled to -1 .. 1
  double Level = 0;     // sigma-clipped median
  bool Used = true;
};

double Scaled(double at, int extent) { return 2.0 * at / double(extent) - 1.0; }

// Median and sigma of values (reordered), clipped at 2.5 sigma for a few rounds: the stars of
// a cell fall out, its sky stays.
double ClippedMedian(std::vector<double>& values) {
  std::size_t n = values.size();
  double median = 0;
  for (int round = 0; round < 5 && n > 0; ++round) {
    std::nth_element(values.begin(), values.begin() + n / 2, values.begin() + n);
    median = values[n / 2];
    std::vector<double> deviation(n);
    for (std::size_t k = 0; k < n; ++k) deviation[k] = std::abs(values[k] - median);
    std::nth_element(deviation.begin(), deviation.begin() + n / 2, deviation.end());
    const double sigma = std::max(kMadToSigma * deviation[n / 2], 0.5);
    const auto end = std::partition(values.begin(), values.begin() + n, [&](double v) {
      return std::abs(v - median) <= 2.5 * sigma;
    });
    const std::size_t kept = std::size_t(end - values.begin());
    if (kept == n || kept == 0) break;
    n = kept;
  }
  return median;
}

// Solves the normal equations a x = b (n x n, row-major) by elimination with partial pivots;
// false when singular.
bool Solve(std::vector<double>& a, std::vector<double>& b, int n) {
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::abs(a[r * n + c]) > std::abs(a[pivot * n + c])) pivot = r;
    if (std::abs(a[pivot * n + c]) < 1e-12) return false;
    if (pivot != c) {
      for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[pivot * n + k]);
      std::swap(b[c], b[pivot]);
    }
    for (int r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  for (int c = n - 1; c >= 0; --c) {
    double s = b[c];
    for (int k = c + 1; k < n; ++k) s -= a[c * n + k] * b[k];
    b[c] = s / a[c * n + c];
  }
  return true;
}

void Terms(double u, double v, double* t) {
  double up[kSurfaceDegree + 1], vp[kSurfaceDegree + 1];
  up[0] = vp[0] = 1.0;
  for (int i = 1; i <= kSurfaceDegree; ++i) {
    up[i] = up[i - 1] * u;
    vp[i] = vp[i - 1] * v;
  }
  int k = 0;
  for (int degree = 0; degree <= kSurfaceDegree; ++degree)
    for (int j = 0; j <= degree; ++j) t[k++] = up[degree - j] * vp[j];
}

double Evaluate(const BackgroundFit& fit, double u, double v) {
  double t[kSurfaceTerms];
  Terms(u, v, t);
  double s = 0;
  for (int k = 0; k < kSurfaceTerms; ++k) s += fit.Coefficients[k] * t[k];
  return s;
}

// Least squares over the used cells; a constant when too few are left for the surface.
void FitCells(const std::vector<Cell>& cells, BackgroundFit& fit) {
  std::fill(std::begin(fit.Coefficients), std::end(fit.Coefficients), 0.0);
  std::vector<double> used;
  for (const Cell& c : cells)
    if (c.Used) used.push_back(c.Level);
  fit.CellsUsed = int(used.size());
  if (used.empty()) return;
  const int n = int(used.size()) >= 2 * kSurfaceTerms ? kSurfaceTerms : 1;
  std::vector<double> a(std::size_t(n) * n, 0.0), b(std::size_t(n), 0.0);
  double t[kSurfaceTerms];
  for (const Cell& c : cells) {
    if (!c.Used) continue;
    Terms(c.U, c.V, t);
    for (int r = 0; r < n; ++r) {
      b[std::size_t(r)] += t[r] * c.Level;
      for (int k = 0; k < n; ++k) a[std::size_t(r) * n + k] += t[r] * t[k];
    }
  }
  if (!Solve(a, b, n)) {
    std::nth_element(used.begin(), used.begin() + used.size() / 2, used.end());
    fit.Coefficients[0] = used[used.size() / 2];
    return;
  }
  for (int k = 0; k < n; ++k) fit.Coefficients[k] = b[std::size_t(k)];
}

}  // namespace

BackgroundFit FitSmoothBackground(const std::uint16_t* samples, int width, int height,
                                  std::size_t step, std::size_t offset) {
  BackgroundFit fit;
  const int side = std::max(
      1, std::min(std::clamp(std::min(width, height) / kCellsAcross, kSmallestCell, kLargestCell),
                  std::min(width, height)));
  const int columns = std::max(1, width / side), rows = std::max(1, height / side);
  // The frame's sky range: cells mostly above it lie on a disk or a large object.
  BrightnessHistogram histogram(kBrightnessBins, 0);
  for (std::size_t p = 0; p < std::size_t(width) * std::size_t(height); ++p)
    ++histogram[samples[p * step + offset]];
  const SkyStatistics sky = MeasureSky(histogram);
  std::vector<Cell> cells;
  std::vector<double> values;
  for (int r = 0; r < rows; ++r) {
    const int y0 = r * side, y1 = r == rows - 1 ? height : y0 + side;
    for (int c = 0; c < columns; ++c) {
      const int x0 = c * side, x1 = c == columns - 1 ? width : x0 + side;
      values.clear();
      std::size_t above = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          const std::uint16_t v = samples[(std::size_t(y) * width + x) * step + offset];
          above += v > sky.KeptHigh ? 1 : 0;
          values.push_back(v);
        }
      Cell cell;
      cell.U = Scaled((x0 + x1) / 2.0, width);
      cell.V = Scaled((y0 + y1) / 2.0, height);
      cell.Used = sky.Sky ? above * 3 < values.size() : true;
      cell.Level = ClippedMedian(values);
      cells.push_back(cell);
    }
  }
  fit.Cells = int(cells.size());
  // Cells that the surface does not explain (a disk's edge, a galaxy, a bright star's
  // wings) are left out and the surface fitted again.
  for (int round = 0; round < 5; ++round) {
    FitCells(cells, fit);
    std::vector<double> residual;
    for (const Cell& c : cells)
      if (c.Used) residual.push_back(std::abs(c.Level - Evaluate(fit, c.U, c.V)));
    if (residual.size() < std::size_t(2 * kSurfaceTerms)) break;
    std::nth_element(residual.begin(), residual.begin() + residual.size() / 2, residual.end());
    const double spread = std::max(kMadToSigma * residual[residual.size() / 2], 0.5);
    bool changed = false;
    for (Cell& c : cells) {
      if (!c.Used) continue;
      if (std::abs(c.Level - Evaluate(fit, c.U, c.V)) > 3.0 * spread) {
        c.Used = false;
        changed = true;
      }
    }
    if (!changed) break;
  }
  FitCells(cells, fit);
  return fit;
}

double SmoothBackgroundAt(const BackgroundFit& fit, int width, int height, int x, int y) {
  return Evaluate(fit, Scaled(x + 0.5, width), Scaled(y + 0.5, height));
}

void SmoothBackgroundRow(const BackgroundFit& fit, int width, int height, int y, double* out) {
  const double v = Scaled(y + 0.5, height);
  double vp[kSurfaceDegree + 1];
  vp[0] = 1.0;
  for (int j = 1; j <= kSurfaceDegree; ++j) vp[j] = vp[j - 1] * v;
  // The row's polynomial in u: c[i] = sum over j of a(i, j) v^j, then Horner per pixel.
  double c[kSurfaceDegree + 1] = {};
  int k = 0;
  for (int degree = 0; degree <= kSurfaceDegree; ++degree)
    for (int j = 0; j <= degree; ++j) c[degree - j] += fit.Coefficients[k++] * vp[j];
  for (int x = 0; x < width; ++x) {
    const double u = Scaled(x + 0.5, width);
    double sum = c[kSurfaceDegree];
    for (int i = kSurfaceDegree - 1; i >= 0; --i) sum = sum * u + c[i];
    out[x] = sum;
  }
}

std::string SmoothNormalisedFileName(const std::string& frame, NormalisedFormat format) {
  if (format == NormalisedFormat::Tiff) return NormalisedFileName(frame);
  const std::string name = BareName(frame);
  const std::size_t dot = name.rfind('.');
  return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".fits";
}

}  // namespace framestack
