// Frames resampled onto the reference frame's grid by the alignment phase: 16-bit RGB in
// files of a private temporary folder, one per frame, and each frame's footprint kept as the
// covered column range of every row (the footprint of a transformed rectangle is convex, so
// a row holds one range), which is all the combine run needs to know of missing samples.
// A physical run's cache holds float32 values instead (pixel-interleaved, rows top first, as
// the physical frame cache holds converted frames), NaN where the frame gives no sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/align/Align.h"
#include "core/base/CacheFiles.h"
#include "core/base/Rgb16.h"

namespace framestack {

class AlignedFrameCache {
 public:
  // For a series of frames frames of width x height pixels once resampled. Makes the folder
  // and refuses (IoError) when frames such frames would not fit in it. freeSpace replaces
  // the folder's free space (for tests).
  // physical: the frames are stored as float32 values (StoreValues), 12 bytes a pixel at most.
  AlignedFrameCache(std::size_t frames, std::int32_t width, std::int32_t height,
                    const FreeSpaceFunction& freeSpace = {}, bool physical = false);
  ~AlignedFrameCache();
  AlignedFrameCache(const AlignedFrameCache&) = delete;
  AlignedFrameCache& operator=(const AlignedFrameCache&) = delete;

  // Stores frame index (width x height pixels and footprint entries, 0 = not covered);
  // channels 1 for a grey frame (R = G = B), whose one sample a pixel is kept. Frames with
  // distinct indexes may be stored from several threads at once.
  void Store(std::size_t index, std::span<const Rgb16> pixels,
             std::span<const std::uint8_t> footprint, int channels = 3);
  // The same for samples as the cache keeps them: width x height pixels of channels (1 or 3)
  // interleaved samples.
  void StoreSamples(std::size_t index, std::span<const std::uint16_t> samples,
                    std::span<const std::uint8_t> footprint, int channels);

  // Keeps frame index unresampled: the combine resamples it from its own file (file, a frame of
  // frameWidth x frameHeight pixels as loaded) as it reads each band, with matrix and
  // interpolation as the alignment gave them; only its footprint is kept here.
  void KeepUnresampled(std::size_t index, const std::string& file, const AffineMatrix& matrix,
                       Interpolation interpolation, int frameWidth, int frameHeight);

  // Stores frame index of a physical cache: width x height pixels of channels (1 or 3) float
  // values, NaN where the frame gives no sample. Distinct indexes from several threads at once.
  void StoreValues(std::size_t index, std::span<const float> values, int channels);

  struct Frame {
    std::string Path;  // empty while not stored
    // Per row, the covered columns [First, End); First == End when none. Empty for float
    // values, whose missing samples are NaN.
    std::vector<std::int32_t> First, End;
    bool Whole = false;  // every pixel covered
    int Channels = 3;    // samples a pixel in the file: 1 (grey) or 3 (R, G, B)
    // Kept unresampled (KeepUnresampled): Path is the frame's own file, resampled as read.
    bool Unresampled = false;
    AffineMatrix Matrix;
    Interpolation Interp = Interpolation::Lanczos3;
    int FrameWidth = 0, FrameHeight = 0;
  };
  const std::vector<Frame>& Frames() const { return frames_; }
  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }
  bool Physical() const { return physical_; }
  const std::filesystem::path& Folder() const;

 private:
  struct TempFolder;
  std::unique_ptr<TempFolder> folder_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  bool physical_ = false;
  std::vector<Frame> frames_;
};

}  // namespace framestack
