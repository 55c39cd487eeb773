// The null pixels of FITS frames (BLANK or NaN samples, which the loaders give as 0): per
// frame one bit a pixel, and per row the columns that hold them, so a band without any is
// told at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/combine/read/StripPlan.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack {

class NullPixels {
 public:
  // Reads the null masks of the first frames described (at most frames of them) that have
  // the run's size. Uses the FITS library: not while frames are decoded on other threads.
  void Take(const std::vector<TImgRec>& described, std::size_t frames, std::int32_t width,
            std::int32_t height);

  // True when some frame has a null pixel in batch.
  bool Touches(const PixelBatch& batch) const;
  // Sets masks + f * batch.Pixels() to 0 at frame f's null pixels, for every frame f.
  void Clear(const PixelBatch& batch, std::uint8_t* masks) const;

 private:
  struct Set {
    std::vector<std::uint8_t> Bits;
    std::vector<std::int32_t> First, End;
    bool Has(std::size_t pixel) const { return (Bits[pixel / 8] >> (pixel % 8)) & 1; }
  };
  std::int32_t width_ = 0;
  std::vector<std::unique_ptr<Set>> sets_;  // per frame; null when it has none
};

}  // namespace framestack
