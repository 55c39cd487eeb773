// The libtiff path behind the TIFF reader: for the files the documented reader refuses
// (compressed, tiled, planar, 32-bit float, with alpha, stored in scattered strips).
#pragma once

#include <string>
#include <vector>

#include "core/io/frame/MyGlobal.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {

enum class LibraryTiff {
  Described,   // the record describes the first page; DataOffset -1, the pixels via the step below
  Refused,     // not a kind the library path reads (bit depth, colour space)
  Unreadable,  // libtiff cannot read the file's directory either: the reader's refusal stands
};

// Describes the first page of fileName through libtiff; throws IoError("File X cannot be decoded:
// ...") for a header that claims more than the file can hold. On Refused, refusal holds
// the reader's own text for the reason ("File: X  has unsupported data format (N bit)." and the
// like); the record is left as it was.
LibraryTiff DescribeTIFFWithLibrary(const std::string& fileName, TImgRec& image,
                                    std::string& refusal);

// Decodes the page that DescribeTIFFWithLibrary described into buffer (DataSize bytes, rows top
// first, the alpha sample dropped, samples in machine byte order); counts NaN samples into
// NullPixels. A decoding failure throws IoError("File X cannot be decoded: <reason>").
void ReadTIFFLibraryPixels(TImgRec& image, PixelBuffer& buffer);

// The physical values of a page DescribeTIFFWithLibrary described: its samples as stored, taken
// as kind (of the record's sample size: Word or SmallInt for 16-bit samples, Single for 32-bit
// floats, a NaN float a missing sample), Width x Height pixels of channels samples (1 or 3)
// interleaved, rows top first. A decoding failure throws IoError as ReadTIFFLibraryPixels does.
void ReadPhysicalTIFFFrame(const TImgRec& described, SampleKind kind, std::vector<float>& pixels,
                           int& channels);

// The sample format of a TIFF file's first page, which the documented reader does not look at:
// 1 unsigned integers (also when the tag is absent), 2 signed integers, 3 floating point (the
// tag's values); 0 when libtiff cannot open the file.
int TIFFSampleFormatOf(const std::string& fileName);

}  // namespace framestack
