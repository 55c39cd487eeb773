// Tunable rejection's cost, in one run: (1) the kernels on one thread over a slab of noisy
// frames with cosmic rays, each method's time against our sigma clipping (the physical path's
// documented kernel and the tunable one at 3:3); (2) whole physical runs of a float FITS series
// with and without --scaling additive+scale and --weights noise, the estimates' share of a run.
// Usage: rejection_bench [FRAMES [POSITIONS [WIDTH HEIGHT]]]
#include <fitsio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/base/WorkerPool.h"
#include "core/combine/reduce/FloatKernels.h"
#include "core/combine/reduce/RejectionKernels.h"
#include "core/run/StackingRun.h"

using namespace framestack;

namespace {

// FNV-1a of the outputs' bytes: the same value before and after a change to a kernel says its
// results kept their bits.
template <typename T>
std::uint64_t Fingerprint(const std::vector<T>& values, std::uint64_t h = 14695981039346656037ull) {
  // Hashes the stored bytes, not the values, so 0.0 and -0.0 give different results. Passing an
  // earlier result as h continues that hash, as if the two vectors lay end to end.
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  for (std::size_t k = 0; k < values.size() * sizeof(T); ++k) h = (h ^ bytes[k]) * 1099511628211ull;
  return h;
}

// Takes the fastest round, since interruptions can only add time. The body runs rounds times over
// the same data, so it must not spoil its own input.
double Best(int rounds, const std::function<void()>& body) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::size_t positions = argc > 2 ? std::size_t(std::atol(argv[2])) : 1000000;
  // Width and height count as a pair: with a width alone both defaults stay.
  const int width = argc > 4 ? std::atoi(argv[3]) : 3000;
  const int height = argc > 4 ? std::atoi(argv[4]) : 2000;
  // One fixed-seed generator feeds first the slab and then the frames on disk. Equal arguments
  // repeat the same data, which makes fingerprints comparable between runs; another number of
  // positions also changes the pixels of the files.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(1000.0f, 10.0f);
  std::uniform_int_distribution<int> hit(0, 199);
  std::vector<float> slab(positions * std::size_t(frames));
  // One sample in 200 on average is lifted by 3000, which is 300 times the noise's deviation of
  // 10. With 20 frames about one position in ten holds such a hit.
  for (float& v : slab) v = noise(rng) + (hit(rng) == 0 ? 3000.0f : 0.0f);
  std::vector<float> out(positions);
  std::vector<std::uint16_t> low(positions), high(positions), rejected(positions);

  std::printf("kernels, one thread, %d frames x %zu positions (ns a position):\n", frames,
              positions);
  // Built outside the timed body, so its setup is not part of the figure.
  FloatSlabReducer documented(ReduceMethod::SigmaClipping, frames);
  const double base = Best(3, [&] {
    documented.Reduce(slab.data(), positions, positions, out.data(), rejected.data());
  });
  // Time over positions, in nanoseconds: 0.05 s for 1000000 positions prints 50.0. The hash covers
  // the last round's outputs and must be taken here, because the rows below overwrite the same out
  // vector.
  std::printf("  %-34s %7.1f   bits %016llx\n", "sigma clipping (physical, 1:1 x3)",
              base / positions * 1e9,
              static_cast<unsigned long long>(Fingerprint(rejected, Fingerprint(out))));
  struct Row {
    const char* Name;
    RejectionRule Rule;
    bool Weighted;
  };
  std::vector<double> weights(static_cast<std::size_t>(frames));
  // Unequal weights, rising from 1.0 to 2.9 over 20 frames.
  for (int f = 0; f < frames; ++f) weights[std::size_t(f)] = 1.0 + 0.1 * f;
  // The plain 3:3 x3 row must stay first: its time becomes the base of the second ratio for the
  // rows after it.
  const Row rows[] = {
      {"sigma clipping 3:3 x3", {RejectionMethod::SigmaClipping, 3, 3, 3}, false},
      {"sigma clipping 3:3 converge", {RejectionMethod::SigmaClipping, 3, 3, UntilConverged}, false},
      {"sigma clipping 3:3 x3, weights", {RejectionMethod::SigmaClipping, 3, 3, 3}, true},
      {"sigma median clipping 3:3 x3", {RejectionMethod::SigmaMedianClipping, 3, 3, 3}, false},
      {"winsorized 3:3 x3", {RejectionMethod::WinsorizedSigmaClipping, 3, 3, 3}, false},
      {"linear fit 3:3 x3", {RejectionMethod::LinearFitClipping, 3, 3, 3}, false},
  };
  double sigma33 = 0;
  for (const Row& row : rows) {
    RejectionReducer reducer(row.Rule, frames, row.Weighted ? weights : std::vector<double>{});
    const double t = Best(3, [&] {
      reducer.Reduce(slab.data(), positions, positions, out.data(), low.data(), high.data());
    });
    // Zero means not yet set, so the first row fills it and prints 1.00x against itself.
    if (sigma33 == 0) sigma33 = t;
    std::printf("  %-34s %7.1f   %.2fx the physical sigma clipping, %.2fx sigma 3:3, bits %016llx\n",
                row.Name, t / positions * 1e9, t / base, t / sigma33,
                static_cast<unsigned long long>(
                    Fingerprint(high, Fingerprint(low, Fingerprint(out)))));
  }

  // Whole runs.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("rejection_bench_" + std::to_string(getpid()));
  // The process id in the name keeps two benches running at once out of each other's files.
  std::filesystem::create_directories(dir);
  std::vector<std::string> names;
  std::vector<float> pixels(std::size_t(width) * height);
  for (int f = 0; f < frames; ++f) {
    // The level climbs by 5 a frame, so frame 19 lies 95 above frame 0 and the scaled run has real
    // offsets to estimate.
    for (float& v : pixels) v = noise(rng) + 5.0f * f + (hit(rng) == 0 ? 3000.0f : 0.0f);
    const std::string name = (dir / ("f" + std::to_string(f) + ".fits")).string();
    fitsfile* file = nullptr;
    int status = 0;
    long axes[2] = {width, height};
    // The diskfile variant takes the name literally, without CFITSIO's extended file name syntax.
    // The calls share status: once one fails, the following ones do no work.
    fits_create_diskfile(&file, name.c_str(), &status);
    fits_create_img(file, FLOAT_IMG, 2, axes, &status);
    fits_write_img(file, TFLOAT, 1, LONGLONG(pixels.size()), pixels.data(), &status);
    fits_close_file(file, &status);
    names.push_back(name);
  }
  RunObserver quiet;
  double estimates = 0;
  // Times a whole run, reading and writing included, as the better of two. Each round stores its
  // estimate time in estimates over the previous one, so the variable describes the latest call of
  // run.
  auto run = [&](const std::optional<TunedRejection>& tuning) {
    StackingOptions options;
    options.Values = SampleDomain::Physical;
    options.Tuning = tuning;
    return Best(2, [&] {
      StackingSummary summary;
      StackingRun(names, SigmaClippingOperation(), dir / "out", quiet, options, summary);
      estimates = summary.EstimateSeconds;
    });
  };
  TunedRejection plain;
  plain.Rule = {RejectionMethod::SigmaClipping, 3, 3, 3};
  // Copied from plain so that the two runs differ in scaling and weights alone, and the gap
  // between their times is the cost of those.
  TunedRejection scaled = plain;
  scaled.Scaling = FrameScaling::AdditiveScale;
  scaled.Weights.Kind = WeightKind::Noise;
  const double documentedRun = run(std::nullopt);
  const double plainRun = run(plain);
  // Must come last of the three, because the report below reads estimates as this run's: 0.30 s in
  // a run of 2.00 s prints 15.0 %.
  const double scaledRun = run(scaled);
  std::printf("runs, %d threads, %d frames of %d x %d float FITS (s):\n", AvailableProcessors(),
              frames, width, height);
  std::printf("  physical sigma clipping 1:1 x3            %6.2f\n", documentedRun);
  std::printf("  sigma clipping 3:3 x3                     %6.2f\n", plainRun);
  std::printf("  3:3 x3, additive+scale, weights by noise  %6.2f  (estimates %.2f s, %.1f %% of "
              "the run)\n",
              scaledRun, estimates, 100.0 * estimates / scaledRun);
  // Removes the input frames together with the results, which were written under the same
  // directory.
  std::filesystem::remove_all(dir);
}
