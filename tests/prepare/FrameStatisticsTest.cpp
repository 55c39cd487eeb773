// Frame statistics, scaling between frames and weights: each mode recovers known per-frame
// offsets and gains, the subsample measures what the whole frame does, weights come from the
// noise, the exposure or a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/prepare/FrameStatistics.h"

namespace framestack {
namespace {

// A sky with a gradient, a few hundred stars, read noise, and a few missing samples.
FloatFrame SkyFrame(int width, int height, int channels, std::uint32_t seed, double sky = 1000,
                    double sigma = 10) {
  FloatFrame frame;
  frame.Width = width;
  frame.Height = height;
  frame.Channels = channels;
  frame.Samples.resize(frame.Pixels() * std::size_t(channels));
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        frame.Samples[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(channels) +
                      std::size_t(c)] =
            float(sky * (1 + 0.1 * c) + 0.05 * x + noise(rng));
  std::uniform_int_distribution<std::size_t> at(0, frame.Samples.size() - 1);
  for (int s = 0; s < 300; ++s) frame.Samples[at(rng)] += 20000.0f;
  for (int s = 0; s < 50; ++s) frame.Samples[at(rng)] = std::numeric_limits<float>::quiet_NaN();
  return frame;
}

FloatFrame Transformed(const FloatFrame& base, double gain, double offset) {
  FloatFrame f = base;
  for (float& v : f.Samples) v = float(gain * double(v) + offset);
  return f;
}

TEST(FrameScaling, EveryModeRecoversKnownOffsetsAndGains) {
  const FloatFrame reference = SkyFrame(640, 480, 3, 1);
  struct Case {
    FrameScaling Scaling;
    ScaleEstimator Estimator;
    double Gain, Offset;  // the frame is gain x reference + offset
  };
  const Case cases[] = {
      {FrameScaling::Additive, ScaleEstimator::Mad, 1.0, 250.0},
      {FrameScaling::Additive, ScaleEstimator::Mad, 1.0, -730.5},
      {FrameScaling::Multiplicative, ScaleEstimator::Mad, 1.37, 0.0},
      {FrameScaling::Multiplicative, ScaleEstimator::Ikss, 0.61, 0.0},
      {FrameScaling::AdditiveScale, ScaleEstimator::Mad, 1.8, -400.0},
      {FrameScaling::AdditiveScale, ScaleEstimator::Ikss, 0.7, 120.0},
      {FrameScaling::MultiplicativeScale, ScaleEstimator::Mad, 2.2, 55.0},
      {FrameScaling::MultiplicativeScale, ScaleEstimator::Ikss, 0.45, -30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << ScalingName(c.Scaling) << " gain " << c.Gain
                                      << " offset " << c.Offset);
    const FloatFrame frame = Transformed(reference, c.Gain, c.Offset);
    // A budget below the frame's size: the subsample path.
    const FrameStatistics r = MeasureFrame(reference, c.Estimator, 1 << 16);
    const FrameStatistics f = MeasureFrame(frame, c.Estimator, 1 << 16);
    ASSERT_EQ(f.Channels.size(), 3u);
    for (int ch = 0; ch < 3; ++ch) {
      const ScaleMap map = ScaleMapOf(c.Scaling, f.Channels[std::size_t(ch)],
                                      r.Channels[std::size_t(ch)]);
      // The map must undo the transform: gain x map.Gain = 1, offset x map.Gain + map.Offset = 0.
      const double recoveredGain = 1 / map.Gain;
      const double recoveredOffset = -map.Offset / map.Gain;
      if (c.Scaling == FrameScaling::Additive) {
        EXPECT_EQ(map.Gain, 1.0);
        EXPECT_NEAR(recoveredOffset, c.Offset, 1e-3 * std::fabs(c.Offset));
      } else if (c.Scaling == FrameScaling::Multiplicative) {
        EXPECT_EQ(map.Offset, 0.0);
        EXPECT_NEAR(recoveredGain, c.Gain, 1e-3 * c.Gain);
      } else {
        EXPECT_NEAR(recoveredGain, c.Gain, 1e-3 * c.Gain);
        EXPECT_NEAR(recoveredOffset, c.Offset, 1e-3 * std::fabs(c.Offset));
      }
    }
  }
}

TEST(FrameScaling, ApplyingTheMapBringsAFrameOntoTheReference) {
  const FloatFrame reference = SkyFrame(200, 150, 1, 2);
  FloatFrame frame = Transformed(reference, 1.5, 300.0);
  const ScaleMap map = ScaleMapOf(FrameScaling::AdditiveScale,
                                  MeasureFrame(frame, ScaleEstimator::Mad).Channels[0],
                                  MeasureFrame(reference, ScaleEstimator::Mad).Channels[0]);
  ApplyScaling(frame.Samples.data(), frame.Samples.size(), 1, &map);
  for (std::size_t i = 0; i < frame.Samples.size(); ++i) {
    if (std::isnan(reference.Samples[i])) {
      EXPECT_TRUE(std::isnan(frame.Samples[i]));
      continue;
    }
    ASSERT_NEAR(frame.Samples[i], reference.Samples[i],
                1e-3 * std::fabs(double(reference.Samples[i])) + 0.01);
  }
}

// Every sample of a mapped channel is float(gain x + offset) in double, bit for bit, whatever
// the number of channels, the count's remainder or the samples (NaN, signed zeros, huge ones
// that overflow the float); a channel left as it is keeps its samples' bits, -0 among them.
TEST(FrameScaling, ApplyingTheMapGivesEachSampleItsOwnBits) {
  std::mt19937 rng(41);
  std::normal_distribution<float> sky(1000.0f, 30.0f);
  const float oddities[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, 3e38f, -1e-40f};
  struct Case {
    int Channels;
    std::vector<ScaleMap> Maps;
  };
  const Case cases[] = {
      {1, {{1.37, -211.5}}},
      {1, {{1, 0}}},
      {3, {{0.91, 12.25}, {1.02, -3.5}, {1.7, 0.125}}},
      {3, {{0.91, 12.25}, {1, 0}, {1.7, 0.125}}},
      {2, {{0.5, 1}, {2, -1}}},
  };
  for (const Case& c : cases) {
    for (std::size_t count : {std::size_t(0), std::size_t(5), std::size_t(12), std::size_t(13),
                              std::size_t(3 * 1001)}) {
      SCOPED_TRACE(testing::Message() << c.Channels << " channels, " << count);
      std::vector<float> samples(count);
      for (std::size_t i = 0; i < count; ++i)
        samples[i] = i % 7 == 3 ? oddities[(i / 7) % 5] : sky(rng);
      std::vector<float> expected = samples;
      for (std::size_t i = 0; i < count; ++i) {
        const ScaleMap& map = c.Maps[i % std::size_t(c.Channels)];
        if (!(map.Gain == 1 && map.Offset == 0))
          expected[i] = float(map.Gain * double(samples[i]) + map.Offset);
      }
      ApplyScaling(samples.data(), count, c.Channels, c.Maps.data());
      // An empty vector's data may be null, which memcmp must not be given.
      if (count > 0) {
        EXPECT_EQ(0, std::memcmp(samples.data(), expected.data(), count * sizeof(float)));
      }
    }
  }
}

// The subsample's median and MAD are the whole frame's within a small part of a sigma; the
// noise estimate sees the read noise, not the gradient or the stars.
TEST(FrameStatistics, TheSubsampleMeasuresWhatTheWholeFrameDoes) {
  const FloatFrame frame = SkyFrame(1600, 1200, 1, 3, 1000, 10);
  const FrameStatistics all = MeasureFrame(frame, ScaleEstimator::Mad, 0);
  const FrameStatistics part = MeasureFrame(frame, ScaleEstimator::Mad);
  EXPECT_EQ(all.Channels[0].Samples, frame.Samples.size() - 50);
  EXPECT_LT(part.Channels[0].Samples, all.Channels[0].Samples);
  EXPECT_GE(part.Channels[0].Samples, SubsampleBudget / 2);
  EXPECT_NEAR(part.Channels[0].Location, all.Channels[0].Location, 0.05 * 10);
  EXPECT_NEAR(part.Channels[0].Scale, all.Channels[0].Scale, 0.02 * all.Channels[0].Scale);
  // The gradient (0.05 a pixel over 1600) widens the MAD; the neighbours' differences do not see it.
  EXPECT_NEAR(part.Channels[0].Noise, 10.0, 0.3);
  const FrameStatistics ikss = MeasureFrame(frame, ScaleEstimator::Ikss);
  EXPECT_NEAR(ikss.Channels[0].Location, all.Channels[0].Location, 0.5);
  EXPECT_GT(ikss.Channels[0].Scale, 10.0);
}

// The median and MAD are exact order statistics whatever the count: small and large sets (the
// large ones go by a histogram first), odd and even counts, many ties, values of both signs
// and a middle pair that falls in two parts of the histogram; against a plain sort.
TEST(FrameStatistics, TheMedianAndMadAreTheSortedSetsOwn) {
  std::mt19937 rng(515);
  const auto sortedMedian = [](std::vector<float> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? double(v[h]) : (double(v[h - 1]) + double(v[h])) / 2;
  };
  struct Case {
    const char* What;
    std::size_t Count;
    int Kind;  // 0 noise, 1 integers with ties, 2 two clusters either side of a power of two
  };
  const Case cases[] = {{"small, odd", 1001, 0},          {"small, even", 1000, 1},
                        {"large noise, odd", 262143, 0},  {"large noise, even", 262144, 0},
                        {"large integers, even", 200000, 1}, {"large integers, odd", 200001, 1},
                        {"middle pair split", 100000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<float> values(c.Count);
    std::normal_distribution<float> noise(-3.0f, 40.0f);
    for (std::size_t i = 0; i < c.Count; ++i) {
      if (c.Kind == 0) values[i] = noise(rng);
      if (c.Kind == 1) values[i] = float(std::uniform_int_distribution<int>(980, 1020)(rng));
      if (c.Kind == 2) values[i] = i % 2 ? 2048.0f - float(i % 7) : 2048.0f + float(i % 5);
    }
    const double m = sortedMedian(values);
    std::vector<float> deviations(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      deviations[i] = float(std::fabs(double(values[i]) - m));
    const double mad = sortedMedian(deviations);
    std::vector<float> v = values, none;
    const ChannelStatistics s = MeasureChannel(v, none, ScaleEstimator::Mad);
    EXPECT_EQ(s.Location, m);
    EXPECT_EQ(s.Scale, MadToSigma * mad);
  }
}

TEST(FrameStatistics, ASeriesIsMeasuredInParallelAsFrameByFrame) {
  std::vector<FloatFrame> frames;
  for (int i = 0; i < 7; ++i) frames.push_back(SkyFrame(120, 90, 3, 10u + std::uint32_t(i)));
  const auto parallel = MeasureSeries(
      7, [&](std::int64_t i) { return frames[std::size_t(i)]; }, ScaleEstimator::Mad, 4);
  ASSERT_EQ(parallel.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    const FrameStatistics one = MeasureFrame(frames[i], ScaleEstimator::Mad);
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(parallel[i].Channels[c].Location, one.Channels[c].Location);
      EXPECT_EQ(parallel[i].Channels[c].Scale, one.Channels[c].Scale);
      EXPECT_EQ(parallel[i].Channels[c].Noise, one.Channels[c].Noise);
    }
  }
}

TEST(FrameWeights, NoiseExposureAndFileGiveTheirWeights) {
  std::vector<FrameStatistics> stats(3);
  const double noise[] = {2.0, 4.0, 1.0};
  const double exposure[] = {30.0, 60.0, 0.0};
  for (std::size_t f = 0; f < 3; ++f) {
    stats[f].Exposure = exposure[f];
    stats[f].Channels.resize(2);
    stats[f].Channels[0].Noise = noise[f];
    stats[f].Channels[1].Noise = 2 * noise[f];
  }
  const std::vector<std::string> names = {"dir/a.fits", "b.fits", "c.fits"};
  std::string error;
  // Noise: inverse variance, the variance as the scaled frame has it.
  std::vector<std::vector<ScaleMap>> maps(3, std::vector<ScaleMap>(2));
  maps[1][0].Gain = 0.5;
  auto w = FrameWeights({WeightKind::Noise, {}}, stats, maps, names, {}, error);
  ASSERT_EQ(w.size(), 6u) << error;
  EXPECT_DOUBLE_EQ(w[0], 1 / 4.0);
  EXPECT_DOUBLE_EQ(w[1], 1 / 16.0);
  EXPECT_DOUBLE_EQ(w[2], 1 / 4.0);  // 4 x 0.5 = 2
  EXPECT_DOUBLE_EQ(w[5], 1 / 4.0);
  // Exposure: the third frame has none.
  w = FrameWeights({WeightKind::Exposure, {}}, stats, maps, names, {}, error);
  EXPECT_TRUE(w.empty());
  EXPECT_NE(error.find("c.fits"), std::string::npos);
  stats[2].Exposure = 15;
  w = FrameWeights({WeightKind::Exposure, {}}, stats, maps, names, {}, error);
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[2], 60.0);
  EXPECT_EQ(w[4], 15.0);
  // A file: by the name as given or by the file name.
  std::string jsonError;
  const auto file = ParseWeightsJson(R"({"a.fits": 2, "b.fits":0.5 , "c.fits": 1e1})", jsonError);
  ASSERT_TRUE(file) << jsonError;
  w = FrameWeights({WeightKind::File, "w.json"}, stats, maps, names, *file, error);
  ASSERT_EQ(w.size(), 6u) << error;
  EXPECT_EQ(w[0], 2.0);
  EXPECT_EQ(w[3], 0.5);
  EXPECT_EQ(w[5], 10.0);
  const auto partial = ParseWeightsJson(R"({"a.fits": 2})", jsonError);
  w = FrameWeights({WeightKind::File, "w.json"}, stats, maps, names, *partial, error);
  EXPECT_TRUE(w.empty());
  EXPECT_NE(error.find("b.fits"), std::string::npos);
}

TEST(FrameWeights, OptionTextsAndWeightFiles) {
  EXPECT_EQ(ParseScaling("additive+scale"), FrameScaling::AdditiveScale);
  EXPECT_EQ(ParseScaling("none"), FrameScaling::None);
  EXPECT_FALSE(ParseScaling("add"));
  EXPECT_EQ(ParseWeights("noise")->Kind, WeightKind::Noise);
  EXPECT_EQ(ParseWeights("my weights.JSON")->File, "my weights.JSON");
  EXPECT_FALSE(ParseWeights("weights.txt"));
  EXPECT_FALSE(ParseWeights(".json"));
  std::string error;
  for (const char* bad : {"", "[1, 2]", R"({"a": 0})", R"({"a": -1})", R"({"a": "1"})",
                          R"({"a": 1,})", R"({"a": 1} x)", R"({"a" 1})", R"({"a": nan})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseWeightsJson(bad, error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(ParseWeightsJson(" { } ", error)->empty());
  const auto escaped = ParseWeightsJson(R"({"a \"b\".fits": 3})", error);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->at("a \"b\".fits"), 3.0);
  const std::string path = ::testing::TempDir() + "framestack-weights.json";
  {
    std::ofstream out(path);
    out << "{\n  \"one.fits\": 1.5\n}\n";
  }
  const auto read = ReadWeightsFile(path, error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->at("one.fits"), 1.5);
  EXPECT_FALSE(ReadWeightsFile(path + ".missing", error));
}

}  // namespace
}  // namespace framestack
