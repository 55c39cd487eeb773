#include "core/combine/read/PhysicalFrameCache.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "core/base/Messages.h"
#include "core/base/Paths.h"
#include "core/combine/read/FrameDecodeCache.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/PhysicalFrame.h"
#include "core/io/frame/SampleConversion.h"
#include "core/prepare/PreparedFrames.h"

namespace framestack {

PhysicalFrameCache::PhysicalFrameCache(const std::vector<std::string>& frames,
                                       const std::vector<TImgRec>& described, std::int32_t width,
                                       std::int32_t height, WorkerPool& pool)
    : names_(frames), described_(described), width_(width), height_(height), pool_(pool) {}

PhysicalFrameCache::~PhysicalFrameCache() = default;

void PhysicalFrameCache::Convert(std::size_t j, std::vector<float>& pixels, int& channels) const {
  const TImgRec& d = described_[j];
  const std::string& name = names_[j];
  if (d.Width != width_ || d.Height != height_)
    throw IoError("Snimek " + name + " ma jiny rozmer (" + std::to_string(d.Width) + " x " +
                  std::to_string(d.Height) + ") nez prvni oznaceny snimek (" +
                  std::to_string(width_) + " x " + std::to_string(height_) + ").");
  if (IsFITSFrame(d)) {
    ReadPhysicalFITSFrame(d, pixels, channels);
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
  if (kind != SampleKind::Word)
    throw IoError("File " + BareName(name) +
                  " cannot be read in physical values: only FITS frames and 16-bit integer "
                  "frames are.");
  // A 16-bit integer frame that needs its decoder: its loaded samples are the stored ones.
  TImgRec image;
  PixelBuffer buffer;
  LoadPreparedFrame(name, image, buffer, 16, true, false);
  if (!image.Loaded) throw IoError("Snimek " + name + " nelze nacist.");
  channels = image.Channels == 3 ? 3 : 1;
  pixels.resize(count * std::size_t(channels));
  if (buffer.Size() < pixels.size() * 2)
    throw IoError("Snimek " + name + " nedodal vsechny obrazove body.");
  const std::uint16_t* words = buffer.Words();
  for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = float(words[k]);
}

bool PhysicalFrameCache::Prepare(const std::function<bool()>& cancelRequested,
                                 const FreeSpaceFunction& freeSpace) {
  const std::size_t frames = names_.size();
  temp_ = std::make_unique<RunTempFolder>();
  const std::uint64_t free = freeSpace ? freeSpace(temp_->Path()) : FreeSpaceOf(temp_->Path());
  std::uint64_t needed = 0, largest = 1;
  for (std::size_t j = 0; j < frames; ++j) {
    const std::uint64_t bytes = std::uint64_t(width_) * std::uint64_t(height_) *
                                std::uint64_t(described_[j].Channels == 1 ? 1 : 3) * 4;
    needed += bytes;
    largest = std::max(largest, bytes);
    if (needed > free)
      throw IoError("Snimek " + names_[j] + " se do docasne slozky " + temp_->Path().string() +
                    " nevejde: rozbaleny snimky potrebuji " + MegabytesText(needed) +
                    " MB, volnych je " + MegabytesText(free) + " MB.");
  }
  frames_.assign(frames, Frame{});
  const int converters = int(std::clamp<std::uint64_t>(DecodeMemoryBudget / largest, 1, 1024));
  std::vector<std::exception_ptr> failures(frames);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  bool cancelled = false;
  pool_.ForEachThread([&](int thread) {
    if (thread >= converters) return;
    std::vector<float> pixels;
    for (;;) {
      if (stop.load()) return;
      const std::size_t j = next.fetch_add(1);
      if (j >= frames) return;
      try {
        int channels = 1;
        Convert(j, pixels, channels);
        const std::string path =
            (temp_->Path() / ("physical-" + std::to_string(j) + ".f32")).string();
        WriteCacheFile(path, reinterpret_cast<const std::uint8_t*>(pixels.data()),
                       pixels.size() * sizeof(float));
        frames_[j] = {path, channels};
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
  rows_.assign(std::size_t(pool_.Threads()), {});
  return true;
}

int PhysicalFrameCache::SlabChannels() const {
  for (const Frame& f : frames_)
    if (f.Channels != 1) return 3;
  return frames_.empty() ? 3 : 1;
}

void PhysicalFrameCache::ReadBand(const PixelBatch& batch, float* slabs, int channels, int thread) {
  const std::size_t pixels = std::size_t(batch.Pixels());
  std::vector<float>& row = rows_.at(std::size_t(thread));
  for (std::size_t f = 0; f < frames_.size(); ++f) {
    const Frame& frame = frames_[f];
    InputFile file(frame.Path);
    const std::size_t stored = std::size_t(frame.Channels);
    row.resize(std::size_t(batch.Columns) * stored);
    float* slab = slabs + f * pixels * std::size_t(channels);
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

}  // namespace framestack
