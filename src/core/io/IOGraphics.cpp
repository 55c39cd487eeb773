#include "core/io/IOGraphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "core/base/Messages.h"
#include "core/base/Rounding.h"
#include "core/io/bmp/BMP_JPEGformat.h"
#include "core/io/fits/FITSLibrary.h"
#include "core/base/FileIO.h"
#include "core/io/Formats.h"
#include "core/io/png/PNGformat.h"
#include "core/io/frame/SampleConversion.h"
#include "core/io/frame/SampleOps.h"
#include "core/io/tiff/TIFformat.h"

namespace framestack {

namespace {

bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

void InterleavePlanes(std::uint8_t* data, std::size_t pixels, int width) {
  std::vector<std::uint8_t> planes(data, data + pixels * 3 * std::size_t(width));
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) {
      std::memcpy(data + (p * 3 + std::size_t(c)) * width,
                  planes.data() + (std::size_t(c) * pixels + p) * width, std::size_t(width));
    }
  }
}

// A decoded frame may hold at most this many times the bytes of its file once it is past
// kAlwaysPlausible: no real picture compresses that well, a decompression bomb does.
constexpr std::uint64_t kBombRatio = 512;
constexpr std::uint64_t kAlwaysPlausible = std::uint64_t(256) << 20;

// The refusal of a frame that decodes to far more than its file could hold, before anything is
// allocated for it; empty for a plausible one.
std::string DecompressionBomb(const TImgRec& image) {
  if (!PixelsFromStep(image) || image.Width <= 0 || image.Height <= 0) return {};
  const std::uint64_t samples = std::uint64_t(image.Width) * std::uint64_t(image.Height) *
                                std::uint64_t(std::max(image.Channels, 1));
  const std::uint64_t decoded = samples * std::max<std::uint64_t>(2, std::uint64_t(std::max(image.BytesPerPixel, 1)) /
                                                                      std::uint64_t(std::max(image.Channels, 1)));
  std::error_code ec;
  const std::uint64_t fileBytes = std::filesystem::file_size(image.FileName, ec);
  if (ec || decoded <= kAlwaysPlausible || decoded / kBombRatio <= fileBytes) return {};
  return Text(Msg::LoadDecompressionBomb, BareName(image.FileName), image.Width, image.Height,
              decoded >> 20, fileBytes >> 10);
}

// The dark and bright levels of a frame of area pixels from the counts of its samples' values.
void HistogramLevelsFromCounts(TImgRec& image, const std::vector<std::int64_t>& count,
                               std::int64_t area);
// The levels from a decoder's counts of the samples it handed back, when the buffer holds them
// as they were counted (16-bit samples, not swapped, not narrowed) and the counts add up to its
// samples; false when they cannot stand for the buffer.
bool LevelsFromDecoderCounts(TImgRec& image, const SharedBlock::SampleCounts* counted);

}  // namespace

namespace {

// withPixels false: a decoded format is described from its header (see FormatRow::Header).
bool Describe(const std::string& fileName, TImgRec& image, bool showMessages, bool withPixels) {
  image.Loaded = false;
  image.FileName = kNotFoundFileName;
  image.HasBZero = false;
  image.Refusals.clear();
  // What only the library readers fill describes the last file alone.
  image.NullPixels = 0;
  image.Hdu = 0;
  image.Pages = 0;
  image.BayerPattern.clear();
  image.ExposureTime = 0.0;
  image.Iso = 0.0;
  image.Camera.clear();
  image.WhiteLevel = 0;
  image.CameraWhiteBalance = {};
  image.DecodedPixels.reset();
  // Only the FITS instrument rule sets it: a file without one has no offset.
  image.InstrumentOffset = 0;
  if (!IsFile(fileName)) return false;
  const FormatRow* row = FindFormat(fileName);
  if (!row) {
    // A mere part of a listed extension (".FI") passes the list but has no reader.
    if (!InsideSupportedList(UpperExtension(fileName)))
      ShowMessage(UnsupportedExtensionMessage(fileName));
    return false;
  }
  try {
    const FormatReader reader = !withPixels && row->Header ? row->Header : row->Reader;
    reader(fileName, image);
  } catch (...) {
    // A reader may fail after it has marked the record loaded; what it found before it
    // failed is told first.
    image.Loaded = false;
    image.Bitmap.reset();
    image.DecodedPixels.reset();
    if (showMessages) ShowRefusals(image);
    image.Refusals.clear();
    throw;
  }
  if (showMessages) ShowRefusals(image);
  image.Refusals.clear();
  return image.Loaded;
}

}  // namespace

bool DescribeImage(const std::string& fileName, TImgRec& image, bool showMessages) {
  return Describe(fileName, image, showMessages, false);
}

void LoadAndTransformImage(const std::string& fileName, TImgRec& image, PixelBuffer& buffer,
                           int ConvertToBits, bool allocateBuffer, bool showMessages) {
  if (!Describe(fileName, image, showMessages, true)) {
    if (!image.Loaded) image.Bitmap.reset();
    image.DecodedPixels.reset();
    return;
  }
  // A decoder child may have counted the samples it handed back as it wrote them.
  const std::shared_ptr<const SharedBlock::SampleCounts> counted =
      image.DecodedPixels ? image.DecodedPixels->Counts() : nullptr;
  try {
    ReadAndConvertPixels(image, buffer, ConvertToBits, allocateBuffer);
  } catch (...) {
    image.Loaded = false;
    image.Bitmap.reset();
    throw;
  }
  if (image.Loaded && !LevelsFromDecoderCounts(image, counted.get()))
    ComputeHistogramLevels(image, buffer);
}

void ReadAndConvertPixels(TImgRec& image, PixelBuffer& buffer, int ConvertToBits,
                          bool allocateBuffer) {
  // Pixels the description already brought are held here until the pixel step takes them, so
  // that no way out of this function leaves them in the record.
  std::shared_ptr<SharedBlock> decoded = std::move(image.DecodedPixels);
  image.DecodedPixels.reset();
  if (ConvertToBits == 0) {
    image.DataType = image.FileDataType;
  } else if (ConvertToBits == 8) {
    image.DataType = SampleKindText(SampleKind::Byte);
  } else if (ConvertToBits == 16) {
    image.DataType = SampleKindText(SampleKind::Word);
  } else {
    image.Loaded = false;
    image.Bitmap.reset();
    ShowMessage(Text(Msg::LoadInvalidConvertToBits));
    return;
  }
  if (const std::string bomb = DecompressionBomb(image); !bomb.empty()) {
    image.Loaded = false;
    image.Bitmap.reset();
    throw IoError(bomb);
  }
  if (DeliversFITSPixels(image)) {
    ReadFITSLibraryPixels(image, buffer, ConvertToBits, allocateBuffer);
    return;
  }
  const std::string name = BareName(image.FileName);
  const SampleKind kind = SampleKindOf(image.FileDataType);
  const int storedWidth = StoredSampleBytes(kind);
  if (image.Width <= 0 || image.Height <= 0 || (image.Channels != 1 && image.Channels != 3) ||
      storedWidth == 0) {
    image.Loaded = false;
    image.Bitmap.reset();
    throw IoError(Text(Msg::LoadInvalidImageSize, name, image.Width, image.Height, image.Channels));
  }
  const std::size_t n =
      std::size_t(image.Width) * std::size_t(image.Height) * std::size_t(image.Channels);
  const std::size_t dataSize = n * std::size_t(storedWidth);
  if (image.DataSize < 0 || std::size_t(image.DataSize) != dataSize) {
    image.Loaded = false;
    image.Bitmap.reset();
    throw IoError(Text(Msg::LoadInconsistentSize, name));
  }
  // The file the reader named decides: for BIF that is the data file, which has no row.
  const FormatRow* format = FindFormat(image.FileName);
  const FormatPixelStep pixelStep =
      format && (format->DecodedWhole || PixelsFromStep(image)) ? format->Pixels : nullptr;

  // Check the file against the header before allocating what the header claims.
  std::unique_ptr<InputFile> file;
  if (!pixelStep) {
    file = std::make_unique<InputFile>(image.FileName);
    if (PixelsFromStep(image) || file->Size() - image.DataOffset < image.DataSize) {
      image.Loaded = false;
      throw IoError(Text(Msg::LoadShorterThanData, name));
    }
  }

  std::size_t needed = dataSize;
  if (kind == SampleKind::Byte && ConvertToBits == 16) needed = 2 * dataSize;
  if (allocateBuffer && pixelStep && decoded && decoded->Size() == needed) {
    // The decoder child's shared memory becomes the buffer: nothing cleared, nothing copied.
    buffer.Adopt(decoded, needed);
  } else if (allocateBuffer) {
    buffer.Allocate(needed);
  } else if (buffer.Size() < needed) {
    image.Loaded = false;
    image.Bitmap.reset();
    throw IoError(Text(Msg::LoadLargerThanBuffer, name, needed, buffer.Size()));
  }

  std::uint8_t* data = buffer.Bytes();
  if (pixelStep) {
    try {
      image.DecodedPixels = std::move(decoded);
      pixelStep(image, buffer);
      image.DecodedPixels.reset();
    } catch (...) {
      // A buffer made for this frame holds nothing of use once its decoding failed.
      image.DecodedPixels.reset();
      if (allocateBuffer) buffer.Release();
      throw;
    }
    if (!image.Loaded) return;
  } else {
    file->ReadAt(image.DataOffset, data, dataSize);
    file.reset();
    CountFITSNullPixels(image, data, n);
  }

  int width = storedWidth;  // bytes a sample as the buffer now holds them
  if (ConvertToBits == 0) {
    if (image.SwapBytes && (kind == SampleKind::Word || kind == SampleKind::SmallInt))
      SwapSampleBytes(data, n);
  } else if (ConvertsSampleBySample(kind)) {
    if (kind != SampleKind::Byte || ConvertToBits == 16) {
      ConvertStoredSamples(image, data, n, buffer.Words());
      if (kind == SampleKind::Byte) image.BytesPerPixel *= 2;
      width = 2;
    }
  } else if (kind == SampleKind::Integer || kind == SampleKind::Single) {
    ConvertWideSamples(image, data, n);
    image.BytesPerPixel /= 2;
    width = 2;
  }
  if (ConvertToBits == 8 && width == 2) {
    image.BytesPerPixel /= 2;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t s;
      std::memcpy(&s, data + 2 * i, 2);
      data[i] = std::uint8_t(s >> 8);
    }
    width = 1;
  }
  if (image.ColourPlanes && image.Channels == 3) {
    InterleavePlanes(data, std::size_t(image.Width) * std::size_t(image.Height), width);
  }
  const SampleKind rowKind = SampleKindOf(image.DataType);
  const int rowWidth = rowKind == SampleKind::Byte                                        ? 1
                       : (rowKind == SampleKind::Word || rowKind == SampleKind::SmallInt) ? 2
                                                                                          : 0;
  if (image.FlipRows && rowWidth != 0) {
    const std::size_t rowBytes =
        std::size_t(image.Width) * std::size_t(image.Channels) * std::size_t(rowWidth);
    std::vector<std::uint8_t> temp(rowBytes);
    const std::int32_t H = image.Height;
    for (std::int32_t i = 0; i < H / 2; ++i) {
      std::uint8_t* a = data + std::size_t(i) * rowBytes;
      std::uint8_t* b = data + std::size_t(H - 1 - i) * rowBytes;
      std::memcpy(temp.data(), a, rowBytes);
      std::memcpy(a, b, rowBytes);
      std::memcpy(b, temp.data(), rowBytes);
    }
  }
}

void ComputeHistogramLevels(TImgRec& image, const PixelBuffer& pixels) {
  const SampleKind kind = SampleKindOf(image.DataType);
  if (kind != SampleKind::Byte && kind != SampleKind::Word) {
    image.DarkLevels.fill(0);
    image.BrightLevels.fill(0);
    return;
  }
  std::vector<std::int64_t> count(65536, 0);
  const std::int64_t area = std::int64_t(image.Width) * image.Height;
  if (kind == SampleKind::Byte) {
    const std::uint8_t* p = pixels.Bytes();
    for (std::int64_t i = 0; i < area; ++i) ++count[p[i]];
  } else {
    const std::uint16_t* p = pixels.Words();
    const std::int64_t samples = area * image.Channels;
    for (std::int64_t i = 0; i < samples; ++i) ++count[p[i]];
  }
  HistogramLevelsFromCounts(image, count, area);
}

namespace {

void HistogramLevelsFromCounts(TImgRec& image, const std::vector<std::int64_t>& count,
                               std::int64_t area) {
  const std::int64_t N = area - count[0];
  static constexpr double kDivisors[8] = {0, 5, 10, 100, 1000, 10000, 100000, 1000000};
  double T[8] = {};
  for (int k = 1; k < 8; ++k) T[k] = RoundHalfEven(double(N) / kDivisors[k]);
  image.DarkLevels.fill(0);
  image.BrightLevels.fill(65535);
  if (count[0] == area) return;
  // S only grows: once it is above zero and reaches the largest threshold, no level can
  // change any more.
  const double largest = *std::max_element(T + 1, T + 8);
  std::int64_t S = 0;
  for (std::int32_t v = 1; v <= 65535; ++v) {
    S += count[std::size_t(v)];
    if (S == 0) image.DarkLevels[0] = v + 1;
    for (int k = 1; k < 8; ++k) {
      if (double(S) < T[k]) image.DarkLevels[std::size_t(k)] = v;
    }
    if (S > 0 && double(S) >= largest) break;
  }
  S = 0;
  for (std::int32_t v = 65535; v >= 1; --v) {
    S += count[std::size_t(v)];
    if (S == 0) image.BrightLevels[0] = v - 1;
    for (int k = 1; k < 8; ++k) {
      if (double(S) < T[k]) image.BrightLevels[std::size_t(k)] = v;
    }
    if (S > 0 && double(S) >= largest) break;
  }
}

bool LevelsFromDecoderCounts(TImgRec& image, const SharedBlock::SampleCounts* counted) {
  if (!counted || counted->size() != 65536 || SampleKindOf(image.FileDataType) != SampleKind::Word ||
      SampleKindOf(image.DataType) != SampleKind::Word || image.SwapBytes)
    return false;
  const std::int64_t area = std::int64_t(image.Width) * image.Height;
  std::vector<std::int64_t> count(counted->begin(), counted->end());
  std::int64_t total = 0;
  for (const std::int64_t c : count) total += c;
  if (total != area * image.Channels) return false;
  HistogramLevelsFromCounts(image, count, area);
  return true;
}

}  // namespace

}  // namespace framestack
