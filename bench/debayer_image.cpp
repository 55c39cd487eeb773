// Debayers one mosaic of raw 16-bit samples (host order, top row first) into raw 16-bit RGB,
// for bench/debayer_psnr.py. Usage: debayer_image METHOD PATTERN WIDTH HEIGHT IN OUT
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/base/WorkerPool.h"
#include "core/io/frame/Bayer.h"
#include "core/prepare/Debayer.h"

using namespace framestack;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: debayer_image METHOD PATTERN WIDTH HEIGHT IN OUT\n");
    return 2;
  }
  const auto method = ParseDebayerMethod(argv[1]);
  const auto cell = ParseBayerPattern(argv[2]);
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  if (!method || !cell || w < 1 || h < 1) return 2;
  std::vector<std::uint16_t> mosaic(std::size_t(w) * std::size_t(h));
  std::ifstream in(argv[5], std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(mosaic.data()), std::streamsize(mosaic.size() * 2))) return 1;
  std::vector<std::uint16_t> rgb(mosaic.size() * 3);
  WorkerPool pool(AvailableProcessors());
  DebayerWords(mosaic.data(), w, h, *cell, *method, rgb.data(), &pool);
  std::ofstream out(argv[6], std::ios::binary);
  out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size() * 2));
  return out ? 0 : 1;
}
