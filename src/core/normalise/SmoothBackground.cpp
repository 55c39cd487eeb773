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
// A cell's residual within this many of its standard errors is mostly noise and shrunk.
constexpr double kResidualNoises = 3.0;

struct Cell {
  double U = 0, V = 0;  // centre, scaled to -1 .. 1
  double Level = 0;     // sigma-clipped median
  double Noise = 0;     // the standard error of Level
  bool Used = true;
  bool Disk = false;
};

struct Clipped {
  double Median = 0;
  double Sigma = 0;
  std::size_t Kept = 0;
};

double Scaled(double at, int extent) { return 2.0 * at / double(extent) - 1.0; }

// Median and sigma of values (reordered), clipped at 2.5 sigma for a few rounds: the stars of
// a cell fall out, its sky stays.
Clipped ClippedMedian(std::vector<double>& values) {
  std::size_t n = values.size();
  double median = 0, sigma = 0;
  for (int round = 0; round < 5 && n > 0; ++round) {
    std::nth_element(values.begin(), values.begin() + n / 2, values.begin() + n);
    median = values[n / 2];
    std::vector<double> deviation(n);
    for (std::size_t k = 0; k < n; ++k) deviation[k] = std::abs(values[k] - median);
    std::nth_element(deviation.begin(), deviation.begin() + n / 2, deviation.end());
    sigma = std::max(kMadToSigma * deviation[n / 2], 0.5);
    const auto end = std::partition(values.begin(), values.begin() + n, [&](double v) {
      return std::abs(v - median) <= 2.5 * sigma;
    });
    const std::size_t kept = std::size_t(end - values.begin());
    if (kept == n || kept == 0) break;
    n = kept;
  }
  return Clipped{median, sigma, n};
}

double Evaluate(const BackgroundFit& fit, double u, double v);

// The median of the non-disk cells of the 3 x 3 cells around (c, r), the cell itself among
// them: a cell that a bright star or a hot column lifts does not carry into the surface.
double NeighbourhoodMedian(const std::vector<double>& grid, const std::vector<char>& disk,
                           int columns, int rows, int c, int r) {
  double around[9];
  int n = 0;
  for (int dr = -1; dr <= 1; ++dr)
    for (int dc = -1; dc <= 1; ++dc) {
      const int cc = c + dc, rr = r + dr;
      if (cc < 0 || rr < 0 || cc >= columns || rr >= rows) continue;
      const std::size_t k = std::size_t(rr) * columns + cc;
      if (!disk[k]) around[n++] = grid[k];
    }
  if (n == 0) return grid[std::size_t(r) * columns + c];
  for (int i = 1; i < n; ++i)  // at most nine: insertion
    for (int j = i; j > 0 && around[j - 1] > around[j]; --j) std::swap(around[j - 1], around[j]);
  return n % 2 ? around[n / 2] : 0.5 * (around[n / 2 - 1] + around[n / 2]);
}

// What the polynomial leaves in each cell, as the surface adds it back: median-filtered over
// 3 x 3 cells, shrunk towards zero where it is within a few times the cell's noise (so that
// noise does not come back), and over a disk filled from the cells around it by repeated
// averaging of neighbours (a membrane, no edge where the disk begins).
void FitResidual(const std::vector<Cell>& cells, BackgroundFit& fit) {
  const int columns = fit.Columns, rows = fit.Rows;
  const std::size_t count = std::size_t(columns) * rows;
  std::vector<double> raw(count, 0.0);
  std::vector<char> disk(count, 0);
  bool any = false;
  for (std::size_t k = 0; k < count; ++k) {
    disk[k] = cells[k].Disk ? 1 : 0;
    if (!disk[k]) {
      raw[k] = cells[k].Level - Evaluate(fit, cells[k].U, cells[k].V);
      any = true;
    }
  }
  fit.Residual.assign(count, 0.0);
  if (!any) return;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const std::size_t k = std::size_t(r) * columns + c;
      if (disk[k]) continue;
      const double v = NeighbourhoodMedian(raw, disk, columns, rows, c, r);
      const double floor = kResidualNoises * cells[k].Noise;
      fit.Residual[k] = v * v * v / (v * v + floor * floor + 1e-300);
    }
  // The membrane over the disk cells: Gauss-Seidel sweeps in a fixed order (enough for a
  // disk across the whole grid to settle), so the result is the same on every run.
  const int sweeps = std::max(columns, rows) * std::max(columns, rows) + 8;
  for (int sweep = 0; sweep < sweeps; ++sweep)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const std::size_t k = std::size_t(r) * columns + c;
        if (!disk[k]) continue;
        double sum = 0;
        int n = 0;
        if (c > 0) sum += fit.Residual[k - 1], ++n;
        if (c + 1 < columns) sum += fit.Residual[k + 1], ++n;
        if (r > 0) sum += fit.Residual[k - std::size_t(columns)], ++n;
        if (r + 1 < rows) sum += fit.Residual[k + std::size_t(columns)], ++n;
        fit.Residual[k] = n ? sum / n : 0.0;
      }
}

// The Catmull-Rom weights of the four centres around t in [0, 1) of the middle segment.
void CubicWeights(double t, double* w) {
  const double t2 = t * t, t3 = t2 * t;
  w[0] = 0.5 * (-t3 + 2.0 * t2 - t);
  w[1] = 0.5 * (3.0 * t3 - 5.0 * t2 + 2.0);
  w[2] = 0.5 * (-3.0 * t3 + 4.0 * t2 + t);
  w[3] = 0.5 * (t3 - t2);
}

// The centre of cell i of count along extent pixels of cells of side (the last takes the rest).
double CentreOf(int i, int count, int side, int extent) {
  const int start = i * side, end = i == count - 1 ? extent : start + side;
  return 0.5 * (start + end);
}

// Where pixel centre at lies among the cell centres: the segment's first cell and t in it
// (clamped to the outer centres, so the surface is flat beyond them).
void Locate(double at, int count, int side, int extent, int& first, double& t) {
  if (count == 1 || at <= CentreOf(0, count, side, extent)) {
    first = 0;
    t = 0.0;
    return;
  }
  if (at >= CentreOf(count - 1, count, side, extent)) {
    first = count - 2;
    t = 1.0;
    return;
  }
  int i = std::min(int(at / side - 0.5), count - 2);
  i = std::max(i, 0);
  while (i + 1 < count - 1 && at >= CentreOf(i + 1, count, side, extent)) ++i;
  while (i > 0 && at < CentreOf(i, count, side, extent)) --i;
  const double a = CentreOf(i, count, side, extent), b = CentreOf(i + 1, count, side, extent);
  first = i;
  t = (at - a) / (b - a);
}

// The surface of the residual along row y: width values added to out.
void AddResidualRow(const BackgroundFit& fit, int width, int height, int y, double* out) {
  if (fit.Residual.empty()) return;
  const int columns = fit.Columns, rows = fit.Rows;
  std::vector<double> column(std::size_t(columns), 0.0);
  if (rows == 1) {
    for (int c = 0; c < columns; ++c) column[std::size_t(c)] = fit.Residual[std::size_t(c)];
  } else {
    int r0 = 0;
    double t = 0, w[4];
    Locate(y + 0.5, rows, fit.Side, height, r0, t);
    CubicWeights(t, w);
    for (int c = 0; c < columns; ++c) {
      double s = 0;
      for (int k = 0; k < 4; ++k) {
        const int r = std::clamp(r0 - 1 + k, 0, rows - 1);
        s += w[k] * fit.Residual[std::size_t(r) * columns + c];
      }
      column[std::size_t(c)] = s;
    }
  }
  if (columns == 1) {
    for (int x = 0; x < width; ++x) out[x] += column[0];
    return;
  }
  for (int x = 0; x < width; ++x) {
    int c0 = 0;
    double t = 0, w[4];
    Locate(x + 0.5, columns, fit.Side, width, c0, t);
    CubicWeights(t, w);
    double s = 0;
    for (int k = 0; k < 4; ++k) s += w[k] * column[std::size_t(std::clamp(c0 - 1 + k, 0, columns - 1))];
    out[x] += s;
  }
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
  SkyStatistics sky = MeasureSky(histogram);
  {
    // A disk that covers about half the frame widens the sky's range over the disk (or reads
    // as a disk that fills the frame). The sky is then measured again on the darker half of
    // the pixels, and taken when the frame's median lies above that sky's range while at
    // least a third of the frame lies within it.
    const std::uint64_t total = std::uint64_t(width) * std::uint64_t(height);
    BrightnessHistogram darker = histogram;
    std::uint64_t seen = 0;
    std::size_t k = 0;
    for (; k < darker.size() && seen < (total + 1) / 2; ++k) seen += darker[k];
    const std::size_t median = k == 0 ? 0 : k - 1;
    for (; k < darker.size(); ++k) darker[k] = 0;
    const SkyStatistics dark = MeasureSky(darker);
    std::uint64_t within = 0;
    for (std::size_t b = 0; b <= std::size_t(dark.KeptHigh) && b < histogram.size(); ++b)
      within += histogram[b];
    if (dark.Sky && dark.Kept > 0 && median > dark.KeptHigh && within * 3 >= total) sky = dark;
  }
  // A disk pixel: above the middle between the sky and the median of what lies above the
  // sky's range, so that a corona (far fainter than its disk) stays in the model.
  std::uint64_t brighter = 0;
  for (std::size_t b = std::size_t(sky.KeptHigh) + 1; b < histogram.size(); ++b)
    brighter += histogram[b];
  int diskFrom = sky.KeptHigh;
  if (brighter > 0) {
    std::uint64_t seen = 0;
    std::size_t b = std::size_t(sky.KeptHigh) + 1;
    for (; b < histogram.size(); ++b) {
      seen += histogram[b];
      if (2 * seen >= brighter) break;
    }
    diskFrom = std::max<int>(diskFrom, (int(sky.Median) + int(b)) / 2);
  }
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
          above += v > diskFrom ? 1 : 0;
          values.push_back(v);
        }
      Cell cell;
      cell.U = Scaled((x0 + x1) / 2.0, width);
      cell.V = Scaled((y0 + y1) / 2.0, height);
      cell.Used = sky.Sky ? above * 3 < values.size() : true;
      cell.Disk = !cell.Used;
      const Clipped clipped = ClippedMedian(values);
      cell.Level = clipped.Median;
      // The standard error of a median: 1.2533 sigma / sqrt(n).
      cell.Noise = 1.2533 * clipped.Sigma / std::sqrt(double(std::max<std::size_t>(clipped.Kept, 1)));
      cells.push_back(cell);
    }
  }
  fit.Cells = int(cells.size());
  fit.Columns = columns;
  fit.Rows = rows;
  fit.Side = side;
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
  FitResidual(cells, fit);
  return fit;
}

double SmoothBackgroundAt(const BackgroundFit& fit, int width, int height, int x, int y) {
  std::vector<double> row(std::size_t(width), 0.0);
  AddResidualRow(fit, width, height, y, row.data());
  return Evaluate(fit, Scaled(x + 0.5, width), Scaled(y + 0.5, height)) + row[std::size_t(x)];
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
  AddResidualRow(fit, width, height, y, out);
}

std::string SmoothNormalisedFileName(const std::string& frame, NormalisedFormat format) {
  if (format == NormalisedFormat::Tiff) return NormalisedFileName(frame);
  const std::string name = BareName(frame);
  const std::size_t dot = name.rfind('.');
  return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".fits";
}

}  // namespace framestack
