// Camera raw files (CR2, CR3, NEF, ARW, RAF, ORF, RW2, PEF, DNG, ...) over LibRaw: the raw
// mosaic as the sensor recorded it, with no camera processing.
#pragma once

#include <string>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

// Describes the visible area of the raw mosaic: one 16-bit channel, its Bayer pattern, the
// exposure, ISO, camera and time. X-Trans and other non-Bayer sensors are refused.
// ReadRawInfo unpacks the mosaic in the same decoder child too and holds it in the record for
// ReadRawPixels; ReadRawHeader describes alone.
void ReadRawInfo(const std::string& fileName, TImgRec& image);
void ReadRawHeader(const std::string& fileName, TImgRec& image);
// The mosaic, rows top first, with the black level the file declares for each photosite's
// channel subtracted (at least 0); no scaling, no white balance.
void ReadRawPixels(TImgRec& image, PixelBuffer& buffer);

}  // namespace framestack
