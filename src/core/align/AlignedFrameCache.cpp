/*
 * Writes aligned frames to files in a temporary folder and keeps a record per frame of where its
 * samples lie and which columns they cover. The constructor makes the folder, checks its space and
 * fixes the number of records. After that StoreSamples fills records of a 16-bit cache, with Store
 * as its front for Rgb16 pixels, and StoreValues those of a physical one. KeepUnresampled writes
 * no file and records the source path and transform instead.
 */
#include "core/align/AlignedFrameCache.h"

#include <stdexcept>
#include <vector>

#include "core/base/Messages.h"
#include "core/base/TempFiles.h"

namespace framestack {

struct AlignedFrameCache::TempFolder {
  RunTempFolder Temp;
};

AlignedFrameCache::AlignedFrameCache(std::size_t frames, std::int32_t width, std::int32_t height,
                                     const FreeSpaceFunction& freeSpace, bool physical)
    : folder_(std::make_unique<TempFolder>()),
      width_(width),
      height_(height),
      physical_(physical),
      frames_(frames) {
  const std::filesystem::path& path = folder_->Temp.Path();
  const std::uint64_t free = freeSpace ? freeSpace(path) : FreeSpaceOf(path);
  // The product is taken in 64 bits, since a large series overflows 32: 10 frames of 6000 x 4000
  // at 6 bytes need 1,440,000,000 bytes. Three channels are assumed, so grey frames take a third
  // of this.
  const std::uint64_t needed = std::uint64_t(width) * std::uint64_t(height) *
                               (physical ? 12 : 6) * std::uint64_t(frames);
  if (needed > free)
    throw IoError(Text(Msg::CacheAlignedNoSpace, path.string(), MegabytesText(needed),
                       MegabytesText(free)));
}

// Defaulted here because unique_ptr needs the complete TempFolder to delete it, and the header
// only declares that type.
AlignedFrameCache::~AlignedFrameCache() = default;

const std::filesystem::path& AlignedFrameCache::Folder() const {
  return folder_->Temp.Path();
}

void AlignedFrameCache::KeepUnresampled(std::size_t index, const std::string& file,
                                        const AffineMatrix& matrix, Interpolation interpolation,
                                        int frameWidth, int frameHeight) {
  if (index >= frames_.size() || file.empty())
    throw std::invalid_argument("AlignedFrameCache::KeepUnresampled: wrong frame");
  const std::int32_t w = width_;
  const std::size_t h = std::size_t(height_);
  Frame kept;
  kept.First.resize(h);
  kept.End.resize(h);
  kept.Whole = true;
  // The covered range of each row from its ends inwards, as the resampler's footprint gives it.
  for (std::size_t y = 0; y < h; ++y) {
    const int row = int(y);
    // With w = 8 and columns 2 to 5 covered, first stops at 2 and end at 6. On an uncovered row
    // first runs to w and the second loop ends at once, leaving the empty range [w, w).
    std::int32_t first = 0;
    while (first < w && !InsideFrame(matrix, first, row, frameWidth, frameHeight)) ++first;
    std::int32_t end = w;
    while (end > first && !InsideFrame(matrix, end - 1, row, frameWidth, frameHeight)) --end;
    kept.First[y] = first;
    kept.End[y] = end;
    if (first != 0 || end != w) kept.Whole = false;
  }
  kept.Path = file;
  kept.Unresampled = true;
  kept.Matrix = matrix;
  kept.Interp = interpolation;
  kept.FrameWidth = frameWidth;
  kept.FrameHeight = frameHeight;
  frames_[index] = std::move(kept);
}

void AlignedFrameCache::StoreValues(std::size_t index, std::span<const float> values,
                                    int channels) {
  const std::size_t c = channels == 1 ? 1 : 3;
  if (!physical_ || index >= frames_.size() ||
      values.size() != std::size_t(width_) * std::size_t(height_) * c)
    throw std::invalid_argument("AlignedFrameCache::StoreValues: wrong frame or size");
  const std::string path =
      (folder_->Temp.Path() / ("aligned-" + std::to_string(index) + ".f32")).string();
  WriteCacheFile(path, reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes());
  // First and End stay empty and Whole stays false, even when no value is NaN, so readers of a
  // physical cache must look at the values themselves.
  Frame stored;
  stored.Path = path;
  stored.Channels = int(c);
  frames_[index] = std::move(stored);
}

void AlignedFrameCache::Store(std::size_t index, std::span<const Rgb16> pixels,
                              std::span<const std::uint8_t> footprint, int channels) {
  if (channels != 1) {
    // An Rgb16 is its three samples side by side (6 bytes, no padding).
    StoreSamples(index, {reinterpret_cast<const std::uint16_t*>(pixels.data()), pixels.size() * 3},
                 footprint, 3);
    return;
  }
  std::vector<std::uint16_t> grey(pixels.size());
  // Size and index are not checked here; StoreSamples does that on the reduced samples, where one
  // sample a pixel must give exactly width x height.
  for (std::size_t k = 0; k < grey.size(); ++k) grey[k] = pixels[k].R;
  StoreSamples(index, grey, footprint, 1);
}

void AlignedFrameCache::StoreSamples(std::size_t index, std::span<const std::uint16_t> samples,
                                     std::span<const std::uint8_t> footprint, int channels) {
  const std::size_t w = std::size_t(width_);
  const std::size_t h = std::size_t(height_);
  const std::size_t c = channels == 1 ? 1 : 3;
  if (physical_ || index >= frames_.size() || samples.size() != w * h * c ||
      footprint.size() != w * h)
    throw std::invalid_argument("AlignedFrameCache::Store: wrong frame or size");
  Frame stored;
  stored.First.resize(h);
  stored.End.resize(h);
  stored.Whole = true;
  for (std::size_t y = 0; y < h; ++y) {
    // The footprint has one entry a pixel whatever the channel count, so rows are w entries apart
    // here, not w * c.
    const std::uint8_t* row = footprint.data() + y * w;
    std::size_t first = 0;
    while (first < w && !row[first]) ++first;
    std::size_t end = w;
    while (end > first && !row[end - 1]) --end;
    // A row holds one covered range; should a gap ever appear, its pixels count as covered
    // by the samples there (0), which a test of the resampler rules out.
    stored.First[y] = std::int32_t(first);
    stored.End[y] = std::int32_t(end);
    if (first != 0 || end != w) stored.Whole = false;
  }
  const std::string path =
      (folder_->Temp.Path() / ("aligned-" + std::to_string(index) + ".raw")).string();
  WriteCacheFile(path, reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes());
  stored.Path = path;
  stored.Channels = int(c);
  // The record is replaced only after the write has returned. The vector keeps its constructed
  // size and the file name carries the index, so threads storing distinct indexes share neither a
  // record nor a file.
  frames_[index] = std::move(stored);
}

}  // namespace framestack
