/*
 * Tones a batch of reduced pixels and counts those at or beyond the band's edges, adding the count
 * to the caller's total once at the end.
 */
#include "core/combine/engine/TonePixels.h"

#include "core/stats/AutoBand.h"

namespace framestack {

void TonePixels(const ToneTable& tone, const ToneBand& band, const std::uint16_t* reduced,
                int channels, std::int32_t count, Rgb16* out, std::uint64_t& pinned) {
  std::uint64_t edge = 0;
  if (channels == 1) {
    for (std::int32_t c = 0; c < count; ++c) {
      const std::uint16_t v = reduced[c];
      edge += (v <= band.Low || v >= band.High) ? 1 : 0;
      out[c] = tone.ToneGrey(v);
    }
  } else {
    for (std::int32_t c = 0; c < count; ++c) {
      const std::uint16_t* p = reduced + 3 * std::size_t(c);
      // Colour is judged by the sum of its three samples, so one sample at an edge does not decide
      // alone.
      edge += PinnedSum(std::int32_t(p[0]) + p[1] + p[2], band.Low, band.High) ? 1 : 0;
    }
    tone.ToneRgb(reduced, std::size_t(count), out);
  }
  pinned += edge;
}

}  // namespace framestack
