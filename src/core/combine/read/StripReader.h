// Reads the pixels of one batch of a strip from every frame of a run, as 16-bit RGB.
// Frames stored as plain samples at a file offset are read in place, a seek and a block read
// per frame and batch. Every other frame is decoded once per run into a cache file of 16-bit
// samples in a private temporary folder, and read from there the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/WorkerPool.h"
#include "core/combine/read/StripPlan.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack {

// What the frames being decoded into the cache at one time may hold, in bytes.
constexpr std::uint64_t DecodeMemoryBudget = 256ull * 1024 * 1024;

// Largest single read; also the size of each thread's read buffer.
constexpr std::int64_t MaxBlockReadBytes = 128 * 1024;

// Descriptors the process may still open under its soft limit (a large number when there
// is no limit).
std::size_t DescriptorRoom();

// Descriptors each reading thread may hold beside the pool of open frames: one frame opened
// for a read, and while decoding, the decoder's file and the cache file it writes.
constexpr std::size_t DescriptorsPerThread = 2;
// Kept free for the result file and what the front end opens meanwhile.
constexpr std::size_t ReservedDescriptors = 4;

// Frames resampled onto the reference frame's grid by the alignment phase: 16-bit RGB in
// files of a private temporary folder, one per frame, and each frame's footprint kept as the
// covered column range of every row (the footprint of a transformed rectangle is convex, so
// a row holds one range), which is all the combine run needs to know of missing samples.
class AlignedFrameCache {
 public:
  // For a series of frames frames of width x height pixels once resampled. Makes the folder
  // and refuses (IoError) when frames such frames would not fit in it. freeSpace replaces
  // the folder's free space (for tests).
  AlignedFrameCache(
      std::size_t frames, std::int32_t width, std::int32_t height,
      const std::function<std::uint64_t(const std::filesystem::path&)>& freeSpace = {});
  ~AlignedFrameCache();
  AlignedFrameCache(const AlignedFrameCache&) = delete;
  AlignedFrameCache& operator=(const AlignedFrameCache&) = delete;

  // Stores frame index (width x height pixels and footprint entries, 0 = not covered).
  // Frames with distinct indexes may be stored from several threads at once.
  void Store(std::size_t index, std::span<const Rgb16> pixels,
             std::span<const std::uint8_t> footprint);

  struct Frame {
    std::string Path;  // empty while not stored
    // Per row, the covered columns [First, End); First == End when none.
    std::vector<std::int32_t> First, End;
    bool Whole = false;  // every pixel covered
  };
  const std::vector<Frame>& Frames() const { return frames_; }
  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }
  const std::filesystem::path& Folder() const;

 private:
  struct TempFolder;
  std::unique_ptr<TempFolder> folder_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<Frame> frames_;
};

class StripReader {
 public:
  // frames and described as CheckSeries gave them; width and height are the run's. Frames
  // are read in parallel on pool.
  // With aligned, the reader reads the stored frames of aligned instead (in index order,
  // frames naming them) with their footprints; aligned must outlive the reader.
  StripReader(const std::vector<std::string>& frames, const std::vector<TImgRec>& described,
              std::int32_t width, std::int32_t height, WorkerPool& pool,
              const AlignedFrameCache* aligned = nullptr);
  ~StripReader();
  StripReader(const StripReader&) = delete;
  StripReader& operator=(const StripReader&) = delete;

  // Checks the files, opens a bounded pool of them and decodes the frames that need it, on
  // the pool's threads, refusing first when the decoded frames would not fit in the
  // temporary folder. cancelRequested is asked on the calling thread after each frame it
  // decoded; returns false when it said yes.
  // Throws IoError, with a message naming the frame, when one cannot be read as described.
  bool Prepare(const std::function<bool()>& cancelRequested);

  // Fills frame f's batch.Pixels() pixels (R, G, B, row by row) at
  // slabs + f * batch.Pixels() * 3, for every frame f, reading the frames in parallel.
  void ReadBatch(const PixelBatch& batch, std::uint16_t* slabs);

  // The same on the calling thread alone, with channels samples a pixel: 3 (R, G, B) or 1,
  // which only a grey series (SlabChannels() == 1) may ask for. thread (0 .. the pool's
  // Threads() - 1) picks the read buffers, so threads with distinct numbers may read at once.
  void ReadBand(const PixelBatch& batch, std::uint16_t* slabs, int channels, int thread);

  // True when some frame does not cover every pixel of batch: an aligned frame's footprint,
  // or a FITS frame's null pixels (BLANK or NaN samples, which the loaders give as 0).
  bool MissesSamples(const PixelBatch& batch) const;
  // Fills masks + f * batch.Pixels() with 1 where frame f has a sample of the pixel, 0 where
  // it lies outside its footprint or is null there.
  void ReadFootprints(const PixelBatch& batch, std::uint8_t* masks) const;

  // 1 when every frame is grey, so its one sample stands for R, G and B; otherwise 3.
  int SlabChannels() const;

  // Replaces the free space of the temporary folder that Prepare checks before decoding
  // (for tests).
  void SetFreeSpaceFunction(std::function<std::uint64_t(const std::filesystem::path&)> freeSpace);

  std::size_t FrameCount() const;
  std::size_t CachedFrameCount() const;
  std::size_t OpenFileCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framestack
