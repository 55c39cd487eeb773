#include "core/normalise/SmoothBackground.h"

#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "core/FrameChecks.h"
#include "core/Messages.h"
#include "core/OutputPaths.h"
#include "core/Rounding.h"
#include "core/WorkerPool.h"
#include "core/image/IOGraphics.h"
#include "core/image/MyGlobal.h"
#include "core/normalise/Normalise.h"
#include "core/stats/AutoBand.h"
#include "core/stats/RobustStretch.h"
#include "core/write/TIFFWriter.h"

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

namespace {

// The frame's header cards worth keeping (everything but the structure of its data), or
// nothing when it is no FITS file the library reads.
std::vector<std::string> FrameCards(const std::string& frame) {
  std::vector<std::string> cards;
  fitsfile* file = nullptr;
  int status = 0;
  if (fits_open_diskfile(&file, frame.c_str(), READONLY, &status) != 0) {
    fits_clear_errmsg();
    return cards;
  }
  int count = 0, more = 0;
  fits_get_hdrspace(file, &count, &more, &status);
  static const char* const kStructure[] = {"SIMPLE", "BITPIX", "NAXIS",    "EXTEND", "BZERO",
                                           "BSCALE", "BLANK",  "CHECKSUM", "DATASUM", "PCOUNT",
                                           "GCOUNT", "END",    "DATE"};
  for (int k = 1; k <= count && status == 0; ++k) {
    char card[FLEN_CARD] = {};
    if (fits_read_record(file, k, card, &status) != 0) break;
    std::string keyword(card, std::min<std::size_t>(8, std::strlen(card)));
    keyword.erase(keyword.find_last_not_of(' ') + 1);
    bool structure = false;
    for (const char* s : kStructure)
      if (keyword == s || (std::strcmp(s, "NAXIS") == 0 && keyword.rfind("NAXIS", 0) == 0))
        structure = true;
    if (!structure) cards.emplace_back(card);
  }
  int closeStatus = 0;
  fits_close_file(file, &closeStatus);
  fits_clear_errmsg();
  return cards;
}

void WriteFloatFits(const std::string& path, int width, int height, int channels,
                    const std::vector<float>& planes, const std::vector<std::string>& cards,
                    const std::vector<std::string>& history) {
  const std::string temp = path + ".part-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  fitsfile* file = nullptr;
  int status = 0;
  fits_create_diskfile(&file, temp.c_str(), &status);
  long axes[3] = {long(width), long(height), long(channels)};
  fits_create_img(file, FLOAT_IMG, channels == 3 ? 3 : 2, axes, &status);
  fits_write_date(file, &status);
  for (const std::string& card : cards) fits_write_record(file, card.c_str(), &status);
  for (const std::string& line : history) fits_write_history(file, line.c_str(), &status);
  // FITS row 1 is the bottom of the picture.
  std::vector<float> row(static_cast<std::size_t>(width));
  for (int c = 0; c < channels && status == 0; ++c)
    for (int y = 0; y < height && status == 0; ++y) {
      const float* from = planes.data() + (std::size_t(c) * height + y) * std::size_t(width);
      std::copy(from, from + width, row.begin());
      long first[3] = {1, long(height - y), long(c + 1)};
      fits_write_pix(file, TFLOAT, first, width, row.data(), &status);
    }
  int closeStatus = 0;
  fits_close_file(file, &closeStatus);
  if (status == 0) status = closeStatus;
  if (status != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    ::unlink(temp.c_str());
    throw IoError("Soubor " + path + " nelze zapsat: " +
                  (status != 0 ? std::string(text) : std::string(std::strerror(errno))));
  }
}

RunOutcome Run(const std::vector<std::string>& frames, const std::filesystem::path& folder,
               RunObserver& observer, NormalisedFormat format) {
  observer.Progress(0);
  if (frames.size() < 2) {
    ShowMessage("Oznacte prosim alespon dva soubory.");
    return RunOutcome::Refused;
  }
  const std::size_t reference = frames.size() / 2;
  std::vector<TImgRec> described;
  if (!CheckSeries(frames, reference, described)) return RunOutcome::Refused;
  const auto cancelRequested = [&observer] { return observer.CancelRequested(); };
  if (cancelRequested()) return RunOutcome::Cancelled;
  const int W = described[reference].Width;
  const int H = described[reference].Height;
  if (format == NormalisedFormat::Tiff &&
      std::uint64_t(W) * std::uint64_t(H) * 6 >= (std::uint64_t(1) << 32)) {
    ShowMessage("Vysledny obrazek " + std::to_string(W) + " x " + std::to_string(H) +
                " je prilis velky.");
    return RunOutcome::Refused;
  }
  OutputPlan plan;
  for (const std::string& frame : frames)
    plan.Add((folder / SmoothNormalisedFileName(frame, format)).lexically_normal(),
             OutputRole::NormalisedFrame);
  if (const OutputPlan::Verdict verdict = plan.Check(frames, described, cancelRequested);
      verdict != OutputPlan::Verdict::Passed)
    return StoppedRunOutcome(verdict);
  switch (CheckPixelData(frames, described, cancelRequested)) {
    case PixelCheck::Passed:
      break;
    case PixelCheck::Cancelled:
      return RunOutcome::Cancelled;
    case PixelCheck::Failed:
      return RunOutcome::Refused;
  }
  observer.RunStarted(W, H);
  WorkerPool pool(AvailableProcessors());
  std::vector<Rgb16> tiff;
  std::vector<float> planes;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    TImgRec image;
    PixelBuffer buffer;
    LoadAndTransformImage(frames[i], image, buffer, 16, true, true);
    if (!image.Loaded || image.Width != W || image.Height != H) {
      if (image.Loaded) ShowMessage("Snimek " + frames[i] + " se od kontroly serie zmenil.");
      return RunOutcome::Failed;
    }
    const int channels = image.Channels >= 3 ? 3 : 1;
    const std::size_t step = std::size_t(std::max(image.Channels, 1));
    const std::uint16_t* samples = buffer.Words();
    std::vector<BackgroundFit> fits(static_cast<std::size_t>(channels));
    pool.ParallelFor(channels, 1, channels, [&](std::int64_t begin, std::int64_t end, int) {
      for (std::int64_t c = begin; c < end; ++c)
        fits[std::size_t(c)] = FitSmoothBackground(samples, W, H, step, std::size_t(c));
    });
    if (format == NormalisedFormat::Tiff) tiff.assign(std::size_t(W) * H, Rgb16{});
    else planes.assign(std::size_t(W) * H * std::size_t(channels), 0.0f);
    pool.ParallelFor(H, 16, pool.Threads(), [&](std::int64_t begin, std::int64_t end, int) {
      std::vector<double> model(std::size_t(W) * std::size_t(channels));
      for (int y = int(begin); y < int(end); ++y) {
        for (int c = 0; c < channels; ++c)
          SmoothBackgroundRow(fits[std::size_t(c)], W, H, y, model.data() + std::size_t(c) * W);
        for (int x = 0; x < W; ++x) {
          const std::size_t p = (std::size_t(y) * W + x) * step;
          double v[3] = {0.0, 0.0, 0.0};
          for (int c = 0; c < channels; ++c)
            v[c] = double(samples[p + std::size_t(c)]) - model[std::size_t(c) * W + x] +
                   double(kBackgroundLevel);
          if (format == NormalisedFormat::Tiff) {
            Rgb16& out = tiff[std::size_t(y) * W + x];
            out.R = RoundToSample(v[0]);
            out.G = RoundToSample(v[channels == 3 ? 1 : 0]);
            out.B = RoundToSample(v[channels == 3 ? 2 : 0]);
          } else {
            for (int c = 0; c < channels; ++c)
              planes[(std::size_t(c) * H + y) * std::size_t(W) + x] = float(v[c]);
          }
        }
      }
    });
    const std::string path = plan.Outputs()[i].Path.string();
    if (format == NormalisedFormat::Tiff) {
      SaveImageToTIFF(tiff.data(), W, H, path);
    } else {
      const std::vector<std::string> history = {
          "framestack normalise --background smooth: per channel, sigma-clipped",
          "medians of a grid of cells (stars and a disk left out) fitted by a",
          "2-D polynomial of degree 5, subtracted, and 3500 added; values in the",
          "16-bit sample units of the loaded frame. Rows bottom row first.",
          "Frame: " + BareName(frames[i])};
      WriteFloatFits(path, W, H, channels, planes, FrameCards(frames[i]), history);
    }
    observer.Progress(int(RoundHalfEven(double(i + 1) / double(frames.size()) * 100.0)));
    if (i + 1 < frames.size() && observer.CancelRequested()) return RunOutcome::Cancelled;
  }
  return RunOutcome::Done;
}

}  // namespace

RunOutcome SmoothNormaliseRun(const std::vector<std::string>& frames,
                              const std::filesystem::path& folder, RunObserver& observer,
                              NormalisedFormat format) {
  try {
    return Run(frames, folder, observer, format);
  } catch (const std::bad_alloc&) {
    ShowMessage("Nedostatek pameti pro normalizaci.");
  } catch (const std::exception& e) {
    ShowMessage(e.what());
  }
  return RunOutcome::Failed;
}

}  // namespace framestack
