// What every format reader shares: the fields raster formats have no use for, the checked
// size of a pixel block, and the keyword-line routines of the BIF and FITS headers.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/Paths.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack {

// The fields that TIFF, PNG and BMP/JPEG files have no use for: no planes, rows top first,
// BZero 0, BScale 1, DataMin 1, DataMax -1.
void SetRasterNeutralFields(TImgRec& image);
// Keeps what the reader would tell about the file; the loader shows it when asked to.
void AddRefusal(TImgRec& image, std::string text);
// Shows the record's refusals through ShowMessage, in order, and forgets them.
void ShowRefusals(TImgRec& image);
// Width x Height x BytesPerPixel; the largest int64 when the product does not fit, which no
// file can hold. Hostile headers make any of the three huge.
std::int64_t ImageDataSize(std::int64_t width, std::int64_t height, std::int64_t bytesPerPixel);

// Keyword-line routines shared by the BIF and FITS readers.
std::string StripComment(const std::string& line);
void ReadIntegerKeyword(const std::string& line, const std::string& keyword, std::int32_t& target);
void ReadRealKeyword(const std::string& line, const std::string& keyword, double& target);
void ReadStringKeyword(const std::string& line, const std::string& keyword, std::string& target);

}  // namespace framestack
