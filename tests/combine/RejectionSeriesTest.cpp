// Tunable rejection on whole series: cosmic rays and a satellite trail at known pixels, a sky
// that rises from frame to frame, weighted means.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "core/combine/reduce/RejectionKernels.h"
#include "core/prepare/FrameStatistics.h"

namespace framestack {
namespace {

constexpr int Width = 96, Height = 96, Frames = 20;
constexpr double Sky = 1000, Sigma = 10;

struct NoisySeries {
  std::vector<float> Slab;         // frame-major, one channel
  std::vector<float> Clean;        // the same without the injected samples
  std::set<std::size_t> Injected;  // frame * pixels + pixel
  std::vector<char> Hit;           // pixels with an injected sample
};

std::size_t Pixels() { return std::size_t(Width) * Height; }

// Read noise about a sky that rises by rise a frame; cosmic rays (one frame each, 15 to 500
// sigma) and a trail across one frame (15 sigma).
NoisySeries MakeSeries(double rise, bool inject) {
  NoisySeries s;
  std::mt19937 rng(2026);
  std::normal_distribution<double> noise(0.0, Sigma);
  s.Slab.resize(Pixels() * Frames);
  for (int f = 0; f < Frames; ++f)
    for (std::size_t i = 0; i < Pixels(); ++i)
      s.Slab[std::size_t(f) * Pixels() + i] = float(Sky + rise * f + noise(rng));
  s.Clean = s.Slab;
  s.Hit.assign(Pixels(), 0);
  if (!inject) return s;
  std::uniform_int_distribution<std::size_t> pixel(0, Pixels() - 1);
  std::uniform_int_distribution<int> frame(0, Frames - 1);
  std::uniform_real_distribution<double> strength(15 * Sigma, 500 * Sigma);
  auto add = [&](int f, std::size_t i, double v) {
    if (s.Hit[i]) return;  // one injected sample a pixel: it is then the pixel's highest
    s.Hit[i] = 1;
    s.Injected.insert(std::size_t(f) * Pixels() + i);
    s.Slab[std::size_t(f) * Pixels() + i] += float(v);
  };
  for (int k = 0; k < 150; ++k) add(frame(rng), pixel(rng), strength(rng));
  for (int x = 0; x < Width; ++x) add(7, std::size_t(10 + x / 3) * Width + std::size_t(x), 15 * Sigma);
  return s;
}

double StdOf(const std::vector<float>& v, double mean) {
  double squares = 0;
  for (float x : v) squares += (double(x) - mean) * (double(x) - mean);
  return std::sqrt(squares / double(v.size()));
}

TEST(RejectionSeries, AThreeSigmaClipRemovesEveryCosmicRayAndTheTrailAndKeepsTheSky) {
  const NoisySeries s = MakeSeries(0, true);
  // A line through 20 sorted noisy samples leaves residuals well below the noise, so its 3
  // sigma reaches into the tails of the noise: it keeps fewer good samples.
  struct Case {
    RejectionMethod Method;
    double KeptAtLeast;      // of the samples not injected
    double QuietAtMost;      // rejections a quiet pixel, on average
  };
  const Case cases[] = {{RejectionMethod::SigmaClipping, 0.99, 0.2},
                        {RejectionMethod::WinsorizedSigmaClipping, 0.99, 0.2},
                        {RejectionMethod::LinearFitClipping, 0.98, 0.3}};
  for (const Case& c : cases) {
    const RejectionMethod method = c.Method;
    for (int passes : {3, UntilConverged}) {
      SCOPED_TRACE(::testing::Message() << int(method) << " passes " << passes);
      RejectionReducer reducer({method, 3, 3, passes}, Frames);
      std::vector<float> out(Pixels());
      std::vector<std::uint16_t> low(Pixels()), high(Pixels());
      reducer.Reduce(s.Slab.data(), Pixels(), Pixels(), out.data(), low.data(), high.data());
      std::uint64_t rejected = 0, quietRejected = 0, missed = 0;
      for (std::size_t i = 0; i < Pixels(); ++i) {
        rejected += low[i] + high[i];
        // The injected sample is its pixel's highest, and sigma clipping keeps a range of
        // values: it is gone exactly when something went above. A line through the sorted
        // samples may leave it and take another, so there the result tells.
        if (s.Hit[i]) {
          missed += high[i] == 0 || std::fabs(out[i] - Sky) > 4 * Sigma / std::sqrt(double(Frames));
        } else {
          quietRejected += low[i] + high[i];
        }
      }
      EXPECT_EQ(missed, 0u);
      const double others = double(Pixels() * Frames - s.Injected.size());
      EXPECT_LE(double(rejected - s.Injected.size()), (1 - c.KeptAtLeast) * others);
      // The map marks the hits, not the quiet sky.
      EXPECT_LT(double(quietRejected) / double(Pixels() - s.Injected.size()), c.QuietAtMost);
      // The master is as quiet as the plain mean of the clean samples, within 5 %.
      std::vector<float> plain(Pixels());
      WeightedAverage(s.Clean.data(), Pixels(), Pixels(), Frames, {}, 1, plain.data());
      EXPECT_LT(StdOf(out, Sky), 1.05 * StdOf(plain, Sky));
    }
  }
}

TEST(RejectionSeries, ARisingSkyScaledAdditivelyStacksToTheNoiseOfAStillOne) {
  const NoisySeries still = MakeSeries(0, false);
  NoisySeries rising = MakeSeries(5, false);
  // Measure every frame, match it to the first.
  std::vector<ChannelStatistics> stats;
  for (int f = 0; f < Frames; ++f) {
    FloatFrame frame;
    frame.Width = Width;
    frame.Height = Height;
    frame.Samples.assign(rising.Slab.begin() + std::ptrdiff_t(std::size_t(f) * Pixels()),
                         rising.Slab.begin() + std::ptrdiff_t(std::size_t(f + 1) * Pixels()));
    stats.push_back(MeasureFrame(frame, ScaleEstimator::Mad).Channels[0]);
  }
  std::vector<float> scaled = rising.Slab;
  for (int f = 0; f < Frames; ++f) {
    const ScaleMap map = ScaleMapOf(FrameScaling::Additive, stats[std::size_t(f)], stats[0]);
    EXPECT_NEAR(map.Offset, -5.0 * f, 0.5);
    ApplyScaling(scaled.data() + std::size_t(f) * Pixels(), Pixels(), 1, &map);
  }
  RejectionReducer reducer({RejectionMethod::SigmaClipping, 3, 3, 3}, Frames);
  std::vector<float> a(Pixels()), b(Pixels()), c(Pixels());
  std::vector<std::uint16_t> low(Pixels()), high(Pixels());
  reducer.Reduce(still.Slab.data(), Pixels(), Pixels(), a.data());
  reducer.Reduce(scaled.data(), Pixels(), Pixels(), b.data(), low.data(), high.data());
  const double noiseStill = StdOf(a, Sky);
  double mean = 0;
  for (float v : b) mean += v;
  mean /= double(b.size());
  EXPECT_NEAR(mean, Sky, 1.0);
  EXPECT_LT(StdOf(b, mean), 1.05 * noiseStill);
  std::uint64_t rejected = 0;
  for (std::size_t i = 0; i < Pixels(); ++i) rejected += low[i] + high[i];
  EXPECT_LE(double(rejected), 0.01 * double(Pixels() * Frames));
  // Unscaled, the documented 1:1 clip throws away most of the series' ends.
  RejectionReducer documented({RejectionMethod::SigmaClipping, 1, 1, 3}, Frames);
  documented.Reduce(rising.Slab.data(), Pixels(), Pixels(), c.data(), low.data(), high.data());
  std::uint64_t unscaled = 0;
  for (std::size_t i = 0; i < Pixels(); ++i) unscaled += low[i] + high[i];
  EXPECT_GT(double(unscaled), 0.3 * double(Pixels() * Frames));
}

// The weighted mean is numpy.average(samples, weights=w) of the samples kept: with nothing
// rejected, of all present ones, computed here in double.
TEST(RejectionSeries, AWeightedMeanIsTheAverageWithThoseWeights) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(500.0, 40.0);
  const int frames = 9, channels = 3;
  const std::size_t positions = 300;
  std::vector<double> weights(std::size_t(frames * channels));
  for (double& w : weights) w = std::uniform_real_distribution<double>(0.1, 5.0)(rng);
  std::vector<float> slab(positions * frames);
  for (float& v : slab) v = float(noise(rng));
  for (int k = 0; k < 40; ++k)
    slab[std::uniform_int_distribution<std::size_t>(0, slab.size() - 1)(rng)] =
        std::numeric_limits<float>::quiet_NaN();
  std::vector<float> average(positions), clipped(positions);
  WeightedAverage(slab.data(), positions, positions, frames, weights, channels, average.data());
  RejectionReducer reducer({RejectionMethod::SigmaClipping, 1e6, 1e6, 3}, frames, weights,
                           channels);
  reducer.Reduce(slab.data(), positions, positions, clipped.data());
  for (std::size_t i = 0; i < positions; ++i) {
    double sum = 0, total = 0;
    for (int f = 0; f < frames; ++f) {
      const float v = slab[std::size_t(f) * positions + i];
      if (std::isnan(v)) continue;
      const double w = weights[std::size_t(f) * channels + i % channels];
      sum += w * v;
      total += w;
    }
    EXPECT_FLOAT_EQ(average[i], float(sum / total)) << i;
    EXPECT_FLOAT_EQ(clipped[i], float(sum / total)) << i;
  }
  // Weights move the result off the plain mean (the test would pass with equal weights).
  std::vector<float> plain(positions);
  WeightedAverage(slab.data(), positions, positions, frames, {}, channels, plain.data());
  int differ = 0;
  for (std::size_t i = 0; i < positions; ++i) differ += std::fabs(plain[i] - average[i]) > 1.0f;
  EXPECT_GT(differ, int(positions) / 2);
}

}  // namespace
}  // namespace framestack
