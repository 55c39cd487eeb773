/*
 * Loads an image file into a TImgRec record and a PixelBuffer. The extension picks a reader that
 * describes the file; the description is checked, the pixels are read and converted in place, and
 * the dark and bright levels are counted from the result. LoadAndTransformImage runs these steps
 * in that order, and each relies on fields the one before has filled. Loaded carries the outcome:
 * a failed description or read clears it and either returns quietly or throws, so callers have to
 * handle both.
 */
#include "core/image/IOGraphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <filesystem>
#include <vector>

#include "core/Messages.h"
#include "core/Rounding.h"
#include "core/image/BMP_JPEGformat.h"
#include "core/image/FITSLibrary.h"
#include "core/image/FileIO.h"
#include "core/image/PNGformat.h"
#include "core/image/SampleConversion.h"
#include "core/image/SampleOps.h"
#include "core/image/TIFformat.h"

namespace framestack {

namespace {

using Reader = void (*)(const std::string&, TImgRec&, bool);

struct ReaderRow {
  const char* extension;
  Reader reader;
};

const ReaderRow kReaders[] = {
    {".FIT", ReadFITSInfoWithFallback},
    {".FTS", ReadFITSInfoWithFallback},
    {".FITS", ReadFITSInfoWithFallback},
    {".BIF", ReadBIFInfo},   {".TIF", ReadTIFFInfo},  {".TIFF", ReadTIFFInfo},
    {".ACT", ReadTIFFInfo},  {".PNG", ReadPNGInfo},   {".BMP", ReadBitmapInfo},
    {".JPG", ReadBitmapInfo}, {".JPEG", ReadBitmapInfo},
};

// Searched as one string, so a new format needs an entry here as well as a row in kReaders.
constexpr const char* kSupportedList = "*.BIF;*.FIT;*.FTS;*.FITS;*.TIF;*.TIFF;*.PNG;*.BMP;*.JPG;*.JPEG;*.ACT";

int SampleWidth(const std::string& type) {
  if (type == "BYTE") return 1;
  if (type == "WORD" || type == "SMALLINT") return 2;
  if (type == "INTEGER" || type == "SINGLE") return 4;
  if (type == "COMP" || type == "DOUBLE") return 8;
  return 0;
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// 32-bit integer and float samples become WORD: BZero + BScale x value; floats that all lie
// in [0, 1] are scaled to the full range; rounded, clamped, NaN to 0. In place, front to back.
void ConvertWideSamples(TImgRec& image, std::uint8_t* data, std::size_t n) {
  const bool swap = image.SwapBytes;
  const bool isFloat = image.FileDataType == "SINGLE";
  auto value = [&](std::size_t i) {
    std::uint32_t bits = LoadLong(data + 4 * i, swap);
    double stored;
    if (isFloat) {
      float f;
      std::memcpy(&f, &bits, 4);
      stored = f;
    } else {
      stored = double(std::int32_t(bits));
    }
    return image.BZero + image.BScale * stored;
  };
  double scale = 1.0;
  if (isFloat) {
    bool unitRange = true;
    // This pass must finish before the first write, because the output overwrites the input.
    // Infinities and NaN do not count against the unit range. If all values fit, 0.2 becomes
    // 13107; a single 1.5 leaves the whole frame unscaled.
    for (std::size_t i = 0; i < n && unitRange; ++i) {
      double v = value(i);
      if (std::isfinite(v) && (v < 0.0 || v > 1.0)) unitRange = false;
    }
    if (unitRange) scale = 65535.0;
  }
  auto* out = reinterpret_cast<std::uint16_t*>(data);
  // Output i ends at byte 2i + 1 while the next input starts at 4i + 4, so no unread sample is
  // overwritten.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t s = RoundToSample(value(i) * scale);
    std::memcpy(out + i, &s, 2);
  }
}

// Turns three consecutive planes into pixel triples, through a copy of the whole frame because
// targets overlap unread sources. With 2 pixels, R0 R1 G0 G1 B0 B1 becomes R0 G0 B0 R1 G1 B1:
// target 1 takes source 1 x 2 + 0 = 2.
void InterleavePlanes(std::uint8_t* data, std::size_t pixels, int width) {
  std::vector<std::uint8_t> planes(data, data + pixels * 3 * std::size_t(width));
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) {
      std::memcpy(data + (p * 3 + std::size_t(c)) * width, planes.data() + (std::size_t(c) * pixels + p) * width,
                  std::size_t(width));
    }
  }
}

}  // namespace

std::string UpperExtension(const std::string& fileName) {
  auto slash = fileName.find_last_of('/');
  auto dot = fileName.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/a.b/c" has no extension, while
  // "x.fits.gz" yields ".GZ".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = fileName.substr(dot);
  for (char& c : ext) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return ext;
}

std::string BareName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::int64_t ImageDataSize(std::int64_t width, std::int64_t height, std::int64_t bytesPerPixel) {
  std::int64_t size = 0;
  // Overflow saturates, so an absurd header gives a huge size rather than a wrapped small or
  // negative one.
  if (__builtin_mul_overflow(width, height, &size) ||
      __builtin_mul_overflow(size, bytesPerPixel, &size)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return size;
}

void SetRasterNeutralFields(TImgRec& image) {
  image.ColourPlanes = false;
  image.FlipRows = false;
  image.BZero = 0.0;
  image.BScale = 1.0;
  image.DataMin = 1.0;
  image.DataMax = -1.0;
}

bool DescribeImage(const std::string& fileName, TImgRec& image, bool showMessages) {
  image.Loaded = false;
  image.FileName = " -";
  image.HasBZero = false;
  if (!IsFile(fileName)) return false;
  std::string ext = UpperExtension(fileName);
  if (IsCompressedFITSName(fileName)) ext = ".FITS";  // .fits.gz, .fz: a second extension
  // This is a substring search, so ".JPE" passes without a message and falls through to the end,
  // whereas ".GIF" is reported.
  if (ext.empty() || std::string(kSupportedList).find(ext) == std::string::npos) {
    ShowMessage("Files *" + ext + " are not supported.");
    return false;
  }
  for (const auto& row : kReaders) {
    if (ext == row.extension) {
      try {
        row.reader(fileName, image, showMessages);
      } catch (...) {
        // A reader may fail after it has marked the record loaded.
        image.Loaded = false;
        image.Bitmap.reset();
        throw;
      }
      return image.Loaded;
    }
  }
  return false;  // a mere part of a listed extension: no reader
}

void LoadAndTransformImage(const std::string& fileName, TImgRec& image, PixelBuffer& buffer,
                           int ConvertToBits, bool allocateBuffer, bool showMessages) {
  if (!DescribeImage(fileName, image, showMessages)) {
    if (!image.Loaded) image.Bitmap.reset();
    return;
  }
  try {
    ReadAndConvertPixels(image, buffer, ConvertToBits, allocateBuffer);
  } catch (...) {
    image.Loaded = false;
    image.Bitmap.reset();
    throw;
  }
  // ReadAndConvertPixels can return normally with Loaded cleared, and then the buffer holds no
  // frame to count.
  if (image.Loaded) ComputeHistogramLevels(image, buffer);
}

void ReadAndConvertPixels(TImgRec& image, PixelBuffer& buffer, int ConvertToBits,
                          bool allocateBuffer) {
  // DataType is the type meant for the finished buffer; FileDataType keeps describing the stored
  // samples and steers the conversions below.
  if (ConvertToBits == 0) {
    image.DataType = image.FileDataType;
  } else if (ConvertToBits == 8) {
    image.DataType = "BYTE";
  } else if (ConvertToBits == 16) {
    image.DataType = "WORD";
  } else {
    image.Loaded = false;
    image.Bitmap.reset();
    ShowMessage("Inavalid parameter ConvertToBits in procedure LoadAndTransformImage");
    return;
  }
  if (DeliversFITSPixels(image)) {
    ReadFITSLibraryPixels(image, buffer, ConvertToBits, allocateBuffer);
    return;
  }
  const std::string name = BareName(image.FileName);
  const std::string& type = image.FileDataType;
  const int storedWidth = SampleWidth(type);
  if (image.Width <= 0 || image.Height <= 0 || (image.Channels != 1 && image.Channels != 3) ||
      storedWidth == 0) {
    image.Loaded = false;
    image.Bitmap.reset();
    throw IoError("File " + name + " has an invalid image size (" + std::to_string(image.Width) + " x " +
                  std::to_string(image.Height) + ", " + std::to_string(image.Channels) + " channels).");
  }
  const std::size_t n = std::size_t(image.Width) * std::size_t(image.Height) * std::size_t(image.Channels);
  const std::size_t dataSize = n * std::size_t(storedWidth);
  // The sign test comes first because the cast would turn a negative size into a huge one. A 100 x
  // 50 frame with 3 channels of WORD has n = 15000 and must declare 30000 bytes.
  if (image.DataSize < 0 || std::size_t(image.DataSize) != dataSize) {
    image.Loaded = false;
    image.Bitmap.reset();
    throw IoError("File " + name + " has an inconsistent image size.");
  }
  const std::string ext = UpperExtension(image.FileName);
  const bool decoded = ext == ".PNG" || ext == ".BMP" || ext == ".JPG" || ext == ".JPEG";

  // Check the file against the header before allocating what the header claims.
  std::unique_ptr<InputFile> file;
  if (!decoded) {
    file = std::make_unique<InputFile>(image.FileName);
    // Subtracting the offset avoids the overflow that offset + size could hit. With 30000 bytes
    // declared at offset 200, a file of 30100 bytes leaves 29900 and is refused.
    if (image.DataOffset < 0 || file->Size() - image.DataOffset < image.DataSize) {
      image.Loaded = false;
      throw IoError("File " + name + " is shorter than its image data.");
    }
  }

  std::size_t needed = dataSize;
  // Widening happens in place, so the buffer needs room for the result; the other conversions keep
  // or shrink the size.
  if (type == "BYTE" && ConvertToBits == 16) needed = 2 * dataSize;
  if (allocateBuffer) {
    buffer.Allocate(needed);
  } else if (buffer.Size() < needed) {
    image.Loaded = false;
    image.Bitmap.reset();
    throw IoError("File " + name + " is larger than the pixel buffer of the first frame (" +
                  std::to_string(needed) + " bytes needed, " + std::to_string(buffer.Size()) +
                  " available).");
  }

  std::uint8_t* data = buffer.Bytes();
  if (ext == ".PNG") {
    ReadPNGPixels(image, buffer);
  } else if (ext == ".BMP" || ext == ".JPG" || ext == ".JPEG") {
    ReadBitmapPixels(image, buffer);
    if (!image.Loaded) return;
  } else {
    file->ReadAt(image.DataOffset, data, dataSize);
    file.reset();
    // Counted before swapping and conversion change the stored values.
    CountFITSNullPixels(image, data, n);
  }

  int width = storedWidth;  // bytes a sample as the buffer now holds them
  if (image.SwapBytes && (type == "WORD" || type == "SMALLINT")) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t v = LoadWord(data + 2 * i, true);
      std::memcpy(data + 2 * i, &v, 2);
    }
  }
  // Runs after the swap, since the offset is added to machine-order values. With 32768, -32768
  // becomes 0 and 0 becomes 32768.
  if (ConvertToBits != 0 && type == "SMALLINT") {
    const std::int32_t offset = SignedSampleOffset(image);
    for (std::size_t i = 0; i < n; ++i) {
      std::int16_t v;
      std::memcpy(&v, data + 2 * i, 2);
      std::uint16_t s = OffsetSigned(v, offset);
      std::memcpy(data + 2 * i, &s, 2);
    }
  }
  if (ConvertToBits != 0 && (type == "INTEGER" || type == "SINGLE")) {
    ConvertWideSamples(image, data, n);
    image.BytesPerPixel /= 2;
    width = 2;
  }
  if (ConvertToBits == 16 && type == "BYTE") {
    image.BytesPerPixel *= 2;
    // Back to front, because sample i spreads over bytes 2i and 2i + 1; going forward, sample 0
    // would overwrite sample 1 unread. Values are not scaled: 200 stays 200.
    for (std::size_t i = n; i-- > 0;) {
      std::uint16_t s = data[i];
      std::memcpy(data + 2 * i, &s, 2);
    }
    width = 2;
  }
  // Also narrows what the steps above made 16-bit. The high byte is kept, so 4660 becomes 18;
  // writing byte i cannot touch input still to be read, which starts at 2i + 2.
  if (ConvertToBits == 8 && width == 2) {
    image.BytesPerPixel /= 2;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t s;
      std::memcpy(&s, data + 2 * i, 2);
      data[i] = std::uint8_t(s >> 8);
    }
    width = 1;
  }
  // Needs the final sample width, and must come before the row flip, which moves whole rows of
  // interleaved pixels.
  if (image.ColourPlanes && image.Channels == 3) {
    InterleavePlanes(data, std::size_t(image.Width) * std::size_t(image.Height), width);
  }
  const int rowWidth = image.DataType == "BYTE" ? 1 : (image.DataType == "WORD" || image.DataType == "SMALLINT") ? 2 : 0;
  if (image.FlipRows && rowWidth != 0) {
    const std::size_t rowBytes = std::size_t(image.Width) * std::size_t(image.Channels) * std::size_t(rowWidth);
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
  if (image.DataType != "BYTE" && image.DataType != "WORD") {
    image.DarkLevels.fill(0);
    image.BrightLevels.fill(0);
    return;
  }
  std::vector<std::int64_t> count(65536, 0);
  const std::int64_t area = std::int64_t(image.Width) * image.Height;
  if (image.DataType == "BYTE") {
    const std::uint8_t* p = pixels.Bytes();
    for (std::int64_t i = 0; i < area; ++i) ++count[p[i]];
  } else {
    const std::uint16_t* p = pixels.Words();
    const std::int64_t samples = area * image.Channels;
    for (std::int64_t i = 0; i < samples; ++i) ++count[p[i]];
  }
  const std::int64_t N = area - count[0];
  static constexpr double kDivisors[8] = {0, 5, 10, 100, 1000, 10000, 100000, 1000000};
  double T[8] = {};
  // Thresholds are fractions of N, the count of non-zero samples in a one-channel frame. N = 1000
  // gives 200, 100, 10, 1 and then zeros; a zero threshold leaves its level at 0 or 65535.
  for (int k = 1; k < 8; ++k) T[k] = RoundHalfEven(double(N) / kDivisors[k]);
  image.DarkLevels.fill(0);
  image.BrightLevels.fill(65535);
  if (count[0] == area) return;
  std::int64_t S = 0;
  for (std::int32_t v = 1; v <= 65535; ++v) {
    S += count[std::size_t(v)];
    // Ends at the lowest value above 0 that occurs, 300 if nothing lies below it; if 1 itself
    // occurs it stays 0.
    if (S == 0) image.DarkLevels[0] = v + 1;
    for (int k = 1; k < 8; ++k) {
      // Ends one below the value at which the running count reaches the threshold: with T[1] = 200
      // reached at 350, the level is 349.
      if (double(S) < T[k]) image.DarkLevels[std::size_t(k)] = v;
    }
  }
  S = 0;
  // The same walk from the top: level 0 ends at the highest value present, the others one above
  // the value where their count is reached.
  for (std::int32_t v = 65535; v >= 1; --v) {
    S += count[std::size_t(v)];
    if (S == 0) image.BrightLevels[0] = v - 1;
    for (int k = 1; k < 8; ++k) {
      if (double(S) < T[k]) image.BrightLevels[std::size_t(k)] = v;
    }
  }
}

}  // namespace framestack
