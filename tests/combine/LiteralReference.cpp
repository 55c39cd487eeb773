/*
 * Reduces stacks of 16-bit samples and whole frame series by plain loops, to give results that a
 * faster engine can be compared with. LiteralCombine picks a reducer by the operation's result
 * name, walks the image in strips of 30 rows, gathers one pixel's samples from the frames, reduces
 * them and then applies the tone steps. The four reducers share one signature and work in place on
 * the caller's sample arrays, so these must be refilled before the next pixel. LiteralExtrasOf
 * repeats the same statistics for a single channel, but keeps the unrounded value and the
 * rejection count.
 */
#include "LiteralReference.h"

#include <algorithm>
#include <stdexcept>

#include "core/base/Rounding.h"
#include "core/io/IOGraphics.h"
#include "core/stats/FunUnit.h"

namespace framestack::test {
namespace {

// Halves go to the even neighbour: {100, 201} has the mean 150.5 and gives 150. A mean of 16-bit
// samples cannot exceed 65535, so the cast loses nothing after rounding.
std::uint16_t RoundedMean(const std::uint16_t* a, int n) {
  return static_cast<std::uint16_t>(RoundHalfEven(ArrayMean(a, n)));
}

}  // namespace

// Takes the samples by value because the sort, the deletions and the replacements below change
// them. There must be at least one sample: with none, the mean would divide by zero and the median
// would index outside the vector.
LiteralExtras LiteralExtrasOf(ReduceMethod method, std::vector<std::uint16_t> a) {
  const int n = int(a.size());
  LiteralExtras out;
  auto meanOf = [](const std::uint16_t* v, int count) {
    std::uint64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += v[i];
    return double(sum) / double(count);
  };
  switch (method) {
    case ReduceMethod::Median:
      std::sort(a.begin(), a.end());
      // An even count keeps the fraction that the 16-bit median of LiteralMedian cannot hold: {10,
      // 21} gives 15.5.
      out.Value = n % 2 == 1 ? a[std::size_t(n / 2)]
                             : (double(a[std::size_t(n / 2 - 1)]) + a[std::size_t(n / 2)]) / 2;
      return out;
    case ReduceMethod::SigmaClipping: {
      int count = n;
      for (int pass = 0; pass < 3; ++pass) {
        // Median and deviation are fixed before the pass deletes anything, so the order of the
        // samples does not affect which ones go.
        const double median = ArrayMedian(a.data(), count);
        const double deviation = DeviationAboutMedian(a.data(), count);
        for (int i = 0; i < count;) {
          if (median - deviation <= a[std::size_t(i)] && a[std::size_t(i)] <= median + deviation)
            ++i;
          else
            DeleteSample(a.data(), i, count);
        }
      }
      out.Value = meanOf(a.data(), count);
      out.Rejected = n - count;
      return out;
    }
    case ReduceMethod::SigmaMedianClipping:
      for (int pass = 0; pass < 3; ++pass) {
        const std::uint16_t median = ArrayMedian(a.data(), n);
        const double deviation = DeviationAboutMedian(a.data(), n);
        // Replacement keeps n constant, so the final mean still divides by the full count.
        // Rejected adds up replacements over the three passes, not distinct samples.
        for (auto& v : a) {
          if (!(median - deviation <= v && v <= median + deviation)) {
            v = median;
            ++out.Rejected;
          }
        }
      }
      out.Value = meanOf(a.data(), n);
      return out;
    default:
      out.Value = meanOf(a.data(), n);
      return out;
  }
}

void LiteralAverage(TChannelSamples& s, int n, Rgb16& p) {
  p.R = RoundedMean(s.R, n);
  p.G = RoundedMean(s.G, n);
  p.B = RoundedMean(s.B, n);
}

void LiteralMedian(TChannelSamples& s, int n, Rgb16& p) {
  p.R = ArrayMedian(s.R, n);
  p.G = ArrayMedian(s.G, n);
  p.B = ArrayMedian(s.B, n);
}

// The channels are clipped independently: a frame's red sample may be deleted while its green and
// blue ones stay, hence one count per channel.
void LiteralSigmaClipping(TChannelSamples& s, int n, Rgb16& p) {
  std::uint16_t* a[3] = {s.R, s.G, s.B};
  int count[3] = {n, n, n};
  for (int pass = 0; pass < 3; ++pass) {
    std::uint16_t median[3];
    double deviation[3], upper[3], lower[3];
    for (int c = 0; c < 3; ++c) median[c] = ArrayMedian(a[c], count[c]);
    for (int c = 0; c < 3; ++c) deviation[c] = DeviationAboutMedian(a[c], count[c]);
    for (int c = 0; c < 3; ++c) {
      // The bounds are doubles, so a deviation larger than the median gives a negative lower bound
      // instead of wrapping around. With a deviation of 0 both bounds equal the median, and the
      // inclusive comparisons below keep the samples equal to it.
      upper[c] = median[c] + 1.0 * deviation[c];
      lower[c] = median[c] - 1.0 * deviation[c];
    }
    for (int c = 0; c < 3; ++c) {
      int i = 0;
      while (i < count[c]) {
        if (lower[c] <= a[c][i] && a[c][i] <= upper[c]) {
          ++i;
        } else {
          // The index stays put after a deletion, since position i must be tested again; the loop
          // ends because the deletion lowers the count.
          DeleteSample(a[c], i, count[c]);
        }
      }
    }
  }
  p.R = RoundedMean(a[0], count[0]);
  p.G = RoundedMean(a[1], count[1]);
  p.B = RoundedMean(a[2], count[2]);
}

void LiteralSigmaMedianClipping(TChannelSamples& s, int n, Rgb16& p) {
  std::uint16_t* a[3] = {s.R, s.G, s.B};
  for (int pass = 0; pass < 3; ++pass) {
    std::uint16_t median[3];
    double deviation[3], upper[3], lower[3];
    for (int c = 0; c < 3; ++c) median[c] = ArrayMedian(a[c], n);
    for (int c = 0; c < 3; ++c) deviation[c] = DeviationAboutMedian(a[c], n);
    for (int c = 0; c < 3; ++c) {
      upper[c] = median[c] + 1.0 * deviation[c];
      lower[c] = median[c] - 1.0 * deviation[c];
    }
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < n; ++i) {
        if (!(lower[c] <= a[c][i] && a[c][i] <= upper[c])) a[c][i] = median[c];
      }
    }
  }
  p.R = RoundedMean(a[0], n);
  p.G = RoundedMean(a[1], n);
  p.B = RoundedMean(a[2], n);
}

// The match is on the result file name, so an operation whose file is renamed ends in the
// logic_error until its name is changed here too.
ReducePixelFn LiteralReducerFor(const CombineOperation& op) {
  const std::string name = op.ResultFileName;
  if (name == "AverageResult.tif") return LiteralAverage;
  if (name == "MedianResult.tif") return LiteralMedian;
  if (name == "SigmaClippingResult.tif") return LiteralSigmaClipping;
  if (name == "SigmaMedianClippingResult.tif") return LiteralSigmaMedianClipping;
  throw std::logic_error("no literal reducer for " + name);
}

LiteralResult LiteralCombine(const std::vector<std::string>& frames, const CombineOperation& op) {
  const ReducePixelFn reduce = LiteralReducerFor(op);
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(frames.at(0), image, buffer, 16, true, true);
  if (!image.Loaded) throw std::runtime_error("cannot load " + frames[0]);
  LiteralResult result;
  const std::int32_t W = result.Width = image.Width;
  const std::int32_t H = result.Height = image.Height;
  result.Pixels.assign(std::size_t(W) * H, Rgb16{});
  const std::size_t n = frames.size();
  // Samples of one pixel lie next to each other, at k * n + j for strip pixel k and frame j. The
  // buffer is sized for a full strip and reused by a shorter last one: a height of 71 gives strips
  // of 30, 30 and 11 rows.
  std::vector<Rgb16> stack(std::size_t(30) * W * n);
  std::vector<std::uint16_t> r(n + 1), g(n + 1), b(n + 1);
  for (std::int32_t first = 0; first < H; first += 30) {
    const std::int32_t rows = std::min(30, H - first);
    for (std::size_t j = 0; j < n; ++j) {
      LoadAndTransformImage(frames[j], image, buffer, 16, false, true);
      // The pixel index below uses the first frame's width, so a frame of another size must stop
      // the run before its words are read.
      if (!image.Loaded || image.Width != W || image.Height != H)
        throw std::runtime_error("cannot load " + frames[j]);
      const std::uint16_t* words = buffer.Words();
      for (std::size_t k = 0; k < std::size_t(rows) * W; ++k) {
        const std::size_t pixel = std::size_t(first) * W + k;
        Rgb16& entry = stack[k * n + j];
        if (image.Channels == 3) {
          entry = {words[3 * pixel], words[3 * pixel + 1], words[3 * pixel + 2]};
        } else {
          entry = {words[pixel], words[pixel], words[pixel]};
        }
      }
    }
    for (std::size_t k = 0; k < std::size_t(rows) * W; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        r[j] = stack[k * n + j].R;
        g[j] = stack[k * n + j].G;
        b[j] = stack[k * n + j].B;
      }
      TChannelSamples samples{r.data(), g.data(), b.data()};
      Rgb16 pixel;
      reduce(samples, int(n), pixel);
      // Tone comes after the reduction, so the statistics see the samples as loaded. The range is
      // fitted first and the gamma stretch then works on the fitted values.
      FitBrightnessRange(pixel.R, pixel.G, pixel.B, 3000, 9000);
      GammaStretch(pixel.R, pixel.G, pixel.B, 2.2, 3000, 9000);
      result.Pixels[std::size_t(first) * W + k] = pixel;
    }
  }
  return result;
}

}  // namespace framestack::test
