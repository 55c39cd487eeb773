#pragma once

#include <string>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

void ReadBitmapInfo(const std::string& fileName, TImgRec& image);
// ReadBitmapInfo without decoding the picture: the same record and messages, but no Bitmap
// (a file damaged past its header fails when it is loaded).
void ReadBitmapHeader(const std::string& fileName, TImgRec& image);
// Copies the decoded picture into buffer (DataSize bytes, R, G, B) and releases it.
void ReadBitmapPixels(TImgRec& image, PixelBuffer& buffer);

}  // namespace framestack
