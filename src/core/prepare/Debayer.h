// Debayering: the three colours of every pixel of a one-shot-colour frame from its mosaic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Photosites beyond a band on every side that the method reads (after mirroring at the
// frame's edges).
int DebayerMargin(DebayerMethod method);
// The floor of the ratio-corrected method's gradients for a mosaic whose largest finite
// magnitude is peak: DebayerFloat takes it from the whole frame.
float DebayerGradientFloor(float peak);
// The largest of peak and the magnitudes of the finite values among n.
float FinitePeak(const float* values, std::size_t n, float peak);

// One thread's working planes for DebayerBand.
class DebayerScratch {
 public:
  DebayerScratch();
  ~DebayerScratch();
  DebayerScratch(DebayerScratch&&) noexcept;
  DebayerScratch& operator=(DebayerScratch&&) noexcept;
  struct Planes;

 private:
  friend void DebayerBand(const float*, int, int, int, int, int, const BayerCell&, DebayerMethod,
                          float, int, int, int, int, float*, DebayerScratch&);
  std::unique_ptr<Planes> planes_;
};

// Columns [x0, x1) of rows [y0, y1) of a width x height frame's colours, the same bits as
// DebayerFloat gives them there when eps is DebayerGradientFloor of the whole mosaic's
// FinitePeak (the other methods do not use it). region holds photosites of the mosaic from
// column regionColumn of row regionRow on, regionWidth a row: every photosite within
// DebayerMargin of the band, mirrored at the frame's edges, must be among them. rgb:
// x1 - x0 pixels a row, R, G, B each.
void DebayerBand(const float* region, int regionColumn, int regionRow, int regionWidth, int width,
                 int height, const BayerCell& cell, DebayerMethod method, float eps, int x0, int x1,
                 int y0, int y1, float* rgb, DebayerScratch& scratch);

}  // namespace framestack
