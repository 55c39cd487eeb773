/*
 * Keeps a bitmap of the null pixels of each frame that has some, and tells where they meet a
 * batch. Take must run first, as it builds the bitmaps and the row spans and sets the width that
 * turns row and column into a bit index. Touches is the cheap test on spans; Clear looks at each
 * pixel's bit.
 */
#include "core/combine/read/NullPixels.h"

#include <algorithm>

#include "core/io/fits/NullMask.h"

namespace framestack {

void NullPixels::Take(const std::vector<TImgRec>& described, std::size_t frames, std::int32_t width,
                      std::int32_t height) {
  sets_.clear();
  width_ = width;
  std::vector<std::uint8_t> mask;
  for (std::size_t j = 0; j < described.size() && j < frames; ++j) {
    const TImgRec& frame = described[j];
    if (!MayHoldNullPixels(frame) || frame.Width != width || frame.Height != height) continue;
    if (ReadNullMask(frame, mask) == 0) continue;
    auto set = std::make_unique<Set>();
    const std::size_t W = std::size_t(width);
    set->Bits.assign((mask.size() + 7) / 8, 0);
    // A row without nulls keeps First = width and End = 0, which overlaps no batch.
    set->First.assign(std::size_t(height), width);
    set->End.assign(std::size_t(height), 0);
    for (std::size_t y = 0; y < std::size_t(height); ++y)
      for (std::size_t x = 0; x < W; ++x) {
        const std::size_t p = y * W + x;
        if (!mask[p]) continue;
        set->Bits[p / 8] = std::uint8_t(set->Bits[p / 8] | (1u << (p % 8)));
        set->First[y] = std::min(set->First[y], std::int32_t(x));
        set->End[y] = std::int32_t(x) + 1;
      }
    // Grows only as far as the last frame with nulls; a frame beyond the end has none.
    if (sets_.size() <= j) sets_.resize(j + 1);
    sets_[j] = std::move(set);
  }
}

// Judges by each row's span, not by single bits: nulls at columns 5 and 90 make a batch over
// columns 40 to 59 count as touched, though Clear then changes nothing in it.
bool NullPixels::Touches(const PixelBatch& batch) const {
  for (const auto& set : sets_) {
    if (!set) continue;
    for (std::int32_t r = batch.FirstRow; r < batch.FirstRow + batch.Rows; ++r)
      if (set->First[std::size_t(r)] < batch.FirstColumn + batch.Columns &&
          set->End[std::size_t(r)] > batch.FirstColumn)
        return true;
  }
  return false;
}

void NullPixels::Clear(const PixelBatch& batch, std::uint8_t* masks) const {
  const std::size_t pixels = std::size_t(batch.Pixels());
  for (std::size_t f = 0; f < sets_.size(); ++f) {
    const Set* set = sets_[f].get();
    if (!set) continue;
    std::uint8_t* mask = masks + f * pixels;
    for (std::int32_t r = 0; r < batch.Rows; ++r) {
      const std::size_t y = std::size_t(batch.FirstRow + r);
      for (std::int32_t c = 0; c < batch.Columns; ++c)
        if (set->Has(y * std::size_t(width_) + std::size_t(batch.FirstColumn + c)))
          mask[std::size_t(r) * std::size_t(batch.Columns) + std::size_t(c)] = 0;
    }
  }
}

}  // namespace framestack
