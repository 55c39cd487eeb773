/*
 * Subtracts bias and dark from a light, divides it by a flat, and finds and repairs outlier
 * pixels, with NaN marking a missing sample throughout. Calibrate settles one dark factor for the
 * whole light and hands the samples to CalibrateSamples, which can also be called directly on a
 * run of rows. Both end in CalibrateLoop, which picks a loop specialised for the masters present.
 * NormaliseFlat has to run on a flat before it is used as a divisor. FindBadPixels yields the
 * index list that CorrectBadPixels takes, and both compare a sample only with neighbours of its
 * own colour.
 */
#include "core/prepare/Calibration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <limits>

namespace framestack {
namespace {

// NaN carries through subtraction and division, so a sample missing in the light or in a master
// stays missing without a test of its own.
constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();
// MAD of a normal distribution to its standard deviation.
constexpr double kMadToSigma = 1.4826;

bool IsMosaic(const FloatFrame& frame) { return frame.Channels == 1 && frame.Pattern.has_value(); }

// Same-colour neighbours are this many photosites apart.
int NeighbourStep(const FloatFrame& frame) { return IsMosaic(frame) ? 2 : 1; }

// Stays all zero for an empty set; FindBadPixels reads a Sigma of 0 as a class in which nothing
// can be judged.
struct Spread {
  double Median = 0.0;
  double Sigma = 0.0;
};

// Median and robust deviation of values (reordered).
Spread MedianAndSigma(std::vector<float>& values) {
  Spread s;
  if (values.empty()) return s;
  // For an even count this is the upper of the two middle values, not their mean: 1, 2, 3, 4 gives
  // 3. The deviations are then 2, 1, 0, 1, whose upper middle is 1, so Sigma is 1.4826. The
  // iterator serves both selections because the vector never changes size.
  const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  s.Median = *middle;
  for (float& v : values) v = std::fabs(v - float(s.Median));
  std::nth_element(values.begin(), middle, values.end());
  s.Sigma = kMadToSigma * double(*middle);
  return s;
}

// The present samples of each colour class of a frame.
std::vector<std::vector<float>> SamplesByClass(const FloatFrame& frame) {
  std::vector<std::vector<float>> classes(std::size_t(ColourClasses(frame)));
  for (std::size_t p = 0; p < frame.Pixels(); ++p)
    for (int c = 0; c < frame.Channels; ++c) {
      const float v = frame.Samples[p * std::size_t(frame.Channels) + std::size_t(c)];
      // NaN has no place in an ordering, so letting one through would break the nth_element calls
      // in MedianAndSigma.
      if (std::isfinite(v)) classes[std::size_t(ColourClassOf(frame, p, c))].push_back(v);
    }
  return classes;
}

}  // namespace

// For a mosaic the channel argument is ignored and the colour comes from the photosite's position.
// The result is below ColourClasses(frame), which callers rely on to index their per-class
// vectors.
int ColourClassOf(const FloatFrame& frame, std::size_t pixel, int channel) {
  if (!IsMosaic(frame)) return channel;
  const std::size_t x = pixel % std::size_t(frame.Width), y = pixel / std::size_t(frame.Width);
  return int(frame.Pattern->Colour(std::int64_t(x), std::int64_t(y)));
}

int ColourClasses(const FloatFrame& frame) { return IsMosaic(frame) ? 3 : frame.Channels; }

// Works in two passes, first the means and then the scaling. Every class is checked before the
// first write, so a false return leaves the flat as it was.
bool NormaliseFlat(FloatFrame& flat) {
  const int classes = ColourClasses(flat);
  std::vector<double> sum(std::size_t(classes), 0.0);
  std::vector<std::uint64_t> count(std::size_t(classes), 0);
  const std::size_t ch = std::size_t(flat.Channels);
  const std::size_t width = std::size_t(flat.Width);
  // Pixel by pixel in order, a row at a time: each sample's class without a division.
  const auto classOf = [&](std::size_t x, std::size_t y, std::size_t c) {
    return IsMosaic(flat) ? std::size_t(flat.Pattern->Colour(std::int64_t(x), std::int64_t(y))) : c;
  };
  for (std::size_t y = 0; y < std::size_t(flat.Height); ++y) {
    const float* row = flat.Samples.data() + y * width * ch;
    for (std::size_t x = 0; x < width; ++x)
      for (std::size_t c = 0; c < ch; ++c) {
        const float v = row[x * ch + c];
        // One NaN or infinity added to a sum would spoil the mean of its whole class.
        if (!std::isfinite(v)) continue;
        const std::size_t k = classOf(x, y, c);
        sum[k] += v;
        ++count[k];
      }
  }
  std::vector<float> scale(std::size_t(classes), 1.0f);
  for (int k = 0; k < classes; ++k) {
    // The scale stays at 1 here, which also avoids dividing by a zero count.
    if (count[std::size_t(k)] == 0) continue;  // a class the frame has no sample of
    const double mean = sum[std::size_t(k)] / double(count[std::size_t(k)]);
    if (!(mean > 0.0)) return false;
    // A class averaging 2000 gets a scale of 0.0005, so its sample of 1500 becomes 0.75. Scaling
    // each class apart keeps the flat from shifting the colour balance.
    scale[std::size_t(k)] = float(1.0 / mean);
  }
  for (std::size_t y = 0; y < std::size_t(flat.Height); ++y) {
    float* row = flat.Samples.data() + y * width * ch;
    for (std::size_t x = 0; x < width; ++x)
      for (std::size_t c = 0; c < ch; ++c) row[x * ch + c] *= scale[classOf(x, y, c)];
  }
  return true;
}

// All frames must share the light's size and channels, since one index is used for each of them.
// Passing a null bias means none is subtracted from the light.
double OptimalDarkFactor(const FloatFrame& light, const FloatFrame* bias,
                         const FloatFrame& darkCurrent) {
  // Var(a - k b) over differences of neighbouring same-colour samples is least at
  // k = Cov(a, b) / Var(b); the light's own noise does not depend on k.
  const int step = NeighbourStep(light);
  const std::size_t ch = std::size_t(light.Channels);
  double sa = 0, sb = 0, sab = 0, sbb = 0;
  std::uint64_t n = 0;
  const auto value = [&](const FloatFrame& f, std::size_t i) { return double(f.Samples[i]); };
  for (int y = 0; y < light.Height; ++y)
    for (int x = 0; x + step < light.Width; ++x)
      for (std::size_t c = 0; c < ch; ++c) {
        const std::size_t i = (std::size_t(y) * std::size_t(light.Width) + std::size_t(x)) * ch + c;
        const std::size_t j = i + std::size_t(step) * ch;
        // Taking differences cancels a level common to both samples, so a smooth sky background
        // barely counts and the dark's pixel-to-pixel pattern dominates.
        double a = value(light, i) - value(light, j);
        if (bias) a -= value(*bias, i) - value(*bias, j);
        const double b = value(darkCurrent, i) - value(darkCurrent, j);
        // A missing sample in the light, bias or dark turns a or b into NaN and drops the whole
        // pair.
        if (!std::isfinite(a) || !std::isfinite(b)) continue;
        sa += a, sb += b, sab += a * b, sbb += b * b;
        ++n;
      }
  if (n < 2) return 1.0;
  // Both sums lack the same division by n, which cancels in the ratio. With a = 2, -2 and b = 1,
  // -1, cov is 4 and var is 2, giving a factor of 2.
  const double cov = sab - sa * sb / double(n);
  const double var = sbb - sb * sb / double(n);
  // A dark without any variation cannot tell one factor from another, so it is taken once.
  if (!(var > 0.0)) return 1.0;
  return std::clamp(cov / var, 0.0, 4.0);
}

CalibrationReport Calibrate(FloatFrame& light, const CalibrationMasters& m) {
  CalibrationReport report;
  const std::size_t n = light.Samples.size();
  // The dark's own current is the dark less the bias it was taken with; it is worked out
  // sample by sample, not kept as a frame per light.
  const bool darkLessBias = m.Dark && !m.DarkIsBiasFree && m.Bias;
  if (m.Dark) {
    switch (m.Scaling) {
      case DarkScaling::None:
        break;
      case DarkScaling::Exposure:
        // A 300 s light with a 600 s dark gives 0.5. If either exposure is unknown the factor
        // stays at the report's default of 1.
        if (light.Exposure > 0 && m.Dark->Exposure > 0) report.DarkFactor = light.Exposure / m.Dark->Exposure;
        break;
      case DarkScaling::Auto: {
        // A copy, because the bias is subtracted in place and the master must stay as it is for
        // other lights.
        FloatFrame current = *m.Dark;
        if (darkLessBias)
          for (std::size_t i = 0; i < n; ++i) current.Samples[i] -= m.Bias->Samples[i];
        report.DarkFactor = OptimalDarkFactor(light, m.Bias, current);
        break;
      }
    }
  }
  report.FlatMissing = CalibrateSamples(light.Samples.data(), 0, n, m, float(report.DarkFactor));
  return report;
}

namespace {

using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));

// One sample, or eight in vector lanes: the same operations in the same order, so the same
// bits either way. A lane's true is -1.
template <bool Bias, bool Dark, bool Flat, bool DarkLessBias, bool DarkHoldsBias, typename V,
          typename Count>
[[gnu::always_inline]] inline void CalibrateStep(V& v, const V& b, V& current, const V& f,
                                                 const V& floors, const V& missingValue,
                                                 float factor, Count& missing) {
  // The bias goes first, then the dark, then the flat. Light 1100, bias 100, dark 300, factor 0.5
  // and flat 0.8 give 1000, then 1000 - 0.5 x 200 = 900, then 1125.
  if constexpr (Bias) v -= b;
  if constexpr (Dark) {
    if constexpr (DarkLessBias) current -= b;
    // A bias still inside the dark must come off exactly once, so factor is not applied in this
    // case.
    if constexpr (DarkHoldsBias)
      v -= current;
    else
      v -= factor * current;
  }
  if constexpr (Flat) {
    // A NaN in the flat compares false and so counts as not present. The division below runs
    // regardless, and its result is discarded where the flat is too low.
    const auto present = f > floors;
    const V divided = v / f;
    v = present ? divided : missingValue;
    // A scalar comparison gives 0 or 1, a lane 0 or -1, so adding 1 to a lane yields 0 for present
    // and 1 for missing.
    if constexpr (std::is_same_v<V, float>)
      missing += present ? 0 : 1;
    else
      missing += present + 1;
  }
}

// The calibration of n samples, eight at a time and then one by one.
template <bool Bias, bool Dark, bool Flat, bool DarkLessBias, bool DarkHoldsBias>
[[gnu::always_inline]] inline std::uint64_t CalibrateBody(float* __restrict values,
                                                          const float* __restrict bias,
                                                          const float* __restrict dark,
                                                          const float* __restrict flat,
                                                          std::size_t n, float factor,
                                                          float floor) {
  // Shared by both loops: for n = 19 the lanes cover samples 0 to 15 and the single steps take 16
  // to 18.
  std::size_t i = 0;
  Ints8 lanesMissing = {};
  const Floats8 floors = {floor, floor, floor, floor, floor, floor, floor, floor};
  const Floats8 nan8 = {kMissing, kMissing, kMissing, kMissing, kMissing, kMissing, kMissing, kMissing};
  // Written as i + 8 <= n because n - 8 would wrap around for an unsigned n below 8.
  for (; i + 8 <= n; i += 8) {
    Floats8 v = {}, b = {}, current = {}, f = {};
    // Copied through memcpy because the pointers may start at any sample and need not have a
    // vector's alignment.
    std::memcpy(&v, values + i, sizeof v);
    if constexpr (Bias) std::memcpy(&b, bias + i, sizeof b);
    if constexpr (Dark) std::memcpy(&current, dark + i, sizeof current);
    if constexpr (Flat) std::memcpy(&f, flat + i, sizeof f);
    CalibrateStep<Bias, Dark, Flat, DarkLessBias, DarkHoldsBias>(v, b, current, f, floors, nan8,
                                                                 factor, lanesMissing);
    std::memcpy(values + i, &v, sizeof v);
  }
  std::uint64_t missing = 0;
  for (int k = 0; k < 8; ++k) missing += std::uint64_t(lanesMissing[k]);
  const float missingValue = kMissing;
  for (; i < n; ++i) {
    float v = values[i];
    // An absent master's pointer is null; the template flag keeps it from being read.
    const float b = Bias ? bias[i] : 0.0f, f = Flat ? flat[i] : 0.0f;
    float current = Dark ? dark[i] : 0.0f;
    CalibrateStep<Bias, Dark, Flat, DarkLessBias, DarkHoldsBias>(v, b, current, f, floor,
                                                                 missingValue, factor, missing);
    values[i] = v;
  }
  return missing;
}

// Turns the run-time choice of masters into template arguments, so the inner loop carries no
// branches on them. CalibrateBody is forced inline so that it is built for the instruction set of
// each clone.
[[gnu::target_clones("avx2", "default")]] std::uint64_t CalibrateLoop(
    float* values, const float* bias, const float* dark, const float* flat, std::size_t n,
    float factor, float floor, bool darkLessBias, bool darkHoldsBias) {
  const bool b = bias != nullptr, d = dark != nullptr, f = flat != nullptr;
  if (!d) {
    if (b && f) return CalibrateBody<true, false, true, false, false>(values, bias, dark, flat, n, factor, floor);
    if (b) return CalibrateBody<true, false, false, false, false>(values, bias, dark, flat, n, factor, floor);
    if (f) return CalibrateBody<false, false, true, false, false>(values, bias, dark, flat, n, factor, floor);
    // With no master at all the values are left untouched.
    return 0;
  }
  if (b) {
    if (darkLessBias)
      return f ? CalibrateBody<true, true, true, true, false>(values, bias, dark, flat, n, factor, floor)
               : CalibrateBody<true, true, false, true, false>(values, bias, dark, flat, n, factor, floor);
    return f ? CalibrateBody<true, true, true, false, false>(values, bias, dark, flat, n, factor, floor)
             : CalibrateBody<true, true, false, false, false>(values, bias, dark, flat, n, factor, floor);
  }
  if (darkHoldsBias)
    return f ? CalibrateBody<false, true, true, false, true>(values, bias, dark, flat, n, factor, floor)
             : CalibrateBody<false, true, false, false, true>(values, bias, dark, flat, n, factor, floor);
  return f ? CalibrateBody<false, true, true, false, false>(values, bias, dark, flat, n, factor, floor)
           : CalibrateBody<false, true, false, false, false>(values, bias, dark, flat, n, factor, floor);
}

}  // namespace

// values already points at the first sample to treat, while the masters are whole frames and are
// offset by first. For rows of 100 pixels with 3 channels, a piece starting at row 20 has first =
// 6000.
std::uint64_t CalibrateSamples(float* values, std::size_t first, std::size_t n,
                               const CalibrationMasters& m, float factor) {
  const bool darkLessBias = m.Dark && !m.DarkIsBiasFree && m.Bias;
  // A dark that still holds an unknown bias is taken away whole.
  const bool darkHoldsBias = m.Dark && !m.DarkIsBiasFree && !m.Bias;
  return CalibrateLoop(values, m.Bias ? m.Bias->Samples.data() + first : nullptr,
                       m.Dark ? m.Dark->Samples.data() + first : nullptr,
                       m.Flat ? m.Flat->Samples.data() + first : nullptr, n, factor, m.FlatFloor,
                       darkLessBias, darkHoldsBias);
}

// The pointers refer into this object, so they hold only while it stays in place and keeps its
// masters. Scaling stays None; a light's own factor comes from DarkFactorOf.
CalibrationMasters HeldCalibration::Masters() const {
  CalibrationMasters m;
  m.Bias = Bias ? &*Bias : nullptr;
  m.Dark = Dark ? &*Dark : nullptr;
  m.DarkIsBiasFree = DarkIsBiasFree;
  m.Flat = Flat ? &*Flat : nullptr;
  return m;
}

double HeldCalibration::DarkFactorOf(const std::string& light) const {
  // The name must match exactly, and the first entry wins if a name is listed twice.
  for (const auto& [name, factor] : DarkFactors)
    if (name == light) return factor;
  return 1.0;
}

// At least one master must be held, since Flat is dereferenced without a check when the other two
// are absent.
const FloatFrame& HeldCalibration::Shape() const { return Bias ? *Bias : Dark ? *Dark : *Flat; }

// The flat must have as many pixels as the dark, because both mark into one array sized by the
// dark.
std::vector<std::uint32_t> FindBadPixels(const FloatFrame& dark, const FloatFrame* flat,
                                         double kHot, double kCold) {
  std::vector<std::uint8_t> bad(dark.Pixels(), 0);
  // Each sample against the median of its same-colour neighbours, so a smooth glow or
  // vignetting is no outlier; the spread of those differences per colour class is the scale.
  const auto mark = [&](const FloatFrame& frame, double k, bool hot) {
    const int s = NeighbourStep(frame);
    const std::size_t ch = std::size_t(frame.Channels);
    const int offsets[8][2] = {{-s, 0}, {s, 0}, {0, -s}, {0, s}, {-s, -s}, {s, -s}, {-s, s}, {s, s}};
    // NaN here means not judged; SamplesByClass and the final test both skip such samples.
    std::vector<float> residual(frame.Samples.size(), kMissing);
    std::vector<float> around;
    for (int y = 0; y < frame.Height; ++y)
      for (int x = 0; x < frame.Width; ++x)
        for (std::size_t c = 0; c < ch; ++c) {
          const std::size_t i = (std::size_t(y) * std::size_t(frame.Width) + std::size_t(x)) * ch + c;
          if (!std::isfinite(frame.Samples[i])) continue;
          around.clear();
          for (const auto& o : offsets) {
            const int nx = x + o[0], ny = y + o[1];
            if (nx < 0 || ny < 0 || nx >= frame.Width || ny >= frame.Height) continue;
            const float v = frame.Samples[(std::size_t(ny) * std::size_t(frame.Width) + std::size_t(nx)) * ch + c];
            if (std::isfinite(v)) around.push_back(v);
          }
          // A corner has just three neighbours in range, so it is judged only if all of them are
          // present.
          if (around.size() < 3) continue;
          const auto middle = around.begin() + std::ptrdiff_t(around.size() / 2);
          std::nth_element(around.begin(), middle, around.end());
          residual[i] = frame.Samples[i] - *middle;
        }
    // Copied for its shape and pattern, which SamplesByClass needs to sort the residuals into
    // colour classes.
    FloatFrame differences = frame;
    differences.Samples = residual;
    std::vector<std::vector<float>> classes = SamplesByClass(differences);
    std::vector<double> sigma;
    for (auto& values : classes) sigma.push_back(MedianAndSigma(values).Sigma);
    for (std::size_t p = 0; p < frame.Pixels(); ++p)
      for (std::size_t c = 0; c < ch; ++c) {
        const float r = residual[p * ch + c];
        const double scale = sigma[std::size_t(ColourClassOf(frame, p, int(c)))];
        // A frame without noise (scale 0) has no outliers to tell.
        if (!(scale > 0.0) || !std::isfinite(r)) continue;
        // With k = 5 and a scale of 2, a residual above 10 is hot and one below -10 is cold. One
        // outlying channel is enough to mark the whole pixel.
        if (hot ? r > k * scale : r < -k * scale) bad[p] = 1;
      }
  };
  mark(dark, kHot, true);
  if (flat) mark(*flat, kCold, false);
  // Collected from the flags in index order, so a pixel that is both hot and cold is listed once.
  std::vector<std::uint32_t> list;
  for (std::size_t p = 0; p < bad.size(); ++p)
    if (bad[p]) list.push_back(std::uint32_t(p));
  return list;
}

// Each index in bad must be below frame.Pixels(), as it is used unchecked to address the flags and
// samples.
void CorrectBadPixels(FloatFrame& frame, const std::vector<std::uint32_t>& bad) {
  std::vector<std::uint8_t> isBad(frame.Pixels(), 0);
  for (std::uint32_t p : bad) isBad[p] = 1;
  // A step of 2 in a mosaic keeps the parity of row and column, and with it the colour.
  const int s = NeighbourStep(frame);
  const int offsets[8][2] = {{-s, 0}, {s, 0}, {0, -s}, {0, s}, {-s, -s}, {s, -s}, {-s, s}, {s, s}};
  const std::size_t ch = std::size_t(frame.Channels);
  std::vector<float> replaced(bad.size() * ch);
  std::vector<float> around;
  for (std::size_t b = 0; b < bad.size(); ++b) {
    const int x = int(bad[b] % std::uint32_t(frame.Width)), y = int(bad[b] / std::uint32_t(frame.Width));
    for (std::size_t c = 0; c < ch; ++c) {
      around.clear();
      for (const auto& o : offsets) {
        const int nx = x + o[0], ny = y + o[1];
        if (nx < 0 || ny < 0 || nx >= frame.Width || ny >= frame.Height) continue;
        const std::size_t q = std::size_t(ny) * std::size_t(frame.Width) + std::size_t(nx);
        const float v = frame.Samples[q * ch + c];
        if (!isBad[q] && std::isfinite(v)) around.push_back(v);
      }
      // Remains missing when every neighbour is listed, absent or outside the frame.
      float value = kMissing;
      if (!around.empty()) {
        std::sort(around.begin(), around.end());
        const std::size_t h = around.size() / 2;
        // An even count averages the two middle values: 10, 12, 14, 20 gives 13.
        value = around.size() % 2 ? around[h] : 0.5f * (around[h - 1] + around[h]);
      }
      replaced[b * ch + c] = value;
    }
  }
  // Written after all are worked out, so no replacement feeds another.
  for (std::size_t b = 0; b < bad.size(); ++b)
    for (std::size_t c = 0; c < ch; ++c) frame.Samples[std::size_t(bad[b]) * ch + c] = replaced[b * ch + c];
}

}  // namespace framestack
