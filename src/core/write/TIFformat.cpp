/*
 * Saves an RGB image as a 16-bit little-endian TIFF in one call: after the size checks, a prebuilt
 * 192-byte header and the pixel buffer go to a randomly named temporary file, which is renamed
 * over the target. Until that file is open a failure simply throws; after that the outcome is
 * gathered in ok and error, so that closing and cleanup happen in one place.
 */
#include "core/write/TIFformat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include <bit>

#include "core/Messages.h"

namespace framestack {

namespace {

void PutShort(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v & 0xFF);
  p[1] = std::uint8_t(v >> 8);
}
void PutLong(std::uint8_t* p, std::uint32_t v) {
  PutShort(p, std::uint16_t(v & 0xFFFF));
  PutShort(p + 2, std::uint16_t(v >> 16));
}

constexpr std::size_t kHeaderSize = 192;

void BuildHeader(std::uint8_t* h, std::uint32_t width, std::uint32_t height) {
  std::memset(h, 0, kHeaderSize);
  h[0] = 'I';
  h[1] = 'I';
  PutShort(h + 2, 42);
  PutLong(h + 4, 8);
  PutShort(h + 8, 13);
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // Entries are in ascending tag order, as TIFF asks. 170, 176 and 184 point at data stored
  // further down in this header. The 32-bit width * height * 6 cannot wrap, because
  // SaveImageToTIFF has already refused larger products.
  const Entry entries[13] = {
      {256, 4, 1, width},   {257, 4, 1, height}, {258, 3, 3, 170},
      {259, 3, 1, 1},       {262, 3, 1, 2},      {273, 4, 1, 192},
      {277, 3, 1, 3},       {278, 4, 1, height}, {279, 4, 1, width * height * 6},
      {282, 5, 1, 176},     {283, 5, 1, 184},    {284, 3, 1, 1},
      {296, 3, 1, 1},
  };
  std::uint8_t* p = h + 10;
  for (const Entry& e : entries) {
    PutShort(p, e.tag);
    PutShort(p + 2, e.type);
    PutLong(p + 4, e.count);
    if (e.type == 3 && e.count == 1) {
      PutShort(p + 8, std::uint16_t(e.value));
    } else {
      PutLong(p + 8, e.value);
    }
    p += 12;
  }
  PutLong(h + 166, 0);
  PutShort(h + 170, 16);
  PutShort(h + 172, 16);
  PutShort(h + 174, 16);
  PutLong(h + 176, 1);
  PutLong(h + 180, 1);
  PutLong(h + 184, 1);
  PutLong(h + 188, 1);
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked; the pointer and size then move on by what was taken.
    ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= std::size_t(done);
  }
  return true;
}

}  // namespace

void SaveImageToTIFF(const Rgb16* pixels, std::int32_t width, std::int32_t height,
                     const std::string& fileName) {
  auto failure = [&](const std::string& reason) {
    return IoError("Soubor " + fileName + " nelze zapsat: " + reason);
  };
  if (width < 1 || height < 1) throw failure("invalid image size");
  const std::uint64_t pixelBytes = std::uint64_t(width) * std::uint64_t(height) * 6;
  if (pixelBytes > 0xFFFFFFFFull) throw failure("the image is too large for a TIFF file");

  std::uint8_t header[kHeaderSize];
  BuildHeader(header, std::uint32_t(width), std::uint32_t(height));

  // Written beside the target and renamed over it when complete, so a failure never leaves
  // a partial file and never destroys an older one.
  std::random_device rd;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
    temp = fileName + ".part-" + std::to_string(rd());
    // O_EXCL makes an existing file fail with EEXIST, which only calls for another random name;
    // any other error ends the loop.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw failure(std::strerror(errno));

  static_assert(sizeof(Rgb16) == 6 && std::endian::native == std::endian::little,
                "the pixel buffer is written as it lies in memory");
  bool ok = WriteAll(fd, header, kHeaderSize) &&
            WriteAll(fd, reinterpret_cast<const std::uint8_t*>(pixels), std::size_t(pixelBytes));
  // errno is saved at once, because close and unlink may overwrite it before the message is built.
  int error = ok ? 0 : errno;
  // close runs even after a failed write, but its own error counts only if none came earlier.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), fileName.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    throw failure(std::strerror(error));
  }
}

}  // namespace framestack
