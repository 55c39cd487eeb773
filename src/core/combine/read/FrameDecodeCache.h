// Frames that cannot be read in place (compressed, planar in a library's layout, wider
// samples...) are decoded once per run into files of 16-bit samples in a private temporary
// folder, and read from there like frames stored in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/prepare/PreparedFrames.h"
#include "core/base/CacheFiles.h"
#include "core/base/TempFiles.h"
#include "core/base/WorkerPool.h"
#include "core/combine/read/FrameBlockReads.h"

namespace framestack {

// What the frames being decoded into the cache at one time may hold, in bytes.
constexpr std::uint64_t DecodeMemoryBudget = 256ull * 1024 * 1024;

class FrameDecodeCache {
 public:
  FrameDecodeCache(const std::vector<std::string>& frames, const std::vector<TImgRec>& described,
                   std::int32_t width, std::int32_t height, const PrepareOptions& prepare = {});

  // Decodes frames toDecode (indexes in list order) into sources[j], on pool's threads, as
  // many at once as DecodeMemoryBudget holds; refuses (IoError) first when they would not
  // fit in the folder. A failure is kept in failures[j]; the first in list order is decoded
  // again alone with its messages, which throws it. cancelRequested is asked on the calling
  // thread after each frame it decoded; returns false when it said yes.
  bool Decode(const std::vector<std::size_t>& toDecode, std::vector<FrameSource>& sources,
              WorkerPool& pool, const FreeSpaceFunction& freeSpace,
              const std::function<bool()>& cancelRequested,
              std::vector<std::exception_ptr>& failures);

 private:
  void CheckSpace(const std::vector<std::size_t>& toDecode, const FreeSpaceFunction& freeSpace);
  void DecodeFrame(std::size_t j, FrameSource& source, PixelBuffer& buffer, bool showMessages);
  std::uint64_t DecodedBytes(std::size_t j) const;

  const std::vector<std::string>& frames_;
  const std::vector<TImgRec>& described_;
  std::int32_t width_;
  std::int32_t height_;
  std::unique_ptr<RunTempFolder> temp_;
  PrepareOptions prepare_;
};

}  // namespace framestack
