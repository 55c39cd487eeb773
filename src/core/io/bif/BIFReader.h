// The BIF reader: a text header of keyword lines beside a raw pixel file.
#pragma once

#include <string>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

void ReadBIFInfo(const std::string& fileName, TImgRec& image);

}  // namespace framestack
