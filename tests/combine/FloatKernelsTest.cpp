// The float32 kernels of the physical path against a float64 reference written the literal
// way (a pass removes or replaces samples one by one): every method, series with ties,
// outliers and missing (NaN) samples, counts from 1 to past the insertion-sort limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/combine/reduce/FloatKernels.h"
#include "core/combine/reduce/Reducers.h"

namespace framestack {
namespace {

double Median(std::vector<double> a) {
  std::sort(a.begin(), a.end());
  const std::size_t h = a.size() / 2;
  return a.size() % 2 == 1 ? a[h] : (a[h - 1] + a[h]) / 2;
}

double Mean(const std::vector<double>& a) {
  double sum = 0;
  for (double v : a) sum += v;
  return sum / double(a.size());
}

double Deviation(const std::vector<double>& a, double m) {
  double squares = 0;
  for (double v : a) squares += (v - m) * (v - m);
  return std::sqrt(squares / double(a.size()));
}

struct Reference {
  double Value = std::numeric_limits<double>::quiet_NaN();
  int Rejected = 0;
};

Reference ReferenceOf(ReduceMethod method, std::vector<double> a) {
  Reference r;
  if (a.empty()) return r;
  const bool clips =
      method == ReduceMethod::SigmaClipping || method == ReduceMethod::SigmaMedianClipping;
  if (method == ReduceMethod::Average || (clips && a.size() < 3)) {
    r.Value = Mean(a);
    return r;
  }
  if (method == ReduceMethod::Median) {
    r.Value = Median(a);
    return r;
  }
  const std::size_t n = a.size();
  for (int pass = 0; pass < ClippingPasses; ++pass) {
    const double m = Median(a);
    const double dev = Deviation(a, m);
    std::vector<double> next;
    int outside = 0;
    for (double v : a) {
      const bool out = v < m - LowerBandFactor * dev || v > m + UpperBandFactor * dev;
      outside += out;
      if (!out)
        next.push_back(v);
      else if (method == ReduceMethod::SigmaMedianClipping)
        next.push_back(double(float(m)));
    }
    if (outside == 0) break;
    if (method == ReduceMethod::SigmaMedianClipping) r.Rejected += outside;
    a = next;
  }
  if (method == ReduceMethod::SigmaClipping) r.Rejected = int(n - a.size());
  r.Value = Mean(a);
  return r;
}

TEST(FloatSlabReducer, EveryMethodMatchesAFloat64Reference) {
  std::mt19937 rng(2024);
  const ReduceMethod methods[] = {ReduceMethod::Average, ReduceMethod::Median,
                                  ReduceMethod::SigmaClipping, ReduceMethod::SigmaMedianClipping};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Without missing samples whole blocks take the sorting network; with them, each position
  // is sorted alone.
  for (bool withMissing : {true, false})
    for (ReduceMethod method : methods) {
      for (int frames : {1, 2, 3, 4, 5, 8, 9, 16, 31, 32, 33, 57}) {
        FloatSlabReducer reducer(method, frames);
        const std::size_t positions = 97, stride = positions + 3;
        std::vector<float> slab(stride * std::size_t(frames), 12345.0f);
        for (std::size_t i = 0; i < positions; ++i) {
          // Few distinct levels (ties), an outlier now and then, a few samples missing, and a
          // position with none at all.
          const int levels = 1 + int(i % 5);
          for (int f = 0; f < frames; ++f) {
            float v = -3.25f + 0.37f * float(std::uniform_int_distribution<int>(0, levels)(rng));
            if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) v *= 1000.0f;
            if (withMissing && (std::uniform_int_distribution<int>(0, 7)(rng) == 0 || i == 13))
              v = nan;
            slab[std::size_t(f) * stride + i] = v;
          }
        }
        std::vector<float> out(positions);
        std::vector<std::uint16_t> rejected(positions);
        const std::int64_t empty =
            reducer.Reduce(slab.data(), stride, positions, out.data(), rejected.data());
        std::int64_t expectedEmpty = 0;
        for (std::size_t i = 0; i < positions; ++i) {
          std::vector<double> present;
          for (int f = 0; f < frames; ++f) {
            const float v = slab[std::size_t(f) * stride + i];
            if (!std::isnan(v)) present.push_back(double(v));
          }
          expectedEmpty += present.empty();
          const Reference want = ReferenceOf(method, present);
          SCOPED_TRACE(::testing::Message()
                       << "method " << int(method) << ", " << frames << " frames, position " << i);
          if (present.empty()) {
            EXPECT_TRUE(std::isnan(out[i]));
          } else {
            EXPECT_FLOAT_EQ(out[i], float(want.Value));
          }
          EXPECT_EQ(rejected[i], want.Rejected);
        }
        EXPECT_EQ(empty, expectedEmpty);
      }
    }
}

// Average's bits are the double sum in frame order over the count present, rounded once to
// float, in blocks where every sample is present and in blocks where one position misses one
// sample or meets +inf and -inf (a NaN mean with samples present: not an empty position).
TEST(FloatSlabReducer, AverageIsTheFrameOrderSumOfTheSamplesPresent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const int frames = 10;
  const std::size_t positions = 16 * 4 + 5, stride = positions + 7;
  std::mt19937 rng(77);
  std::vector<float> slab(stride * frames);
  for (float& v : slab) v = std::uniform_real_distribution<float>(-1e4f, 1e6f)(rng);
  slab[3 * stride + 17] = nan;                         // one missing in the second block
  for (int f = 0; f < frames; ++f) slab[f * stride + 40] = nan;  // none at all, third block
  slab[2 * stride + 50] = inf;                         // inf - inf in the fourth
  slab[6 * stride + 50] = -inf;
  slab[5 * stride + 66] = nan;                         // in the positions past the blocks
  FloatSlabReducer reducer(ReduceMethod::Average, frames);
  std::vector<float> out(positions);
  EXPECT_EQ(reducer.Reduce(slab.data(), stride, positions, out.data()), 1);
  for (std::size_t i = 0; i < positions; ++i) {
    double sum = 0;
    int n = 0;
    for (int f = 0; f < frames; ++f) {
      const float v = slab[std::size_t(f) * stride + i];
      if (!std::isnan(v)) sum += double(v), ++n;
    }
    SCOPED_TRACE(::testing::Message() << "position " << i);
    if (n == 0 || i == 50) {
      EXPECT_TRUE(std::isnan(out[i]));
      continue;
    }
    const float want = float(sum / double(n));
    EXPECT_EQ(std::memcmp(&out[i], &want, sizeof want), 0) << out[i] << " against " << want;
  }
}

}  // namespace
}  // namespace framestack
