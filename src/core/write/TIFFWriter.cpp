/*
 * Writes uncompressed little-endian 16-bit TIFFs as one 192-byte header followed by the samples as
 * they lie in memory. The header depends only on dimensions and channels, so it goes out first and
 * a row's place follows from its number. TiffResultFile holds a PendingFile from construction to
 * Commit, with WriteRows called in between; SaveImageToTIFF runs that sequence in one go, and
 * SaveGreyImageToTIFF uses a PendingFile directly.
 */
#include "core/write/TIFFWriter.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "core/base/Messages.h"
#include "core/base/TempFiles.h"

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

// Eight bytes of file header, a 2-byte entry count, 13 entries of 12 bytes and a 4-byte
// next-directory offset end at byte 170; six bytes of sample depths and two 8-byte resolutions
// bring it to 192.
constexpr std::size_t kHeaderSize = 192;

// channels: 3 (RGB) or 1 (grey, BlackIsZero).
void BuildHeader(std::uint8_t* h, std::uint32_t width, std::uint32_t height,
                 std::uint16_t channels = 3) {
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
  // TIFF wants the tags in ascending order. The samples form a single strip starting at byte 192,
  // and values too big for the 4-byte field are given as offsets into this header: 170, 176 and
  // 184.
  const Entry entries[13] = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, channels, channels == 1 ? 16u : 170u},
      {259, 3, 1, 1},
      {262, 3, 1, channels == 1 ? 1u : 2u},
      {273, 4, 1, 192},
      {277, 3, 1, channels},
      {278, 4, 1, height},
      {279, 4, 1, width * height * 2u * channels},
      {282, 5, 1, 176},
      {283, 5, 1, 184},
      {284, 3, 1, 1},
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
  if (channels == 3) {
    PutShort(h + 170, 16);
    PutShort(h + 172, 16);
    PutShort(h + 174, 16);
  }
  PutLong(h + 176, 1);
  PutLong(h + 180, 1);
  PutLong(h + 184, 1);
  PutLong(h + 188, 1);
}

bool WriteAllAt(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    // pwrite takes its own offset and leaves the shared file position alone, which lets several
    // threads write different rows through one descriptor.
    ssize_t done = ::pwrite(fd, data, size, off_t(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      // A zero return does not set errno, and the callers build their message from it.
      errno = ENOSPC;
      return false;
    }
    data += done;
    size -= std::size_t(done);
    offset += std::uint64_t(done);
  }
  return true;
}

IoError WriteFailure(const std::string& fileName, const std::string& reason) {
  return IoError(Text(Msg::WriteCannotWrite, fileName, reason));
}

}  // namespace

TiffResultFile::TiffResultFile(const std::string& fileName, std::int32_t width, std::int32_t height)
    : fileName_(fileName), width_(width), height_(height) {
  if (width < 1 || height < 1) throw WriteFailure(fileName, Text(Msg::ReasonInvalidImageSize));
  const std::uint64_t pixelBytes = std::uint64_t(width) * std::uint64_t(height) * 6;
  // The strip's byte count is a 32-bit field. An image of 30000 x 30000 needs 5,400,000,000 bytes
  // and is refused before any file is made.
  if (pixelBytes > 0xFFFFFFFFull)
    throw WriteFailure(fileName, Text(Msg::ReasonTooLargeForTiff));

  std::uint8_t header[kHeaderSize];
  BuildHeader(header, std::uint32_t(width), std::uint32_t(height));
  file_ = std::make_unique<PendingFile>(fileName);  // throws the same message
  if (!WriteAllAt(file_->Descriptor(), header, kHeaderSize, 0)) {
    // Saved first, as dropping the file may change errno.
    const int error = errno;
    file_.reset();
    throw WriteFailure(fileName, SystemErrorText(error));
  }
}

// Defined here because unique_ptr needs the full PendingFile type to delete it, and the header
// only declares that class.
TiffResultFile::~TiffResultFile() = default;

void TiffResultFile::WriteRows(std::int32_t firstRow, std::int32_t rows,
                               const Rgb16* pixels) const {
  static_assert(sizeof(Rgb16) == 6 && std::endian::native == std::endian::little,
                "the pixel buffer is written as it lies in memory");
  if (!file_) throw WriteFailure(fileName_, SystemErrorText(EBADF));
  if (rows <= 0) return;
  // Comparing rows with height_ first and then subtracting avoids the overflow that firstRow +
  // rows could cause.
  if (firstRow < 0 || rows > height_ || firstRow > height_ - rows)
    throw WriteFailure(fileName_, Text(Msg::ReasonRowsOutsideImage));
  const std::uint64_t rowBytes = std::uint64_t(width_) * 6;
  // With width 100 a row takes 600 bytes, so firstRow 10 starts at 192 + 6000 = 6192.
  if (!WriteAllAt(file_->Descriptor(), reinterpret_cast<const std::uint8_t*>(pixels),
                  std::size_t(rowBytes * std::uint64_t(rows)),
                  kHeaderSize + rowBytes * std::uint64_t(firstRow)))
    throw WriteFailure(fileName_, SystemErrorText(errno));
}

void TiffResultFile::Commit() {
  // Commit empties file_, so a second Commit or a later WriteRows ends here with EBADF.
  if (!file_) throw WriteFailure(fileName_, SystemErrorText(EBADF));
  // Whether it succeeds or not, the file is done with: a failed commit leaves no trace.
  std::unique_ptr<PendingFile> file = std::move(file_);
  file->Commit();
}

void SaveGreyImageToTIFF(const std::uint16_t* samples, std::int32_t width, std::int32_t height,
                         const std::string& fileName) {
  static_assert(std::endian::native == std::endian::little,
                "the samples are written as they lie in memory");
  if (width < 1 || height < 1) throw WriteFailure(fileName, Text(Msg::ReasonInvalidImageSize));
  const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * 2;
  if (bytes > 0xFFFFFFFFull)
    throw WriteFailure(fileName, Text(Msg::ReasonTooLargeForTiff));
  std::uint8_t header[kHeaderSize];
  BuildHeader(header, std::uint32_t(width), std::uint32_t(height), 1);
  PendingFile file(fileName);
  // A throw here leaves the file uncommitted, so the target is not replaced.
  if (!WriteAllAt(file.Descriptor(), header, kHeaderSize, 0) ||
      !WriteAllAt(file.Descriptor(), reinterpret_cast<const std::uint8_t*>(samples),
                  std::size_t(bytes), kHeaderSize))
    throw WriteFailure(fileName, SystemErrorText(errno));
  file.Commit();
}

void SaveImageToTIFF(const Rgb16* pixels, std::int32_t width, std::int32_t height,
                     const std::string& fileName) {
  TiffResultFile file(fileName, width, height);
  file.WriteRows(0, height, pixels);
  file.Commit();
}

}  // namespace framestack
