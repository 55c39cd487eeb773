// FITS files that the documented reader refuses, read through CFITSIO: 64-bit samples,
// tile-compressed images, the image in an extension HDU, gzip'd files. Also the pixel step
// for frames whose samples cannot be read in place (BSCALE on 8 and 16-bit samples).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

// The FITS row of the loader: ReadFITSInfo first; only for a file that it refuses, the
// library. A file that neither can read gets the documented messages, or the library's
// reason where the library found one (a cube, no image, a damaged image).
void ReadFITSInfoWithFallback(const std::string& fileName, TImgRec& image);

// Names that only the library reads: .fits.gz, .fit.gz, .fts.gz and .fz (also .fits.fz,
// .fit.fz), case-insensitive.
bool IsCompressedFITSName(const std::string& fileName);

// True for a record whose pixels ReadFITSLibraryPixels delivers (DataOffset -1, FITS).
bool DeliversFITSPixels(const TImgRec& image);

// The pixel step for such a record: everything ReadAndConvertPixels does after choosing the
// target type (allocating or checking the buffer, decoding, converting to ConvertToBits,
// rows top first, planes interleaved), and NullPixels. Failures throw IoError.
void ReadFITSLibraryPixels(TImgRec& image, PixelBuffer& buffer, int ConvertToBits,
                           bool allocateBuffer);

// Counts BLANK (integer) or NaN (-32) samples of a frame that the documented reader
// described, in its stored bytes as read from the file; sets NullPixels. Does nothing for
// records of other readers.
void CountFITSNullPixels(TImgRec& image, const std::uint8_t* stored, std::size_t samples);

// The SDO and PROBA2 rule: BZero, BScale and InstrumentOffset by the text of Telescope.
void ApplyFITSInstrumentRule(TImgRec& image);

// A header card as the documented reader prepares it for the keyword routines.
std::string PrepareFITSCard(const char* card80);

// The keywords of a prepared card that describe the observation rather than the data array
// (an extension takes them from the primary header when it inherits).
void ReadObservationKeywords(const std::string& card, TImgRec& image);
// BayerPattern of a grey frame from its BAYERPAT, XBAYROFF, YBAYROFF and ROWORDER cards, once
// its size and row order are known.
void ResolveFITSBayerPattern(TImgRec& image);

// The header values a FITS header sets, at the values they keep when it lacks the card.
void ResetFITSHeaderValues(TImgRec& image);

}  // namespace framestack
