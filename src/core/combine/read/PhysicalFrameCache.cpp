/*
 * Supplies bands of all frames as 32-bit float physical values, however each frame is stored.
 * Prepare must run first: it settles which frames are read from their own files, which are
 * converted once into temporary float files and which come from the alignment's entries. ReadBand
 * then sends each frame down the matching read path. Masters are applied either during conversion
 * or on each read, and a frame's Calibrated flag is set only for the second case. While bands are
 * read, threads share the frame records and write only to their own buffers and the atomic
 * rounding flags.
 */
#include "core/combine/read/PhysicalFrameCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/base/Messages.h"
#include "core/base/Paths.h"
#include "core/combine/read/DescriptorBudget.h"
#include "core/combine/read/FrameBlockReads.h"
#include "core/combine/read/FrameDecodeCache.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/PhysicalFrame.h"
#include "core/io/frame/SampleConversion.h"
#include "core/prepare/PhysicalLoad.h"
#include "core/align/AlignedFrameCache.h"
#include "core/align/LanczosWeights.h"
#include "core/align/ResampleValues.h"

namespace framestack {

PhysicalFrameCache::PhysicalFrameCache(const std::vector<std::string>& frames,
                                       const std::vector<TImgRec>& described, std::int32_t width,
                                       std::int32_t height, WorkerPool& pool,
                                       const PrepareOptions* prepare,
                                       const AlignedFrameCache* aligned,
                                       const HeldCalibration* calibration)
    : names_(frames),
      described_(described),
      width_(width),
      height_(height),
      pool_(pool),
      prepare_(prepare ? *prepare : PrepareOptions{}),
      aligned_(aligned),
      rounded_(std::make_unique<std::atomic<bool>[]>(frames.size())),
      calibration_(calibration) {
  // Without options given, no mosaic is debayered, whatever default options would ask for.
  if (!prepare) prepare_.Debayer.reset();
}

PhysicalFrameCache::~PhysicalFrameCache() = default;

// The size is checked before loading because the offsets used later to read the converted file
// assume width_ x height_ pixels. The rounding flag is only ever raised after construction, so
// relaxed stores from several threads cannot undo one another.
void PhysicalFrameCache::Convert(std::size_t j, std::vector<float>& pixels, int& channels,
                                 WorkerPool* pool) const {
  const TImgRec& d = described_[j];
  if (d.Width != width_ || d.Height != height_)
    throw IoError(Text(Msg::FrameOtherSize, names_[j], d.Width, d.Height, width_, height_));
  bool rounded = false;
  LoadPhysicalFrame(d, pixels, channels, &rounded, &prepare_, pool);
  if (rounded) rounded_[j].store(true, std::memory_order_relaxed);
}

// Returning false leaves frame untouched, so the caller can convert it instead. A file shorter
// than its described data throws, since converting it would not bring the samples back. With
// ownSize the frame need not have the grid's size, which suits a light that is resampled on
// reading.
bool PhysicalFrameCache::TakeInPlace(std::size_t j, const TImgRec& d, Frame& frame,
                                     bool ownSize) const {
  const SampleKind kind = SampleKindOf(d.FileDataType);
  const std::int32_t width = ownSize ? d.Width : width_, height = ownSize ? d.Height : height_;
  if (d.DataOffset < 0 || kind == SampleKind::Unknown || (d.Channels != 1 && d.Channels != 3) ||
      d.Width != width || d.Height != height || !StoredAsDescribed(d))
    return false;
  frame.InPlace = true;
  frame.Path = d.FileName;
  frame.Channels = d.Channels;
  frame.Kind = kind;
  frame.Swap = d.SwapBytes;
  frame.Layout = {width,
                  height,
                  d.Channels,
                  StoredSampleBytes(kind),
                  d.ColourPlanes && d.Channels == 3,
                  d.FlipRows,
                  d.DataOffset};
  frame.Scaling = IsFITSFrame(d) ? PhysicalScalingOf(d) : PhysicalScaling{};
  frame.MayRound = PhysicalValuesMayRound(kind, frame.Scaling);
  frame.Index = j;
  // A file cut short since it was described fails here, before any strip.
  InputFile file(frame.Path);
  // A grey 16-bit frame of 6000 x 4000 pixels whose data start at byte 2880 needs a file of at
  // least 48,002,880 bytes.
  if (file.Size() - frame.Layout.DataOffset < frame.Layout.DataBytes())
    throw IoError(Text(Msg::LoadShorterThanData, BareName(frame.Path)));
  return true;
}

namespace {

// The held masters' channels against a light's.
void CheckCalibratedChannels(const HeldCalibration* calibration, const std::string& name,
                             int channels) {
  if (calibration && channels != calibration->Shape().Channels)
    throw IoError(Text(Msg::CalFrameOtherChannels, name, channels, calibration->Shape().Channels));
}

// Rows of a whole frame a debayered frame's peak is measured in at a time.
constexpr std::int32_t kPeakRows = 64;

}  // namespace

// Writes one frame as float samples to the temporary folder, by one of three routes: a mosaic
// keeps its single channel for debayering under each band, a frame with held masters is loaded
// without preparation so that they meet the recorded values, and any other frame is prepared whole
// by Convert. A frame not debayered per band may still be debayered whole here, but only after
// calibration.
void PhysicalFrameCache::ConvertToCache(std::size_t j, const TImgRec& stored,
                                        std::vector<float>& pixels, WorkerPool* pool) {
  Frame& frame = frames_[j];
  int channels = 1;
  if (frame.Debayer) {
    // The mosaic as recorded, calibrated; the debayering waits for the bands.
    const TImgRec& d = described_[j];
    if (d.Width != width_ || d.Height != height_)
      throw IoError(Text(Msg::FrameOtherSize, names_[j], d.Width, d.Height, width_, height_));
    bool rounded = false;
    LoadPhysicalFrame(stored, pixels, channels, &rounded, nullptr, nullptr);
    // With held masters the rounding of recorded values is not noted, in line with MayRound being
    // cleared for calibrated frames read in place.
    if (rounded && !calibration_) rounded_[j].store(true, std::memory_order_relaxed);
    if (channels != 1) {
      // Not a mosaic after all: the frame as loaded, as the whole-frame debayering leaves it.
      frame.Debayer = false;
    }
  } else if (calibration_) {
    const TImgRec& d = described_[j];
    if (d.Width != width_ || d.Height != height_)
      throw IoError(Text(Msg::FrameOtherSize, names_[j], d.Width, d.Height, width_, height_));
    LoadPhysicalFrame(stored, pixels, channels, nullptr, nullptr, nullptr);
  } else {
    Convert(j, pixels, channels, pool);
  }
  if (calibration_) {
    CheckCalibratedChannels(calibration_, names_[j], channels);
    // The whole frame is passed with first sample 0, so each sample's index here is also its index
    // in the masters.
    CalibrateSamples(pixels.data(), 0, pixels.size(), calibration_->Masters(), frame.DarkFactor);
    // A mosaic that cannot be debayered band by band is debayered whole once calibrated.
    if (!frame.Debayer && channels == 1 &&
        DebayerPhysicalValues(described_[j], prepare_, pixels, pool))
      channels = 3;
  }
  if (frame.Debayer && frame.Mosaic.Method == DebayerMethod::Rcd) {
    // The gradient floor is the whole frame's: the balanced values' peak, row by row.
    std::vector<float> row(static_cast<std::size_t>(width_));
    float peak = 0.0f;
    for (std::int32_t y = 0; y < height_; ++y) {
      // Balanced in a copy, because the file must keep the unbalanced photosites: ReadDebayered
      // balances them after each read, and doing it here as well would apply the balance twice.
      std::copy_n(pixels.data() + std::size_t(y) * std::size_t(width_), row.size(), row.data());
      BalanceMosaic(frame.Mosaic, row.data(), 0, y, width_, 1);
      peak = FinitePeak(row.data(), row.size(), peak);
    }
    frame.GradientFloor = DebayerGradientFloor(peak);
  }
  const std::string path = (temp_->Path() / ("physical-" + std::to_string(j) + ".f32")).string();
  // The file is bare floats without a header, so a sample's byte offset is its index times 4,
  // which ReadStored and ReadBand rely on.
  WriteCacheFile(path, reinterpret_cast<const std::uint8_t*>(pixels.data()),
                 pixels.size() * sizeof(float));
  frame.Path = path;
  frame.Channels = channels;
  // Were the flag left set, ReadStored would apply the masters a second time.
  frame.Calibrated = false;  // calibrated on the way in
}

// Returns false only when cancelled; failures are thrown, and those caught on pool threads only
// after the threads are done. With aligned frames nothing is converted and no temporary folder is
// made. On both routes buffers_ gets one entry per pool thread, which ReadBand indexes by its
// thread number.
bool PhysicalFrameCache::Prepare(const std::function<bool()>& cancelRequested,
                                 const FreeSpaceFunction& freeSpace) {
  const std::size_t frames = names_.size();
  if (aligned_) {
    // Resampled by the alignment into float32 files of this layout: nothing to convert.
    frames_.clear();
    std::vector<std::size_t> toMeasure;
    const std::vector<AlignedFrameCache::Frame>& entries = aligned_->Frames();
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const AlignedFrameCache::Frame& stored = entries[e];
      // Entries without a path are passed over, so positions in frames_ and in the alignment's
      // list can differ: if entry 1 of 3 is empty, entry 2 becomes frame 1. AlignedEntry keeps the
      // alignment's own index for ReadResampled.
      if (stored.Path.empty()) continue;
      Frame frame;
      if (stored.Unresampled) {
        // Read in place from its own file; frames and described name it.
        const std::size_t k = frames_.size();
        if (k >= described_.size())
          throw std::logic_error("PhysicalFrameCache: a frame kept unresampled cannot be read");
        TImgRec recorded = described_[k];
        // Asked before DescribeImage overwrites recorded with the file as it was recorded, because
        // the answer has to come from the prepared description.
        const std::optional<MosaicDebayering> mosaic = MosaicDebayeringOf(recorded, prepare_);
        if (mosaic) {
          // A mosaic: its photosites as recorded, debayered under each band at the grid's size.
          if (!DescribeImage(names_[k], recorded, false) || recorded.Channels != 1 ||
              stored.FrameWidth != width_ || stored.FrameHeight != height_)
            throw std::logic_error("PhysicalFrameCache: a mosaic kept unresampled cannot be read");
          frame.Debayer = true;
          frame.Mosaic = *mosaic;
        }
        if (!TakeInPlace(k, recorded, frame, true))
          throw std::logic_error("PhysicalFrameCache: a frame kept unresampled cannot be read");
        // Called before the frame joins frames_, so the table search sees the frames already taken
        // and can share a table with one of them.
        TakeConversion(frame);
        if (calibration_) {
          // A light calibrated as its rows are read, then resampled: the masters are the
          // light's size, which is the grid's.
          if (stored.FrameWidth != width_ || stored.FrameHeight != height_)
            throw std::logic_error("PhysicalFrameCache: a calibrated frame off the grid's size");
          CheckCalibratedChannels(calibration_, names_[k], frame.Channels);
          frame.Calibrated = true;
          frame.DarkFactor = float(calibration_->DarkFactorOf(names_[k]));
          frame.MayRound = false;
        }
        frame.Unresampled = true;
        frame.AlignedEntry = e;
        // The frame is pushed next, so k will be its index in frames_. Only the RCD method needs a
        // gradient floor taken from the whole frame.
        if (frame.Debayer && frame.Mosaic.Method == DebayerMethod::Rcd) toMeasure.push_back(k);
        frames_.push_back(std::move(frame));
        continue;
      }
      frame.Path = stored.Path;
      frame.Channels = stored.Channels;
      frames_.push_back(std::move(frame));
    }
    if (frames_.size() != frames)
      throw std::logic_error("PhysicalFrameCache: the aligned frames are not the frames named");
    buffers_.clear();
    buffers_.resize(std::size_t(pool_.Threads()));
    if (!toMeasure.empty()) {
      // The mosaics' gradient floors, the whole frames' (one fork-join, a frame at a time on
      // each thread).
      std::atomic<std::size_t> next{0};
      // One slot per frame: no two threads write the same element, so no lock is needed, and the
      // scan below throws the failure with the lowest index.
      std::vector<std::exception_ptr> failures(frames);
      pool_.ForEachThread([&](int thread) {
        for (std::size_t k = next.fetch_add(1); k < toMeasure.size(); k = next.fetch_add(1)) {
          const std::size_t j = toMeasure[k];
          try {
            Frame& frame = frames_[j];
            frame.GradientFloor =
                DebayerGradientFloor(MosaicPeak(frame, buffers_[std::size_t(thread)]));
          } catch (...) {
            failures[j] = std::current_exception();
          }
        }
      });
      for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
      if (cancelRequested && cancelRequested()) return false;
    }
    KeepFramesOpen();
    return true;
  }
  temp_ = std::make_unique<RunTempFolder>();
  const std::uint64_t free = freeSpace ? freeSpace(temp_->Path()) : FreeSpaceOf(temp_->Path());
  frames_.assign(frames, Frame{});
  // What each frame stores: a mosaic to debayer as it is read, as recorded.
  std::vector<TImgRec> stored(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    Frame& frame = frames_[j];
    frame.Index = j;
    stored[j] = described_[j];
    if (const std::optional<MosaicDebayering> mosaic = MosaicDebayeringOf(described_[j], prepare_)) {
      TImgRec recorded;
      // Debayering is left to the band reads only if the recorded file is one channel of the same
      // size. Otherwise Debayer stays false, stored keeps the prepared description, and a frame
      // that then needs converting is debayered whole.
      if (DescribeImage(names_[j], recorded, false) && recorded.Channels == 1 &&
          recorded.Width == described_[j].Width && recorded.Height == described_[j].Height) {
        frame.Debayer = true;
        frame.Mosaic = *mosaic;
        stored[j] = recorded;
      }
    }
    if (calibration_) frame.DarkFactor = float(calibration_->DarkFactorOf(names_[j]));
  }
  std::uint64_t needed = 0, largest = 1;
  for (std::size_t j = 0; j < frames; ++j) {
    const TImgRec& d = stored[j];
    // Frames that look readable in place write nothing and are not counted.
    if (d.DataOffset >= 0 && SampleKindOf(d.FileDataType) != SampleKind::Unknown &&
        StoredAsDescribed(d))
      continue;
    // Four bytes a sample: 6000 x 4000 pixels take 96,000,000 bytes in grey and 288,000,000 with
    // three channels. largest starts at 1, so the division by it further down is defined even when
    // nothing is converted.
    const std::uint64_t bytes = std::uint64_t(width_) * std::uint64_t(height_) *
                                std::uint64_t(d.Channels == 1 ? 1 : 3) * 4;
    needed += bytes;
    largest = std::max(largest, bytes);
    if (needed > free)
      throw IoError(Text(Msg::CacheDecodedNoSpace, names_[j], temp_->Path().string(),
                         MegabytesText(needed), MegabytesText(free)));
  }
  std::vector<std::exception_ptr> failures(frames);
  std::vector<std::size_t> toConvert, toMeasure;
  for (std::size_t j = 0; j < frames; ++j) {
    try {
      Frame& frame = frames_[j];
      if (!TakeInPlace(j, stored[j], frame)) {
        toConvert.push_back(j);
        continue;
      }
      // Done here, before any thread starts, because TableOf walks all of frames_ to find a table
      // to share.
      TakeConversion(frame);
      if (calibration_) {
        CheckCalibratedChannels(calibration_, names_[j], frame.Channels);
        frame.Calibrated = true;
        // Calibrated lights are told apart by their calibrated values, which are floats.
        frame.MayRound = false;
      }
      if (frame.Debayer && frame.Mosaic.Method == DebayerMethod::Rcd) toMeasure.push_back(j);
    } catch (...) {
      // The walk ends at the first failure, yet frames already gathered in toConvert still go
      // through the threads. One that fails there comes earlier in the list, and the scan
      // afterwards then throws that one instead.
      failures[j] = std::current_exception();
      break;
    }
  }
  buffers_.clear();
    buffers_.resize(std::size_t(pool_.Threads()));
  // Each converter holds a whole frame of floats. With 96,000,000 bytes for the largest,
  // 268,435,456 / 96,000,000 gives 2 converters; a frame above the budget gives 0, raised to 1.
  const int converters = int(std::clamp<std::uint64_t>(DecodeMemoryBudget / largest, 1, 1024));
  // Frames that debayer whole (a mosaic that cannot be read as one) go one after another,
  // each on every thread, when fewer fit in the budget than there are threads.
  const auto wholeDebayer = [&](std::size_t j) {
    return !frames_[j].Debayer && MosaicDebayeringOf(described_[j], prepare_).has_value();
  };
  std::vector<std::size_t> alone;
  // With enough budget for every thread, frames that debayer whole stay in toConvert and run side
  // by side, one to a thread.
  if (converters < pool_.Threads()) {
    std::vector<std::size_t> rest;
    for (std::size_t j : toConvert) (wholeDebayer(j) ? alone : rest).push_back(j);
    toConvert.swap(rest);
  }
  std::atomic<std::size_t> nextConversion{0}, nextMeasure{0};
  std::atomic<bool> stop{false};
  bool cancelled = false;
  // One fork-join: conversions on as many threads as the budget holds, the peaks of the
  // frames read in place on every thread.
  pool_.ForEachThread([&](int thread) {
    std::vector<float> pixels;
    Buffers& buffers = buffers_[std::size_t(thread)];
    for (;;) {
      if (stop.load()) return;
      std::size_t j = frames;
      bool convert = false;
      // Threads below converters take conversions first and turn to measuring when these run out;
      // the others only measure. With 2 converters among 8 threads, threads 2 to 7 begin with the
      // peaks at once. A thread leaves when there is nothing left to measure, by which time a
      // converter has also found no conversion to take.
      if (thread < converters) {
        const std::size_t k = nextConversion.fetch_add(1);
        if (k < toConvert.size()) j = toConvert[k], convert = true;
      }
      if (!convert) {
        const std::size_t k = nextMeasure.fetch_add(1);
        if (k >= toMeasure.size()) return;
        j = toMeasure[k];
      }
      try {
        if (convert) {
          ConvertToCache(j, stored[j], pixels, nullptr);
        } else {
          Frame& frame = frames_[j];
          frame.GradientFloor = DebayerGradientFloor(MosaicPeak(frame, buffers));
        }
      } catch (...) {
        failures[j] = std::current_exception();
        // Only stops further work from being taken: other threads finish the frame they hold, and
        // this one leaves at the top of its loop.
        stop.store(true);
      }
      if (thread == 0 && cancelRequested && cancelRequested()) {
        cancelled = true;
        stop.store(true);
      }
    }
  });
  if (cancelled) return false;
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  std::vector<float> pixels;
  // In list order, so the first frame that fails is the first in the list.
  for (std::size_t j : alone) {
    // These run outside the fork-join, so the debayering can have the whole pool; within it
    // ConvertToCache is given no pool, as the threads are already in use.
    ConvertToCache(j, stored[j], pixels, &pool_);
    if (cancelRequested && cancelRequested()) return false;
  }
  // Last, because ConvertToCache gives converted frames their path only when their file has been
  // written.
  KeepFramesOpen();
  return true;
}

// The first frames stay open for the whole run, as many as the descriptors allow beside the
// reading threads; the others are opened for each read.
void PhysicalFrameCache::KeepFramesOpen() {
  const std::size_t open = std::min(frames_.size(), OpenFramePoolSize(pool_.Threads()));
  for (std::size_t f = 0; f < open; ++f)
    if (!frames_[f].Path.empty())
      frames_[f].File = std::make_shared<const InputFile>(frames_[f].Path);
}

// Returns the file kept open, or opens one into transient. The reference then points into the
// caller's transient, which must live until the last read through it.
const InputFile& PhysicalFrameCache::FileOf(const Frame& frame,
                                            std::unique_ptr<InputFile>& transient) {
  if (frame.File) return *frame.File;
  transient = std::make_unique<InputFile>(frame.Path);
  return *transient;
}

// Asks of a frame what Prepare later demands of an unresampled entry, where a mismatch is a
// logic_error; the two sets of conditions have to stay in step. It is stricter in one respect: a
// frame whose physical values may round as floats is refused here, while TakeInPlace accepts it
// and only notes the fact.
bool PhysicalFrameCache::ReadsInPlaceUnresampled(const std::string& name,
                                                 const TImgRec& described,
                                                 const PrepareOptions& prepare,
                                                 std::int32_t width, std::int32_t height) {
  TImgRec stored = described;
  if (MosaicDebayeringOf(described, prepare)) {
    // Debayered under each band: the photosites as recorded, at the grid's size (the
    // gradient floor and the masters are the whole frame's).
    if (described.Width != width || described.Height != height ||
        !DescribeImage(name, stored, false) || stored.Channels != 1 || stored.Width != width ||
        stored.Height != height)
      return false;
  }
  const SampleKind kind = SampleKindOf(stored.FileDataType);
  return stored.DataOffset >= 0 && kind != SampleKind::Unknown &&
         (stored.Channels == 1 || stored.Channels == 3) && StoredAsDescribed(stored) &&
         !PhysicalValuesMayRound(kind,
                                 IsFITSFrame(stored) ? PhysicalScalingOf(stored) : PhysicalScaling{});
}

// Settled only after Prepare, since ConvertToCache clears Debayer for a frame that does not load
// as one channel.
bool PhysicalFrameCache::DebayersOnRead() const {
  return std::any_of(frames_.begin(), frames_.end(), [](const Frame& f) { return f.Debayer; });
}

// Converted frames are flagged during Prepare, but frames read in place only when a band with a
// rounded sample is read. The list is therefore complete only once the bands have covered the
// frames.
std::vector<std::size_t> PhysicalFrameCache::RoundedFrames() const {
  std::vector<std::size_t> rounded;
  for (std::size_t j = 0; j < names_.size(); ++j)
    if (rounded_[j].load(std::memory_order_relaxed)) rounded.push_back(j);
  return rounded;
}

// One colour frame makes the slab three channels wide for the whole series. A mosaic counts as
// colour although its Channels is 1, because ReadDebayered writes three samples a pixel. With no
// frames taken yet the answer is 3.
int PhysicalFrameCache::SlabChannels() const {
  for (const Frame& f : frames_)
    if (f.Channels != 1 || f.Debayer) return 3;
  return frames_.empty() ? 3 : 1;
}

// Reads a rectangle in the frame's own channel count, without debayering or spreading grey, and
// applies the masters if the frame is calibrated on reading. out must hold rect.Pixels() *
// frame.Channels floats.
void PhysicalFrameCache::ReadStored(const Frame& frame, const PixelBatch& rect, float* out,
                                    Buffers& buffers) const {
  const std::size_t stored = std::size_t(frame.Channels);
  const std::size_t rowSamples = std::size_t(rect.Columns) * stored;
  if (frame.InPlace) {
    ReadInPlace(frame, rect, out, frame.Channels, buffers);
  } else {
    std::unique_ptr<InputFile> transient;
    const InputFile& file = FileOf(frame, transient);
    // Rows as wide as the frame follow one another in the file, so a single read covers them.
    if (rect.FirstColumn == 0 && rect.Columns == width_) {
      file.ReadAt(std::int64_t(rect.FirstRow) * width_ * std::int64_t(stored) * 4, out,
                  rowSamples * std::size_t(rect.Rows) * sizeof(float));
    } else {
      // Narrower rectangles take one read a row. In a file 1000 pixels wide with three channels,
      // row 10 and column 20 start at byte (10 * 1000 + 20) * 3 * 4 = 120,240.
      for (std::int32_t r = 0; r < rect.Rows; ++r)
        file.ReadAt((std::int64_t(rect.FirstRow + r) * width_ + rect.FirstColumn) *
                        std::int64_t(stored) * 4,
                    out + std::size_t(r) * rowSamples, rowSamples * sizeof(float));
    }
  }
  if (!frame.Calibrated) return;
  const CalibrationMasters masters = calibration_->Masters();
  // The masters are addressed by a sample's place in the whole frame, so each row passes its own
  // start. That start is counted with width_, which is why Prepare accepts calibrated frames only
  // at the grid's size.
  for (std::int32_t r = 0; r < rect.Rows; ++r)
    CalibrateSamples(out + std::size_t(r) * rowSamples,
                     (std::size_t(rect.FirstRow + r) * std::size_t(width_) +
                      std::size_t(rect.FirstColumn)) * stored,
                     rowSamples, masters, frame.DarkFactor);
}

// Finds the balanced peak of a whole mosaic in strips, so memory stays at 64 rows of floats: a
// frame 1000 rows high is read as 15 strips of 64 rows and one of 40. The strip lies in
// buffers.Stored, which ReadStored and ReadInPlace do not use themselves.
float PhysicalFrameCache::MosaicPeak(const Frame& frame, Buffers& buffers) const {
  float peak = 0.0f;
  std::vector<float>& rows = buffers.Stored;
  for (std::int32_t y = 0; y < height_; y += kPeakRows) {
    const PixelBatch rect{y, std::min(kPeakRows, height_ - y), 0, width_};
    rows.resize(std::size_t(rect.Pixels()));
    ReadStored(frame, rect, rows.data(), buffers);
    BalanceMosaic(frame.Mosaic, rows.data(), 0, y, width_, rect.Rows);
    peak = FinitePeak(rows.data(), rows.size(), peak);
  }
  return peak;
}

// Debayers just the band: it reads the photosites around it, balances them, fills missing ones,
// interpolates, and finally marks the missing pixels again. The slab gets three channels whatever
// the caller's count, so a series with such a frame must be read with three.
void PhysicalFrameCache::ReadDebayered(const Frame& frame, const PixelBatch& batch, float* slab,
                                       Buffers& buffers) const {
  const int margin = DebayerMargin(frame.Mosaic.Method);
  std::vector<float>& region = buffers.Stored;
  PixelBatch rect;
  // The photosites within reach of the band, as far as the frame has them: mirrored ones lie
  // among them.
  const auto load = [&](int reach) {
    // The reach is cut at the frame's edges: a band from column 2 with a reach of 5 starts at 0.
    // The rectangle's origin goes along to BalanceMosaic, because a photosite's colour depends on
    // its place in the frame.
    const std::int32_t x0 = std::max(0, batch.FirstColumn - reach);
    const std::int32_t y0 = std::max(0, batch.FirstRow - reach);
    const std::int32_t x1 = std::min(width_, batch.FirstColumn + batch.Columns + reach);
    const std::int32_t y1 = std::min(height_, batch.FirstRow + batch.Rows + reach);
    rect = {y0, y1 - y0, x0, x1 - x0};
    region.resize(std::size_t(rect.Pixels()));
    ReadStored(frame, rect, region.data(), buffers);
    BalanceMosaic(frame.Mosaic, region.data(), x0, y0, rect.Columns, rect.Rows);
  };
  load(margin);
  std::vector<std::size_t> gaps;
  // The wider read replaces the first one, so only bands with a non-finite photosite pay for
  // reading twice. gaps then holds indexes into this wider region, and rect has changed with it.
  if (std::any_of(region.begin(), region.end(), [](float v) { return !std::isfinite(v); })) {
    // A missing sample is filled from photosites further out, which are read too.
    load(margin + kGapFillReach);
    gaps = FillMosaicGaps(region, rect.Columns, rect.Rows);
  }
  DebayerBand(region.data(), rect.FirstColumn, rect.FirstRow, rect.Columns, width_, height_,
              frame.Mosaic.Cell, frame.Mosaic.Method, frame.GradientFloor, batch.FirstColumn,
              batch.FirstColumn + batch.Columns, batch.FirstRow, batch.FirstRow + batch.Rows, slab,
              buffers.Scratch);
  // The filled values serve the neighbours' interpolation only; the gap's own pixel goes back to
  // NaN so that it still counts as missing. In a region 100 columns wide from column 40 and row
  // 10, index 205 is column 45, row 12. Gaps in the margin belong to other bands and are passed
  // over.
  for (const std::size_t i : gaps) {
    const std::int32_t x = rect.FirstColumn + std::int32_t(i % std::size_t(rect.Columns));
    const std::int32_t y = rect.FirstRow + std::int32_t(i / std::size_t(rect.Columns));
    if (x < batch.FirstColumn || x >= batch.FirstColumn + batch.Columns || y < batch.FirstRow ||
        y >= batch.FirstRow + batch.Rows)
      continue;
    float* pixel = slab + (std::size_t(y - batch.FirstRow) * std::size_t(batch.Columns) +
                           std::size_t(x - batch.FirstColumn)) * 3;
    pixel[0] = pixel[1] = pixel[2] = NAN;
  }
}

// Fills one slab per frame, one after another in list order. Calls running at the same time need
// different thread numbers, because each works in buffers_[thread]; the checked access throws if
// Prepare has not sized the buffers.
void PhysicalFrameCache::ReadBand(const PixelBatch& batch, float* slabs, int channels, int thread) {
  const std::size_t pixels = std::size_t(batch.Pixels());
  Buffers& buffers = buffers_.at(std::size_t(thread));
  std::vector<float>& row = buffers.Values;
  for (std::size_t f = 0; f < frames_.size(); ++f) {
    const Frame& frame = frames_[f];
    // For 500 pixels and three channels, frame 2 starts at float 2 * 500 * 3 = 3000.
    float* slab = slabs + f * pixels * std::size_t(channels);
    // The order of these tests matters: an unresampled frame can also be a mosaic, calibrated and
    // in place, and a mosaic can also be calibrated. Each test takes the frame that needs the most
    // steps, and its path handles the rest.
    if (frame.Unresampled) {
      ReadResampled(frame, batch, slab, channels, buffers);
      continue;
    }
    if (frame.Debayer) {
      ReadDebayered(frame, batch, slab, buffers);
      continue;
    }
    if (frame.Calibrated) {
      if (frame.Channels == channels) {
        ReadStored(frame, batch, slab, buffers);
        continue;
      }
      // A grey frame read as RGB: calibrated as stored, then its value as R, G and B.
      buffers.Stored.resize(pixels);
      ReadStored(frame, batch, buffers.Stored.data(), buffers);
      for (std::size_t p = 0; p < pixels; ++p)
        slab[3 * p] = slab[3 * p + 1] = slab[3 * p + 2] = buffers.Stored[p];
      continue;
    }
    if (frame.InPlace) {
      ReadInPlace(frame, batch, slab, channels, buffers);
      continue;
    }
    // What is left here are files of plain floats, written by ConvertToCache or by the alignment,
    // with width_ pixels to a row.
    std::unique_ptr<InputFile> transient;
    const InputFile& file = FileOf(frame, transient);
    const std::size_t stored = std::size_t(frame.Channels);
    const std::size_t rowSamples = std::size_t(batch.Columns) * stored;
    if (stored == std::size_t(channels) && batch.FirstColumn == 0 && batch.Columns == width_) {
      // Whole rows lie one after another in the file as in the slab: one read.
      file.ReadAt(std::int64_t(batch.FirstRow) * width_ * std::int64_t(stored) * 4, slab,
                  rowSamples * std::size_t(batch.Rows) * sizeof(float));
      continue;
    }
    row.resize(rowSamples);
    for (std::int32_t r = 0; r < batch.Rows; ++r) {
      const std::int64_t at = (std::int64_t(batch.FirstRow + r) * width_ + batch.FirstColumn) *
                              std::int64_t(stored) * 4;
      float* out = slab + std::size_t(r) * std::size_t(batch.Columns) * std::size_t(channels);
      if (stored == std::size_t(channels)) {
        file.ReadAt(at, out, rowSamples * sizeof(float));
        continue;
      }
      // A grey row cannot be read straight into a three-channel slab, so it goes through the
      // thread's row buffer and is spread from there.
      file.ReadAt(at, row.data(), row.size() * sizeof(float));
      {
        for (std::int32_t x = 0; x < batch.Columns; ++x)
          out[3 * std::size_t(x)] = out[3 * std::size_t(x) + 1] = out[3 * std::size_t(x) + 2] =
              row[std::size_t(x)];
      }
    }
  }
}

namespace {

// Stored samples of Bits through a frame's table into the slab: one load a sample, every
// value placed where the slab wants it (step apart: 1, or 3 for one channel of RGB) and, for
// a grey frame read as RGB, given as R, G and B.
template <typename Bits>
void LookUpSamples(const std::uint8_t* raw, std::size_t count, const float* table, float* out,
                   std::size_t step, bool threeEqual) {
  // Samples are copied out 256 at a time because raw is a byte pointer and need not be aligned for
  // 16-bit loads. The table needs an entry for every value of Bits, 256 or 65,536, and then no
  // index can fall outside it.
  Bits bits[256];
  for (std::size_t at = 0; at < count; at += 256) {
    const std::size_t n = std::min<std::size_t>(256, count - at);
    std::memcpy(bits, raw + at * sizeof(Bits), n * sizeof(Bits));
    float* o = out + at * step;
    if (threeEqual) {
      for (std::size_t x = 0; x < n; ++x) o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = table[bits[x]];
    } else if (step == 1) {
      for (std::size_t x = 0; x < n; ++x) o[x] = table[bits[x]];
    } else {
      for (std::size_t x = 0; x < n; ++x) o[step * x] = table[bits[x]];
    }
  }
}

// 16-bit samples (Signed: two's complement) plus offset, as floats one after another: the sum
// is an integer below 2^24 in magnitude, so the float is exact, as the converter's own.
using Words8 = std::uint16_t __attribute__((vector_size(16)));
using Shorts8 = std::int16_t __attribute__((vector_size(16)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));
using Floats8 = float __attribute__((vector_size(32)));

// (A function template cannot be cloned per processor: the two kinds below are, each
// with its own copy of this body.)
template <bool Signed>
[[gnu::always_inline]] inline void OffsetWordsBody(const std::uint8_t* raw, std::size_t count,
                                                   bool swap, std::int32_t offset, float* out) {
  const Ints8 add = {offset, offset, offset, offset, offset, offset, offset, offset};
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    Words8 w;
    std::memcpy(&w, raw + 2 * i, sizeof w);
    // The lanes are unsigned, so the right shift brings in zeros: 0x1234 becomes 0x0012 | 0x3400 =
    // 0x3412. The sign is applied only after the swap.
    if (swap) w = (w >> 8) | (w << 8);
    Ints8 v;
    if constexpr (Signed)
      v = __builtin_convertvector(reinterpret_cast<const Shorts8&>(w), Ints8);
    else
      v = __builtin_convertvector(w, Ints8);
    const Floats8 f = __builtin_convertvector(v + add, Floats8);
    std::memcpy(out + i, &f, sizeof f);
  }
  // The last samples, fewer than eight, go through the same steps one by one: 19 samples make two
  // vectors and three single ones.
  for (; i < count; ++i) {
    std::uint16_t w;
    std::memcpy(&w, raw + 2 * i, sizeof w);
    if (swap) w = std::uint16_t((w >> 8) | (w << 8));
    // Signed samples are widened with their sign before the offset is added: with an offset of
    // 32768, -32768 becomes 0 and 32767 becomes 65535.
    const std::int32_t v = Signed ? std::int32_t(std::int16_t(w)) : std::int32_t(w);
    out[i] = float(v + offset);
  }
}

[[gnu::target_clones("avx2", "default")]] void OffsetSignedWords(const std::uint8_t* raw,
                                                                 std::size_t count, bool swap,
                                                                 std::int32_t offset, float* out) {
  OffsetWordsBody<true>(raw, count, swap, offset, out);
}

[[gnu::target_clones("avx2", "default")]] void OffsetUnsignedWords(const std::uint8_t* raw,
                                                                   std::size_t count, bool swap,
                                                                   std::int32_t offset,
                                                                   float* out) {
  OffsetWordsBody<false>(raw, count, swap, offset, out);
}

}  // namespace

// Gives the table of physical values for samples of one or two bytes, and null for wider ones,
// whose patterns are too many to list. A 16-bit table takes 65,536 * 4 = 262,144 bytes, so frames
// with the same kind, byte order and scaling share one.
std::shared_ptr<const std::vector<float>> PhysicalFrameCache::TableOf(const Frame& frame) {
  const int bytes = StoredSampleBytes(frame.Kind);
  if (bytes != 1 && bytes != 2) return nullptr;
  const std::size_t entries = std::size_t(1) << (8 * bytes);
  // The blank value is compared only when there is one; without it, Blank has no influence on the
  // table.
  const auto same = [&](const Frame& other) {
    return other.Table && other.Kind == frame.Kind && other.Swap == frame.Swap &&
           other.Scaling.Zero == frame.Scaling.Zero && other.Scaling.Scale == frame.Scaling.Scale &&
           other.Scaling.HasBlank == frame.Scaling.HasBlank &&
           (!frame.Scaling.HasBlank || other.Scaling.Blank == frame.Scaling.Blank);
  };
  for (const Frame& other : frames_)
    if (same(other)) return other.Table;
  // Every bit pattern as it lies in memory, converted by the one converter: the table's values
  // are the converter's, bit for bit.
  std::vector<std::uint8_t> patterns(entries * std::size_t(bytes));
  // The index is the sample as loaded from the file, before any byte swap; the converter swaps
  // while the table is built. On a little-endian machine the stored bytes 12 34 load as 0x3412,
  // and with Swap set that entry holds the value of 0x1234, so lookups need no swap.
  for (std::size_t k = 0; k < entries; ++k) {
    if (bytes == 1) {
      patterns[k] = std::uint8_t(k);
    } else {
      const std::uint16_t bits = std::uint16_t(k);
      std::memcpy(patterns.data() + 2 * k, &bits, 2);
    }
  }
  auto table = std::make_shared<std::vector<float>>(entries);
  ConvertPhysicalSamples(frame.Kind, frame.Swap, frame.Scaling, patterns.data(), entries,
                         table->data());
  return table;
}

// Chooses how samples become floats: a whole-number offset for 16-bit samples, otherwise a table,
// or no table for wider kinds, which leaves them to ConvertPhysicalSamples. A blank value rules
// the offset out, since one sum cannot treat one stored value differently. The bound on Zero keeps
// sums exact: 65,535 + 8,388,608 = 8,454,143, below 16,777,216.
void PhysicalFrameCache::TakeConversion(Frame& frame) {
  const PhysicalScaling& scaling = frame.Scaling;
  frame.WholeOffset =
      (frame.Kind == SampleKind::Word || frame.Kind == SampleKind::SmallInt) &&
      !scaling.HasBlank && scaling.Scale == 1.0 && std::fabs(scaling.Zero) <= double(1 << 23) &&
      scaling.Zero == std::trunc(scaling.Zero);
  if (frame.WholeOffset)
    frame.Offset = std::int32_t(scaling.Zero);
  else
    frame.Table = TableOf(frame);
}

// Reads the rows of the light that lie under the batch, calibrated and debayered if need be, and
// resamples them onto the grid with the entry's matrix. The window spans the light's full width,
// so samples in it are addressed by the light's own columns.
void PhysicalFrameCache::ReadResampled(const Frame& frame, const PixelBatch& batch, float* slab,
                                       int channels, Buffers& buffers) const {
  const AlignedFrameCache::Frame& kept = aligned_->Frames()[frame.AlignedEntry];
  const int stored = frame.Debayer ? 3 : frame.Channels;
  const FrameRows rows = ResampleWindowRows(kept.Matrix, batch.FirstColumn, batch.FirstRow,
                                            batch.Columns, batch.Rows, kept.FrameWidth,
                                            kept.FrameHeight);
  // An empty range means that no row of the light lies under the batch; nothing is read, and the
  // resampler is given zero rows.
  if (rows.First < rows.End) {
    const PixelBatch under{rows.First, rows.End - rows.First, 0, kept.FrameWidth};
    const std::size_t needed = std::size_t(under.Pixels()) * std::size_t(stored);
    if (buffers.Window.size() < needed) buffers.Window.resize(needed);
    // Calibrated on the way in, when it is a light the masters are held for.
    if (frame.Debayer) {
      // A mosaic: only the columns the resampler takes from (the taps' block, two columns
      // more either side as for the rows, and two for safety) are debayered, as the whole
      // frame would be, into their places in the window's rows; the others are not read.
      const FrameBlock block =
          LanczosBlock(kept.Matrix, batch.FirstColumn, batch.FirstRow,
                       batch.FirstColumn + batch.Columns, batch.FirstRow + batch.Rows,
                       kept.FrameWidth, kept.FrameHeight);
      // The window is not cleared, so columns outside x0 to x1 hold whatever an earlier read left
      // there. The part must therefore cover each column the resampler takes from.
      const std::int32_t x0 = std::max(0, block.X - 4);
      const std::int32_t x1 = std::min(kept.FrameWidth, block.X + block.Width + 4);
      if (x0 < x1) {
        const PixelBatch part{under.FirstRow, under.Rows, x0, x1 - x0};
        const std::size_t partSamples = std::size_t(part.Pixels()) * 3;
        // Resampled serves as a staging area here, which ReadDebayered does not use itself. Its
        // content is copied into Window before the buffer may be needed again below for the
        // resampled grey values.
        if (buffers.Resampled.size() < partSamples) buffers.Resampled.resize(partSamples);
        ReadDebayered(frame, part, buffers.Resampled.data(), buffers);
        const std::size_t rowSamples = std::size_t(kept.FrameWidth) * 3;
        const std::size_t partRow = std::size_t(part.Columns) * 3;
        for (std::int32_t r = 0; r < part.Rows; ++r)
          std::copy_n(buffers.Resampled.data() + std::size_t(r) * partRow, partRow,
                      buffers.Window.data() + std::size_t(r) * rowSamples + std::size_t(x0) * 3);
      }
    } else {
      ReadStored(frame, under, buffers.Window.data(), buffers);
    }
  }
  const std::size_t pixels = std::size_t(batch.Pixels());
  const std::size_t samples = pixels * std::size_t(stored);
  // Straight into the slab when it takes the frame's channels.
  float* to = slab;
  if (stored != channels) {
    if (buffers.Resampled.size() < samples) buffers.Resampled.resize(samples);
    to = buffers.Resampled.data();
  }
  ResampleValuesWindow(buffers.Window.data(), rows.First, rows.End - rows.First,
                       kept.FrameWidth, kept.FrameHeight, stored, kept.Matrix, kept.Interp,
                       width_, height_, batch.FirstColumn, batch.FirstRow, batch.Columns,
                       batch.Rows, {to, samples});
  if (to != slab)
    // A grey frame in a colour series: its value is R, G and B.
    for (std::size_t p = 0; p < pixels; ++p) slab[3 * p] = slab[3 * p + 1] = slab[3 * p + 2] = to[p];
}

// Reads a band from the frame's own file block by block and converts each row by the quickest
// route that fits: whole offset, table, or the general converter. channels is the slab's count;
// ReadStored passes the frame's own, so nothing is spread there.
void PhysicalFrameCache::ReadInPlace(const Frame& frame, const PixelBatch& batch, float* slab,
                                     int channels, Buffers& buffers) const {
  std::unique_ptr<InputFile> transient;
  const InputFile& file = FileOf(frame, transient);
  const StoredLayout& layout = frame.Layout;
  buffers.Raw.resize(std::size_t(MaxBlockReadBytes));
  const std::int64_t pixelSamples = layout.ColourPlanes ? 1 : layout.Channels;
  const float* table = frame.Table ? frame.Table->data() : nullptr;
  for (const BlockRead& read : PlanBlockReads(layout, batch, MaxBlockReadBytes)) {
    if (std::size_t(read.Bytes) > buffers.Raw.size()) buffers.Raw.resize(std::size_t(read.Bytes));
    file.ReadAt(read.Offset, buffers.Raw.data(), std::size_t(read.Bytes));
    const std::size_t rowSamples = std::size_t(read.Columns * pixelSamples);
    const std::size_t rowBytes = rowSamples * std::size_t(layout.SampleBytes);
    const bool threeEqual = read.Plane < 0 && layout.Channels != channels;
    // A plane's samples go to every third place in the slab, starting at that plane's channel;
    // interleaved and grey rows advance by one sample or by whole pixels.
    const std::size_t step = read.Plane < 0 ? 1 : 3;
    for (std::int32_t k = 0; k < read.Rows; ++k) {
      const std::int32_t imageRow = read.ImageRow + k * read.RowStep;
      const std::int64_t first = std::int64_t(imageRow - batch.FirstRow) * batch.Columns +
                                 (read.FirstColumn - batch.FirstColumn);
      float* out = slab + first * channels + (read.Plane < 0 ? 0 : read.Plane);
      const std::uint8_t* raw = buffers.Raw.data() + std::size_t(k) * rowBytes;
      // Looks at the stored bytes, since the rounding can no longer be seen once they are floats.
      // As soon as a frame is flagged the test is skipped for its remaining rows.
      if (frame.MayRound && !rounded_[frame.Index].load(std::memory_order_relaxed) &&
          PhysicalSamplesRounded(frame.Kind, frame.Swap, frame.Scaling, raw, rowSamples))
        rounded_[frame.Index].store(true, std::memory_order_relaxed);
      // The vector routines write floats one after another, so they serve only rows that lie that
      // way in the slab. A frame with a whole offset has no table, so its colour planes and spread
      // grey rows pass both table tests and reach the general converter below.
      if (frame.WholeOffset && step == 1 && !threeEqual) {
        if (frame.Kind == SampleKind::SmallInt)
          OffsetSignedWords(raw, rowSamples, frame.Swap, frame.Offset, out);
        else
          OffsetUnsignedWords(raw, rowSamples, frame.Swap, frame.Offset, out);
        continue;
      }
      if (table && layout.SampleBytes == 1) {
        LookUpSamples<std::uint8_t>(raw, rowSamples, table, out, step, threeEqual);
        continue;
      }
      if (table) {
        LookUpSamples<std::uint16_t>(raw, rowSamples, table, out, step, threeEqual);
        continue;
      }
      if (buffers.Values.size() < rowSamples) buffers.Values.resize(rowSamples);
      float* values = buffers.Values.data();
      ConvertPhysicalSamples(frame.Kind, frame.Swap, frame.Scaling, raw, rowSamples, values);
      if (read.Plane < 0 && !threeEqual) {
        std::copy_n(values, rowSamples, out);
      } else if (threeEqual) {
        // Grey: the one value is R, G and B.
        for (std::size_t x = 0; x < rowSamples; ++x)
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = values[x];
      } else {
        // out already starts at this plane's channel, so steps of three touch that channel alone.
        for (std::size_t x = 0; x < rowSamples; ++x) out[3 * x] = values[x];
      }
    }
  }
}

}  // namespace framestack
