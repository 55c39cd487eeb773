#pragma once

#include <string>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

void ReadPNGInfo(const std::string& fileName, TImgRec& image);
// Decodes the pixels of the file that ReadPNGInfo described into buffer (DataSize bytes).
// A decoding failure throws IoError("File <name> cannot be decoded: <reason>").
void ReadPNGPixels(TImgRec& image, PixelBuffer& buffer);

}  // namespace framestack
