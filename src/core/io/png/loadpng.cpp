// libpng's errors end in a longjmp. Everything between setjmp and the library calls lives in
// DecodeWithLibpng, a frame that holds only plain data, so the jump never skips a destructor.
#include "core/io/png/loadpng.h"

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/base/Catalogue.h"

namespace framestack {
namespace {

thread_local char lastError[256] = "";

void RecordError(const char* text) {
  std::snprintf(lastError, sizeof lastError, "%s", text);
}

void RecordError(framestack::Msg reason) { RecordError(framestack::Text(reason).c_str()); }

// png_error with a catalogue text: the text is copied before the jump leaves this frame.
[[noreturn]] void Fail(png_structp png, framestack::Msg reason) {
  RecordError(reason);
  png_longjmp(png, 1);
}

void OnLibpngError(png_structp png, png_const_charp message) {
  if (message != nullptr && message[0] != '\0') {
    RecordError(message);
  } else {
    RecordError(framestack::Msg::ReasonLibpng);
  }
  png_longjmp(png, 1);
}

void OnLibpngWarning(png_structp, png_const_charp) {}

// libpng's own reader says only "Read Error" when the file ends early.
void ReadFromFile(png_structp png, png_bytep data, std::size_t length) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, file) != length) {
    Fail(png, std::ferror(file) != 0 ? framestack::Msg::ReasonCannotRead
                                     : framestack::Msg::ReasonEndsInsideData);
  }
}

// Deflate cannot compress better than 1032 to 1; a header that claims more pixel data than
// that is a damaged or hostile file, refused before anyone allocates for it.
constexpr std::uint64_t MaxDeflateRatio = 1032;

struct DecodeRequest {
  bool infoOnly = false;
  int wantChannels = 0;  // 1 or 3
  int wantBits = 0;      // 8 or 16
  unsigned char* out = nullptr;
  int expectedWidth = 0;
  int expectedHeight = 0;
  std::uint64_t fileSize = 0;
  // Results.
  int width = 0;
  int height = 0;
  int bitDepth = 0;
  int channels = 0;
};

int StoredChannels(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_PALETTE:
      return 3;
    default:
      return 4;
  }
}

// No object with a destructor may live in this frame (see the top of the file).
int DecodeWithLibpng(std::FILE* file, DecodeRequest* request) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnLibpngError, OnLibpngWarning);
  if (png == nullptr) {
    RecordError(framestack::Msg::ReasonPngInit);
    return 0;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    RecordError(framestack::Msg::ReasonPngInit);
    return 0;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
  }
  png_set_read_fn(png, file, ReadFromFile);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int colourType = png_get_color_type(png, info);
  const int fileBits = png_get_bit_depth(png, info);
  const std::uint64_t storedBytes =
      std::uint64_t(height) * (std::uint64_t(png_get_rowbytes(png, info)) + 1);
  if (request->fileSize != 0 && storedBytes > request->fileSize * MaxDeflateRatio) {
    Fail(png, framestack::Msg::ReasonPngSizeLargerThanFile);
  }
  request->width = int(width);
  request->height = int(height);
  request->bitDepth = fileBits == 16 ? 16 : 8;
  request->channels = StoredChannels(colourType);

  if (!request->infoOnly) {
    if (request->expectedWidth > 0 && request->expectedHeight > 0 &&
        (width != png_uint_32(request->expectedWidth) ||
         height != png_uint_32(request->expectedHeight))) {
      Fail(png, framestack::Msg::ReasonPngSizeChanged);
    }
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY && fileBits < 8) png_set_expand_gray_1_2_4_to_8(png);
    // Transparency is not image data here; palette expansion turns tRNS into alpha.
    if ((colourType & PNG_COLOR_MASK_ALPHA) != 0 || colourType == PNG_COLOR_TYPE_PALETTE) {
      png_set_strip_alpha(png);
    }
    const bool colour = (colourType & PNG_COLOR_MASK_COLOR) != 0;
    if (request->wantChannels == 3 && !colour) png_set_gray_to_rgb(png);
    if (request->wantChannels == 1 && colour) png_set_rgb_to_gray_fixed(png, 1, -1, -1);
    if (request->wantBits == 8 && fileBits == 16) png_set_strip_16(png);
    if (request->wantBits == 16 && fileBits < 16) png_set_expand_16(png);
    if (request->wantBits == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const std::size_t rowBytes = std::size_t(width) * std::size_t(request->wantChannels) *
                                 std::size_t(request->wantBits / 8);
    if (png_get_channels(png, info) != request->wantChannels ||
        png_get_bit_depth(png, info) != request->wantBits ||
        png_get_rowbytes(png, info) != rowBytes) {
      Fail(png, framestack::Msg::ReasonPngLayout);
    }
    // With interlace handling, each pass is merged into the rows already in the buffer.
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 row = 0; row < height; ++row) {
        png_read_row(png, request->out + std::size_t(row) * rowBytes, nullptr);
      }
    }
    // Reading on to the end chunk catches a file cut short after its last row.
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return 1;
}

int RunDecode(const char* fileName, DecodeRequest* request) {
  if (fileName == nullptr) {
    RecordError(framestack::Msg::ReasonNoFileName);
    return 0;
  }
  std::FILE* file = std::fopen(fileName, "rb");
  if (file == nullptr) {
    RecordError(framestack::Msg::ReasonCannotOpen);
    return 0;
  }
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long size = std::ftell(file);
    if (size > 0) request->fileSize = std::uint64_t(size);
  }
  std::rewind(file);
  const int result = DecodeWithLibpng(file, request);
  std::fclose(file);
  return result;
}

int LoadPng(const char* fileName, void** buffer, int* width, int* height, int flags, int channels,
            int bits) {
  if (buffer == nullptr || *buffer == nullptr || width == nullptr || height == nullptr) {
    RecordError(framestack::Msg::ReasonNoBuffer);
    return 0;
  }
  if (flags != 0) {
    RecordError(framestack::Msg::ReasonUnknownFlags);
    return 0;
  }
  DecodeRequest request;
  request.wantChannels = channels;
  request.wantBits = bits;
  request.out = static_cast<unsigned char*>(*buffer);
  request.expectedWidth = *width;
  request.expectedHeight = *height;
  const int result = RunDecode(fileName, &request);
  if (result == 1) {
    *width = request.width;
    *height = request.height;
  }
  return result;
}

}  // namespace

int get_png_info(const char* fileName, int* width, int* height, int* bitDepth, int* channels) {
  DecodeRequest request;
  request.infoOnly = true;
  if (RunDecode(fileName, &request) != 1) return 0;
  if (width != nullptr) *width = request.width;
  if (height != nullptr) *height = request.height;
  if (bitDepth != nullptr) *bitDepth = request.bitDepth;
  if (channels != nullptr) *channels = request.channels;
  return 1;
}

int load_png_gray8(const char* fileName, void** buffer, int* width, int* height, int flags) {
  return LoadPng(fileName, buffer, width, height, flags, 1, 8);
}
int load_png_gray16(const char* fileName, void** buffer, int* width, int* height, int flags) {
  return LoadPng(fileName, buffer, width, height, flags, 1, 16);
}
int load_png_rgb8(const char* fileName, void** buffer, int* width, int* height, int flags) {
  return LoadPng(fileName, buffer, width, height, flags, 3, 8);
}
int load_png_rgb16(const char* fileName, void** buffer, int* width, int* height, int flags) {
  return LoadPng(fileName, buffer, width, height, flags, 3, 16);
}

const char* loadpng_last_error() {
  return lastError;
}

}  // namespace framestack
