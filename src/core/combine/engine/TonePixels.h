// The tone step of reduced pixels into the result's 16-bit RGB, with the count of pixels the
// band pins to an edge (the flat-result check on every run, for one compare a pixel).
#pragma once

#include <cstdint>

#include "core/base/Rgb16.h"
#include "core/stats/ToneTable.h"

namespace framestack {

// Tones count reduced pixels (channels samples each, 1 or 3) into out and adds those the
// band pins to an edge to pinned.
void TonePixels(const ToneTable& tone, const ToneBand& band, const std::uint16_t* reduced,
                int channels, std::int32_t count, Rgb16* out, std::uint64_t& pinned);

}  // namespace framestack
