/*
 * Encodes RGB pixels as a PNG in memory with libpng, then writes the bytes through a PendingFile.
 * A libpng failure therefore happens before any file is opened, and both kinds of failure end in
 * one message and false.
 */
#include "cli/PreviewPng.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "core/base/Messages.h"
#include "core/base/TempFiles.h"

namespace framestack::cli {
namespace {

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void NoFlush(png_structp) {}

// The PNG file in memory; false when libpng fails.
bool EncodePng(const std::vector<std::uint8_t>& rgb, std::int32_t width, std::int32_t height,
               std::vector<std::uint8_t>& out) {
  // With null error handlers libpng reports an error by jumping to the setjmp point below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // Built before setjmp, so that a jump back never skips its destructor. Row y starts at y * width
  // * 3: with width 4, row 2 starts at byte 24. rgb must hold height such rows.
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (std::int32_t y = 0; y < height; ++y)
    rows[std::size_t(y)] =
        const_cast<png_bytep>(rgb.data() + std::size_t(y) * std::size_t(width) * 3);
  // Must come before the first libpng call that can fail; a jump lands here and frees both
  // structs.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, AppendBytes, NoFlush);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WritePreviewPng(const std::string& path, const std::vector<std::uint8_t>& rgb,
                     std::int32_t width, std::int32_t height) {
  auto fail = [&](const std::string& reason) {
    ShowMessage(Text(Msg::OutPreviewCannotWrite, path, reason));
    return false;
  };
  std::vector<std::uint8_t> encoded;
  if (!EncodePng(rgb, width, height, encoded)) return fail(Text(Msg::ReasonLibpng));
  try {
    // Unnamed until complete: an older preview stays whole, and a killed run leaves nothing.
    PendingFile file(path);
    file.Write(encoded.data(), encoded.size());
    file.Commit();
  } catch (const PendingFileError& e) {
    return fail(e.Reason());
  }
  return true;
}

}  // namespace framestack::cli
