// BMP and JPEG reader. BMP files are decoded here; JPEG files by libjpeg-turbo, whose error
// exit longjmps back into DecodeJpegFrame, a frame that holds no object with a destructor.
#include "core/io/bmp/BMP_JPEGformat.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "core/base/Messages.h"
#include "core/io/Formats.h"
#include "core/io/IOGraphics.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {
namespace {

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

DecodeOutcome Damaged(std::string reason) {
  DecodeOutcome outcome;
  outcome.status = Decoded::Damaged;
  outcome.reason = std::move(reason);
  return outcome;
}

std::uint64_t FileSize(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(file);
  std::rewind(file);
  return size > 0 ? std::uint64_t(size) : 0;
}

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

// headerOnly: everything the header tells (size, pixel format, whether the pixel data fit the
// file) without reading the pixel data.
DecodeOutcome DecodeBmp(const std::string& path, TBitmap& bitmap, bool headerOnly) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) return Damaged("the file cannot be opened");
  const std::uint64_t fileSize = FileSize(file.get());

  // File header, the largest info header (V5) and the three masks that may follow a short one.
  std::uint8_t header[kFileHeaderBytes + 124 + 12] = {};
  const std::size_t got = std::fread(header, 1, sizeof header, file.get());
  if (got < 2 || header[0] != 'B' || header[1] != 'M') return Damaged("not a BMP file");
  if (got < kFileHeaderBytes + 4) return Damaged("the file ends inside its header");
  const std::uint64_t pixelOffset = U32At(header + 10);
  const std::uint32_t infoSize = U32At(header + 14);
  if (infoSize < 12 || kFileHeaderBytes + infoSize > fileSize) {
    return Damaged("the file ends inside its header");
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
    return Damaged("the image size in its header is invalid");
  }
  const bool bottomUp = signedHeight > 0;
  const std::int32_t height = bottomUp ? signedHeight : -signedHeight;
  outcome.width = width;
  outcome.height = height;

  bool supported =
      (bitsPerPixel == 8 || bitsPerPixel == 24 || bitsPerPixel == 32) && compression == kBiRgb;
  if (bitsPerPixel == 32 && compression == kBiBitfields) {
    // The masks follow a 40-byte header, and are part of the longer ones.
    if (kFileHeaderBytes + 40 + 12 > got) return Damaged("the file ends inside its header");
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
    return Damaged("its pixel data extend past the end of the file");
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
    return Damaged("its pixel data cannot be read");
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

// --- JPEG ------------------------------------------------------------------------------

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// libjpeg recovers from corrupt data with a warning and fills the rest of the picture with
// grey; such a frame would silently spoil a stack, so those warnings are failures here.
void OnJpegMessage(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  switch (info->err->msg_code) {
    case JWRN_ADOBE_XFORM:
    case JWRN_JFIF_MAJOR:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_BOGUS_ICC:
      return;
    default:
      OnJpegError(info);
  }
}

void OnJpegOutput(j_common_ptr) {}

enum JpegStatus { kJpegOk, kJpegUnsupported, kJpegDamaged };

struct JpegRequest {
  std::FILE* file;
  std::uint64_t fileSize;
  TBitmap* bitmap;
  bool headerOnly;
  int status;
  int bitsPerPixel;
  std::int32_t width;
  std::int32_t height;
  char message[JMSG_LENGTH_MAX];
};

// No exception may leave, since the caller's frame must reach jpeg_destroy_decompress.
bool GrowPixels(TBitmap* bitmap, std::size_t needed, std::size_t full) noexcept {
  if (bitmap->Pixels.size() >= needed) return true;
  try {
    bitmap->Pixels.resize(std::min(full, std::max(needed, 2 * bitmap->Pixels.size())));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A picture much larger than its file could be a hostile header; its memory is then taken
// as rows arrive, so that a file cut short fails before much is allocated.
constexpr std::uint64_t kPlausibleBytesPerFileByte = 1024;
// Below this, any claim is taken at its word (a 10000 x 6000 progressive colour picture).
constexpr std::uint64_t kAlwaysPlausibleBytes = std::uint64_t(256) << 20;

// No object with a destructor may live in this frame (see the top of the file).
void DecodeJpegFrame(JpegRequest* request) {
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  std::memset(&info, 0, sizeof info);
  info.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = OnJpegError;
  errors.pub.emit_message = OnJpegMessage;
  errors.pub.output_message = OnJpegOutput;
  errors.message[0] = '\0';
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    request->status = kJpegDamaged;
    std::memcpy(request->message, errors.message, sizeof request->message);
    return;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, request->file);
  jpeg_read_header(&info, TRUE);
  request->width = std::int32_t(info.image_width);
  request->height = std::int32_t(info.image_height);
  int bitsPerPixel = 0;
  switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      info.out_color_space = JCS_GRAYSCALE;
      bitsPerPixel = 8;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      info.out_color_space = JCS_EXT_BGR;  // the byte order of a 24-bit bitmap
      bitsPerPixel = 24;
      break;
    default:  // CMYK, YCCK and unknown colour spaces
      jpeg_destroy_decompress(&info);
      request->status = kJpegUnsupported;
      return;
  }
  if (jpeg_has_multiple_scans(&info)) {
    // A progressive picture is decoded into coefficient buffers for the whole image, taken
    // at once when decoding starts; a header must not make them far larger than the file.
    std::uint64_t coefficientBytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
      coefficientBytes += std::uint64_t(info.comp_info[c].width_in_blocks) *
                          std::uint64_t(info.comp_info[c].height_in_blocks) * sizeof(JBLOCK);
    }
    if (coefficientBytes > kAlwaysPlausibleBytes &&
        coefficientBytes > request->fileSize * kPlausibleBytesPerFileByte) {
      jpeg_destroy_decompress(&info);
      request->status = kJpegDamaged;
      std::snprintf(request->message, sizeof request->message,
                    "the picture in its header is larger than the file can hold");
      return;
    }
  }
  request->bitsPerPixel = bitsPerPixel;
  // A header that claims far more than the file can hold is decoded all the same, so that its
  // damage is reported when the series is checked rather than after a size comparison.
  const std::uint64_t claimed =
      std::uint64_t(info.image_width) * info.image_height * std::uint64_t(bitsPerPixel / 8);
  if (request->headerOnly && claimed <= request->fileSize * kPlausibleBytesPerFileByte) {
    jpeg_destroy_decompress(&info);
    request->status = kJpegOk;
    return;
  }
  jpeg_start_decompress(&info);
  const std::size_t stride = std::size_t(info.output_width) * std::size_t(info.output_components);
  const std::size_t full = stride * info.output_height;
  const std::size_t upFront =
      full <= request->fileSize * kPlausibleBytesPerFileByte ? full : std::min(full, stride);
  TBitmap* bitmap = request->bitmap;
  if (!GrowPixels(bitmap, upFront, full)) {
    jpeg_destroy_decompress(&info);
    request->status = kJpegDamaged;
    std::snprintf(request->message, sizeof request->message, "not enough memory");
    return;
  }
  while (info.output_scanline < info.output_height) {
    const std::size_t row = info.output_scanline;
    if (!GrowPixels(bitmap, (row + 1) * stride, full)) {
      jpeg_destroy_decompress(&info);
      request->status = kJpegDamaged;
      std::snprintf(request->message, sizeof request->message, "not enough memory");
      return;
    }
    JSAMPROW rowStart = bitmap->Pixels.data() + row * stride;
    jpeg_read_scanlines(&info, &rowStart, 1);
  }
  jpeg_finish_decompress(&info);
  bitmap->Width = std::int32_t(info.output_width);
  bitmap->Height = std::int32_t(info.output_height);
  bitmap->BitsPerPixel = bitsPerPixel;
  bitmap->Stride = stride;
  jpeg_destroy_decompress(&info);
  request->status = kJpegOk;
}

DecodeOutcome DecodeJpeg(const std::string& path, TBitmap& bitmap, bool headerOnly) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) return Damaged("the file cannot be opened");
  JpegRequest request{};
  request.file = file.get();
  request.fileSize = FileSize(file.get());
  request.bitmap = &bitmap;
  request.headerOnly = headerOnly;
  DecodeJpegFrame(&request);
  if (request.status == kJpegDamaged) {
    bitmap.Pixels.clear();
    return Damaged(request.message[0] != '\0' ? request.message : "libjpeg error");
  }
  DecodeOutcome outcome;
  outcome.width = request.width;
  outcome.height = request.height;
  outcome.bitsPerPixel = request.bitsPerPixel;
  if (request.status == kJpegUnsupported) outcome.status = Decoded::Unsupported;
  return outcome;
}

enum class BitmapKind { None, Bmp, Jpeg };

// The format table's row for the name: the one ".BMP" row, or one of the JPEG rows.
BitmapKind BitmapKindOf(const std::string& fileName) {
  const FormatRow* row = FindFormat(fileName);
  if (!row || row->Reader != ReadBitmapInfo) return BitmapKind::None;
  return row->Extension == ".BMP" ? BitmapKind::Bmp : BitmapKind::Jpeg;
}

// decode false: the header alone, for a series check; the picture is decoded when the frame
// is loaded, so that each frame is decoded once per run.
void DescribeBitmap(const std::string& fileName, TImgRec& image, bool showMessages, bool decode) {
  image.Loaded = true;
  image.ErrorText.clear();
  image.Bitmap = std::make_shared<TBitmap>();
  std::error_code error;
  if (!std::filesystem::exists(fileName, error)) {
    image.Loaded = false;
    image.ErrorText = "File not found.";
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
    image.ErrorText = "File " + name + " cannot be decoded: " + outcome.reason;
    image.Bitmap.reset();
    throw IoError(image.ErrorText);
  }

  image.FileName = fileName;
  image.Width = outcome.width;
  image.Height = outcome.height;
  image.FileDataType = SampleKindText(SampleKind::Byte);
  image.DataOffset = -1;
  const std::int32_t bitsPerPixel = outcome.status == Decoded::Ok ? outcome.bitsPerPixel : 0;
  if (!decode) image.Bitmap.reset();
  if (bitsPerPixel == 8) {
    image.Channels = 1;
  } else if (bitsPerPixel == 24 || bitsPerPixel == 32) {
    image.Channels = 3;
  } else {
    image.Loaded = false;
    // The table words it: a CMYK or YCCK JPEG is no pixel format of a bitmap.
    const FormatRow* row = FindFormat(fileName);
    image.ErrorText =
        "File " + name +
        (row && row->Unsupported ? row->Unsupported : " has unsupported BMP pixel format.");
    image.Bitmap.reset();
    if (showMessages) ShowMessage(image.ErrorText);
  }
  image.BytesPerPixel = image.Channels;
  image.DataSize = ImageDataSize(image.Width, image.Height, image.BytesPerPixel);
  image.SwapBytes = false;
  SetRasterNeutralFields(image);
}

}  // namespace

void ReadBitmapInfo(const std::string& fileName, TImgRec& image, bool showMessages) {
  DescribeBitmap(fileName, image, showMessages, true);
}

void ReadBitmapHeader(const std::string& fileName, TImgRec& image, bool showMessages) {
  DescribeBitmap(fileName, image, showMessages, false);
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
    throw IoError("File " + BareName(image.FileName) +
                  " cannot be decoded: the picture does not fit the pixel buffer");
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
