// BMP and JPEG reader: describes a bitmap file from its decoder (BMPDecoder.cpp here, the JPEG
// decoder in io/jpeg) and delivers its pixels.
#include "core/io/bmp/BMP_JPEGformat.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "core/base/Messages.h"
#include "core/base/Paths.h"
#include "core/io/frame/BitmapDecode.h"
#include "core/io/jpeg/JPEGDecoder.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {
namespace {

enum class BitmapKind { None, Bmp, Jpeg };

// The format table sends ".BMP", ".JPG" and ".JPEG" here.
BitmapKind BitmapKindOf(const std::string& fileName) {
  const std::string extension = UpperExtension(fileName);
  if (extension == ".BMP") return BitmapKind::Bmp;
  if (extension == ".JPG" || extension == ".JPEG") return BitmapKind::Jpeg;
  return BitmapKind::None;
}

// decode false: the header alone, for a series check; the picture is decoded when the frame
// is loaded, so that each frame is decoded once per run.
void DescribeBitmap(const std::string& fileName, TImgRec& image, bool decode) {
  image.Loaded = true;
  image.ErrorText.clear();
  image.Bitmap = std::make_shared<TBitmap>();
  std::error_code error;
  if (!std::filesystem::exists(fileName, error)) {
    image.Loaded = false;
    image.ErrorText = Text(Msg::BitmapNotFound);
    image.Bitmap.reset();
    return;
  }
  DecodeOutcome outcome;
  outcome.status = Decoded::Unsupported;
  const BitmapKind kind = BitmapKindOf(fileName);
  switch (kind) {
    case BitmapKind::Bmp:
      outcome = DecodeBmp(fileName, *image.Bitmap, !decode);
      break;
    case BitmapKind::Jpeg:
      outcome = DecodeJpeg(fileName, *image.Bitmap, !decode);
      break;
    case BitmapKind::None:
      break;
  }
  const std::string name = BareName(fileName);
  if (outcome.status == Decoded::Damaged) {
    image.Loaded = false;
    image.ErrorText = Text(Msg::LoadCannotDecode, name, outcome.reason);
    image.Bitmap.reset();
    throw IoError(image.ErrorText);
  }

  image.FileName = fileName;
  image.Width = outcome.width;
  image.Height = outcome.height;
  image.FileDataType = SampleKindText(SampleKind::Byte);
  SetPixelsFromStep(image);
  const std::int32_t bitsPerPixel = outcome.status == Decoded::Ok ? outcome.bitsPerPixel : 0;
  if (!decode) image.Bitmap.reset();
  if (bitsPerPixel == 8) {
    image.Channels = 1;
  } else if (bitsPerPixel == 24 || bitsPerPixel == 32) {
    image.Channels = 3;
  } else {
    image.Loaded = false;
    // A CMYK or YCCK JPEG is no pixel format of a bitmap.
    image.ErrorText = Text(
        kind == BitmapKind::Jpeg ? Msg::JpegUnsupportedColourSpace : Msg::BmpUnsupportedPixelFormat,
        name);
    image.Bitmap.reset();
    AddRefusal(image, image.ErrorText);
  }
  image.BytesPerPixel = image.Channels;
  image.DataSize = ImageDataSize(image.Width, image.Height, image.BytesPerPixel);
  image.SwapBytes = false;
  SetRasterNeutralFields(image);
}

}  // namespace

void ReadBitmapInfo(const std::string& fileName, TImgRec& image) {
  DescribeBitmap(fileName, image, true);
}

void ReadBitmapHeader(const std::string& fileName, TImgRec& image) {
  DescribeBitmap(fileName, image, false);
}

void ReadBitmapPixels(TImgRec& image, PixelBuffer& buffer) {
  image.Loaded = false;
  // Taken out of the record, so that it is released on every path.
  const std::shared_ptr<TBitmap> bitmap = std::move(image.Bitmap);
  image.Bitmap.reset();
  if (!bitmap) return;

  const std::int32_t bits = bitmap->BitsPerPixel;
  const bool layoutMatches =
      bitmap->Width == image.Width && bitmap->Height == image.Height &&
      ((bits == 8 && image.Channels == 1) || ((bits == 24 || bits == 32) && image.Channels == 3)) &&
      image.BytesPerPixel == image.Channels &&
      bitmap->Pixels.size() >= bitmap->Stride * std::size_t(bitmap->Height);
  if (!layoutMatches || image.DataSize < 0 || buffer.Size() < std::uint64_t(image.DataSize)) {
    throw IoError(Text(Msg::LoadCannotDecode, BareName(image.FileName),
                       Text(Msg::ReasonPictureDoesNotFit)));
  }
  image.Loaded = true;
  const std::size_t width = std::size_t(image.Width);
  const std::size_t outRow = width * std::size_t(image.BytesPerPixel);
  std::uint8_t* out = buffer.Bytes();
  for (std::int32_t i = 0; i < image.Height; ++i, out += outRow) {
    const std::uint8_t* row = bitmap->ScanLine(i);
    if (bits == 8) {
      std::memcpy(out, row, outRow);
      continue;
    }
    const std::size_t step = std::size_t(bits / 8);  // B, G, R or B, G, R, x
    for (std::size_t j = 0; j < width; ++j) {
      out[3 * j] = row[step * j + 2];
      out[3 * j + 1] = row[step * j + 1];
      out[3 * j + 2] = row[step * j];
    }
  }
}

}  // namespace framestack
