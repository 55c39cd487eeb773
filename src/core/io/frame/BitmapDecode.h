// What the bitmap decoders (BMP here, JPEG in io/jpeg) tell the BMP and JPEG reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

enum class Decoded { Ok, Unsupported, Damaged };

struct DecodeOutcome {
  Decoded status = Decoded::Ok;
  std::string reason;  // for Damaged
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bitsPerPixel = 0;  // for Ok: 8, 24 or 32
};

inline DecodeOutcome Damaged(std::string reason) {
  DecodeOutcome outcome;
  outcome.status = Decoded::Damaged;
  outcome.reason = std::move(reason);
  return outcome;
}

inline std::uint64_t FileSize(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(file);
  std::rewind(file);
  return size > 0 ? std::uint64_t(size) : 0;
}

// headerOnly: everything the header tells (size, pixel format, whether the pixel data fit the
// file) without reading the pixel data.
DecodeOutcome DecodeBmp(const std::string& path, TBitmap& bitmap, bool headerOnly);

}  // namespace framestack
