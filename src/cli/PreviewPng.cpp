#include "cli/PreviewPng.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/Messages.h"

namespace framestack::cli {
namespace {
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
}  // namespace

bool WritePreviewPng(const std::string& path, const std::vector<std::uint8_t>& rgb,
                     std::int32_t width, std::int32_t height) {
  const std::filesystem::path target(path);
  const std::filesystem::path temp =
      target.parent_path() /
      ("." + target.filename().string() + "." + std::to_string(getpid()) + ".tmp");
  auto fail = [&](const std::string& reason) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    ShowMessage("Nahled " + path + " nelze zapsat: " + reason + ".");
    return false;
  };
  std::unique_ptr<FILE, FileCloser> file(std::fopen(temp.c_str(), "wb"));
  if (!file) return fail(std::strerror(errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return fail("libpng cannot start");
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (std::int32_t y = 0; y < height; ++y)
    rows[std::size_t(y)] =
        const_cast<png_bytep>(rgb.data() + std::size_t(y) * std::size_t(width) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("libpng error");
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fflush(file.get()) != 0 || std::ferror(file.get())) return fail(std::strerror(errno));
  if (std::fclose(file.release()) != 0) return fail(std::strerror(errno));
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) return fail(ec.message());
  return true;
}

}  // namespace framestack::cli
