// The pixel type of every 16-bit result and frame.
#pragma once

#include <cstdint>

namespace framestack {

// One pixel as three unsigned 16-bit samples, R, G, B, in machine byte order.
struct Rgb16 {
  std::uint16_t R = 0;
  std::uint16_t G = 0;
  std::uint16_t B = 0;
  friend bool operator==(const Rgb16&, const Rgb16&) = default;
};
static_assert(sizeof(Rgb16) == 6, "Rgb16 images are written to files unchanged");

}  // namespace framestack
