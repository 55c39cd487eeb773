// The JPEG decoder over libjpeg-turbo.
#pragma once

#include <string>

#include "core/io/frame/BitmapDecode.h"

namespace framestack {

// Decodes a JPEG file into bitmap (grey 8 or B, G, R 24 bits); headerOnly: size and format only.
DecodeOutcome DecodeJpeg(const std::string& path, TBitmap& bitmap, bool headerOnly);

}  // namespace framestack
