// Times the result window's re-tone of a held result: a 24 Mpx result (6000 x 4000), colour
// and grey, for a gamma band and a midtone band. A timing print, not a test.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

#include "gui/result/LinearResult.h"

using framestack::ToneBand;
using framestack::gui::TLinearResult;

namespace {

double CpuMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace

// The wall time depends on what else the machine runs; the processor time a re-tone takes,
// over the threads it has, is what an idle machine's wall time comes to.
int main() {
  constexpr int kW = 6000, kH = 4000;
  for (int channels : {3, 1}) {
    std::vector<float> values(std::size_t(kW) * kH * channels);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(200.0f, 30000.0f);
    for (float& v : values) v = level(random);
    const TLinearResult linear(kW, kH, channels, std::move(values));
    QImage picture;
    for (const ToneBand& band : {ToneBand{3000, 9000, 2.2, 0.0}, ToneBand{1200, 24000, 2.2, 0.18}}) {
      double best = 1e9, cpu = 1e9;
      for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = CpuMilliseconds();
        linear.ToneInto(band, picture);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        cpu = std::min(cpu, CpuMilliseconds() - cpuStart);
      }
      const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
      std::printf(
          "%d channel(s), %s band: re-tone of %d x %d in %.1f ms (best of 5); %.1f ms of "
          "processor time, %.1f ms over %u threads\n",
          channels, band.Midtone > 0 ? "midtone" : "gamma", kW, kH, best, cpu, cpu / threads,
          threads);
      // The view while the band is dragged over the whole result fitted to a 1270-wide window.
      const auto start = std::chrono::steady_clock::now();
      QImage sampled;
      linear.ToneSampledInto(band, 5, sampled);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      std::printf("   the view while dragging (every 5th pixel, %d x %d): %.1f ms\n",
                  sampled.width(), sampled.height(), took.count());
    }
  }
  return 0;
}
