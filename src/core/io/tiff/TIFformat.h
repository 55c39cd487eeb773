#pragma once

#include <string>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

// Describes a TIFF file (".TIF", ".TIFF", ".ACT") in image; reads no pixels.
void ReadTIFFInfo(const std::string& fileName, TImgRec& image);

}  // namespace framestack
