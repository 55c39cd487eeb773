// The BMP decoder: uncompressed and bit-field BMP files of 8, 24 and 32 bits a pixel.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "core/base/Catalogue.h"
#include "core/io/frame/BitmapDecode.h"

namespace framestack {
namespace {

std::uint32_t U16At(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
}
std::uint32_t U32At(const std::uint8_t* p) {
  return U16At(p) | U16At(p + 2) << 16;
}

// --- BMP -------------------------------------------------------------------------------

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;

}  // namespace

DecodeOutcome DecodeBmp(const std::string& path, TBitmap& bitmap, bool headerOnly) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) return Damaged(Text(Msg::ReasonCannotOpen));
  const std::uint64_t fileSize = FileSize(file.get());

  // File header, the largest info header (V5) and the three masks that may follow a short one.
  std::uint8_t header[kFileHeaderBytes + 124 + 12] = {};
  const std::size_t got = std::fread(header, 1, sizeof header, file.get());
  if (got < 2 || header[0] != 'B' || header[1] != 'M') return Damaged(Text(Msg::ReasonNotBmp));
  if (got < kFileHeaderBytes + 4) return Damaged(Text(Msg::ReasonEndsInsideHeader));
  const std::uint64_t pixelOffset = U32At(header + 10);
  const std::uint32_t infoSize = U32At(header + 14);
  if (infoSize < 12 || kFileHeaderBytes + infoSize > fileSize) {
    return Damaged(Text(Msg::ReasonEndsInsideHeader));
  }

  DecodeOutcome outcome;
  // Only BITMAPINFOHEADER and its successors (V2, V3, V4, V5); the OS/2 headers are not read.
  if (infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 108 && infoSize != 124) {
    outcome.status = Decoded::Unsupported;
    return outcome;
  }
  const std::uint8_t* info = header + kFileHeaderBytes;
  const std::int32_t width = std::int32_t(U32At(info + 4));
  const std::int32_t signedHeight = std::int32_t(U32At(info + 8));
  const std::uint32_t bitsPerPixel = U16At(info + 14);
  const std::uint32_t compression = U32At(info + 16);
  if (width <= 0 || signedHeight == 0 || signedHeight == INT32_MIN) {
    return Damaged(Text(Msg::ReasonBmpInvalidSize));
  }
  const bool bottomUp = signedHeight > 0;
  const std::int32_t height = bottomUp ? signedHeight : -signedHeight;
  outcome.width = width;
  outcome.height = height;

  bool supported =
      (bitsPerPixel == 8 || bitsPerPixel == 24 || bitsPerPixel == 32) && compression == kBiRgb;
  if (bitsPerPixel == 32 && compression == kBiBitfields) {
    // The masks follow a 40-byte header, and are part of the longer ones.
    if (kFileHeaderBytes + 40 + 12 > got) return Damaged(Text(Msg::ReasonEndsInsideHeader));
    const std::uint8_t* masks = info + 40;
    supported = U32At(masks) == 0x00FF0000u && U32At(masks + 4) == 0x0000FF00u &&
                U32At(masks + 8) == 0x000000FFu;
  }
  if (!supported) {
    outcome.status = Decoded::Unsupported;
    return outcome;
  }

  // Rows are padded to whole 32-bit words; the last row's padding may be missing.
  const std::uint64_t rowBytes = std::uint64_t(width) * (bitsPerPixel / 8);
  const std::uint64_t stride = (rowBytes + 3) / 4 * 4;
  const std::uint64_t rows = std::uint64_t(height);
  if (pixelOffset >= fileSize || rowBytes > fileSize - pixelOffset ||
      (rows > 1 && stride > (fileSize - pixelOffset - rowBytes) / (rows - 1))) {
    return Damaged(Text(Msg::ReasonPixelsPastEnd));
  }
  outcome.bitsPerPixel = std::int32_t(bitsPerPixel);
  if (headerOnly) return outcome;
  // Checked against the file size above, so this is at most the file's size plus one row.
  const std::uint64_t pixelBytes = stride * rows;
  bitmap.Pixels.assign(std::size_t(pixelBytes), 0);
  const std::size_t wanted = std::size_t(std::min(pixelBytes, fileSize - pixelOffset));
  if (std::fseek(file.get(), long(pixelOffset), SEEK_SET) != 0 ||
      std::fread(bitmap.Pixels.data(), 1, wanted, file.get()) != wanted) {
    bitmap.Pixels.clear();
    return Damaged(Text(Msg::ReasonPixelsCannotRead));
  }
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.BitsPerPixel = std::int32_t(bitsPerPixel);
  bitmap.Stride = std::size_t(stride);
  if (bottomUp) {
    for (std::int32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      std::swap_ranges(bitmap.ScanLine(top), bitmap.ScanLine(top) + stride,
                       bitmap.ScanLine(bottom));
    }
  }
  return outcome;
}

}  // namespace framestack
