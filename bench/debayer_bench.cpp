// Debayering speed: megapixels a second of each method on one thread and on all, over a
// 6000 x 4000 mosaic of noise on a gradient.
// Usage: debayer_bench [WIDTH HEIGHT [ROUNDS [METHOD ...]]]   (methods: bilinear vng rcd)
// Under `taskset -c 0` both lines of a method run on the one processor given.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/base/WorkerPool.h"
#include "core/io/frame/Bayer.h"
#include "core/prepare/Debayer.h"

using namespace framestack;

int main(int argc, char** argv) {
  const int w = argc > 2 ? std::atoi(argv[1]) : 6000;
  const int h = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<std::string> methods;
  for (int i = 4; i < argc; ++i) methods.push_back(argv[i]);
  if (methods.empty()) methods = {"bilinear", "vng", "rcd"};
  std::vector<std::uint16_t> mosaic(std::size_t(w) * h);
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0, 40);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      mosaic[std::size_t(y) * w + x] = std::uint16_t(std::max(0.0f, 2000 + x * 0.5f + y * 0.3f + noise(random)));
  std::vector<std::uint16_t> rgb(mosaic.size() * 3);
  const BayerCell cell = *ParseBayerPattern("RGGB");
  WorkerPool all(AvailableProcessors());
  for (const std::string& name : methods) {
    const auto method = ParseDebayerMethod(name);
    if (!method) {
      std::fprintf(stderr, "unknown method %s\n", name.c_str());
      return 2;
    }
    for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), &all}) {
      double best = 1e30;
      for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        DebayerWords(mosaic.data(), w, h, cell, *method, rgb.data(), pool);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      std::printf("%-9s %2d thread(s): %7.1f Mpx/s (best of %d, %d x %d)\n", name.c_str(),
                  pool ? pool->Threads() : 1, double(w) * h / best / 1e6, rounds, w, h);
    }
  }
}
