// Shared types of the loading subsystem: the image record and its pixel buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/HugePages.h"
#include "core/base/SharedBlock.h"
#include "core/base/Rgb16.h"

namespace framestack {

// A decoded BMP or JPEG picture, as the bitmap reader hands it to its pixel step.
// Rows are stored top row first, each Stride bytes long.
struct TBitmap {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t BitsPerPixel = 0;  // 8 (palette indices / grey), 24 (B, G, R) or 32 (B, G, R, x)
  std::size_t Stride = 0;
  std::vector<std::uint8_t> Pixels;
  std::uint8_t* ScanLine(std::int32_t row) { return Pixels.data() + std::size_t(row) * Stride; }
};

// The image record. Field order and names are those of the documented record;
// DataSize and DataOffset are 64-bit so that hostile headers cannot overflow them.
struct TImgRec {
  std::string FileName;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t Channels = 0;
  std::string DataType;
  bool Loaded = false;
  std::string ErrorText;
  std::array<std::int32_t, 8> DarkLevels{};
  std::array<std::int32_t, 8> BrightLevels{};
  std::int32_t InstrumentOffset = 0;
  std::int64_t DataSize = 0;
  std::int64_t DataOffset = 0;
  bool ColourPlanes = false;
  std::int32_t BytesPerPixel = 0;
  std::string FileDataType;
  bool SwapBytes = false;
  bool FlipRows = false;
  bool HasBZero = false;
  double BZero = 0.0;
  double BScale = 0.0;
  double DataMin = 0.0;
  double DataMax = 0.0;
  double CRPix1 = 0.0;
  double CRPix2 = 0.0;
  double CRota2 = 0.0;
  double CDelt1 = 0.0;
  double CDelt2 = 0.0;
  std::int32_t Wavelength = 0;
  std::string DateObs;
  std::string Telescope;
  std::string Instrument;
  double RSun = 0.0;
  // Beyond the documented record: what the library readers add.
  std::int64_t NullPixels = 0;  // BLANK or NaN samples in the file (loaded as 0)
  std::int32_t Hdu = 0;         // FITS: the header-data unit the image was read from (0: primary)
  std::int32_t Pages = 0;       // TIFF: pages in the file (the first is read); 0 when not TIFF
  // One-shot-colour frames: the Bayer pattern at pixel (0, 0) of the loaded image ("RGGB",
  // "BGGR", "GRBG", "GBRG"); empty for a frame that is no mosaic.
  std::string BayerPattern;
  // The FITS cards BayerPattern is worked out from (BAYERPAT, XBAYROFF, YBAYROFF, ROWORDER).
  struct {
    std::string Pattern;
    std::int32_t XOffset = 0;
    std::int32_t YOffset = 0;
    std::string RowOrder;
  } BayerCards;
  // Camera raw files: what the camera recorded beside the mosaic.
  double ExposureTime = 0.0;    // seconds; 0: not known
  double Iso = 0.0;             // 0: not known
  std::string Camera;           // make and model
  std::int32_t WhiteLevel = 0;  // the largest value the sensor records; 0: not known
  // The camera's white balance as R, G, B multipliers (G 1); all 0: not known.
  std::array<double, 3> CameraWhiteBalance{};
  std::shared_ptr<TBitmap> Bitmap;
  // Pixels a decoder child already handed back with the description (a camera raw file's
  // mosaic, DataSize bytes): the pixel step takes them, the buffer may become them.
  std::shared_ptr<SharedBlock> DecodedPixels;
  // What the reader would tell about this file, in order: readers never show a message
  // themselves; the loader shows these when its caller asked for messages.
  std::vector<std::string> Refusals;
};

// The documented record marks its states with values of its fields; these name them.
// The name the loader gives a record whose file was not found.
inline constexpr const char* kNotFoundFileName = " -";
inline bool NotFound(const TImgRec& image) { return image.FileName == kNotFoundFileName; }
// Only the FITS readers mark their records HasBZero.
inline bool IsFITS(const TImgRec& image) { return image.HasBZero; }
// No offset of the pixels in the file: a pixel step decodes them (DataOffset -1).
inline bool PixelsFromStep(const TImgRec& image) { return image.DataOffset < 0; }
inline void SetPixelsFromStep(TImgRec& image) { image.DataOffset = -1; }

// The frame pixel buffer: one owned block of bytes, 2-byte aligned so that it can be
// read as 16-bit samples. Allocate() releases the old block and makes a new, zeroed one;
// Adopt() makes a block a decoder child filled the buffer's bytes, as they are.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(PixelBuffer&&) = default;
  PixelBuffer& operator=(PixelBuffer&&) = default;
  // A copy owns its bytes, whatever the original holds them in.
  PixelBuffer(const PixelBuffer& other) { *this = other; }
  PixelBuffer& operator=(const PixelBuffer& other) {
    if (this == &other) return *this;
    if (!other.block_) {
      storage_ = other.storage_;
      block_.reset();
      bytes_ = other.bytes_;
      return *this;
    }
    Allocate(other.bytes_);
    std::copy(other.Bytes(), other.Bytes() + other.bytes_, Bytes());
    return *this;
  }

  void Allocate(std::size_t bytes) {
    Release();
    std::vector<std::uint16_t> fresh;
    ResizeLarge(fresh, (bytes + 1) / 2);
    storage_ = std::move(fresh);
    bytes_ = bytes;
  }
  // The first bytes of block become the buffer (block holds at least that many).
  void Adopt(std::shared_ptr<SharedBlock> block, std::size_t bytes) {
    Release();
    block_ = std::move(block);
    bytes_ = bytes;
  }
  void Release() {
    storage_ = {};
    block_.reset();
    bytes_ = 0;
  }
  bool Allocated() const { return !storage_.empty() || block_ || bytes_ != 0; }
  std::size_t Size() const { return bytes_; }
  std::uint8_t* Bytes() { return block_ ? block_->Data() : reinterpret_cast<std::uint8_t*>(storage_.data()); }
  const std::uint8_t* Bytes() const {
    return block_ ? block_->Data() : reinterpret_cast<const std::uint8_t*>(storage_.data());
  }
  std::uint16_t* Words() { return reinterpret_cast<std::uint16_t*>(Bytes()); }
  const std::uint16_t* Words() const { return reinterpret_cast<const std::uint16_t*>(Bytes()); }

 private:
  std::vector<std::uint16_t> storage_;
  std::shared_ptr<SharedBlock> block_;
  std::size_t bytes_ = 0;
};

}  // namespace framestack
