// Writes the series of bench/load.sh: COUNT frames of WIDTH x HEIGHT pixels as 16-bit RGB TIFF
// files DIR/frame_0000.tif, ... (a sloping sky with noise, a different noise in every frame).
// Usage: load_frames DIR COUNT WIDTH HEIGHT
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/frame/MyGlobal.h"
#include "core/write/TIFFWriter.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: load_frames DIR COUNT WIDTH HEIGHT\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int count = std::atoi(argv[2]);
  const int width = std::atoi(argv[3]);
  const int height = std::atoi(argv[4]);
  if (count < 1 || width < 1 || height < 1) {
    std::fprintf(stderr, "load_frames: COUNT, WIDTH and HEIGHT must be positive\n");
    return 2;
  }
  std::filesystem::create_directories(dir);
  std::vector<framestack::Rgb16> pixels(std::size_t(width) * std::size_t(height));
  std::mt19937 noise(2026);
  try {
    for (int f = 0; f < count; ++f) {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const unsigned base = 4000u + unsigned(x) + unsigned(y) / 2u;
          const std::uint32_t r = noise();
          pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] = {
              std::uint16_t(base + (r & 255u)), std::uint16_t(base + ((r >> 8) & 255u)),
              std::uint16_t(base + ((r >> 16) & 255u))};
        }
      }
      char name[32];
      std::snprintf(name, sizeof name, "frame_%04d.tif", f);
      framestack::SaveImageToTIFF(pixels.data(), width, height, (dir / name).string());
    }
  } catch (const framestack::IoError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
