// The tone step of a 24 Mpx colour result (6000 x 4000) as the result window re-tones it while
// the band is dragged: on one thread and split over every processor in one fork and one join,
// for the documented gamma band and a midtone band. Pixels are a sky near the band's low end
// with noise, a gradient and stars, so both the pixels the band moves and those already in it
// are there. Prints the milliseconds of the best of ROUNDS and a checksum of the toned result
// (which must not change with the implementation).
// Usage: retone_bench [WIDTH HEIGHT [ROUNDS]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/stats/ToneTable.h"

using namespace framestack;

namespace {

std::uint64_t ToneRows(const ToneTable& table, const std::uint16_t* samples, int width,
                       int firstRow, int endRow, Rgb16* out) {
  std::uint64_t sum = 0;
  for (int y = firstRow; y < endRow; ++y) {
    const std::uint16_t* v = samples + std::size_t(y) * width * 3;
    Rgb16* to = out + std::size_t(y) * width;
    for (int x = 0; x < width; ++x, v += 3) {
      to[x] = table.Tone(v[0], v[1], v[2]);
      sum += std::uint64_t(to[x].R) + to[x].G * 3u + to[x].B * 7u;
    }
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const int w = argc > 2 ? std::atoi(argv[1]) : 6000;
  const int h = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<std::uint16_t> samples(std::size_t(w) * h * 3);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 300);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double sky = 2500 + 1.0 * x / w * 2000 + 800.0 * y / h;
      const double star = unit(random) < 0.01 ? 40000 * unit(random) : 0;
      for (int c = 0; c < 3; ++c) {
        const double v = sky * (c == 0 ? 1.1 : c == 1 ? 1.0 : 0.85) + star + noise(random);
        samples[(std::size_t(y) * w + x) * 3 + c] = std::uint16_t(std::clamp(v, 0.0, 65535.0));
      }
    }
  std::vector<Rgb16> out(std::size_t(w) * h);
  const int threads = std::max(1, int(std::thread::hardware_concurrency()));
  for (const ToneBand& band : {ToneBand{3000, 9000, 2.2, 0.0}, ToneBand{2600, 24000, 2.2, 0.18}}) {
    for (int n : {1, threads}) {
      double best = 1e30;
      std::uint64_t check = 0;
      for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        // The table is made on every re-tone, as the window makes it for every new band.
        const ToneTable table(band);
        std::vector<std::uint64_t> sums(std::size_t(n), 0);
        std::vector<std::thread> pool;
        for (int t = 1; t < n; ++t)
          pool.emplace_back([&, t] {
            sums[std::size_t(t)] =
                ToneRows(table, samples.data(), w, h * t / n, h * (t + 1) / n, out.data());
          });
        sums[0] = ToneRows(table, samples.data(), w, 0, h / n, out.data());
        for (std::thread& thread : pool) thread.join();
        best = std::min(best, std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
        check = 0;
        for (std::uint64_t s : sums) check += s;
      }
      std::printf("%-7s band, %2d thread(s): %7.1f ms (best of %d, %d x %d colour), check %llu\n",
                  band.Midtone > 0 ? "midtone" : "gamma", n, best, rounds, w, h,
                  static_cast<unsigned long long>(check));
    }
  }
}
