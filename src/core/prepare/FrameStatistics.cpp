/*
 * Measures each channel of a frame for its location, scale and noise, then turns these measures
 * into linear maps that match a frame to a reference and into weights per frame and channel.
 * MeasureSeries runs MeasureFrame for each frame on a worker pool; MeasureFrame gathers a
 * subsample of pixels and neighbour differences, which MeasureChannel reduces with robust
 * estimators. ScaleMapOf builds a gain and offset from two such results, and ApplyScaling applies
 * them in place. FrameWeights needs the statistics first, and the maps too where noise counts,
 * because a gain changes the noise. Weights may also come from a small JSON file read here.
 */
#include "core/prepare/FrameStatistics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/Catalogue.h"
#include "core/base/Messages.h"
#include "core/base/WorkerPool.h"

namespace framestack {
namespace {

// The order of floats as unsigned integers (-0 just before +0).
inline std::uint32_t OrderKey(float x) {
  // For a negative float a larger magnitude has larger bits, so inverting them reverses that order
  // and clears the top bit; the others get the top bit set and sort above. So -1 gives 0x407fffff,
  // -0 gives 0x7fffffff, +0 gives 0x80000000 and 1 gives 0xbf800000.
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

// The median of v (none NaN; may be reordered); the mean of the middle two for an even
// count. The middle ones are found exactly among the values of their part of a histogram of
// the top 16 bits of each value's order key, which holds a small share of a large v.
double MedianOf(std::vector<float>& v) {
  if (v.empty()) return 0;
  const std::size_t h = v.size() / 2;
  constexpr std::size_t kBuckets = std::size_t(1) << 16;
  // Below 65536 values the histogram would have more buckets than there are values, so the
  // selection runs on v itself.
  if (v.size() < kBuckets) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(h), v.end());
    const double upper = double(v[h]);
    if (v.size() % 2 == 1) return upper;
    // nth_element leaves nothing greater than v[h] before position h, so the largest value there
    // is the one of rank h - 1. An even count here is at least 2, so the range is not empty.
    const double lower = double(*std::max_element(v.begin(), v.begin() + std::ptrdiff_t(h)));
    return (lower + upper) / 2;
  }
  // Kept per thread, so repeated calls reuse the memory and concurrent calls from pool threads do
  // not collide.
  thread_local std::vector<std::uint32_t> counts;
  thread_local std::vector<float> part;
  counts.assign(kBuckets, 0);
  for (const float x : v) ++counts[OrderKey(x) >> 16];
  // The buckets of the values of ranks h - 1 and h (consecutive: any bucket between is empty).
  const std::size_t wanted = v.size() % 2 == 1 ? h : h - 1;
  // below counts the values in buckets before first. The loop stops at the bucket that holds rank
  // wanted, so below <= wanted.
  std::size_t below = 0, first = 0;
  while (below + counts[first] <= wanted) below += counts[first++];
  // The upper middle value may lie in a later bucket. With 5, 0 and 5 values in three buckets, h
  // is 5 and wanted 4: first is bucket 0, and last moves on to bucket 2.
  std::size_t last = first, through = below + counts[first];
  while (through <= h) through += counts[++last];
  part.clear();
  for (const float x : v) {
    const std::size_t b = OrderKey(x) >> 16;
    if (b >= first && b <= last) part.push_back(x);
  }
  // Rank h counted within part, once the values below it are left out. For an even count below <=
  // h - 1, so at is at least 1 and the search for the lower middle value has something to look at.
  const std::size_t at = h - below;
  std::nth_element(part.begin(), part.begin() + std::ptrdiff_t(at), part.end());
  const double upper = double(part[at]);
  if (v.size() % 2 == 1) return upper;
  const double lower = double(*std::max_element(part.begin(), part.begin() + std::ptrdiff_t(at)));
  return (lower + upper) / 2;
}

// The median of the absolute deviations from m, not yet scaled to a sigma. scratch is overwritten
// and reordered while v keeps its order, so the two must not share storage.
double MadOf(const float* v, std::size_t n, double m, std::vector<float>& scratch) {
  scratch.resize(n);
  for (std::size_t i = 0; i < n; ++i) scratch[i] = float(std::fabs(double(v[i]) - m));
  return MedianOf(scratch);
}

// sqrt of the biweight midvariance of sorted v about m (samples within 9 MAD).
double BiweightSigma(const float* v, std::size_t n, double m, double mad) {
  // A zero mad would divide by zero below. It arises when at least about half of the samples equal
  // m.
  if (mad <= 0) return 0;
  double top = 0, bottom = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(v[i]) - m;
    const double u = d / (9 * mad);
    // Samples at 9 mad or beyond add nothing to either sum, but n still counts them in the result.
    // For -1, 0, 1 with m = 0 and mad = 1, top is about 1.903 and bottom about 2.853, giving
    // sqrt(3 x 1.903) / 2.853, about 0.837.
    if (std::fabs(u) >= 1) continue;
    const double u2 = u * u;
    const double a = 1 - u2;
    top += d * d * a * a * a * a;
    bottom += a * (1 - 5 * u2);
  }
  if (bottom == 0) return 0;
  return std::sqrt(double(n) * top) / std::fabs(bottom);
}

// IKSS: median and biweight sigma of the samples within 4 sigma of the median, repeated on
// those until the sigma settles.
void Ikss(std::vector<float>& v, double& location, double& scale) {
  // Sorted once: each pass then works on a window [lo, hi) of v, where the median is read by index
  // and clipping only moves the two ends.
  std::sort(v.begin(), v.end());
  std::size_t lo = 0, hi = v.size();
  std::vector<float> scratch;
  double previous = 0;
  location = 0;
  scale = 0;
  for (int step = 0; step < 50 && hi > lo; ++step) {
    const std::size_t n = hi - lo;
    const std::size_t h = lo + n / 2;
    const double m = n % 2 ? double(v[h]) : (double(v[h - 1]) + double(v[h])) / 2;
    const double mad = MadOf(v.data() + lo, n, m, scratch);
    const double s = BiweightSigma(v.data() + lo, n, m, mad);
    location = m;
    scale = s;
    // location and scale are already stored, so leaving here keeps this pass's values. A zero
    // scale ends the loop as well, since the 4 sigma window would shrink to the median itself.
    if (s <= 0 || std::fabs(s - previous) <= 1e-6 * s) break;
    previous = s;
    // The search stays inside the present window, so a sample once clipped never comes back, even
    // if a later sigma is larger.
    const auto first = std::lower_bound(v.begin() + std::ptrdiff_t(lo),
                                        v.begin() + std::ptrdiff_t(hi), float(m - 4 * s));
    const auto last = std::upper_bound(first, v.begin() + std::ptrdiff_t(hi), float(m + 4 * s));
    const std::size_t newLo = std::size_t(first - v.begin());
    const std::size_t newHi = std::size_t(last - v.begin());
    // The same window would give the same median and sigma again.
    if (newLo == lo && newHi == hi) break;
    lo = newLo;
    hi = newHi;
  }
}

}  // namespace

// Steps whose product is at least pixels / budget, rounded up, split about evenly between the
// axes. For 24 million pixels and a budget of 1 million, k is 24, stepY 4 and stepX 6; for k = 7
// they are 2 and 4. A budget of 0 means no limit.
void SubsampleSteps(std::size_t pixels, std::size_t budget, std::size_t& stepX,
                    std::size_t& stepY) {
  stepX = stepY = 1;
  if (budget == 0 || pixels <= budget) return;
  const std::size_t k = (pixels + budget - 1) / budget;
  stepY = std::max<std::size_t>(1, std::size_t(std::sqrt(double(k))));
  stepX = (k + stepY - 1) / stepY;
}

// Both vectors are working storage: NaN values are removed from them, and values comes back
// reordered or sorted. With no values left, the result holds a sample count of 0 and defaults
// elsewhere.
ChannelStatistics MeasureChannel(std::vector<float>& values, std::vector<float>& differences,
                                 ScaleEstimator estimator) {
  // NaN compares false with everything, which breaks the ordering that sort and nth_element rely
  // on, so it has to go before any median is taken.
  auto isNan = [](float v) { return std::isnan(v); };
  values.erase(std::remove_if(values.begin(), values.end(), isNan), values.end());
  differences.erase(std::remove_if(differences.begin(), differences.end(), isNan),
                    differences.end());
  ChannelStatistics s;
  s.Samples = values.size();
  if (values.empty()) return s;
  std::vector<float> scratch;
  if (!differences.empty()) {
    std::vector<float> copy = differences;
    const double md = MedianOf(copy);
    // The difference of two independent samples has sqrt(2) times the noise of one, hence the
    // division. Taking deviations from the median difference removes a steady slope along the
    // rows, which shifts every difference alike.
    s.Noise = MadToSigma * MadOf(differences.data(), differences.size(), md, scratch) /
              std::sqrt(2.0);
  }
  if (estimator == ScaleEstimator::Ikss) {
    Ikss(values, s.Location, s.Scale);
  } else {
    // MedianOf may reorder values, which does no harm: the deviations taken next do not depend on
    // order.
    s.Location = MedianOf(values);
    s.Scale = MadToSigma * MadOf(values.data(), values.size(), s.Location, scratch);
  }
  return s;
}

FrameStatistics MeasureFrame(const FloatFrame& frame, ScaleEstimator estimator,
                             std::size_t budget) {
  FrameStatistics stats;
  stats.Exposure = frame.Exposure;
  const int channels = std::max(frame.Channels, 1);
  stats.Channels.resize(std::size_t(channels));
  const std::size_t pixels = frame.Pixels();
  std::size_t stepX = 1, stepY = 1;
  SubsampleSteps(pixels, budget, stepX, stepY);
  const std::size_t width = std::size_t(frame.Width);
  std::vector<float> values, differences;
  for (int c = 0; c < channels; ++c) {
    values.clear();
    differences.clear();
    for (std::size_t y = 0; y < std::size_t(frame.Height); y += stepY) {
      const float* row = frame.Samples.data() + y * width * std::size_t(channels);
      for (std::size_t x = 0; x < width; x += stepX) {
        const float v = row[x * std::size_t(channels) + std::size_t(c)];
        if (std::isnan(v)) continue;
        values.push_back(v);
        // The difference is to the adjacent pixel, not to the next sampled one, so the noise is
        // that of neighbours whatever stepX is. The last column has no right neighbour and gives
        // only a value.
        if (x + 1 < width) {
          const float right = row[(x + 1) * std::size_t(channels) + std::size_t(c)];
          // Two equal infinities give a NaN difference here even though neither sample is NaN;
          // MeasureChannel drops it.
          if (!std::isnan(right)) differences.push_back(right - v);
        }
      }
    }
    stats.Channels[std::size_t(c)] = MeasureChannel(values, differences, estimator);
  }
  return stats;
}

// load is called from the pool's threads, possibly several at once, so it must allow that. Each
// frame is loaded just before it is measured and is not kept. A negative frame count gives an
// empty result.
std::vector<FrameStatistics> MeasureSeries(std::int64_t frames,
                                           const std::function<FloatFrame(std::int64_t)>& load,
                                           ScaleEstimator estimator, int threads,
                                           std::size_t budget) {
  std::vector<FrameStatistics> all(std::size_t(std::max<std::int64_t>(frames, 0)));
  WorkerPool pool(std::max(threads, 1));
  // Each index writes only its own element of the presized vector, so no lock is needed and
  // results stay in frame order.
  pool.ParallelFor(frames, 1, pool.Threads(), [&](std::int64_t begin, std::int64_t end, int) {
    for (std::int64_t i = begin; i < end; ++i)
      all[std::size_t(i)] = MeasureFrame(load(i), estimator, budget);
  });
  return all;
}

// The map takes x to Gain x + Offset. Where a divisor is unusable (a zero location or a scale that
// is not positive), the map keeps its defaults.
ScaleMap ScaleMapOf(FrameScaling scaling, const ChannelStatistics& frame,
                    const ChannelStatistics& reference) {
  ScaleMap map;
  const double l = frame.Location, lr = reference.Location;
  const double s = frame.Scale, sr = reference.Scale;
  switch (scaling) {
    case FrameScaling::None:
      break;
    case FrameScaling::Additive:
      map.Offset = lr - l;
      break;
    case FrameScaling::Multiplicative:
      if (l != 0) map.Gain = lr / l;
      break;
    case FrameScaling::AdditiveScale:
      if (s > 0) {
        map.Gain = sr / s;
        // The offset is taken after the gain so that l lands on lr. With l = 100, s = 10, lr = 120
        // and sr = 5, the gain is 0.5 and the offset 70: 100 becomes 120 and 110 becomes 125.
        map.Offset = lr - l * map.Gain;
      }
      break;
    case FrameScaling::MultiplicativeScale:
      if (l != 0 && s > 0) {
        const double k = lr / l;
        // Multiplying by k has already changed the scale to s |k|, so only the rest is corrected,
        // about lr. With l = 100, s = 10, lr = 200 and sr = 40, k and spread are both 2, the gain
        // is 4 and the offset -200: 100 becomes 200 and 110 becomes 240.
        const double spread = sr / (s * std::fabs(k));
        // (x k - lr) spread + lr
        map.Gain = k * spread;
        map.Offset = lr - lr * spread;
      }
      break;
  }
  return map;
}

namespace {

using Floats4 = float __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));

// Samples of one or three interleaved channels, four at a time: float(gain x + offset) in
// double, each element the operations of the scalar loop (a multiply, then an add). The first
// sample is channel 0; twelve samples (four pixels of three channels, or twelve of one) share
// one pattern of gains and offsets.
[[gnu::target_clones("avx2", "default")]] void ScaleFours(float* samples, std::size_t count,
                                                         std::size_t channels,
                                                         const double* gains,
                                                         const double* offsets) {
  // For three channels the vectors hold channels 0 1 2 0, 1 2 0 1 and 2 0 1 2. The pattern closes
  // after twelve samples only because channels divides 12.
  Doubles4 gain[3], offset[3];
  for (std::size_t q = 0; q < 3; ++q)
    for (std::size_t j = 0; j < 4; ++j) {
      gain[q][j] = gains[(4 * q + j) % channels];
      offset[q][j] = offsets[(4 * q + j) % channels];
    }
  std::size_t i = 0;
  for (; i + 12 <= count; i += 12) {
    for (std::size_t q = 0; q < 3; ++q) {
      Floats4 x;
      // memcpy lets samples have any float alignment; a direct vector load would require 16 bytes.
      std::memcpy(&x, samples + i + 4 * q, sizeof x);
      const Doubles4 y = gain[q] * __builtin_convertvector(x, Doubles4) + offset[q];
      x = __builtin_convertvector(y, Floats4);
      std::memcpy(samples + i + 4 * q, &x, sizeof x);
    }
  }
  for (; i < count; ++i) {
    // i is a multiple of 12 when this loop starts, so i % channels is still the right channel.
    const std::size_t c = i % channels;
    samples[i] = float(gains[c] * double(samples[i]) + offsets[c]);
  }
}

}  // namespace

// count is the number of samples over all channels, not of pixels, and maps must hold one entry
// per channel.
void ApplyScaling(float* samples, std::size_t count, int channels, const ScaleMap* maps) {
  const std::size_t n = std::size_t(std::max(channels, 1));
  // With every channel mapped (a channel left as it is keeps its samples' bits, -0 among them),
  // one or three channels go four samples at a time.
  bool every = n == 1 || n == 3;
  for (std::size_t c = 0; c < n; ++c) every &= !(maps[c].Gain == 1 && maps[c].Offset == 0);
  if (every) {
    double gains[3], offsets[3];
    for (std::size_t c = 0; c < n; ++c) {
      gains[c] = maps[c].Gain;
      offsets[c] = maps[c].Offset;
    }
    ScaleFours(samples, count, n, gains, offsets);
    return;
  }
  // NaN stays NaN. One channel at a time, so the loop has no index arithmetic to vectorise.
  for (std::size_t c = 0; c < n; ++c) {
    const double gain = maps[c].Gain, offset = maps[c].Offset;
    // Even a gain of 1 and an offset of 0 would change bits: -0 + 0 is +0.
    if (gain == 1 && offset == 0) continue;
    if (n == 1) {
      for (std::size_t i = 0; i < count; ++i) samples[i] = float(gain * double(samples[i]) + offset);
    } else {
      for (std::size_t i = c; i < count; i += n)
        samples[i] = float(gain * double(samples[i]) + offset);
    }
  }
}

// Exact, case-sensitive match. The spellings are those ScalingName returns, so a name survives the
// round trip; change both together.
std::optional<FrameScaling> ParseScaling(const std::string& text) {
  if (text == "none") return FrameScaling::None;
  if (text == "additive") return FrameScaling::Additive;
  if (text == "multiplicative") return FrameScaling::Multiplicative;
  if (text == "additive+scale") return FrameScaling::AdditiveScale;
  if (text == "multiplicative+scale") return FrameScaling::MultiplicativeScale;
  return std::nullopt;
}

const char* ScalingName(FrameScaling scaling) {
  switch (scaling) {
    case FrameScaling::None:
      return "none";
    case FrameScaling::Additive:
      return "additive";
    case FrameScaling::Multiplicative:
      return "multiplicative";
    case FrameScaling::AdditiveScale:
      return "additive+scale";
    case FrameScaling::MultiplicativeScale:
      return "multiplicative+scale";
  }
  // Reached only for a value outside the enumerators.
  return "none";
}

std::optional<WeightRequest> ParseWeights(const std::string& text) {
  if (text == "none") return WeightRequest{WeightKind::None, {}};
  if (text == "noise") return WeightRequest{WeightKind::Noise, {}};
  if (text == "exposure") return WeightRequest{WeightKind::Exposure, {}};
  if (text == "quality") return WeightRequest{WeightKind::Quality, {}};
  // At least one character must precede the extension, so ".json" alone is refused. The extension
  // matches in any case, while the path is kept as written; the file is not opened here.
  if (text.size() > 5) {
    std::string tail = text.substr(text.size() - 5);
    // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast.
    for (char& ch : tail) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (tail == ".json") return WeightRequest{WeightKind::File, text};
  }
  return std::nullopt;
}

namespace {

// A cursor over Text, which is held by reference and must outlive the reader. Each method skips
// leading white space first, and the cursor may have moved even when a method returns false, so a
// failure other than Take's ends the parse.
struct JsonReader {
  const std::string& Text;
  std::size_t At = 0;

  void Space() {
    while (At < Text.size() && std::isspace(static_cast<unsigned char>(Text[At]))) ++At;
  }
  bool Take(char c) {
    Space();
    if (At < Text.size() && Text[At] == c) {
      ++At;
      return true;
    }
    return false;
  }
  bool String(std::string& out) {
    Space();
    if (At >= Text.size() || Text[At] != '"') return false;
    ++At;
    out.clear();
    while (At < Text.size() && Text[At] != '"') {
      char c = Text[At++];
      if (c == '\\') {
        if (At >= Text.size()) return false;
        const char e = Text[At++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            c = e;
            break;
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          default:
            return false;  // \u and the rest: not in a file name we can match
        }
      }
      out.push_back(c);
    }
    // The text ended before the closing quote.
    if (At >= Text.size()) return false;
    ++At;
    return true;
  }
  bool Number(double& out) {
    Space();
    const char* begin = Text.c_str() + At;
    char* end = nullptr;
    // strtod stops at the terminating zero of c_str at the latest. It also accepts "inf" and
    // "nan", and turns an overflow such as 1e999 into infinity; the isfinite test below refuses
    // these.
    out = std::strtod(begin, &end);
    if (end == begin) return false;
    At += std::size_t(end - begin);
    return std::isfinite(out);
  }
};

}  // namespace

// Accepts one flat object of names and positive numbers. An empty object gives an empty map, and a
// repeated name keeps its last weight. error is written only on failure.
std::optional<std::map<std::string, double>> ParseWeightsJson(const std::string& text,
                                                              std::string& error) {
  JsonReader r{text};
  std::map<std::string, double> weights;
  if (!r.Take('{')) {
    error = Text(Msg::RejWeightsFileShape);
    return std::nullopt;
  }
  if (!r.Take('}')) {
    // A comma must be followed by another pair, so a trailing one, as in {"a": 1,}, fails at
    // String.
    do {
      std::string name;
      double w = 0;
      if (!r.String(name) || !r.Take(':') || !r.Number(w)) {
        error = Text(Msg::RejWeightsFileShape);
        return std::nullopt;
      }
      if (!(w > 0)) {
        error = Text(Msg::RejWeightNotPositive, name);
        return std::nullopt;
      }
      weights[name] = w;
    } while (r.Take(','));
    if (!r.Take('}')) {
      error = Text(Msg::RejWeightsFileShape);
      return std::nullopt;
    }
  }
  r.Space();
  // Anything but white space after the closing brace rejects the whole text.
  if (r.At != text.size()) {
    error = Text(Msg::RejWeightsFileShape);
    return std::nullopt;
  }
  return weights;
}

std::optional<std::map<std::string, double>> ReadWeightsFile(const std::string& path,
                                                             std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = Text(Msg::RejWeightsCannotRead, path);
    return std::nullopt;
  }
  std::ostringstream text;
  // An empty file leaves the string empty, which the parser then refuses for its shape.
  text << in.rdbuf();
  return ParseWeightsJson(text.str(), error);
}

// The result is flat, with channel c of frame f at f * channels + c. It is empty for no weighting,
// for no frames and on failure; only the last sets error, which is not cleared here. The channel
// count comes from the first frame, so every other frame must have at least as many.
std::vector<double> FrameWeights(const WeightRequest& request,
                                 const std::vector<FrameStatistics>& statistics,
                                 const std::vector<std::vector<ScaleMap>>& maps,
                                 const std::vector<std::string>& names,
                                 const std::map<std::string, double>& fileWeights,
                                 std::string& error, const std::vector<double>& fwhm) {
  if (request.Kind == WeightKind::None || statistics.empty()) return {};
  const std::size_t channels = statistics.front().Channels.size();
  std::vector<double> weights(statistics.size() * channels, 1.0);
  for (std::size_t f = 0; f < statistics.size(); ++f) {
    const std::string name = f < names.size() ? names[f] : std::string();
    double frameWeight = 1.0;
    if (request.Kind == WeightKind::Exposure) {
      frameWeight = statistics[f].Exposure;
      // Written as a negation so that NaN is refused along with zero and negative values.
      if (!(frameWeight > 0)) {
        error = Text(Msg::RejNoExposureWeight, name);
        return {};
      }
    } else if (request.Kind == WeightKind::File) {
      // The full name takes precedence over the bare file name, so "/data/a.fit" falls back to an
      // entry "a.fit".
      auto it = fileWeights.find(name);
      if (it == fileWeights.end())
        it = fileWeights.find(std::filesystem::path(name).filename().string());
      if (it == fileWeights.end()) {
        error = Text(Msg::RejNoFileWeight, request.File, name);
        return {};
      }
      frameWeight = it->second;
    } else if (request.Kind == WeightKind::Quality) {
      // A missing width counts as 0 and so ends in the error below.
      const double width = f < fwhm.size() ? fwhm[f] : 0.0;
      if (!(width > 0)) {
        error = Text(Msg::RunQualityNoFwhm, name);
        return {};
      }
      frameWeight = 1.0 / (width * width);
    }
    for (std::size_t c = 0; c < channels; ++c) {
      double w = frameWeight;
      if (request.Kind == WeightKind::Noise || request.Kind == WeightKind::Quality) {
        const double gain = f < maps.size() && c < maps[f].size() ? maps[f][c].Gain : 1.0;
        // The noise was measured on unscaled samples; a gain multiplies it by its magnitude, while
        // an offset leaves it alone.
        const double noise = statistics[f].Channels[c].Noise * std::fabs(gain);
        if (!(noise > 0)) {
          error = Text(Msg::RejNoNoiseWeight, name);
          return {};
        }
        // Inverse variance, times 1 / width^2 for quality. A noise of 0.5 with a gain of 2 counts
        // as 1, so a width of 2 gives a weight of 0.25.
        w = frameWeight / (noise * noise);
      }
      weights[f * channels + c] = w;
    }
  }
  return weights;
}

}  // namespace framestack
