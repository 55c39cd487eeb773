// Writes the 8-bit view of any frame as a PNG, stretched linearly from LOW to HIGH (default:
// the 0.5 % and 99.5 % points of its samples), so that faint backgrounds can be seen.
//
//   frame_preview FRAME OUT.png [LOW HIGH]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/PreviewPng.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"

using namespace framestack;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: frame_preview FRAME OUT.png [LOW HIGH]\n");
    return 2;
  }
  TImgRec image;
  PixelBuffer buffer;
  try {
    LoadAndTransformImage(argv[1], image, buffer, 16, true, true);
  } catch (const IoError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (!image.Loaded) {
    std::fprintf(stderr, "frame_preview: %s cannot be loaded\n", argv[1]);
    return 1;
  }
  const std::size_t pixels = std::size_t(image.Width) * std::size_t(image.Height);
  const std::size_t samples = pixels * std::size_t(image.Channels);
  const std::uint16_t* data = buffer.Words();
  double low, high;
  if (argc == 5) {
    low = std::atof(argv[3]);
    high = std::atof(argv[4]);
  } else {
    std::vector<std::uint16_t> sorted(data, data + samples);
    std::sort(sorted.begin(), sorted.end());
    low = sorted[samples / 200];
    high = sorted[samples - 1 - samples / 200];
  }
  if (high <= low) high = low + 1;
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) {
      std::uint16_t s = data[image.Channels == 3 ? p * 3 + std::size_t(c) : p];
      double v = (s - low) / (high - low) * 255.0;
      rgb[p * 3 + std::size_t(c)] = std::uint8_t(std::clamp(v, 0.0, 255.0));
    }
  }
  return cli::WritePreviewPng(argv[2], rgb, image.Width, image.Height) ? 0 : 1;
}
