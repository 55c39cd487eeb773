// Debayering: the three colours of every pixel of a one-shot-colour frame from its mosaic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/WorkerPool.h"
#include "core/io/frame/Bayer.h"

namespace framestack {

enum class DebayerMethod {
  Bilinear,  // the mean of the nearest photosites of each colour
  Rcd,       // ratio-corrected: green along the smoother direction, colour differences after
  Vng,       // variable number of gradients: colour differences over the smooth directions
};

// "bilinear", "rcd" or "vng"; nothing for anything else.
std::optional<DebayerMethod> ParseDebayerMethod(const std::string& text);

// mosaic: width x height samples, top row first; cell: the pattern at pixel (0, 0). rgb:
// width x height x 3 samples, R, G, B per pixel. Frames of fewer than 2 x 2 pixels are taken
// as grey. Bands of rows run on the pool's threads (one fork-join); the result is the same
// at any thread count.
void DebayerFloat(const float* mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, float* rgb, WorkerPool* pool);
// The same for 16-bit samples; the colours are rounded (halves to even) and clamped to 0..65535.
void DebayerWords(const std::uint16_t* mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, std::uint16_t* rgb, WorkerPool* pool);

}  // namespace framestack
