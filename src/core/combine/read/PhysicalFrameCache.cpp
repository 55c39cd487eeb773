#include "core/combine/read/PhysicalFrameCache.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "core/base/Messages.h"
#include "core/base/Paths.h"
#include "core/combine/read/FrameBlockReads.h"
#include "core/combine/read/FrameDecodeCache.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/PhysicalFrame.h"
#include "core/io/frame/SampleConversion.h"
#include "core/prepare/PreparedFrames.h"

namespace framestack {

PhysicalFrameCache::PhysicalFrameCache(const std::vector<std::string>& frames,
                                       const std::vector<TImgRec>& described, std::int32_t width,
                                       std::int32_t height, WorkerPool& pool,
                                       const PrepareOptions* prepare)
    : names_(frames),
      described_(described),
      width_(width),
      height_(height),
      pool_(pool),
      prepare_(prepare ? *prepare : PrepareOptions{}) {
  if (!prepare) prepare_.Debayer.reset();
}

PhysicalFrameCache::~PhysicalFrameCache() = default;

void PhysicalFrameCache::Convert(std::size_t j, std::vector<float>& pixels, int& channels,
                                 WorkerPool* pool) const {
  const TImgRec& d = described_[j];
  const std::string& name = names_[j];
  if (d.Width != width_ || d.Height != height_)
    throw IoError(Text(Msg::FrameOtherSize, name, d.Width, d.Height, width_, height_));
  if (IsFITSFrame(d)) {
    ReadPhysicalFITSFrame(d, pixels, channels);
    if (channels == 1 && DebayerPhysicalValues(d, prepare_, pixels, pool)) channels = 3;
    return;
  }
  const std::size_t count = std::size_t(width_) * std::size_t(height_);
  const SampleKind kind = SampleKindOf(d.FileDataType);
  if (ReadsInPlace(d)) {
    // The stored samples at their offset, converted as stored.
    channels = d.Channels;
    const int bytes = StoredSampleBytes(kind);
    std::vector<std::uint8_t> stored(count * std::size_t(channels) * std::size_t(bytes));
    InputFile file(d.FileName);
    file.ReadAt(d.DataOffset, stored.data(), stored.size());
    std::vector<float> values(stored.size() / std::size_t(bytes));
    ConvertPhysicalSamples(kind, d.SwapBytes, PhysicalScaling{}, stored.data(), values.size(),
                           values.data());
    pixels.resize(values.size());
    const std::size_t rowSamples = std::size_t(width_) * std::size_t(channels);
    for (std::int32_t y = 0; y < height_; ++y) {
      const std::int32_t from = d.FlipRows ? height_ - 1 - y : y;
      float* out = pixels.data() + std::size_t(y) * rowSamples;
      if (d.ColourPlanes && channels == 3) {
        for (int c = 0; c < 3; ++c) {
          const float* plane =
              values.data() + std::size_t(c) * count + std::size_t(from) * std::size_t(width_);
          for (std::int32_t x = 0; x < width_; ++x)
            out[3 * std::size_t(x) + std::size_t(c)] = plane[x];
        }
      } else {
        std::copy_n(values.data() + std::size_t(from) * rowSamples, rowSamples, out);
      }
    }
    return;
  }
  if (kind != SampleKind::Word && kind != SampleKind::Byte)
    throw IoError(Text(Msg::PhysicalOnlyFitsAndIntegers, BareName(name)));
  // An 8 or 16-bit integer frame that needs its decoder: its loaded 16-bit samples are the
  // stored ones (8-bit samples are widened without a scale).
  // A mosaic is loaded as recorded and then debayered in float.
  TImgRec image;
  PixelBuffer buffer;
  PrepareOptions asRecorded;
  asRecorded.Debayer.reset();
  asRecorded.WhiteBalance = PrepareOptions::Balance::None;
  LoadPreparedFrame(name, image, buffer, 16, true, false, asRecorded);
  if (!image.Loaded) throw IoError(Text(Msg::FrameCannotLoad, name));
  channels = image.Channels == 3 ? 3 : 1;
  pixels.resize(count * std::size_t(channels));
  if (buffer.Size() < pixels.size() * 2)
    throw IoError(Text(Msg::FrameShortOfPixels, name));
  const std::uint16_t* words = buffer.Words();
  for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = float(words[k]);
  if (channels == 1 && DebayerPhysicalValues(d, prepare_, pixels, pool)) channels = 3;
}

bool PhysicalFrameCache::TakeInPlace(std::size_t j, Frame& frame) const {
  const TImgRec& d = described_[j];
  const SampleKind kind = SampleKindOf(d.FileDataType);
  if (d.DataOffset < 0 || kind == SampleKind::Unknown || (d.Channels != 1 && d.Channels != 3) ||
      d.Width != width_ || d.Height != height_)
    return false;
  frame.InPlace = true;
  frame.Path = d.FileName;
  frame.Channels = d.Channels;
  frame.Kind = kind;
  frame.Swap = d.SwapBytes;
  frame.Layout = {width_,
                  height_,
                  d.Channels,
                  StoredSampleBytes(kind),
                  d.ColourPlanes && d.Channels == 3,
                  d.FlipRows,
                  d.DataOffset};
  frame.Scaling = IsFITSFrame(d) ? PhysicalScalingOf(d) : PhysicalScaling{};
  // A file cut short since it was described fails here, before any strip.
  InputFile file(frame.Path);
  if (file.Size() - frame.Layout.DataOffset < frame.Layout.DataBytes())
    throw IoError(Text(Msg::LoadShorterThanData, BareName(frame.Path)));
  return true;
}

bool PhysicalFrameCache::Prepare(const std::function<bool()>& cancelRequested,
                                 const FreeSpaceFunction& freeSpace) {
  const std::size_t frames = names_.size();
  temp_ = std::make_unique<RunTempFolder>();
  const std::uint64_t free = freeSpace ? freeSpace(temp_->Path()) : FreeSpaceOf(temp_->Path());
  std::uint64_t needed = 0, largest = 1;
  for (std::size_t j = 0; j < frames; ++j) {
    const TImgRec& d = described_[j];
    if (d.DataOffset >= 0 && SampleKindOf(d.FileDataType) != SampleKind::Unknown) continue;
    const std::uint64_t bytes = std::uint64_t(width_) * std::uint64_t(height_) *
                                std::uint64_t(described_[j].Channels == 1 ? 1 : 3) * 4;
    needed += bytes;
    largest = std::max(largest, bytes);
    if (needed > free)
      throw IoError(Text(Msg::CacheDecodedNoSpace, names_[j], temp_->Path().string(),
                         MegabytesText(needed), MegabytesText(free)));
  }
  frames_.assign(frames, Frame{});
  std::vector<std::exception_ptr> failures(frames);
  std::vector<std::size_t> toConvert;
  for (std::size_t j = 0; j < frames; ++j) {
    try {
      if (!TakeInPlace(j, frames_[j])) toConvert.push_back(j);
    } catch (...) {
      failures[j] = std::current_exception();
      break;
    }
  }
  const int converters = int(std::clamp<std::uint64_t>(DecodeMemoryBudget / largest, 1, 1024));
  // Debayering is most of a mosaic's conversion: when fewer frames fit in the budget than
  // there are threads, the frames are converted one after another, each debayered on every
  // thread.
  const auto debayered = [&](std::size_t j) {
    const TImgRec& d = described_[j];
    return prepare_.Debayer && d.Channels == 3 && !d.BayerPattern.empty();
  };
  if (converters < pool_.Threads() && std::any_of(toConvert.begin(), toConvert.end(), debayered)) {
    std::vector<float> pixels;
    // In list order, so the first frame that fails is the first in the list.
    for (std::size_t j : toConvert) {
      int channels = 1;
      Convert(j, pixels, channels, &pool_);
      const std::string path = (temp_->Path() / ("physical-" + std::to_string(j) + ".f32")).string();
      WriteCacheFile(path, reinterpret_cast<const std::uint8_t*>(pixels.data()),
                     pixels.size() * sizeof(float));
      frames_[j].Path = path;
      frames_[j].Channels = channels;
      if (cancelRequested && cancelRequested()) return false;
    }
    for (const std::exception_ptr& failure : failures)
      if (failure) std::rethrow_exception(failure);
    buffers_.assign(std::size_t(pool_.Threads()), {});
    return true;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  bool cancelled = false;
  pool_.ForEachThread([&](int thread) {
    if (thread >= converters) return;
    std::vector<float> pixels;
    for (;;) {
      if (stop.load()) return;
      const std::size_t k = next.fetch_add(1);
      if (k >= toConvert.size()) return;
      const std::size_t j = toConvert[k];
      try {
        int channels = 1;
        Convert(j, pixels, channels, nullptr);
        const std::string path =
            (temp_->Path() / ("physical-" + std::to_string(j) + ".f32")).string();
        WriteCacheFile(path, reinterpret_cast<const std::uint8_t*>(pixels.data()),
                       pixels.size() * sizeof(float));
        frames_[j].Path = path;
        frames_[j].Channels = channels;
      } catch (...) {
        failures[j] = std::current_exception();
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
  buffers_.assign(std::size_t(pool_.Threads()), {});
  return true;
}

int PhysicalFrameCache::SlabChannels() const {
  for (const Frame& f : frames_)
    if (f.Channels != 1) return 3;
  return frames_.empty() ? 3 : 1;
}

void PhysicalFrameCache::ReadBand(const PixelBatch& batch, float* slabs, int channels, int thread) {
  const std::size_t pixels = std::size_t(batch.Pixels());
  Buffers& buffers = buffers_.at(std::size_t(thread));
  std::vector<float>& row = buffers.Values;
  for (std::size_t f = 0; f < frames_.size(); ++f) {
    const Frame& frame = frames_[f];
    float* slab = slabs + f * pixels * std::size_t(channels);
    if (frame.InPlace) {
      ReadInPlace(frame, batch, slab, channels, buffers);
      continue;
    }
    InputFile file(frame.Path);
    const std::size_t stored = std::size_t(frame.Channels);
    row.resize(std::size_t(batch.Columns) * stored);
    for (std::int32_t r = 0; r < batch.Rows; ++r) {
      const std::int64_t at = (std::int64_t(batch.FirstRow + r) * width_ + batch.FirstColumn) *
                              std::int64_t(stored) * 4;
      file.ReadAt(at, row.data(), row.size() * sizeof(float));
      float* out = slab + std::size_t(r) * std::size_t(batch.Columns) * std::size_t(channels);
      if (stored == std::size_t(channels)) {
        std::copy(row.begin(), row.end(), out);
      } else {
        for (std::int32_t x = 0; x < batch.Columns; ++x)
          out[3 * std::size_t(x)] = out[3 * std::size_t(x) + 1] = out[3 * std::size_t(x) + 2] =
              row[std::size_t(x)];
      }
    }
  }
}

void PhysicalFrameCache::ReadInPlace(const Frame& frame, const PixelBatch& batch, float* slab,
                                     int channels, Buffers& buffers) const {
  InputFile file(frame.Path);
  const StoredLayout& layout = frame.Layout;
  buffers.Raw.resize(std::size_t(MaxBlockReadBytes));
  buffers.Values.resize(std::size_t(MaxBlockReadBytes));
  const std::int64_t pixelSamples = layout.ColourPlanes ? 1 : layout.Channels;
  for (const BlockRead& read : PlanBlockReads(layout, batch, MaxBlockReadBytes)) {
    if (std::size_t(read.Bytes) > buffers.Raw.size()) buffers.Raw.resize(std::size_t(read.Bytes));
    file.ReadAt(read.Offset, buffers.Raw.data(), std::size_t(read.Bytes));
    const std::size_t rowSamples = std::size_t(read.Columns * pixelSamples);
    const std::size_t rowBytes = rowSamples * std::size_t(layout.SampleBytes);
    if (buffers.Values.size() < rowSamples) buffers.Values.resize(rowSamples);
    for (std::int32_t k = 0; k < read.Rows; ++k) {
      const std::int32_t imageRow = read.ImageRow + k * read.RowStep;
      const std::int64_t first = std::int64_t(imageRow - batch.FirstRow) * batch.Columns +
                                 (read.FirstColumn - batch.FirstColumn);
      float* out = slab + first * channels;
      float* values = buffers.Values.data();
      ConvertPhysicalSamples(frame.Kind, frame.Swap, frame.Scaling,
                             buffers.Raw.data() + std::size_t(k) * rowBytes, rowSamples, values);
      if (read.Plane < 0 && layout.Channels == channels) {
        std::copy_n(values, rowSamples, out);
      } else if (read.Plane < 0) {
        // Grey: the one value is R, G and B.
        for (std::size_t x = 0; x < rowSamples; ++x)
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = values[x];
      } else {
        for (std::size_t x = 0; x < rowSamples; ++x)
          out[3 * x + std::size_t(read.Plane)] = values[x];
      }
    }
  }
}

}  // namespace framestack
