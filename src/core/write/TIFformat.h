#pragma once

#include <cstdint>
#include <string>

#include "core/image/MyGlobal.h"

namespace framestack {

// Writes width x height Rgb16 pixels as a 16-bit RGB little-endian TIFF, pixels at byte 192.
// The file is written beside the target and renamed over it only when complete; on failure
// IoError("Soubor <path> nelze zapsat: <reason>") is thrown and an older file is untouched.
void SaveImageToTIFF(const Rgb16* pixels, std::int32_t width, std::int32_t height,
                     const std::string& fileName);

}  // namespace framestack
