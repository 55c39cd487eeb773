// JPEG files decoded by libjpeg-turbo, whose error exit longjmps back into DecodeJpegFrame, a
// frame that holds no object with a destructor.
#include "core/io/jpeg/JPEGDecoder.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "core/base/Catalogue.h"

namespace framestack {
namespace {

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
      std::snprintf(request->message, sizeof request->message, "%s",
                    Text(Msg::ReasonHeaderLargerThanFile).c_str());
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
    std::snprintf(request->message, sizeof request->message, "%s",
                  Text(Msg::ReasonNotEnoughMemory).c_str());
    return;
  }
  while (info.output_scanline < info.output_height) {
    const std::size_t row = info.output_scanline;
    if (!GrowPixels(bitmap, (row + 1) * stride, full)) {
      jpeg_destroy_decompress(&info);
      request->status = kJpegDamaged;
      std::snprintf(request->message, sizeof request->message, "%s",
                  Text(Msg::ReasonNotEnoughMemory).c_str());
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

}  // namespace

DecodeOutcome DecodeJpeg(const std::string& path, TBitmap& bitmap, bool headerOnly) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) return Damaged(Text(Msg::ReasonCannotOpen));
  JpegRequest request{};
  request.file = file.get();
  request.fileSize = FileSize(file.get());
  request.bitmap = &bitmap;
  request.headerOnly = headerOnly;
  DecodeJpegFrame(&request);
  if (request.status == kJpegDamaged) {
    bitmap.Pixels.clear();
    return Damaged(request.message[0] != '\0' ? std::string(request.message)
                                             : Text(Msg::ReasonLibjpeg));
  }
  DecodeOutcome outcome;
  outcome.width = request.width;
  outcome.height = request.height;
  outcome.bitsPerPixel = request.bitsPerPixel;
  if (request.status == kJpegUnsupported) outcome.status = Decoded::Unsupported;
  return outcome;
}

}  // namespace framestack
