// LoadAndTransformImage and its conversion step. The readers' shared routines and the BIF
// and FITS readers are declared in their own folders and come with this header.
#pragma once

#include <cstdint>
#include <string>

#include "core/io/bif/BIFReader.h"
#include "core/io/fits/FITSReader.h"
#include "core/io/frame/MyGlobal.h"
#include "core/io/frame/ReaderSupport.h"

namespace framestack {

// Loads fileName into image and buffer: picks the reader by extension, reads the pixels,
// converts them to ConvertToBits (0: as stored, 8 or 16), puts rows top first and computes
// the histogram levels. Success is image.Loaded. Throws IoError for file-system failures.
// The readers only leave their refusals in the record; with showMessages the loader shows
// them, in the readers' order, before it returns or throws.
void LoadAndTransformImage(const std::string& fileName, TImgRec& image, PixelBuffer& buffer,
                           int ConvertToBits, bool allocateBuffer, bool showMessages);

void ReadAndConvertPixels(TImgRec& image, PixelBuffer& buffer, int ConvertToBits,
                          bool allocateBuffer);
void ComputeHistogramLevels(TImgRec& image, const PixelBuffer& pixels);

// Steps 1 to 5 of LoadAndTransformImage: resets the record, checks existence and the
// extension, runs the reader. No pixels are read, nor decoded: a BMP or JPEG file is
// described from its header (no Bitmap). Returns image.Loaded.
bool DescribeImage(const std::string& fileName, TImgRec& image, bool showMessages);


}  // namespace framestack
