// What the tunable rejection does to a series with known truth, as figures: 20 noisy frames
// of a still sky with cosmic rays (one frame each, 15 to 500 sigma) and a satellite trail at
// known pixels, combined by the documented 1:1 clip and by 3:3 clips, against the plain mean
// of the same frames without the hits; the rejection map's counts on hit and quiet pixels;
// and a sky rising 5 ADU a frame, stacked with and without additive scaling, against the
// still sky.
//
//   rejection_figures [WIDTH [FRAMES [SEED]]]     (default 512 x 512, 20 frames)
//
// And the same still sky with its hits for another program to stack, then the result scored
// against the truth (noise, worth in frames, hits left):
//
//   rejection_figures write DIR [WIDTH [FRAMES [SEED]]]    DIR/frame_NNN.fit, 16-bit FITS
//   rejection_figures measure [--width W --frames N --seed S] RESULT.fit...
//
// A result whose median is below 2 is taken as scaled to 0..1 of the 16-bit range and scaled
// back by 65535.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/combine/reduce/RejectionKernels.h"
#include "core/prepare/FrameStatistics.h"
#include "core/run/MasterRun.h"

using namespace framestack;

namespace {

int W = 512, Frames = 20;
constexpr double Sky = 1000, Sigma = 8;

std::size_t Pixels() { return std::size_t(W) * std::size_t(W); }

struct Series {
  std::vector<float> Slab, Clean;
  std::vector<char> Hit;
  std::size_t Injected = 0;
};

Series Make(double rise, bool inject, unsigned seed) {
  Series s;
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, Sigma);
  s.Slab.resize(Pixels() * std::size_t(Frames));
  for (int f = 0; f < Frames; ++f)
    for (std::size_t i = 0; i < Pixels(); ++i)
      s.Slab[std::size_t(f) * Pixels() + i] = float(Sky + rise * f + noise(rng));
  s.Clean = s.Slab;
  s.Hit.assign(Pixels(), 0);
  if (!inject) return s;
  std::uniform_int_distribution<std::size_t> pixel(0, Pixels() - 1);
  std::uniform_int_distribution<int> frame(0, Frames - 1);
  std::uniform_real_distribution<double> strength(15 * Sigma, 500 * Sigma);
  const auto add = [&](int f, std::size_t i, double v) {
    if (s.Hit[i]) return;
    s.Hit[i] = 1;
    ++s.Injected;
    s.Slab[std::size_t(f) * Pixels() + i] += float(v);
  };
  for (std::size_t k = 0; k < Pixels() / 60; ++k) add(frame(rng), pixel(rng), strength(rng));
  for (int x = 0; x < W; ++x) add(Frames / 2, std::size_t(W / 4 + x / 3) * std::size_t(W) + std::size_t(x), 15 * Sigma);
  return s;
}

double Std(const std::vector<float>& v) {
  double mean = 0;
  for (float x : v) mean += x;
  mean /= double(v.size());
  double sq = 0;
  for (float x : v) sq += (double(x) - mean) * (double(x) - mean);
  return std::sqrt(sq / double(v.size()));
}

// One frame as 16-bit FITS (BZERO 32768), the bottom row first.
void WriteFrame16(const std::filesystem::path& path, const float* samples) {
  std::vector<std::uint8_t> data(Pixels() * 2);
  for (int y = 0; y < W; ++y)
    for (int x = 0; x < W; ++x) {
      const float v = samples[std::size_t(y) * std::size_t(W) + std::size_t(x)];
      const long q = std::clamp(std::lround(v), 0l, 65535l) - 32768;
      const auto word = std::uint16_t(std::int16_t(q));
      const std::size_t at = (std::size_t(W - 1 - y) * std::size_t(W) + std::size_t(x)) * 2;
      data[at] = std::uint8_t(word >> 8);
      data[at + 1] = std::uint8_t(word & 0xff);
    }
  std::string header;
  const auto card = [&header](const std::string& text) {
    std::string c = text;
    c.resize(80, ' ');
    header += c;
  };
  char text[96];
  card("SIMPLE  =                    T");
  card("BITPIX  =                   16");
  card("NAXIS   =                    2");
  std::snprintf(text, sizeof text, "NAXIS1  = %20d", W);
  card(text);
  std::snprintf(text, sizeof text, "NAXIS2  = %20d", W);
  card(text);
  card("BZERO   =                32768");
  card("BSCALE  =                    1");
  card("END");
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  data.resize((data.size() + 2879) / 2880 * 2880, 0);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(header.data(), 1, header.size(), f) != header.size() ||
      std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// The frames are rounded to integers as written: the plain mean of the written clean frames.
std::vector<float> Rounded(std::vector<float> v) {
  for (float& x : v) x = float(std::clamp(std::lround(x), 0l, 65535l));
  return v;
}

int Write(const std::filesystem::path& dir, unsigned seed) {
  std::filesystem::create_directories(dir);
  const Series s = Make(0, true, seed);
  for (int f = 0; f < Frames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%03d.fit", f + 1);
    WriteFrame16(dir / name, s.Slab.data() + std::size_t(f) * Pixels());
  }
  std::printf("%d frames of %d x %d in %s\n", Frames, W, W, dir.c_str());
  return 0;
}

int Measure(const std::vector<std::string>& files, unsigned seed) {
  const Series s = Make(0, true, seed);
  std::vector<float> plain(Pixels());
  const std::vector<float> clean = Rounded(s.Clean);
  WeightedAverage(clean.data(), Pixels(), Pixels(), Frames, {}, 1, plain.data());
  double sq = 0;
  for (float v : plain) sq += (double(v) - Sky) * (double(v) - Sky);
  const double plainRms = std::sqrt(sq / double(Pixels()));
  std::printf("truth: sky %.0f ADU, frame noise %.0f ADU (and the rounding to integers); the plain mean of"
              " the %d frames without hits: RMS error %.3f ADU, worth %.1f frames\n",
              Sky, Sigma, Frames, plainRms, (Sigma / plainRms) * (Sigma / plainRms));
  std::printf("%-40s %9s %9s %9s %9s %9s\n", "result", "scale", "offset", "RMS err.", "worth", "hits left");
  for (const std::string& file : files) {
    FloatFrame frame = LoadPhysicalFile(file);
    if (frame.Width != W || frame.Height != W) {
      std::fprintf(stderr, "%s: %d x %d, not %d x %d\n", file.c_str(), frame.Width, frame.Height, W, W);
      return 1;
    }
    // The first channel (a grey series gives equal channels).
    std::vector<float> v(Pixels());
    for (std::size_t i = 0; i < Pixels(); ++i) v[i] = frame.Samples[i * std::size_t(frame.Channels)];
    std::vector<float> sorted = v;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const double scale = sorted[sorted.size() / 2] < 2 ? 65535.0 : 1.0;
    double sum = 0, sumSq = 0;
    std::uint64_t left = 0;
    for (std::size_t i = 0; i < Pixels(); ++i) {
      const double e = double(v[i]) * scale - Sky;
      sum += e;
      sumSq += e * e;
      if (s.Hit[i]) left += std::fabs(e) > 4 * Sigma / std::sqrt(double(Frames));
    }
    const double rms = std::sqrt(sumSq / double(Pixels()));
    std::printf("%-40s %9.0f %9.3f %9.3f %9.1f %9llu\n",
                std::filesystem::path(file).filename().c_str(), scale, sum / double(Pixels()), rms,
                (Sigma / rms) * (Sigma / rms), static_cast<unsigned long long>(left));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "write") == 0) {
    if (argc > 3) W = std::atoi(argv[3]);
    if (argc > 4) Frames = std::atoi(argv[4]);
    return Write(argv[2], argc > 5 ? unsigned(std::atoi(argv[5])) : 2026u);
  }
  if (argc > 1 && std::strcmp(argv[1], "measure") == 0) {
    unsigned seed = 2026u;
    std::vector<std::string> files;
    for (int k = 2; k < argc; ++k) {
      const std::string a = argv[k];
      if (a == "--width" && k + 1 < argc) W = std::atoi(argv[++k]);
      else if (a == "--frames" && k + 1 < argc) Frames = std::atoi(argv[++k]);
      else if (a == "--seed" && k + 1 < argc) seed = unsigned(std::atoi(argv[++k]));
      else files.push_back(a);
    }
    try {
      return Measure(files, seed);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (argc > 1) W = std::atoi(argv[1]);
  if (argc > 2) Frames = std::atoi(argv[2]);
  const unsigned seed = argc > 3 ? unsigned(std::atoi(argv[3])) : 2026u;
  const Series s = Make(0, true, seed);
  std::vector<float> plain(Pixels());
  WeightedAverage(s.Clean.data(), Pixels(), Pixels(), Frames, {}, 1, plain.data());
  const double plainNoise = Std(plain);
  std::printf("%d frames of %d x %d, sky %.0f, noise %.0f ADU; %zu injected samples (cosmic rays and a trail)\n",
              Frames, W, W, Sky, Sigma, s.Injected);
  std::printf("plain mean of the frames without hits: noise %.3f ADU, worth %.1f frames\n\n", plainNoise,
              (Sigma / plainNoise) * (Sigma / plainNoise));
  // A stack's worth in frames: how many clean frames a plain mean needs for the same noise.
  std::printf("%-34s %9s %9s %9s %9s %9s %9s %9s\n", "rule", "noise", "/ mean", "worth", "hits left",
              "good kept", "rej. hit", "rej. quiet");
  struct Rule {
    const char* Name;
    RejectionRule R;
  };
  const Rule rules[] = {
      {"sigma clipping 1:1, 3 passes", {RejectionMethod::SigmaClipping, 1, 1, 3}},
      {"sigma clipping 3:3, converge", {RejectionMethod::SigmaClipping, 3, 3, UntilConverged}},
      {"winsorized 3:3, converge", {RejectionMethod::WinsorizedSigmaClipping, 3, 3, UntilConverged}},
      {"linear fit 3:3, converge", {RejectionMethod::LinearFitClipping, 3, 3, UntilConverged}},
  };
  for (const Rule& rule : rules) {
    RejectionReducer reducer(rule.R, Frames);
    std::vector<float> out(Pixels());
    std::vector<std::uint16_t> low(Pixels()), high(Pixels());
    reducer.Reduce(s.Slab.data(), Pixels(), Pixels(), out.data(), low.data(), high.data());
    std::uint64_t left = 0, rejected = 0, hitRejections = 0, quietRejections = 0, hits = 0;
    for (std::size_t i = 0; i < Pixels(); ++i) {
      rejected += low[i] + high[i];
      if (s.Hit[i]) {
        ++hits;
        hitRejections += low[i] + high[i];
        // Left in when the result is off the sky by more than 4 sigma of the mean.
        left += std::fabs(out[i] - Sky) > 4 * Sigma / std::sqrt(double(Frames));
      } else {
        quietRejections += low[i] + high[i];
      }
    }
    const double others = double(Pixels() * std::size_t(Frames) - s.Injected);
    const double noise = Std(out);
    std::printf("%-34s %9.3f %9.3f %9.1f %9llu %8.2f%% %9.2f %9.3f\n", rule.Name, noise, noise / plainNoise,
                (Sigma / noise) * (Sigma / noise), static_cast<unsigned long long>(left),
                100.0 * (1.0 - double(rejected > s.Injected ? rejected - s.Injected : 0) / others),
                double(hitRejections) / double(hits), double(quietRejections) / double(Pixels() - hits));
  }

  // A sky rising 5 ADU a frame: every frame matched to the first by its median, then clipped.
  const Series still = Make(0, false, seed + 1);
  Series rising = Make(5, false, seed + 1);
  std::vector<float> scaled = rising.Slab;
  for (int f = 0; f < Frames; ++f) {
    FloatFrame frame;
    frame.Width = W;
    frame.Height = W;
    frame.Samples.assign(rising.Slab.begin() + std::ptrdiff_t(std::size_t(f) * Pixels()),
                         rising.Slab.begin() + std::ptrdiff_t(std::size_t(f + 1) * Pixels()));
    static ChannelStatistics reference;
    const ChannelStatistics stats = MeasureFrame(frame, ScaleEstimator::Mad).Channels[0];
    if (f == 0) reference = stats;
    const ScaleMap map = ScaleMapOf(FrameScaling::Additive, stats, reference);
    ApplyScaling(scaled.data() + std::size_t(f) * Pixels(), Pixels(), 1, &map);
  }
  std::printf("\nsky rising 5 ADU a frame, sigma clipping 3:3, 3 passes:\n");
  RejectionReducer clip({RejectionMethod::SigmaClipping, 3, 3, 3}, Frames);
  std::vector<float> a(Pixels()), b(Pixels()), c(Pixels());
  std::vector<std::uint16_t> low(Pixels()), high(Pixels());
  clip.Reduce(still.Slab.data(), Pixels(), Pixels(), a.data());
  clip.Reduce(scaled.data(), Pixels(), Pixels(), b.data(), low.data(), high.data());
  std::uint64_t scaledRejected = 0;
  for (std::size_t i = 0; i < Pixels(); ++i) scaledRejected += low[i] + high[i];
  clip.Reduce(rising.Slab.data(), Pixels(), Pixels(), c.data());
  RejectionReducer documented({RejectionMethod::SigmaClipping, 1, 1, 3}, Frames);
  std::vector<float> d(Pixels());
  documented.Reduce(rising.Slab.data(), Pixels(), Pixels(), d.data(), low.data(), high.data());
  std::uint64_t documentedRejected = 0;
  for (std::size_t i = 0; i < Pixels(); ++i) documentedRejected += low[i] + high[i];
  const double total = double(Pixels() * std::size_t(Frames));
  std::printf("  still sky                          noise %.3f\n", Std(a));
  std::printf("  rising, --scaling additive         noise %.3f (%.3f of the still sky's), %.2f %% of samples rejected\n",
              Std(b), Std(b) / Std(a), 100.0 * double(scaledRejected) / total);
  std::printf("  rising, no scaling                 noise %.3f (%.3f)\n", Std(c), Std(c) / Std(a));
  std::printf("  rising, documented 1:1, unscaled   noise %.3f (%.3f), %.1f %% of samples rejected\n", Std(d),
              Std(d) / Std(a), 100.0 * double(documentedRejected) / total);
  return 0;
}
