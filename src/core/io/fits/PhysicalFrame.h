// A FITS frame's physical values (BZERO + BSCALE x stored, floats as stored, BLANK and NaN
// missing), read whole through the FITS library for every BITPIX, plain, compressed or in an
// extension, and converted by the one physical converter.
#pragma once

#include <string>
#include <vector>

#include "core/io/frame/MyGlobal.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {

// True for a record a FITS reader described.
bool IsFITSFrame(const TImgRec& described);

// BZERO, BSCALE and BLANK as described's header holds them (not the instrument rule's
// values), for reading its stored samples in place. Throws IoError naming the file.
PhysicalScaling PhysicalScalingOf(const TImgRec& described);

// Fills pixels with described's Width x Height pixels, channels samples each (1, or 3 for a
// 3-plane cube), rows top first as the loader gives them. Throws IoError naming the file.
// rounded (when given) is set when a value is combined rounded (PhysicalSamplesRounded).
void ReadPhysicalFITSFrame(const TImgRec& described, std::vector<float>& pixels, int& channels,
                           bool* rounded = nullptr);

}  // namespace framestack
