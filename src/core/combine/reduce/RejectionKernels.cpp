/*
 * Combines the float samples of each position across frames into one value, dropping or replacing
 * outliers; NaN marks a missing sample. RejectionReducer::Reduce takes blocks of FloatLanes
 * positions through load, network sort, clipping and mean, while the tail, lanes with too few
 * samples and stacks with too few frames go through ReducePresent and Kernel one position at a
 * time. Both routes must apply the same arithmetic in the same order, so a rule changed here has
 * to change in the lane functions too. Buffers are reused between blocks, so a reducer serves one
 * thread at a time. WeightedAverage stands apart and rejects nothing.
 */
#include "core/combine/reduce/RejectionKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/combine/reduce/RejectionLanes.h"
#include "core/combine/reduce/SlabKernels.h"

namespace framestack {
namespace {

// Small series are sorted by insertion (no call, few mispredictions for a few dozen); with
// weights the frame of each sample moves with it. Ties keep frame order either way, so a
// rule that tells tied samples apart (the line fit's ranks) always picks the same frames.
template <bool Carry>
void SortSamples(float* a, int* frameOf, int n, std::vector<std::pair<float, int>>& scratch) {
  // Pairs compare by value and then by frame, which gives the same tie order as the insertion loop
  // below. NaN would break the ordering both sorts rely on, so callers drop missing samples first.
  if (n > 32) {
    if constexpr (Carry) {
      scratch.resize(std::size_t(n));
      for (int i = 0; i < n; ++i) scratch[std::size_t(i)] = {a[i], frameOf[i]};
      std::sort(scratch.begin(), scratch.end());
      for (int i = 0; i < n; ++i) {
        a[i] = scratch[std::size_t(i)].first;
        frameOf[i] = scratch[std::size_t(i)].second;
      }
    } else {
      std::sort(a, a + n);
    }
    return;
  }
  for (int i = 1; i < n; ++i) {
    const float x = a[i];
    int fx = 0;
    if constexpr (Carry) fx = frameOf[i];
    int j = i - 1;
    // Comparing frames on a tie matters when SigmaMedianClip sorts again: samples replaced from
    // both ends share the median's value but sit out of frame order, which a merely stable sort
    // would not restore.
    while (j >= 0 && (a[j] > x || (Carry && a[j] == x && frameOf[j] > fx))) {
      a[j + 1] = a[j];
      if constexpr (Carry) frameOf[j + 1] = frameOf[j];
      --j;
    }
    a[j + 1] = x;
    if constexpr (Carry) frameOf[j + 1] = fx;
  }
}

// Needs n >= 1. An even count averages the middle two in double, so 1 and 2 give 1.5, which need
// not be a sample.
double SortedMedian(const float* a, int n) {
  const int h = n / 2;
  if (n % 2 == 1) return double(a[h]);
  return (double(a[h - 1]) + double(a[h])) / 2;
}

double Deviation(const float* a, int n, double m) {
  double squares = 0;
  for (int i = 0; i < n; ++i) {
    const double d = double(a[i]) - m;
    squares += d * d;
  }
  return std::sqrt(squares / double(n));
}

// The deviation of sorted samples about their median m after winsorization: samples beyond
// m +- 1.5 s pulled in to those limits, s = 1.134 x their deviation about m, until s settles.
double WinsorizedDeviation(const float* a, int n, double m) {
  double s = Deviation(a, n, m);
  // The test s > 0 ends the loop for samples that all agree, whose limits would collapse onto m.
  for (int step = 0; step < MostWinsorSteps && s > 0; ++step) {
    const double lower = m - WinsorLimit * s;
    const double upper = m + WinsorLimit * s;
    double squares = 0;
    for (int i = 0; i < n; ++i) {
      double w = double(a[i]);
      // Each step clamps the original sample, not the previous step's result, so limits that widen
      // again let a sample move back out.
      w = w < lower ? lower : (w > upper ? upper : w);
      const double d = w - m;
      squares += d * d;
    }
    const double next = WinsorCorrection * std::sqrt(squares / double(n));
    const bool settled = std::fabs(next - s) <= WinsorSettled * s;
    s = next;
    if (settled) break;
  }
  return s;
}

int PassesOf(const RejectionRule& rule) {
  // UntilConverged is a marker, not a count, so it is swapped for a cap that makes the pass loops
  // end.
  return rule.Passes == UntilConverged ? MostConvergingPasses : rule.Passes;
}

// A further pass until convergence needs more than 3 samples kept.
bool GoesOn(const RejectionRule& rule, int pass, int kept) {
  return rule.Passes != UntilConverged || pass == 0 || kept > FewestKeptToGoOn;
}

// Sigma and winsorized sigma clipping of sorted samples: the kept ones are always a range.
void ClipRange(const float* a, int n, const RejectionRule& rule, bool winsorized, int& lo,
               int& hi) {
  lo = 0;
  hi = n;
  const int passes = PassesOf(rule);
  for (int pass = 0; pass < passes && GoesOn(rule, pass, hi - lo); ++pass) {
    const int count = hi - lo;
    // The median and deviation come from the kept range alone. With both kappas 1, the samples 1,
    // 2, 9 have limits of about -2.08 and 6.08, which drop the 9; in a second pass 1 and 2 have
    // median 1.5 and deviation 0.5, and stay because they lie exactly on the limits.
    const double m = SortedMedian(a + lo, count);
    const double dev =
        winsorized ? WinsorizedDeviation(a + lo, count, m) : Deviation(a + lo, count, m);
    const double lower = m - rule.KappaLow * dev;
    const double upper = m + rule.KappaHigh * dev;
    int newLo = lo, newHi = hi;
    while (newLo < newHi && double(a[newLo]) < lower) ++newLo;
    while (newHi > newLo && double(a[newHi - 1]) > upper) --newHi;
    // A pass that would keep nothing is abandoned whole, so the range is never empty and the mean
    // has something to divide by: 1, 1, 3, 3 with both kappas 0.5 have limits 1.5 and 2.5, and all
    // four stay.
    if ((newLo == lo && newHi == hi) || newLo == newHi) break;
    lo = newLo;
    hi = newHi;
  }
}

}  // namespace

RejectionReducer::RejectionReducer(const RejectionRule& rule, int frames,
                                   std::vector<double> weights, int channels)
    : rule_(rule),
      frames_(frames),
      channels_(std::max(channels, 1)),
      weights_(std::move(weights)),
      samples_(std::size_t(std::max(frames, 1))),
      frameOf_(std::size_t(std::max(frames, 1))),
      kept_(std::size_t(std::max(frames, 1))) {
  // Every rule goes a block of positions at a time.
  RejectionMethod method = rule.Method;
  if (method == RejectionMethod::LinearFitClipping && frames < FewestForLinearFit)
    method = RejectionMethod::SigmaClipping;
  // With fewer frames network_ stays empty, which sends Reduce down the one-position route
  // throughout.
  if (frames >= FewestKeptToGoOn) {
    rule_.Method = method;
    network_ = SortingNetwork(frames);
    const std::size_t block = std::size_t(frames) * FloatLanes;
    block_.resize(block);
    wide_.resize(2 * block);
    keptMasks_.resize(block);
    keys_.resize(block);
    if (!weights_.empty()) {
      rows_.resize(block);
      // weights_ runs frame by frame and byChannel_ channel by channel, so that a lane finds its
      // weights contiguous and indexed by frame. With 20 frames of 3 channels, the weight of frame
      // 4 in channel 2 moves from entry 14 to entry 44.
      for (int c = 0; c < channels_; ++c)
        for (int f = 0; f < frames; ++f)
          byChannel_.push_back(weights_[std::size_t(f) * std::size_t(channels_) + std::size_t(c)]);
    }
  }
}

namespace {

// The rules for one position. It borrows the rule, the weights and the buffers, so it must not
// outlive the call that builds it. With Weighted false, frameOf is not read.
struct Kernel {
  const RejectionRule& Rule;
  const double* Weights;  // of this channel, stride Channels; null: equal weights
  int Channels;
  std::vector<unsigned char>& Kept;
  std::vector<std::pair<float, int>>& Scratch;

  template <bool Weighted>
  float MeanOf(const float* a, const int* frameOf, int n) const {
    double sum = 0;
    if constexpr (Weighted) {
      double total = 0;
      for (int i = 0; i < n; ++i) {
        const double w = Weights[std::size_t(frameOf[i]) * std::size_t(Channels)];
        sum += w * double(a[i]);
        total += w;
      }
      return float(sum / total);
    } else {
      for (int i = 0; i < n; ++i) sum += double(a[i]);
      return float(sum / double(n));
    }
  }

  template <bool Weighted>
  float SigmaMedianClip(float* a, int* frameOf, int n, RejectionCounts& counts) const {
    const int passes = PassesOf(Rule);
    // All n samples are judged in each pass, since outliers are replaced and not removed. With
    // both kappas 1, the samples 1, 2, 9 become 1, 2, 2 and, in a second pass, 2, 2, 2: one low,
    // one high and mean 2, where ClipRange would average 1 and 2.
    for (int pass = 0; pass < passes; ++pass) {
      const double m = SortedMedian(a, n);
      const double dev = Deviation(a, n, m);
      const double lower = m - Rule.KappaLow * dev;
      const double upper = m + Rule.KappaHigh * dev;
      // The median of floats may lie between two of them; as a sample it is the float nearest.
      const float median = float(m);
      int low = 0, high = 0;
      for (int i = 0; i < n; ++i) {
        const double v = double(a[i]);
        if (v < lower) {
          // frameOf is left alone, so the median put in carries the weight of the frame whose
          // sample it replaces.
          a[i] = median;
          ++low;
        } else if (v > upper) {
          a[i] = median;
          ++high;
        }
      }
      if (low + high == 0) break;
      counts.Low += low;
      counts.High += high;
      SortSamples<Weighted>(a, frameOf, n, Scratch);
    }
    return MeanOf<Weighted>(a, frameOf, n);
  }

  template <bool Weighted>
  float LinearFitClip(float* a, int* frameOf, int n, RejectionCounts& counts) const {
    unsigned char* kept = Kept.data();
    // 0 means rejected, 1 kept, 2 and 3 found low or high in the current pass. Those marks stay
    // non-zero until the whole pass is judged, so that it can still be undone.
    std::fill(kept, kept + n, 1);
    int keptCount = n;
    const int passes = PassesOf(Rule);
    for (int pass = 0; pass < passes && GoesOn(Rule, pass, keptCount); ++pass) {
      // y = a0 + b r over the kept samples, r their rank among the kept.
      const double k = double(keptCount);
      // Ranks run from 0 to k - 1, so 15 samples have mean rank 7. They are counted afresh in each
      // pass, which closes the gaps that rejected samples leave.
      const double meanRank = (k - 1) / 2;
      double sumY = 0;
      for (int i = 0; i < n; ++i)
        if (kept[i]) sumY += double(a[i]);
      const double meanY = sumY / k;
      double sxy = 0, sxx = 0;
      int r = 0;
      for (int i = 0; i < n; ++i) {
        if (!kept[i]) continue;
        const double dr = double(r) - meanRank;
        sxy += dr * (double(a[i]) - meanY);
        sxx += dr * dr;
        ++r;
      }
      // A single kept sample has no spread in rank; the guard then gives a flat line instead of 0
      // / 0.
      const double slope = sxx > 0 ? sxy / sxx : 0.0;
      const double intercept = meanY - slope * meanRank;
      double squares = 0;
      r = 0;
      for (int i = 0; i < n; ++i) {
        if (!kept[i]) continue;
        const double d = double(a[i]) - (intercept + slope * double(r));
        squares += d * d;
        ++r;
      }
      const double sigma = std::sqrt(squares / k);
      int low = 0, high = 0;
      r = 0;
      for (int i = 0; i < n; ++i) {
        if (!kept[i]) continue;
        const double line = intercept + slope * double(r);
        const double v = double(a[i]);
        if (v < line - Rule.KappaLow * sigma) {
          kept[i] = 2;
          ++low;
        } else if (v > line + Rule.KappaHigh * sigma) {
          kept[i] = 3;
          ++high;
        }
        ++r;
      }
      // If all the kept samples fall outside, their marks go back to 1 and the pass is not
      // counted, which leaves samples for the mean.
      const bool all = low + high == keptCount;
      for (int i = 0; i < n; ++i)
        if (kept[i] > 1) kept[i] = all ? 1 : 0;
      if (low + high == 0 || all) break;
      counts.Low += low;
      counts.High += high;
      keptCount -= low + high;
    }
    int w = 0;
    // Packs the kept samples to the front in sorted order. w never passes i, so nothing unread is
    // overwritten, and with weights the frames move along.
    for (int i = 0; i < n; ++i) {
      if (!kept[i]) continue;
      a[w] = a[i];
      if constexpr (Weighted) frameOf[w] = frameOf[i];
      ++w;
    }
    return MeanOf<Weighted>(a, frameOf, w);
  }

  template <bool Weighted>
  float Reduce(float* a, int* frameOf, int n, RejectionCounts& counts) const {
    if (n < 3) return MeanOf<Weighted>(a, frameOf, n);
    SortSamples<Weighted>(a, frameOf, n, Scratch);
    RejectionMethod method = Rule.Method;
    // Repeats the constructor's test, because missing samples can leave fewer here than there are
    // frames.
    if (method == RejectionMethod::LinearFitClipping && n < FewestForLinearFit)
      method = RejectionMethod::SigmaClipping;
    switch (method) {
      case RejectionMethod::SigmaMedianClipping:
        return SigmaMedianClip<Weighted>(a, frameOf, n, counts);
      case RejectionMethod::LinearFitClipping:
        return LinearFitClip<Weighted>(a, frameOf, n, counts);
      case RejectionMethod::SigmaClipping:
      case RejectionMethod::WinsorizedSigmaClipping:
        break;
    }
    int lo = 0, hi = n;
    ClipRange(a, n, Rule, method == RejectionMethod::WinsorizedSigmaClipping, lo, hi);
    counts.Low = lo;
    counts.High = n - hi;
    return MeanOf<Weighted>(a + lo, Weighted ? frameOf + lo : frameOf, hi - lo);
  }
};

thread_local std::vector<std::pair<float, int>> tScratch;

}  // namespace

float RejectionReducer::ReducePresent(float* samples, int* frameOf, int n, int channel,
                                      RejectionCounts& counts) const {
  counts = {};
  if (n <= 0) return std::numeric_limits<float>::quiet_NaN();
  const bool weighted = !weights_.empty();
  const Kernel kernel{rule_, weighted ? weights_.data() + channel : nullptr, channels_, kept_,
                      tScratch};
  // The kernel refers to the vector and not to its storage, so the vector can still grow after the
  // kernel is built.
  if (kept_.size() < std::size_t(n)) kept_.resize(std::size_t(n));
  return weighted ? kernel.Reduce<true>(samples, frameOf, n, counts)
                  : kernel.Reduce<false>(samples, frameOf, n, counts);
}

std::int64_t RejectionReducer::Reduce(const float* slab, std::size_t stride,
                                      std::size_t positions, float* out, std::uint16_t* low,
                                      std::uint16_t* high) {
  std::int64_t empty = 0;
  float* samples = samples_.data();
  int* frameOf = frameOf_.data();
  const bool weighted = !weights_.empty();
  // One position over its present samples.
  const auto one = [&](std::size_t i) {
    int n = 0;
    for (int f = 0; f < frames_; ++f) {
      const float v = slab[std::size_t(f) * stride + i];
      samples[n] = v;
      if (weighted) frameOf[n] = f;
      // A NaN is stored but n does not advance, so the next frame's sample overwrites it.
      n += std::isnan(v) ? 0 : 1;
    }
    RejectionCounts counts;
    // Channels are interleaved, so position 0 has to be a pixel's first channel for the weights to
    // match.
    out[i] = ReducePresent(samples, frameOf, n, int(i % std::size_t(channels_)), counts);
    if (low) low[i] = std::uint16_t(std::min(counts.Low, 65535));
    if (high) high[i] = std::uint16_t(std::min(counts.High, 65535));
    empty += n == 0 ? 1 : 0;
  };
  std::size_t i = 0;
  if (!network_.empty()) {
    // FloatLanes positions at a time: sorted by the network (missing samples last, with
    // weights each sample's frame carried) and clipped lane by lane, the same sorted samples
    // and the same operations as one position alone. A lane too short for its rule (fewer
    // than 3 samples present, or than 15 for the line) goes alone.
    const int n = frames_;
    const bool line = rule_.Method == RejectionMethod::LinearFitClipping;
    LaneClipRule lanes;
    lanes.KappaLow = rule_.KappaLow;
    lanes.KappaHigh = rule_.KappaHigh;
    lanes.Passes = PassesOf(rule_);
    lanes.Converge = rule_.Passes == UntilConverged;
    lanes.Winsorized = rule_.Method == RejectionMethod::WinsorizedSigmaClipping;
    const int shortest = line ? FewestForLinearFit : FewestKeptToGoOn;
    float* v = block_.data();
    std::int32_t present[FloatLanes], lows[FloatLanes], highs[FloatLanes];
    float means[FloatLanes];
    for (; i + FloatLanes <= positions; i += FloatLanes) {
      const bool missing = LoadLanes(slab + i, stride, n, v, present);
      if (weighted)
        SortLanesCarrying(v, rows_.data(), n, network_.data(), network_.size(), keys_.data());
      else
        SortFloatLanes(v, n, network_.data(), network_.size());
      if (rule_.Method == RejectionMethod::SigmaMedianClipping) {
        // Replaces samples in v and sorts it again, so the copy to doubles below has to come
        // after.
        SigmaMedianLanes(v, weighted ? rows_.data() : nullptr, n, present, network_.data(),
                         network_.size(), keys_.data(), rule_.KappaLow, rule_.KappaHigh,
                         lanes.Passes, lows, highs);
        // The mean of every present sample, in sorted order.
        for (std::size_t k = 0; k < std::size_t(n) * FloatLanes; ++k)
          wide_[k] = double(v[k]);
        // Replacement removes nothing, so the range handed to WeightedMeanLanes covers all the
        // present samples.
        for (int l = 0; l < FloatLanes; ++l) {
          clip_.Lo[l] = 0;
          clip_.Hi[l] = present[l];
        }
        if (!weighted) {
          for (int l = 0; l < FloatLanes; ++l) {
            double sum = 0;
            for (int f = 0; f < present[l]; ++f)
              sum += wide_[std::size_t(f) * FloatLanes + std::size_t(l)];
            means[l] = float(sum / double(present[l]));
          }
        }
      } else if (line) {
        LinearFitLanes(v, n, present, rule_.KappaLow, rule_.KappaHigh, lanes.Passes,
                       lanes.Converge, wide_.data(), keptMasks_.data(), lows, highs);
      } else {
        ClipSortedLanes(v, n, lanes, wide_.data(), clip_, missing ? present : nullptr);
        for (int l = 0; l < FloatLanes; ++l) {
          lows[l] = clip_.Lo[l];
          highs[l] = present[l] - clip_.Hi[l];
          means[l] = clip_.Mean[l];
        }
      }
      if (weighted) {
        // Each lane's weights by frame, in its channel.
        const std::size_t c = std::size_t(channels_);
        // Blocks need not start on a pixel boundary: with 3 channels, lane 0 at position 32 is
        // channel 2, so with 20 frames its weights begin at entry 40.
        const double* weightOf[FloatLanes];
        for (int l = 0; l < FloatLanes; ++l)
          weightOf[l] = byChannel_.data() + (i + std::size_t(l)) % c * std::size_t(n);
        // Clipping about a line can leave gaps between kept samples, so it passes masks where the
        // other rules pass a range.
        WeightedMeanLanes(wide_.data(), rows_.data(), weightOf, line ? nullptr : clip_.Lo,
                          line ? nullptr : clip_.Hi, line ? keptMasks_.data() : nullptr, n,
                          means);
      } else if (line) {
        MeanOfKeptLanes(wide_.data(), keptMasks_.data(), n, means);
      }
      for (int l = 0; l < FloatLanes; ++l) {
        const std::size_t at = i + std::size_t(l);
        // The block's result for a short lane is dropped and the position is read again from slab,
        // v being sorted by now. A lane with no sample comes this way too, which is how blocks add
        // to empty.
        if (present[l] < shortest) {
          one(at);
          continue;
        }
        out[at] = means[l];
        if (low) low[at] = std::uint16_t(std::min(lows[l], 65535));
        if (high) high[at] = std::uint16_t(std::min(highs[l], 65535));
      }
    }
  }
  for (; i < positions; ++i) one(i);
  return empty;
}

namespace {

using Doubles4 = double __attribute__((vector_size(32)));
using Longs4 = std::int64_t __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));
constexpr std::size_t kWeightedLanes = 12;  // a whole number of pixels of 1 or 3 channels

// The weighted mean of kWeightedLanes positions at a time, starting at a pixel's first
// channel (i a multiple of kWeightedLanes): each lane adds w x v and w of its present
// samples in frame order and 0.0 for a missing one, as one position alone does.
[[gnu::target_clones("avx2", "default")]] std::int64_t WeightedLanes(
    const float* slab, std::size_t stride, std::size_t positions, int frames,
    const double* weights, std::size_t channels, float* out) {
  constexpr std::size_t V = 4, G = kWeightedLanes / V;
  std::int64_t empty = 0;
  const Doubles4 zero = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < positions; i += kWeightedLanes) {
    Doubles4 sums[G], totals[G];
    for (std::size_t g = 0; g < G; ++g) sums[g] = totals[g] = zero;
    for (int f = 0; f < frames; ++f) {
      const float* row = slab + std::size_t(f) * stride + i;
      const double* w = weights + std::size_t(f) * channels;
      for (std::size_t g = 0; g < G; ++g) {
        Floats4 x;
        std::memcpy(&x, row + g * V, sizeof x);
        const Doubles4 d = __builtin_convertvector(x, Doubles4);
        Doubles4 wv;
        // With 3 channels, lanes 4 to 7 take the weights of channels 1, 2, 0 and 1. This holds
        // because i is a multiple of 12 and so starts a pixel.
        for (std::size_t l = 0; l < V; ++l) wv[l] = w[(g * V + l) % channels];
        // NaN is the one value unequal to itself, so the mask selects 0.0 for it in both sums and
        // a missing frame's weight stays out of the total.
        const Longs4 present = d == d;
        sums[g] += present ? wv * d : zero;
        totals[g] += present ? wv : zero;
      }
    }
    for (std::size_t g = 0; g < G; ++g) {
      const Doubles4 mean = sums[g] / totals[g];
      for (std::size_t l = 0; l < V; ++l) {
        // Tested after the division, whose 0 / 0 is then discarded. The negated comparison makes a
        // NaN total count as empty too.
        const bool none = !(totals[g][l] > 0);
        out[i + g * V + l] = none ? std::numeric_limits<float>::quiet_NaN() : float(mean[l]);
        empty += none ? 1 : 0;
      }
    }
  }
  return empty;
}

}  // namespace

std::int64_t WeightedAverage(const float* slab, std::size_t stride, std::size_t positions,
                             int frames, const std::vector<double>& weights, int channels,
                             float* out) {
  const std::size_t n = std::size_t(std::max(channels, 1));
  std::int64_t empty = 0;
  std::size_t i = 0;
  if (!weights.empty() && (n == 1 || n == 3)) {
    // Of 100 positions, 96 go to the vector loop and 4 to the loop below, which begins on a first
    // channel because 96 is divisible by 3.
    i = positions - positions % kWeightedLanes;
    if (i > 0) empty += WeightedLanes(slab, stride, i, frames, weights.data(), n, out);
  }
  for (; i < positions; ++i) {
    const std::size_t c = i % n;
    double sum = 0, total = 0;
    for (int f = 0; f < frames; ++f) {
      const float v = slab[std::size_t(f) * stride + i];
      if (std::isnan(v)) continue;
      const double w = weights.empty() ? 1.0 : weights[std::size_t(f) * n + c];
      sum += w * double(v);
      total += w;
    }
    out[i] = total > 0 ? float(sum / total) : std::numeric_limits<float>::quiet_NaN();
    empty += total > 0 ? 0 : 1;
  }
  return empty;
}

}  // namespace framestack
