// Helpers for the PNG, BMP and JPEG reader tests: expected samples written by
// fixtures/make_raster_fixtures.py, and the reader's output as 16-bit samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/io/frame/MyGlobal.h"
#include "support/TestSupport.h"

namespace framestack::test {

// NAME.expected.raw next to fixture NAME.EXT: little-endian uint16 samples.
inline std::vector<std::uint16_t> ExpectedSamples(const std::string& fixture) {
  return ReadSamples16(fixture.substr(0, fixture.rfind('.')) + ".expected.raw");
}

// The DataSize bytes a pixel step delivered, as 16-bit samples (bytes keep their values).
inline std::vector<std::uint16_t> DeliveredSamples(const TImgRec& image,
                                                   const PixelBuffer& buffer) {
  const std::size_t count =
      std::size_t(image.Width) * std::size_t(image.Height) * std::size_t(image.Channels);
  std::vector<std::uint16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = image.FileDataType == "WORD" ? buffer.Words()[i] : buffer.Bytes()[i];
  }
  return samples;
}

// Copies a fixture into dir under another name (extension tests, damaged copies).
inline std::string CopyFixture(const TempDir& dir, const std::string& fixture,
                               const std::string& name, std::size_t keepBytes = SIZE_MAX) {
  std::vector<std::uint8_t> bytes = ReadBytes(fixture);
  if (keepBytes < bytes.size()) bytes.resize(keepBytes);
  const std::string target = dir.File(name);
  WriteBytes(target, bytes);
  return target;
}

}  // namespace framestack::test
