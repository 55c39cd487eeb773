// The program's own FITS reader (primary HDU, uncompressed); FITSLibrary.h has the fallback.
#pragma once

#include <string>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

void ReadFITSInfo(const std::string& fileName, TImgRec& image);

}  // namespace framestack
