// Frames for the Normalise tests: 16-bit grey TIFF files built by hand, RGB ones through the
// program's writer, and a reader for the results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/io/IOGraphics.h"
#include "core/io/frame/MyGlobal.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack::test {

// Little-endian, uncompressed, one strip, one 16-bit sample a pixel.
inline void WriteGrey16Tiff(const std::string& path, int width, int height,
                            const std::vector<std::uint16_t>& samples) {
  std::vector<std::uint8_t> out{'I', 'I'};
  PutU16LE(out, 42);
  PutU32LE(out, 8);
  const std::uint16_t entries = 8;
  const std::uint32_t pixelOffset = 8 + 2 + entries * 12 + 4;
  PutU16LE(out, entries);
  auto entry = [&out](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    PutU16LE(out, tag);
    PutU16LE(out, type);
    PutU32LE(out, 1);
    PutU32LE(out, value);
  };
  entry(256, 4, std::uint32_t(width));
  entry(257, 4, std::uint32_t(height));
  entry(258, 3, 16);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, pixelOffset);
  entry(277, 3, 1);
  entry(279, 4, std::uint32_t(width) * std::uint32_t(height) * 2);
  PutU32LE(out, 0);
  for (std::uint16_t s : samples) PutU16LE(out, s);
  WriteBytes(path, out);
}

// A grey frame whose sample at (x, y) is level(x, y).
template <typename Level>
void WriteGreyFrame(const std::string& path, int width, int height, Level level) {
  std::vector<std::uint16_t> samples(std::size_t(width) * std::size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      samples[std::size_t(y) * width + x] = std::uint16_t(level(x, y));
  WriteGrey16Tiff(path, width, height, samples);
}

struct LoadedFrame {
  int Width = 0;
  int Height = 0;
  int Channels = 0;
  std::vector<std::uint16_t> Samples;
  std::uint16_t At(int x, int y, int channel) const {
    return Samples[(std::size_t(y) * std::size_t(Width) + std::size_t(x)) * Channels + channel];
  }
};

inline LoadedFrame LoadFrame(const std::string& path) {
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, false);
  LoadedFrame frame;
  if (!image.Loaded) return frame;
  frame.Width = image.Width;
  frame.Height = image.Height;
  frame.Channels = image.Channels;
  frame.Samples.assign(buffer.Words(),
                       buffer.Words() + std::size_t(image.Width) * image.Height * image.Channels);
  return frame;
}

}  // namespace framestack::test
