// Camera raw decoding speed: writes a DNG of a 16-bit RGGB mosaic (uncompressed, TIFF/EP CFA
// tags, as the tests' fixtures are), and times framestack's raw reader on it as a run reads a
// camera raw file: described and its mosaic unpacked through LibRaw in one decoder child.
//
//   raw_decode write FILE WIDTH HEIGHT
//   raw_decode read FILE [ROUNDS]      best wall seconds of ROUNDS (default 5) loads
//   raw_decode series FILE...          each file loaded once, in turn, as a run's frames are:
//                                      the wall seconds of all and of each on average
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/io/IOGraphics.h"

namespace {

int Write(const std::string& path, int width, int height) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return 1;
  const std::uint8_t dngVersion[4] = {1, 4, 0, 0};
  const std::uint16_t repeat[2] = {2, 2};
  const std::uint8_t pattern[4] = {0, 1, 1, 2};  // RGGB
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // CFA
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(64));
  TIFFSetField(tif, TIFFTAG_MAKE, "Framestack");
  TIFFSetField(tif, TIFFTAG_MODEL, "Bench Camera");
  TIFFSetField(tif, TIFFTAG_DNGVERSION, dngVersion);
  TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Framestack Bench Camera");
  TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
  TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern);
  const float blackLevel = 512;
  TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, &blackLevel);
  const std::uint32_t whiteLevel = 65535;
  TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &whiteLevel);
  const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
  TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 40.0f);
  std::vector<std::uint16_t> row(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      row[std::size_t(x)] = std::uint16_t(std::clamp(
          2000.0f + 3.0f * float((x & 1) + (y & 1)) * 500.0f + noise(random), 0.0f, 65535.0f));
    if (TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0) < 0) {
      TIFFClose(tif);
      return 1;
    }
  }
  TIFFClose(tif);
  return 0;
}

int Read(const std::string& path, int rounds) {
  double best = 1e30;
  for (int k = 0; k < rounds; ++k) {
    const auto start = std::chrono::steady_clock::now();
    framestack::TImgRec image;
    framestack::PixelBuffer buffer;
    framestack::LoadAndTransformImage(path, image, buffer, 16, true, false);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!image.Loaded) {
      std::fprintf(stderr, "%s cannot be loaded\n", path.c_str());
      return 1;
    }
    best = std::min(best, seconds);
  }
  std::printf("%.4f\n", best);
  return 0;
}

int Series(int count, char** files) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    framestack::TImgRec image;
    framestack::PixelBuffer buffer;
    framestack::LoadAndTransformImage(files[i], image, buffer, 16, true, false);
    if (!image.Loaded) {
      std::fprintf(stderr, "%s cannot be loaded\n", files[i]);
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.4f %.4f\n", seconds, seconds / count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 5) return Write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "read" && (argc == 3 || argc == 4)) return Read(argv[2], argc == 4 ? std::atoi(argv[3]) : 5);
  if (mode == "series" && argc >= 3) return Series(argc - 2, argv + 2);
  std::fprintf(stderr, "usage: raw_decode write FILE WIDTH HEIGHT | read FILE [ROUNDS] | series FILE...\n");
  return 2;
}
