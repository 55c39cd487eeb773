// The tunable rejection kernels against a float64 reference written the literal way: the
// samples of a position in a list, a pass measuring its centre and spread first and then
// walking the list, deleting (or replacing) one sample at a time. Every method, kappa, number
// of passes and convergence, with and without weights, over series with ties, outliers and
// missing samples, 3 to 200 frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/combine/reduce/FloatKernels.h"
#include "core/combine/reduce/RejectionKernels.h"
#include "core/combine/reduce/RejectionLanes.h"
#include "core/combine/reduce/SlabKernels.h"

namespace framestack {
namespace {

// Value is kept in float64 so that sums and bounds are not rounded to float between passes. Frame
// stays with the value because sorting and deletion change a sample's index, and MeanOf still has
// to find the weight of its frame.
struct Sample {
  double Value;
  int Frame;
};

// Sorts a copy of the values, so the caller's order is left alone. The list must hold at least one
// sample: Literal returns early on an empty one and never replaces its list by an empty one.
double MedianOf(const std::vector<Sample>& a) {
  std::vector<double> v;
  for (const Sample& s : a) v.push_back(s.Value);
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  // An even count takes the mean of the two middle values: {0, 2, 0, 2} gives 1, a value that none
  // of the samples has.
  return v.size() % 2 == 1 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// The spread is taken about the centre passed in, which here is the median, and divides by n
// rather than n - 1. For {1, 2, 9} about 2 it is sqrt((1 + 0 + 49) / 3), about 4.08.
double DeviationOf(const std::vector<Sample>& a, double m) {
  double squares = 0;
  for (const Sample& s : a) squares += (s.Value - m) * (s.Value - m);
  return std::sqrt(squares / double(a.size()));
}

// Starts from the plain deviation, then repeatedly pulls values beyond 1.5 s in to that limit and
// measures again, so that one far outlier cannot inflate the spread that is meant to reject it.
// The centre m stays fixed throughout.
double WinsorizedDeviationOf(const std::vector<Sample>& a, double m) {
  double s = DeviationOf(a, m);
  // When all samples equal the median, s is 0 and the loop is skipped, returning 0. The 50 steps
  // bound a series whose spread does not settle.
  for (int step = 0; step < 50 && s > 0; ++step) {
    double squares = 0;
    // Each step clamps the original values, not those of the step before, so a sample pulled in
    // earlier counts in full again if the limits widen.
    for (const Sample& x : a) {
      double w = x.Value;
      if (w < m - 1.5 * s) w = m - 1.5 * s;
      if (w > m + 1.5 * s) w = m + 1.5 * s;
      squares += (w - m) * (w - m);
    }
    const double next = 1.134 * std::sqrt(squares / double(a.size()));
    // The change is judged relative to the old s, so this must come before s is overwritten. The
    // settled step's own value is the one returned.
    const bool settled = std::fabs(next - s) <= 0.0005 * s;
    s = next;
    if (settled) break;
  }
  return s;
}

// The defaults are the answer for a position without samples: NaN and no rejections. Low and High
// add up over all passes.
struct Expected {
  double Value = std::numeric_limits<double>::quiet_NaN();
  int Low = 0;
  int High = 0;
};

// An empty weights vector means that each sample counts as 1. Otherwise there is one weight per
// frame, looked up by the sample's own Frame, so deleted neighbours do not shift it.
double MeanOf(const std::vector<Sample>& a, const std::vector<double>& weights) {
  double sum = 0, total = 0;
  for (const Sample& s : a) {
    const double w = weights.empty() ? 1.0 : weights[std::size_t(s.Frame)];
    sum += w * s.Value;
    total += w;
  }
  return sum / total;
}

// a sorted by value, then frame.
Expected Literal(const RejectionRule& rule, std::vector<Sample> a,
                 const std::vector<double>& weights) {
  Expected e;
  if (a.empty()) return e;
  // One or two samples are averaged without clipping, however tight the kappas: {1, 9} gives 5
  // even at 0.1:0.1.
  if (a.size() < 3) {
    e.Value = MeanOf(a, weights);
    return e;
  }
  RejectionMethod method = rule.Method;
  // The fallback is decided once, from the count before the first pass. A list that starts with 20
  // samples and shrinks to 12 goes on being fitted with a line.
  if (method == RejectionMethod::LinearFitClipping && a.size() < 15)
    method = RejectionMethod::SigmaClipping;
  // Convergence is capped at 100 passes; normally one of the breaks below ends the loop much
  // sooner.
  const bool converge = rule.Passes == UntilConverged;
  const int passes = converge ? 100 : rule.Passes;
  for (int pass = 0; pass < passes; ++pass) {
    // Only converging runs stop at three samples, and only after the first pass, so a list that
    // starts with exactly three is still clipped once. The sigma-median method is exempt because
    // it replaces samples and its list never shrinks.
    if (method != RejectionMethod::SigmaMedianClipping && converge && pass > 0 && a.size() <= 3)
      break;
    if (method == RejectionMethod::SigmaMedianClipping) {
      // Median and deviation are both taken before any sample is replaced, so every sample of the
      // pass is held against the same bounds.
      const double m = MedianOf(a);
      const double dev = DeviationOf(a, m);
      int changed = 0;
      for (Sample& s : a) {
        if (s.Value < m - rule.KappaLow * dev) {
          // The replacement is the median rounded to float, not the float64 median, and later
          // passes and the final mean work with that rounded value. The counts are of replacements
          // made.
          s.Value = double(float(m));
          ++e.Low;
          ++changed;
        } else if (s.Value > m + rule.KappaHigh * dev) {
          s.Value = double(float(m));
          ++e.High;
          ++changed;
        }
      }
      // Without a replacement the next pass would measure the same numbers and change nothing, so
      // stopping here cannot alter the result.
      if (changed == 0) break;
      // Replaced samples now sit out of order, so the order by value, then frame, is restored.
      // MedianOf sorts its own copy; what depends on this order is the sequence in which the sums
      // are added up.
      std::stable_sort(a.begin(), a.end(), [](const Sample& x, const Sample& y) {
        return x.Value < y.Value || (x.Value == y.Value && x.Frame < y.Frame);
      });
      continue;
    }
    // The bounds of every sample, as the pass measures them before it walks.
    std::vector<double> lower(a.size()), upper(a.size());
    // Fits a least-squares line through the sorted values with the rank 0 to k - 1 as x. The list
    // must therefore be in ascending order, and the fit has to be made anew after each deletion
    // because the ranks close up.
    if (method == RejectionMethod::LinearFitClipping) {
      const double k = double(a.size());
      double meanY = 0;
      for (const Sample& s : a) meanY += s.Value;
      meanY /= k;
      // The mean of the ranks 0 to k - 1, for example 9.5 for 20 samples.
      const double meanRank = (k - 1) / 2;
      double sxy = 0, sxx = 0;
      for (std::size_t r = 0; r < a.size(); ++r) {
        sxy += (double(r) - meanRank) * (a[r].Value - meanY);
        sxx += (double(r) - meanRank) * (double(r) - meanRank);
      }
      // With a single sample sxx is 0, and a flat line replaces the division by zero.
      const double slope = sxx > 0 ? sxy / sxx : 0.0;
      const double intercept = meanY - slope * meanRank;
      double squares = 0;
      for (std::size_t r = 0; r < a.size(); ++r) {
        const double d = a[r].Value - (intercept + slope * double(r));
        squares += d * d;
      }
      // The residuals are divided by k, with no correction for the two fitted parameters.
      const double sigma = std::sqrt(squares / k);
      // Each rank gets bounds around the line's own value there, so two tied samples at different
      // ranks can meet different fates when the slope is not 0.
      for (std::size_t r = 0; r < a.size(); ++r) {
        lower[r] = intercept + slope * double(r) - rule.KappaLow * sigma;
        upper[r] = intercept + slope * double(r) + rule.KappaHigh * sigma;
      }
    } else {
      // Both remaining methods centre on the median; the winsorized one differs only in how the
      // spread is measured.
      const double m = MedianOf(a);
      const double dev = method == RejectionMethod::WinsorizedSigmaClipping
                             ? WinsorizedDeviationOf(a, m)
                             : DeviationOf(a, m);
      std::fill(lower.begin(), lower.end(), m - rule.KappaLow * dev);
      std::fill(upper.begin(), upper.end(), m + rule.KappaHigh * dev);
    }
    // Survivors are copied in order, so the list stays sorted for the next pass without another
    // sort.
    std::vector<Sample> next;
    int low = 0, high = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The comparisons are strict: a sample exactly on a bound stays. That also keeps a flat list
      // whole, where the deviation is 0 and both bounds equal the samples.
      if (a[i].Value < lower[i])
        ++low;
      else if (a[i].Value > upper[i])
        ++high;
      else
        next.push_back(a[i]);
    }
    // Ends the loop when the pass rejects nothing or everything. For {0, 2, 0, 2} at kappa 0.5 the
    // median and deviation are both 1, the bounds 0.5 and 1.5, and all four would go; the pass is
    // dropped and the mean stays 1.
    if (next.size() == a.size() || next.empty()) break;
    // Counts are added only once the pass is known to take effect, so a dropped pass leaves no
    // trace in them.
    e.Low += low;
    e.High += high;
    a = next;
  }
  e.Value = MeanOf(a, weights);
  return e;
}

// Samples are stored frame after frame: position i of frame f is at f * Stride + i. Stride may
// exceed Positions, leaving padding at the end of each row.
struct Series {
  int Frames;
  std::size_t Positions;
  std::size_t Stride;
  std::vector<float> Slab;
};

// Few distinct levels (ties) at some positions, noise at others, an outlier (either way) now
// and then, samples missing, and one position with none at all.
Series RandomSeries(int frames, std::mt19937& rng) {
  Series s{frames, 61, 64, {}};
  // The three padding floats of each row keep the value 777, so code that confuses Stride with
  // Positions picks up wrong samples and fails the comparison.
  s.Slab.assign(s.Stride * std::size_t(frames), 777.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (std::size_t i = 0; i < s.Positions; ++i) {
    // Drawing from 0 to levels inclusive gives two to five distinct values, from 100 up to at most
    // 101.48 before slope and outliers.
    const int levels = 1 + int(i % 4);
    const bool tied = i % 3 != 0;
    const float slope = i % 5 == 0 ? 0.3f : 0.0f;  // a sky that changes over the series
    for (int f = 0; f < frames; ++f) {
      float v = tied ? 100.0f + 0.37f * float(std::uniform_int_distribution<int>(0, levels)(rng))
                     : 1000.0f + 7.0f * noise(rng);
      v += slope * float(f);
      // One roll decides the outlier, so a sample goes up (1 in 20) or down (1 in 20) but never
      // both.
      const int roll = std::uniform_int_distribution<int>(0, 19)(rng);
      if (roll == 0) v += 5000.0f;
      if (roll == 1) v -= 3000.0f;
      // About one sample in ten is missing, and position 7 has none at all, which guarantees an
      // empty position in every series.
      if (std::uniform_int_distribution<int>(0, 9)(rng) == 0 || i == 7) v = nan;
      s.Slab[std::size_t(f) * s.Stride + i] = v;
    }
  }
  return s;
}

const char* NameOf(RejectionMethod m) {
  switch (m) {
    case RejectionMethod::SigmaClipping:
      return "sigma";
    case RejectionMethod::SigmaMedianClipping:
      return "sigma-median";
    case RejectionMethod::WinsorizedSigmaClipping:
      return "winsorized";
    case RejectionMethod::LinearFitClipping:
      return "linear-fit";
  }
  return "?";
}

TEST(RejectionReducer, EveryMethodKappaAndPassesMatchesALiteralFloat64Reference) {
  std::mt19937 rng(22);
  const RejectionMethod methods[] = {
      RejectionMethod::SigmaClipping, RejectionMethod::SigmaMedianClipping,
      RejectionMethod::WinsorizedSigmaClipping, RejectionMethod::LinearFitClipping};
  // The pairs are low, then high. 2:3.5 and 4:1.5 lean opposite ways, so swapping the two kappas
  // anywhere would show up.
  const std::pair<double, double> kappas[] = {{1, 1}, {3, 3}, {2, 3.5}, {4, 1.5}, {0.4, 0.4}};
  const int passesTable[] = {1, 3, 7, UntilConverged};
  // 14, 15 and 16 frames straddle the count at which the linear fit takes over from sigma
  // clipping; missing samples move single positions across it as well.
  for (int frames : {3, 4, 5, 8, 14, 15, 16, 31, 33, 57, 100, 200}) {
    const Series s = RandomSeries(frames, rng);
    std::vector<double> weights(static_cast<std::size_t>(frames));
    for (double& w : weights) w = std::uniform_real_distribution<double>(0.2, 3.0)(rng);
    for (RejectionMethod method : methods) {
      for (auto [kl, kh] : kappas) {
        for (int passes : passesTable) {
          for (bool weighted : {false, true}) {
            const RejectionRule rule{method, kl, kh, passes};
            const std::vector<double> w = weighted ? weights : std::vector<double>{};
            RejectionReducer reducer(rule, frames, w);
            std::vector<float> out(s.Positions);
            std::vector<std::uint16_t> low(s.Positions), high(s.Positions);
            const std::int64_t empty = reducer.Reduce(s.Slab.data(), s.Stride, s.Positions,
                                                      out.data(), low.data(), high.data());
            std::int64_t expectedEmpty = 0;
            for (std::size_t i = 0; i < s.Positions; ++i) {
              std::vector<Sample> present;
              for (int f = 0; f < frames; ++f) {
                const float v = s.Slab[std::size_t(f) * s.Stride + i];
                if (!std::isnan(v)) present.push_back({double(v), f});
              }
              // Samples were gathered in frame order, so a stable sort by value alone leaves ties
              // in ascending frame order, as Literal requires.
              std::stable_sort(present.begin(), present.end(),
                               [](const Sample& x, const Sample& y) { return x.Value < y.Value; });
              expectedEmpty += present.empty();
              const Expected want = Literal(rule, present, w);
              SCOPED_TRACE(::testing::Message()
                           << NameOf(method) << " " << kl << ":" << kh << " passes " << passes
                           << (weighted ? " weighted" : "") << ", " << frames
                           << " frames, position " << i);
              // NaN never equals itself, so an empty position needs its own check. Other values
              // may differ by a few float steps, as the reference is float64 rounded at the end,
              // while the counts below must match exactly.
              if (present.empty())
                ASSERT_TRUE(std::isnan(out[i]));
              else
                ASSERT_FLOAT_EQ(out[i], float(want.Value));
              ASSERT_EQ(low[i], want.Low);
              ASSERT_EQ(high[i], want.High);
            }
            EXPECT_EQ(empty, expectedEmpty);
          }
        }
      }
    }
  }
}

// At kappa 1:1 and 3 passes the two documented methods give the physical path's own kernels'
// values and counts bit for bit.
TEST(RejectionReducer, DocumentedRulesEqualThePhysicalPathsKernels) {
  std::mt19937 rng(7);
  const std::pair<RejectionMethod, ReduceMethod> pairs[] = {
      {RejectionMethod::SigmaClipping, ReduceMethod::SigmaClipping},
      {RejectionMethod::SigmaMedianClipping, ReduceMethod::SigmaMedianClipping}};
  for (int frames : {3, 8, 12, 40, 150}) {
    const Series s = RandomSeries(frames, rng);
    for (auto [method, documented] : pairs) {
      RejectionReducer tuned({method, 1.0, 1.0, 3}, frames);
      FloatSlabReducer plain(documented, frames);
      std::vector<float> a(s.Positions), b(s.Positions);
      std::vector<std::uint16_t> low(s.Positions), high(s.Positions), rejected(s.Positions);
      tuned.Reduce(s.Slab.data(), s.Stride, s.Positions, a.data(), low.data(), high.data());
      plain.Reduce(s.Slab.data(), s.Stride, s.Positions, b.data(), rejected.data());
      for (std::size_t i = 0; i < s.Positions; ++i) {
        SCOPED_TRACE(::testing::Message() << NameOf(method) << ", " << frames << " frames, "
                                          << "position " << i);
        if (std::isnan(b[i]))
          EXPECT_TRUE(std::isnan(a[i]));
        else
          EXPECT_EQ(a[i], b[i]);
        // The plain reducer reports a single count per position, so it is compared with the sum of
        // both sides.
        EXPECT_EQ(low[i] + high[i], rejected[i]);
      }
    }
  }
}

// Hand-made positions where the rule itself shows: what a method keeps, where it stops.
TEST(RejectionReducer, SmallCasesShowEachRule) {
  struct Case {
    const char* What;
    RejectionRule Rule;
    std::vector<float> Samples;
    double Value;
    int Low, High;
  };
  // Four each of 98 to 102, summing to 2000. Setting sample 3, a 101, to 5000 leaves 1899 for the
  // other 19, or 6899 for all 20, which gives the expected means below.
  std::vector<float> sky(20, 100.0f);
  for (std::size_t i = 0; i < sky.size(); ++i) sky[i] += float(int(i % 5) - 2);
  std::vector<float> hit = sky;
  hit[3] = 5000.0f;
  std::vector<float> ramp(20);
  // Rising by 10 a frame, with a zigzag of 1 so that the line's residuals are not all 0.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 10.0f * float(i) + (i % 2 ? 1.0f : -1.0f);
  std::vector<float> rampHit = ramp;
  // The ramp sums to 1900 and its last sample is 191, so once the 900 is rejected 1709 remains
  // over 19 samples.
  rampHit[19] = 900.0f;
  // A lone outlier at distance d from the median makes the deviation about d / sqrt(n), so it
  // stands about 3.16 deviations out among 10 samples. That is why a kappa of 3 still catches it
  // in the short case.
  const Case cases[] = {
      {"a cosmic ray goes at 3:3", {RejectionMethod::SigmaClipping, 3, 3, 3}, hit, 1899.0 / 19, 0,
       1},
      {"winsorized takes it too",
       {RejectionMethod::WinsorizedSigmaClipping, 3, 3, 1},
       hit,
       1899.0 / 19,
       0,
       1},
      {"a high kappa of 1000 keeps it",
       {RejectionMethod::SigmaClipping, 3, 1000, UntilConverged},
       hit,
       6899.0 / 20,
       0,
       0},
      {"an evenly rising series fits its line", {RejectionMethod::LinearFitClipping, 2, 2, 3},
       ramp, 95.0, 0, 0},
      {"the line sees the one far above it",
       {RejectionMethod::LinearFitClipping, 3, 3, UntilConverged},
       rampHit,
       1709.0 / 19,
       0,
       1},
      {"below 15 samples the line falls back to sigma clipping",
       {RejectionMethod::LinearFitClipping, 3, 3, 3},
       std::vector<float>(hit.begin(), hit.begin() + 10),
       899.0 / 9,
       0,
       1},
      {"three samples are clipped", {RejectionMethod::SigmaClipping, 1, 1, 1}, {1, 2, 9}, 1.5, 0,
       1},
      {"two are only averaged", {RejectionMethod::SigmaClipping, 0.1, 0.1, 3}, {1, 9}, 5.0, 0, 0},
      {"a pass that would reject all is not made",
       {RejectionMethod::SigmaClipping, 0.5, 0.5, 3},
       {0, 2, 0, 2},
       1.0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    RejectionReducer reducer(c.Rule, int(c.Samples.size()));
    // The table is const and ReducePresent takes a writable pointer, so each case runs on a copy.
    std::vector<float> samples = c.Samples;
    RejectionCounts counts;
    const float v = reducer.ReducePresent(samples.data(), nullptr, int(samples.size()), 0, counts);
    EXPECT_NEAR(v, c.Value, 1e-4);
    EXPECT_EQ(counts.Low, c.Low);
    EXPECT_EQ(counts.High, c.High);
  }
}

// Convergence stops at 3 kept samples: a series that a tight kappa would whittle down.
TEST(RejectionReducer, ConvergingPassesStopAtThreeKept) {
  // At a kappa below 1 some sample always lies outside while the values differ, because the
  // largest distance from the median is at least the root mean square. A pass over these distinct
  // squares therefore never settles by rejecting nothing.
  std::vector<float> samples;
  for (int i = 0; i < 40; ++i) samples.push_back(float(i * i));
  RejectionReducer reducer({RejectionMethod::SigmaClipping, 0.6, 0.6, UntilConverged}, 40);
  RejectionCounts counts;
  std::vector<float> copy = samples;
  reducer.ReducePresent(copy.data(), nullptr, 40, 0, counts);
  const int kept = 40 - counts.Low - counts.High;
  // At least one sample survives because a pass that would reject all is not made.
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 3);
  // A fixed number of passes goes on below that.
  RejectionReducer many({RejectionMethod::SigmaClipping, 0.6, 0.6, 100}, 40);
  copy = samples;
  RejectionCounts more;
  many.ReducePresent(copy.data(), nullptr, 40, 0, more);
  EXPECT_GE(more.Low + more.High, counts.Low + counts.High);
}


// Blocks of positions are sorted and clipped many positions at a time; each must give the
// bits (value and counts) its samples give alone. Series with ties, signed zeros, outliers,
// a flat position, missing samples (a few, all but one or two, all, and just under the 15 a
// line needs) and blocks cut short by the series' end; without weights and with weights per
// frame and channel, where tied samples of different frames must keep frame order.
TEST(RejectionReducer, BlocksOfPositionsGiveEachPositionsOwnBits) {
  std::mt19937 rng(2126);
  struct Case {
    RejectionMethod Method;
    double KappaLow, KappaHigh;
    int Passes;
  };
  const Case cases[] = {
      {RejectionMethod::SigmaClipping, 1, 1, 3},
      {RejectionMethod::SigmaClipping, 3, 3, UntilConverged},
      {RejectionMethod::SigmaClipping, 0.4, 0.4, 7},
      {RejectionMethod::SigmaClipping, 2, 3.5, 1},
      {RejectionMethod::WinsorizedSigmaClipping, 3, 3, UntilConverged},
      {RejectionMethod::WinsorizedSigmaClipping, 1.5, 2.5, 3},
      {RejectionMethod::LinearFitClipping, 3, 3, UntilConverged},  // under 15: sigma
      {RejectionMethod::LinearFitClipping, 0.8, 1.2, 4},
      {RejectionMethod::SigmaMedianClipping, 1, 1, 3},
      {RejectionMethod::SigmaMedianClipping, 0.5, 2, UntilConverged},
  };
  for (int frames : {3, 4, 7, 10, 14, 15, 16, 20, 33, 64, 200}) {
    // Three full blocks of 32 and a tail of 5 make 101 positions. The stride of 108 leaves a gap
    // between rows.
    const std::size_t positions = 3 * 32 + 5, stride = positions + 7;
    std::vector<float> slab(stride * std::size_t(frames));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 0; i < positions; ++i) {
      const int levels = 1 + int(i % 6);
      for (int f = 0; f < frames; ++f) {
        // Steps of 0.75 from 250.5 are exact in float, so equal levels are true ties.
        float v = 250.5f + 0.75f * float(std::uniform_int_distribution<int>(0, levels)(rng));
        if (i % 11 == 3) v = std::uniform_int_distribution<int>(0, 1)(rng) ? 0.0f : -0.0f;
        if (i % 17 == 5) v = 1.0e-3f;  // flat
        if (std::uniform_int_distribution<int>(0, 12)(rng) == 0) v *= 40.0f;
        slab[std::size_t(f) * stride + i] = v;
      }
    }
    // Missing samples only in the first two blocks: the third keeps every sample.
    for (std::size_t i = 0; i < 64; ++i) {
      float* at = slab.data() + i;
      // The sign of the NaN alternates with the position, so recognising a missing sample must not
      // depend on one bit pattern.
      const auto drop = [&](int f) { at[std::size_t(f) * stride] = i % 2 ? nan : -nan; };
      if (i == 40) {
        for (int f = 0; f < frames; ++f) drop(f);
      } else if (i == 41 || i == 42) {
        // Position 41 keeps only frame 0, and position 42 keeps frames 0 and 1.
        for (int f = int(i) - 40; f < frames; ++f) drop(f);
      } else if (i == 43 && frames >= 15) {
        drop(frames - 1);
        // With 15 frames one drop leaves 14; with 16 the two drops also leave 14, one short of
        // what the line needs.
        if (frames > 15) drop(frames / 2);
      } else if (i % 5 == 1 || i < 32) {
        for (int f = 0; f < frames; ++f)
          if (std::uniform_int_distribution<int>(0, 6)(rng) == 0) drop(f);
      }
    }
    for (const int channels : {0, 1, 3}) {
      // No weights; weights per frame; weights per frame and channel, tied in places.
      std::vector<double> weights;
      for (int k = 0; k < frames * channels; ++k)
        weights.push_back(k % 4 == 0 ? 1.0 : std::uniform_real_distribution<double>(0.1, 4)(rng));
      for (const Case& c : cases) {
        const RejectionRule rule{c.Method, c.KappaLow, c.KappaHigh, c.Passes};
        // The weights are laid out frame by frame with one entry per channel. Without weights the
        // channel count must still be 1, hence the max.
        RejectionReducer reducer(rule, frames, weights, std::max(channels, 1));
        std::vector<float> out(positions);
        std::vector<std::uint16_t> low(positions), high(positions);
        const std::int64_t empty =
            reducer.Reduce(slab.data(), stride, positions, out.data(), low.data(), high.data());
        std::int64_t expectedEmpty = 0;
        for (std::size_t i = 0; i < positions; ++i) {
          std::vector<float> alone;
          std::vector<int> frameOf;
          for (int f = 0; f < frames; ++f) {
            const float v = slab[std::size_t(f) * stride + i];
            if (std::isnan(v)) continue;
            alone.push_back(v);
            // Dropping missing samples shifts the indices, so the original frame is passed along
            // for the weight lookup.
            frameOf.push_back(f);
          }
          expectedEmpty += alone.empty() ? 1 : 0;
          RejectionCounts counts;
          // Channels are interleaved along the positions, so position i takes the weights of
          // channel i % channels.
          const int channel = int(i % std::size_t(std::max(channels, 1)));
          const float want = reducer.ReducePresent(alone.data(), frameOf.data(),
                                                   int(alone.size()), channel, counts);
          SCOPED_TRACE(::testing::Message()
                       << NameOf(c.Method) << " " << c.KappaLow << ":" << c.KappaHigh
                       << " passes " << c.Passes << ", " << frames << " frames, weights of "
                       << channels << " channels, position " << i << ", "
                       << alone.size() << " present");
          // Comparing the bits as integers tells -0 from 0 and lets the NaN of an empty position
          // match itself, neither of which a float comparison does.
          std::uint32_t got = 0, wanted = 0;
          std::memcpy(&got, &out[i], sizeof got);
          std::memcpy(&wanted, &want, sizeof wanted);
          ASSERT_EQ(got, wanted);
          ASSERT_EQ(low[i], counts.Low);
          ASSERT_EQ(high[i], counts.High);
        }
        EXPECT_EQ(empty, expectedEmpty);
      }
    }
    // Without missing samples from here on.
    for (std::size_t i = 0; i < 64; ++i)
      for (int f = 0; f < frames; ++f)
        if (std::isnan(slab[std::size_t(f) * stride + i])) slab[std::size_t(f) * stride + i] = 7.0f;
    // The physical path's own four methods: their blocks against their positions alone.
    for (ReduceMethod method : {ReduceMethod::Average, ReduceMethod::Median,
                                ReduceMethod::SigmaClipping, ReduceMethod::SigmaMedianClipping}) {
      FloatSlabReducer plain(method, frames);
      std::vector<float> out(positions);
      std::vector<std::uint16_t> rejected(positions);
      plain.Reduce(slab.data(), stride, positions, out.data(), rejected.data());
      for (std::size_t i = 0; i < positions; ++i) {
        // Every frame is copied without a NaN check, which relies on the missing samples having
        // been filled with 7 above.
        std::vector<float> alone(static_cast<std::size_t>(frames));
        for (int f = 0; f < frames; ++f)
          alone[std::size_t(f)] = slab[std::size_t(f) * stride + i];
        std::uint16_t clipped = 0;
        const float want = plain.ReducePresent(alone.data(), frames, clipped);
        SCOPED_TRACE(::testing::Message() << "method " << int(method) << ", " << frames
                                          << " frames, position " << i);
        std::uint32_t got = 0, wanted = 0;
        std::memcpy(&got, &out[i], sizeof got);
        std::memcpy(&wanted, &want, sizeof wanted);
        ASSERT_EQ(got, wanted);
        ASSERT_EQ(rejected[i], clipped);
      }
    }
  }
}

}  // namespace
}  // namespace framestack

namespace framestack {
namespace {

// The sort that carries each sample's frame as a byte (where the processor has the vectors
// for it) against the one on 64-bit keys of value and frame: the same samples and frames, row
// by row, on blocks heavy with ties (a handful of values, signed zeros, the quiet NaN that
// stands for a missing sample), for 3 to 255 rows and past the bytes' limit.
TEST(RejectionLanes, BothCarryingSortsGiveTheSameOrderOfValuesAndFrames) {
  std::mt19937 rng(77);
  // 1.0 is listed twice and so drawn twice as often. The two zeros compare equal but differ in
  // their bits, which exposes a sort that orders or carries them differently.
  const float values[] = {-3.5f, -0.0f, 0.0f, 1.0f, 1.0f, 2.25f, 1e30f,
                          std::numeric_limits<float>::quiet_NaN()};
  std::uniform_int_distribution<int> pick(0, 7);
  std::normal_distribution<float> noise(100.0f, 5.0f);
  for (int n : {3, 4, 7, 20, 33, 64, 200, 255, 256, 300}) {
    SCOPED_TRACE(n);
    // The network depends only on the number of rows, so one serves all varieties and both sorts.
    const auto network = SortingNetwork(n);
    for (int variety = 0; variety < 3; ++variety) {
      std::vector<float> block(std::size_t(n) * FloatLanes);
      for (std::size_t k = 0; k < block.size(); ++k) {
        // All from the handful, mostly noise with some of the handful, or a lane of one value.
        const bool few = variety == 0 || (variety == 1 && pick(rng) == 0);
        // Element k belongs to lane k % FloatLanes. In variety 2 the first four lanes hold nothing
        // but 7, so there only the frames can show a difference in order.
        block[k] = variety == 2 && k % FloatLanes < 4 ? 7.0f : few ? values[pick(rng)] : noise(rng);
      }
      // Both sorts work in place and need their own copy of the same block; the keys buffer is
      // handed to one after the other.
      std::vector<float> a = block, b = block;
      std::vector<std::int32_t> framesA(block.size()), framesB(block.size());
      std::vector<std::int64_t> keys(block.size());
      SortLanesCarrying(a.data(), framesA.data(), n, network.data(), network.size(), keys.data());
      SortLanesCarryingKeys(b.data(), framesB.data(), n, network.data(), network.size(),
                            keys.data());
      // A byte comparison, since NaN would fail a float one and signed zeros would pass it
      // unnoticed.
      EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
      EXPECT_EQ(framesA, framesB);
    }
  }
}

}  // namespace
}  // namespace framestack
