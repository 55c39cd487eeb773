#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/Rgb16.h"

namespace framestack {

// Writes width x height Rgb16 pixels as a 16-bit RGB little-endian TIFF, pixels at byte 192.
// The file appears under its name only when complete (see PendingFile); on failure
// IoError("Soubor <path> nelze zapsat: <reason>") is thrown and an older file is untouched.
void SaveImageToTIFF(const Rgb16* pixels, std::int32_t width, std::int32_t height,
                     const std::string& fileName);

// The same for grey samples: a 16-bit one-channel (BlackIsZero) TIFF, samples at byte 192.
void SaveGreyImageToTIFF(const std::uint16_t* samples, std::int32_t width, std::int32_t height,
                         const std::string& fileName);

// The same file written a group of rows at a time, in any order and from any thread, so a
// run can store each part of its result as soon as it is finished. Until Commit links it into
// place the file has no name (or a hidden one that the next run sweeps), so even a process
// killed outright leaves nothing that looks like a result; destroyed uncommitted, it goes and
// an older file of the target's name stays as it was.
class PendingFile;

class TiffResultFile {
 public:
  // Creates the temporary file and writes the header; throws IoError as SaveImageToTIFF.
  TiffResultFile(const std::string& fileName, std::int32_t width, std::int32_t height);
  ~TiffResultFile();
  TiffResultFile(const TiffResultFile&) = delete;
  TiffResultFile& operator=(const TiffResultFile&) = delete;

  // Writes rows firstRow .. firstRow + rows - 1 (width pixels each). Safe to call from
  // several threads at once for different rows.
  void WriteRows(std::int32_t firstRow, std::int32_t rows, const Rgb16* pixels) const;

  // Closes the file and puts it in place over the target.
  void Commit();

 private:
  std::string fileName_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::unique_ptr<PendingFile> file_;
};

}  // namespace framestack
