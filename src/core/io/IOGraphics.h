// LoadAndTransformImage and its conversion step, the keyword-line routines, and the BIF
// and FITS readers.
#pragma once

#include <cstdint>
#include <string>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

// Loads fileName into image and buffer: picks the reader by extension, reads the pixels,
// converts them to ConvertToBits (0: as stored, 8 or 16), puts rows top first and computes
// the histogram levels. Success is image.Loaded. Throws IoError for file-system failures.
void LoadAndTransformImage(const std::string& fileName, TImgRec& image, PixelBuffer& buffer,
                           int ConvertToBits, bool allocateBuffer, bool showMessages);

void ReadAndConvertPixels(TImgRec& image, PixelBuffer& buffer, int ConvertToBits,
                          bool allocateBuffer);
void ComputeHistogramLevels(TImgRec& image, const PixelBuffer& pixels);

// Steps 1 to 5 of LoadAndTransformImage: resets the record, checks existence and the
// extension, runs the reader. No pixels are read, nor decoded: a BMP or JPEG file is
// described from its header (no Bitmap). Returns image.Loaded.
bool DescribeImage(const std::string& fileName, TImgRec& image, bool showMessages);

// Upper-case extension from the last dot, dot included; empty when there is no dot.
std::string UpperExtension(const std::string& fileName);
// File name without its folder.
std::string BareName(const std::string& path);

// The fields that TIFF, PNG and BMP/JPEG files have no use for: no planes, rows top first,
// BZero 0, BScale 1, DataMin 1, DataMax -1.
void SetRasterNeutralFields(TImgRec& image);
// Width x Height x BytesPerPixel; the largest int64 when the product does not fit, which no
// file can hold. Hostile headers make any of the three huge.
std::int64_t ImageDataSize(std::int64_t width, std::int64_t height, std::int64_t bytesPerPixel);

// Keyword-line routines shared by the BIF and FITS readers.
std::string StripComment(const std::string& line);
void ReadIntegerKeyword(const std::string& line, const std::string& keyword, std::int32_t& target);
void ReadRealKeyword(const std::string& line, const std::string& keyword, double& target);
void ReadStringKeyword(const std::string& line, const std::string& keyword, std::string& target);

void ReadBIFInfo(const std::string& fileName, TImgRec& image, bool showMessages);
void ReadFITSInfo(const std::string& fileName, TImgRec& image, bool showMessages);

}  // namespace framestack
