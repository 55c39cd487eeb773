// Reads the pixels of one band of a strip from every frame of a run, as 16-bit samples.
// Frames stored as plain samples at a file offset are read in place (FrameBlockReads); every
// other frame is decoded once per run into the decode cache (FrameDecodeCache) and read from
// there the same way. Which pixels a frame has no sample of comes from the aligned frames'
// footprints and the FITS frames' null pixels (NullPixels).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/align/AlignedFrameCache.h"
#include "core/base/CacheFiles.h"
#include "core/base/WorkerPool.h"
#include "core/combine/read/DescriptorBudget.h"
#include "core/combine/read/StripPlan.h"
#include "core/io/frame/MyGlobal.h"
#include "core/prepare/PreparedFrames.h"

namespace framestack {

class StripReader {
 public:
  // frames and described as CheckSeries gave them; width and height are the run's. Frames
  // are read in parallel on pool.
  // With aligned, the reader reads the stored frames of aligned instead (in index order,
  // frames naming them) with their footprints; aligned must outlive the reader.
  StripReader(const std::vector<std::string>& frames, const std::vector<TImgRec>& described,
              std::int32_t width, std::int32_t height, WorkerPool& pool,
              const AlignedFrameCache* aligned = nullptr, const PrepareOptions& prepare = {});
  ~StripReader();
  StripReader(const StripReader&) = delete;
  StripReader& operator=(const StripReader&) = delete;

  // Checks the files, opens a bounded pool of them and decodes the frames that need it, on
  // the pool's threads, refusing first when the decoded frames would not fit in the
  // temporary folder. cancelRequested is asked on the calling thread after each frame it
  // decoded; returns false when it said yes.
  // Throws IoError, with a message naming the frame, when one cannot be read as described.
  bool Prepare(const std::function<bool()>& cancelRequested);

  // Fills frame f's batch.Pixels() pixels (row by row) at slabs + f * batch.Pixels() *
  // channels, for every frame f, on the calling thread, with channels samples a pixel: 3
  // (R, G, B) or 1, which only a grey series (SlabChannels() == 1) may ask for. thread (0 ..
  // the pool's Threads() - 1) picks the read buffers, so threads with distinct numbers may
  // read at once.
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
  void SetFreeSpaceFunction(FreeSpaceFunction freeSpace);

  std::size_t FrameCount() const;
  std::size_t CachedFrameCount() const;
  std::size_t OpenFileCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framestack
