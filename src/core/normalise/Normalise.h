// The background model of Normalise: block medians of a reference frame widened to a smooth
// map through the FFT pair, and its subtraction from a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <array>

#include "core/base/WorkerPool.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack {

constexpr int kBackgroundLevel = 3500;
constexpr int kBlockRows = 10;
constexpr int kBlockColumns = 10;

using Medians = std::array<std::uint16_t, kBlockRows * kBlockColumns>;

// Samples of a loaded frame: width x height x channels.
std::size_t SamplesOf(const TImgRec& image);
// The block medians of each channel of the reference frame (blocks of blockWidth x blockHeight).
std::array<Medians, 3> BlockMedians(const TImgRec& image, const PixelBuffer& buffer,
                                    int blockWidth, int blockHeight, WorkerPool& pool);
// One BackgroundMap per channel (kMapSize x kMapSize each), R, G, B after one another.
void BackgroundMaps(const std::array<Medians, 3>& medians, std::vector<std::uint16_t>& maps);
// ResultImage (outWidth x outHeight) = frame - background + kBackgroundLevel, clamped.
void SubtractBackground(const TImgRec& image, const PixelBuffer& buffer,
                        const std::vector<std::uint16_t>& maps, const std::vector<int>& mapColumn,
                        int outWidth, int outHeight, std::vector<Rgb16>& ResultImage,
                        WorkerPool& pool);

// Name of a frame's normalised file: its own name without the folder when it ends in .tif,
// .tiff or .act (any case), else that name with ".tif" appended, so that the TIFF content
// can be loaded again.
std::string NormalisedFileName(const std::string& frame);

// The median of n samples given as a count per sample value (65536 entries): the same value
// ArrayMedian gives (for even n the two middle samples' mean, halves to even), in time
// proportional to n whatever the samples. Selection in place takes time proportional to n
// squared on blocks of many equal samples, which flat skies and 8-bit frames are.
std::uint16_t CountedMedian(const std::vector<std::uint32_t>& counts, std::size_t n);

// Map entry (row or column) for pixel coordinate `at` of an output `extent` pixels long: the
// map is scaled to the frame, so each block's top-left pixel meets the block's median.
inline int MapIndex(int at, int extent) {
  return static_cast<int>(static_cast<long long>(at) * 3600 / extent);
}

}  // namespace framestack
