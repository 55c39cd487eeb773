// Minimal DNG files (TIFF/EP CFA tags) written with libtiff, for the camera raw reader.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace framestack::testing {

// pattern: 4 CFA colour codes for (0,0), (1,0), (0,1), (1,1): 0 red, 1 green, 2 blue.
inline void WriteDng(const std::string& path, int width, int height,
                     const std::vector<std::uint16_t>& mosaic, const std::uint8_t pattern[4],
                     std::uint16_t black, std::uint16_t white, const float* asShotNeutral = nullptr) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) throw std::runtime_error("cannot write " + path);
  const std::uint8_t dngVersion[4] = {1, 4, 0, 0};
  const std::uint16_t repeat[2] = {2, 2};
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // CFA
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One strip holds the whole mosaic, so the scanlines below go into it from the top row down.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(height));
  TIFFSetField(tif, TIFFTAG_MAKE, "Framestack");
  TIFFSetField(tif, TIFFTAG_MODEL, "Test Camera");
  TIFFSetField(tif, TIFFTAG_DNGVERSION, dngVersion);
  TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Framestack Test Camera");
  TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
  // The repeat size has a fixed count, so it takes only a pointer; the pattern's length can vary,
  // so libtiff wants its count first.
  TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern);
  // libtiff reads this array as float and the white level's as 32-bit integers, so the 16-bit
  // arguments are widened first; their own addresses would be misread.
  const float blackLevel = black;
  TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, &blackLevel);
  const std::uint32_t whiteLevel = white;
  TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &whiteLevel);
  const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
  TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
  if (asShotNeutral) TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, asShotNeutral);
  for (int y = 0; y < height; ++y) {
    // TIFFWriteScanline takes a mutable buffer, so each row is copied out of the const mosaic. At
    // width 96, row 2 copies samples 192 to 287; the mosaic must hold at least width * height
    // samples.
    std::vector<std::uint16_t> row(mosaic.begin() + std::ptrdiff_t(y) * width,
                                   mosaic.begin() + std::ptrdiff_t(y + 1) * width);
    if (TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0) < 0) {
      TIFFClose(tif);
      throw std::runtime_error("cannot write " + path);
    }
  }
  // Closing writes out the directory with the tags set above.
  TIFFClose(tif);
}

}  // namespace framestack::testing
