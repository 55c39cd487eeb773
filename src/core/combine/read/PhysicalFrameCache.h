// The frames of a physical run, read a band at a time. Frames whose samples lie at a file
// offset (plain FITS of every BITPIX the own reader takes, raw TIFF and BIF) are read in place
// and converted as they are read. Every other frame is converted once into a float32 file of
// its physical values (pixel-interleaved, rows top first) in a private temporary folder: FITS
// through the FITS library, other 8 and 16-bit integer frames by their decoders, whose 16-bit
// samples are then the values stored. A mosaic frame described as colour (DescribePreparedFrame)
// is balanced and debayered in float when a run gives its PrepareOptions; without them
// (masters) mosaics stay one channel as recorded.
//
// A mosaic frame is not debayered whole: each band is read with a margin of photosites around
// it (from its own file when it lies at an offset, else from the cache, which then holds the
// mosaic as one float plane) and debayered on its own, the same bits as the whole frame gives
// (a mosaic that cannot be read so is still debayered whole into the cache).
// Given held masters, every frame is calibrated as it is read (the cache holds the calibrated
// values of a frame it converts).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/CacheFiles.h"
#include "core/base/FileIO.h"
#include "core/base/TempFiles.h"
#include "core/base/WorkerPool.h"
#include "core/combine/read/StripPlan.h"
#include "core/io/frame/MyGlobal.h"
#include "core/io/frame/SampleConversion.h"
#include "core/prepare/Calibration.h"
#include "core/prepare/Debayer.h"
#include "core/prepare/PreparedFrames.h"

namespace framestack {

class AlignedFrameCache;

class PhysicalFrameCache {
 public:
  // aligned: the frames already resampled onto the reference grid as float32 files (frames
  // then names the stored ones, in their order), read instead of the files.
  PhysicalFrameCache(const std::vector<std::string>& frames, const std::vector<TImgRec>& described,
                     std::int32_t width, std::int32_t height, WorkerPool& pool,
                     const PrepareOptions* prepare = nullptr,
                     const AlignedFrameCache* aligned = nullptr,
                     const HeldCalibration* calibration = nullptr);
  ~PhysicalFrameCache();

  // Whether an aligned frame (name, described as the run describes it) can be kept
  // unresampled and read in place at the grid's width x height: its stored samples at an
  // offset, of values a float holds exactly; a mosaic as recorded, then debayered under each
  // band.
  static bool ReadsInPlaceUnresampled(const std::string& name, const TImgRec& described,
                                      const PrepareOptions& prepare, std::int32_t width,
                                      std::int32_t height);

  // Whether some frame is debayered band by band (known once Prepare is done): a band then
  // reads a margin around it, so runs cut their bands tall.
  bool DebayersOnRead() const;

  // Converts every frame on the pool's threads, as many at once as DecodeMemoryBudget holds,
  // refusing (IoError) first when they would not fit in the folder. The first failing frame
  // in list order is reported. cancelRequested is asked on the calling thread after each
  // frame; returns false when it said yes.
  bool Prepare(const std::function<bool()>& cancelRequested,
               const FreeSpaceFunction& freeSpace = {});

  // The frames (indexes, list order) with a value that their float32 holds rounded, found
  // so far: while converting, and as the frames read in place are read.
  std::vector<std::size_t> RoundedFrames() const;

  // 1 when every frame is grey; otherwise 3.
  int SlabChannels() const;

  // Fills frame f's batch.Pixels() pixels (channels samples each) at
  // slabs + f * batch.Pixels() * channels for every frame f; a grey frame read with 3 channels
  // gives its value as R, G and B. thread picks the open files.
  void ReadBand(const PixelBatch& batch, float* slabs, int channels, int thread);

 private:
  struct Frame {
    std::string Path;  // the cache file, or the frame's own file when read in place
    int Channels = 1;
    bool InPlace = false;  // stored samples at an offset, converted as they are read
    StoredLayout Layout;
    SampleKind Kind = SampleKind::Single;
    bool Swap = false;
    PhysicalScaling Scaling;
    bool MayRound = false;  // read in place and of a kind whose values may exceed a float
    std::size_t Index = 0;
    // For 8 and 16-bit samples: the value of every stored bit pattern (as the file's bytes
    // load on this machine), made once by the converter itself; null for the wider kinds.
    std::shared_ptr<const std::vector<float>> Table;
    // 16-bit samples whose values are the stored integer plus an integer offset, without a
    // BLANK: every value an integer a float holds exactly, so each is computed, not looked up.
    bool WholeOffset = false;
    std::int32_t Offset = 0;
    // A mosaic debayered as its bands are read (Channels 1 as stored), with the gradient floor
    // of the whole frame.
    bool Debayer = false;
    MosaicDebayering Mosaic;
    float GradientFloor = 0.0f;
    // Calibrated by the held masters as it is read (a frame read in place).
    bool Calibrated = false;
    float DarkFactor = 1.0f;
    // Kept unresampled by the alignment (read in place at its own size, resampled band by
    // band): the index of its entry in the aligned frames.
    bool Unresampled = false;
    std::size_t AlignedEntry = 0;
    // Open for the whole run (the first frames, within the descriptors' budget), else null.
    std::shared_ptr<const InputFile> File;
  };
  struct Buffers {
    std::vector<std::uint8_t> Raw;
    std::vector<float> Values;
    std::vector<float> Stored;  // a frame's samples as stored, before they go to the slab
    std::vector<float> Window, Resampled;  // a frame resampled as read: its rows, the band
    DebayerScratch Scratch;
  };
  // The table of a frame's kind, byte order and scaling, shared by the frames that have them.
  std::shared_ptr<const std::vector<float>> TableOf(const Frame& frame);
  void KeepFramesOpen();
  static const InputFile& FileOf(const Frame& frame, std::unique_ptr<InputFile>& transient);
  // Whether frame j can be read in place, and how (at the run's size, or with ownSize its own).
  bool TakeInPlace(std::size_t j, const TImgRec& stored, Frame& frame, bool ownSize = false) const;
  // How a frame read in place turns its samples into values.
  void TakeConversion(Frame& frame);
  // A frame kept unresampled: the band resampled from the frame rows under it (for a mosaic,
  // those rows debayered first).
  void ReadResampled(const Frame& frame, const PixelBatch& batch, float* slab, int channels,
                     Buffers& buffers) const;
  // The samples of rect as the frame stores them (its Channels a pixel), calibrated when it is
  // calibrated as it is read.
  void ReadStored(const Frame& frame, const PixelBatch& rect, float* out, Buffers& buffers) const;
  // A debayered frame's batch: the band with its margin read, balanced, its gaps filled and
  // debayered into slab (3 samples a pixel).
  void ReadDebayered(const Frame& frame, const PixelBatch& batch, float* slab,
                     Buffers& buffers) const;
  // The largest finite magnitude of a debayered frame's balanced mosaic.
  float MosaicPeak(const Frame& frame, Buffers& buffers) const;
  // A converted frame into the cache; a mosaic to debayer as it is read stays one plane.
  void ConvertToCache(std::size_t j, const TImgRec& stored, std::vector<float>& pixels,
                      WorkerPool* pool);
  void ReadInPlace(const Frame& frame, const PixelBatch& batch, float* slab, int channels,
                   Buffers& buffers) const;
  // pool: the threads that debayer a mosaic frame; none: the calling one.
  void Convert(std::size_t j, std::vector<float>& pixels, int& channels, WorkerPool* pool) const;

  const std::vector<std::string>& names_;
  const std::vector<TImgRec>& described_;
  std::int32_t width_;
  std::int32_t height_;
  WorkerPool& pool_;
  PrepareOptions prepare_;
  std::unique_ptr<RunTempFolder> temp_;
  std::vector<Frame> frames_;
  std::vector<Buffers> buffers_;  // per thread
  const AlignedFrameCache* aligned_ = nullptr;
  std::unique_ptr<std::atomic<bool>[]> rounded_;  // per frame
  const HeldCalibration* calibration_ = nullptr;
};

}  // namespace framestack
