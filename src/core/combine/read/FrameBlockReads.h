// Where one frame's samples are read from, and the block reads of one band of it: a seek and
// a read per block, converted to 16-bit working samples as the loader converts them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/FileIO.h"
#include "core/combine/read/StripPlan.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack {

// Largest single read; also the size of each thread's read buffer.
constexpr std::int64_t MaxBlockReadBytes = 128 * 1024;

struct FrameSource {
  std::string Name;    // the frame as the list holds it
  std::string Path;    // the file the samples are read from
  TImgRec Conversion;  // how its stored samples become 16-bit samples
  StoredLayout Layout;
  bool Cached = false;
  std::unique_ptr<InputFile> File;  // kept open for the first frames of the pool only
};

// A reading thread's own buffers.
struct BlockReadBuffers {
  std::vector<std::uint8_t> Raw;
  std::vector<std::uint16_t> Converted;
};

// The 16-bit samples of a source described as stored in place: its own file, its layout.
FrameSource InPlaceSource(const std::string& name, const TImgRec& described, std::int32_t width,
                          std::int32_t height);

// Fills slab with batch.Pixels() pixels of source, channels samples each (3, or 1 for a grey
// source), row by row; a grey source read with 3 channels gives its sample as R, G and B.
void ReadFrameBand(const FrameSource& source, const PixelBatch& batch, std::uint16_t* slab,
                   int channels, BlockReadBuffers& buffers);

}  // namespace framestack
