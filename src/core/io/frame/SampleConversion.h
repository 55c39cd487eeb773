// The one place where stored samples become working 16-bit samples: byte order, signed
// offsets, widening and the 32-bit types. Used by the loader and by the strip reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

// The sample types of the record, as the code handles them; TImgRec holds their texts.
enum class SampleKind { Unknown, Byte, Word, SmallInt, Integer, Single, Comp, Double };

// "BYTE" -> Byte ... "DOUBLE" -> Double; any other text -> Unknown.
SampleKind SampleKindOf(const std::string& text);
// The record's text of a kind ("BYTE", "WORD", "SMALLINT", "INTEGER", "SINGLE", "COMP",
// "DOUBLE"); empty for Unknown.
const char* SampleKindText(SampleKind kind);
// Bytes a stored sample takes: 1, 2, 4 or 8; 0 for Unknown.
int StoredSampleBytes(SampleKind kind);

// Offset added to signed 16-bit samples: BZero rounded half to even when HasBZero, else 32768.
std::int32_t SignedSampleOffset(const TImgRec& image);

// True for the stored types that convert sample by sample without a look at the whole frame
// (BYTE, WORD, SMALLINT): these can be read and converted a strip at a time.
bool ConvertsSampleBySample(SampleKind kind);
bool ConvertsSampleBySample(const std::string& fileDataType);

// Converts count stored samples of image.FileDataType (BYTE, WORD or SMALLINT) at stored into
// 16-bit working samples at out. out either does not overlap stored or starts at stored (the
// loader converts in place).
void ConvertStoredSamples(const TImgRec& image, const std::uint8_t* stored, std::size_t count,
                          std::uint16_t* out);

// The same rule one sample at a time, without the fast paths: the reference that the fast
// paths are proven equal to.
std::uint16_t ConvertStoredSample(const TImgRec& image, const std::uint8_t* stored);

// 32-bit samples (INTEGER, SINGLE) of a whole frame, in place: BZero + BScale x value; floats
// that all lie in [0, 1] are scaled by 65535; rounded half to even, clamped, NaN to 0. The 16-bit
// results fill the first 2 x count bytes of data.
void ConvertWideSamples(const TImgRec& image, std::uint8_t* data, std::size_t count);

// Physical values: what a stored sample means, Zero + Scale x stored, as a float32 (the float
// nearest); no instrument offset, no clamp, no scaling of floats in [0, 1]. An integer sample
// equal to Blank (when HasBlank) and a NaN sample are missing: NaN.
struct PhysicalScaling {
  double Zero = 0.0;
  double Scale = 1.0;
  bool HasBlank = false;
  std::int64_t Blank = 0;
};

// Converts count stored samples of kind (any but Unknown; big-endian when swapBytes) at
// stored into physical values at out. The one physical converter: every reader of physical
// values comes here.
void ConvertPhysicalSamples(SampleKind kind, bool swapBytes, const PhysicalScaling& scaling,
                            const std::uint8_t* stored, std::size_t count, float* out);

// Whether a frame of kind under scaling can hold a value that a float32 gives rounded: one at
// or beyond 2^24 in magnitude, where a float no longer holds every integer. False for the 8
// and 16-bit kinds under a modest scale and for 32-bit floats, which need no look at the data.
bool PhysicalValuesMayRound(SampleKind kind, const PhysicalScaling& scaling);

// True when one of count stored samples (as ConvertPhysicalSamples takes them) has a physical
// value at or beyond 2^24 in magnitude that its float32 does not equal: the frame is combined
// rounded. Missing samples (BLANK, NaN) do not count.
bool PhysicalSamplesRounded(SampleKind kind, bool swapBytes, const PhysicalScaling& scaling,
                            const std::uint8_t* stored, std::size_t count);

// Exchanges the two bytes of each of count 16-bit samples, in place.
void SwapSampleBytes(std::uint8_t* data, std::size_t count);

// True when a described frame's samples can be read a block at a time from its own file and
// converted sample by sample (no decoder step, one or three channels).
bool ReadsInPlace(const TImgRec& described);

}  // namespace framestack
