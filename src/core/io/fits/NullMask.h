// Which pixels of a FITS frame hold no value: a BLANK sample (integer images) or a NaN
// (floating-point images) in any of its channels. The loaders give such samples as 0; the
// combine run leaves them out instead, as it leaves out the pixels an aligned frame misses.
#pragma once

#include <cstdint>
#include <vector>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

// True when described (a record the FITS readers filled) may hold null samples at all: a
// floating-point image, or an integer image with a BLANK card.
bool MayHoldNullPixels(const TImgRec& described);

// Fills mask with width x height entries of described's image, rows top first as loaded,
// 1 where the pixel is null in some channel, 0 elsewhere. Returns the number of null pixels;
// 0 (mask left empty) for a record of another reader, a file without null samples, or one
// the FITS library cannot read.
std::int64_t ReadNullMask(const TImgRec& described, std::vector<std::uint8_t>& mask);

}  // namespace framestack
