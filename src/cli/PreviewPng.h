// The 8-bit view of an image as a PNG file, for previews.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace framestack::cli {

// Writes width x height 8-bit RGB pixels (3 bytes a pixel, no row padding) as a PNG at path,
// which appears (replacing an older file in one step) only when complete. On failure shows
// "Nahled <path> nelze zapsat: <reason>." and returns false; no partial file is left.
bool WritePreviewPng(const std::string& path, const std::vector<std::uint8_t>& rgb,
                     std::int32_t width, std::int32_t height);

}  // namespace framestack::cli
