/*
 * Shrinks the samples by picking single pixels, counts the picked values, and maps the range found
 * through a square-root curve to 8 bits. One range serves all three colours, so they are not
 * stretched apart; a single channel is repeated into all three.
 */
#include "gui/preview/StretchedPreview.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace framestack::gui {

QImage StretchedPreview(const std::uint16_t* samples, int width, int height, int channels,
                        int longest) {
  if (!samples || width <= 0 || height <= 0 || (channels != 1 && channels != 3) || longest <= 0) {
    return {};
  }
  // Never enlarges. 4096 x 2048 with longest 1024 gives 1024 x 512; the floor of 1 keeps a very
  // thin frame from losing its short side.
  const double scale = std::min(1.0, double(longest) / std::max(width, height));
  const int w = std::max(1, int(width * scale));
  const int h = std::max(1, int(height * scale));
  std::vector<std::uint16_t> picked(std::size_t(w) * h * 3);
  std::vector<std::uint32_t> counts(65536);
  for (int y = 0; y < h; ++y) {
    const std::size_t sy = std::size_t(y) * height / h;
    for (int x = 0; x < w; ++x) {
      const std::size_t sx = std::size_t(x) * width / w;
      const std::uint16_t* p = samples + (sy * width + sx) * channels;
      for (int c = 0; c < 3; ++c) {
        const std::uint16_t v = p[channels == 3 ? c : 0];
        picked[(std::size_t(y) * w + x) * 3 + c] = v;
        ++counts[v];
      }
    }
  }
  // The stretch runs from the 0.5th to the 99.5th percentile, so a few hot pixels or a black
  // border do not flatten the sky.
  const std::size_t total = picked.size();
  // With 6000 samples the ranks are 30 and 5969, so low is the value of the 31st darkest sample.
  const std::size_t lowRank = total / 200;
  const std::size_t highRank = total - 1 - total / 200;
  int low = 0;
  int high = 65535;
  std::size_t seen = 0;
  bool lowFound = false;
  for (int v = 0; v < 65536; ++v) {
    seen += counts[std::size_t(v)];
    if (!lowFound && seen > lowRank) {
      low = v;
      lowFound = true;
    }
    if (seen > highRank) {
      high = v;
      break;
    }
  }
  // A flat frame would otherwise divide by zero below.
  if (high <= low) high = low + 1;
  std::array<std::uint8_t, 256> curve{};
  for (int i = 0; i < 256; ++i)
    curve[std::size_t(i)] = std::uint8_t(std::lround(std::sqrt(i / 255.0) * 255));
  QImage view(w, h, QImage::Format_RGB888);
  for (int y = 0; y < h; ++y) {
    uchar* line = view.scanLine(y);
    for (int x = 0; x < w * 3; ++x) {
      const int v = picked[std::size_t(y) * w * 3 + x];
      // With low 1000 and high 5000, a sample of 2000 gives 63, which the curve lifts to 127.
      // Samples outside the range clamp to black or white.
      const int linear = std::clamp((v - low) * 255 / (high - low), 0, 255);
      line[x] = curve[std::size_t(linear)];
    }
  }
  return view;
}

}  // namespace framestack::gui
