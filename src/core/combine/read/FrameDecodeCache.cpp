/*
 * Decodes chosen frames into raw files of 16-bit samples and points their sources at those files.
 * Decode creates the temporary folder on first use, checks the total size against the free space,
 * then lets threads take frames from a shared counter. Failures are collected per frame and dealt
 * with once the threads are done. The frame list and the descriptions are held by reference, so
 * they must outlive the object.
 */
#include "core/combine/read/FrameDecodeCache.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/prepare/PreparedFrames.h"

namespace framestack {

FrameDecodeCache::FrameDecodeCache(const std::vector<std::string>& frames,
                                   const std::vector<TImgRec>& described, std::int32_t width,
                                   std::int32_t height, const PrepareOptions& prepare)
    : frames_(frames), described_(described), width_(width), height_(height), prepare_(prepare) {}

// Two bytes a sample, and three channels unless the frame is described as grey: 6000 x 4000 pixels
// take 48,000,000 bytes in grey and 144,000,000 in colour.
std::uint64_t FrameDecodeCache::DecodedBytes(std::size_t j) const {
  return std::uint64_t(width_) * std::uint64_t(height_) *
         std::uint64_t(described_[j].Channels == 1 ? 1 : 3) * 2;
}

void FrameDecodeCache::CheckSpace(const std::vector<std::size_t>& toDecode,
                                  const FreeSpaceFunction& freeSpace) {
  const std::uint64_t free = freeSpace ? freeSpace(temp_->Path()) : FreeSpaceOf(temp_->Path());
  std::uint64_t needed = 0;
  for (std::size_t j : toDecode) {
    needed += DecodedBytes(j);
    if (needed > free)
      throw IoError(Text(Msg::CacheDecodedNoSpace, frames_[j], temp_->Path().string(),
                         MegabytesText(needed), MegabytesText(free)));
  }
}

void FrameDecodeCache::DecodeFrame(std::size_t j, FrameSource& source, PixelBuffer& buffer,
                                   bool showMessages) {
  const std::string& name = frames_[j];
  TImgRec image;
  LoadPreparedFrame(name, image, buffer, 16, true, showMessages, prepare_);
  if (!image.Loaded) {
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) throw IoError(Text(Msg::FrameNotFound, name));
    throw IoError(Text(Msg::FrameCannotLoad, name));
  }
  if (image.Width != width_ || image.Height != height_)
    throw IoError(Text(Msg::FrameOtherSize, name, image.Width, image.Height, width_, height_));
  if (image.Channels != 1 && image.Channels != 3)
    throw IoError(Text(Msg::FrameUnsupportedChannels, name, image.Channels));
  source.Cached = true;
  source.Layout = {width_, height_, image.Channels, 2, false, false, 0};
  std::size_t bytes = std::size_t(source.Layout.DataBytes());
  // Checked before the write, which takes this many bytes from the buffer whatever its real size.
  if (buffer.Size() < bytes) throw IoError(Text(Msg::FrameShortOfPixels, name));
  source.Path = (temp_->Path() / ("frame-" + std::to_string(j) + ".raw")).string();
  WriteCacheFile(source.Path, buffer.Bytes(), bytes);
  // A fresh description drops the original's conversion settings, which must not be applied again
  // to samples already decoded.
  source.Conversion = TImgRec{};
  source.Conversion.FileDataType = "WORD";
}

bool FrameDecodeCache::Decode(const std::vector<std::size_t>& toDecode,
                              std::vector<FrameSource>& sources, WorkerPool& pool,
                              const FreeSpaceFunction& freeSpace,
                              const std::function<bool()>& cancelRequested,
                              std::vector<std::exception_ptr>& failures) {
  if (toDecode.empty()) return true;
  if (!temp_) temp_ = std::make_unique<RunTempFolder>();
  // What the decodes will write must fit in the temporary folder, checked before the first.
  CheckSpace(toDecode, freeSpace);

  // Each decoder holds a whole frame while it works: as many at once as a fixed budget
  // takes, so that memory does not grow with the series (at least one, the calling thread).
  std::uint64_t largest = 1;
  for (std::size_t j : toDecode) largest = std::max(largest, DecodedBytes(j));
  // With 48,000,000-byte frames, 268,435,456 / 48,000,000 lets 5 threads decode; a frame larger
  // than the budget gives 0, raised to 1.
  const int decoders = int(std::clamp<std::uint64_t>(DecodeMemoryBudget / largest, 1, 1024));

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  bool cancelled = false;
  std::mutex failureMutex;
  pool.ForEachThread([&](int thread) {
    if (thread >= decoders) return;
    PixelBuffer decoded;
    for (;;) {
      if (stop.load()) return;
      // Indexes are handed out in ascending order, and one already taken is worked on even after a
      // stop. So when a frame fails, those before it in toDecode have been tried too, and the
      // first failure found below is the first in the list.
      const std::size_t k = next.fetch_add(1);
      if (k >= toDecode.size()) return;
      const std::size_t j = toDecode[k];
      try {
        // Quietly here: a frame that fails is decoded again below, alone, with its messages.
        DecodeFrame(j, sources[j], decoded, false);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failureMutex);
        failures[j] = std::current_exception();
        stop.store(true);
      }
      decoded.Release();
      if (thread == 0 && cancelRequested && cancelRequested()) {
        cancelled = true;
        stop.store(true);
      }
    }
  });
  // Cancellation goes before failures: what was caught stays in failures and nothing is thrown.
  if (cancelled) return false;
  for (std::size_t j : toDecode) {
    if (!failures[j]) continue;
    PixelBuffer decoded;
    DecodeFrame(j, sources[j], decoded, true);  // throws as the quiet decode did
    break;
  }
  return true;
}

}  // namespace framestack
