// A whole frame's physical values, whatever its format: FITS of every BITPIX through the FITS
// library (BZERO + BSCALE x stored, BLANK and NaN missing), frames stored at an offset read as
// stored, TIFF pages the library decodes (8 and 16-bit integers and 32-bit floats as stored),
// TIFF pages of signed 16-bit integers as stored, and other 8 and 16-bit integer frames through their decoders, whose 16-bit samples are then
// the stored values. What a physical run converts once and what the alignment resamples.
#pragma once

#include <string>
#include <vector>

#include "core/io/frame/MyGlobal.h"
#include "core/prepare/Calibration.h"
#include "core/prepare/PreparedFrames.h"

namespace framestack {

// Fills pixels with described's Width x Height pixels of channels samples (1 or 3)
// interleaved, rows top first, as the loader orders them. rounded (when given) is set when a
// value is held rounded by its float32 (PhysicalSamplesRounded); it is left as it is otherwise.
// A mosaic frame comes as recorded, one channel, unless prepare is given: then a frame
// DescribePreparedFrame described as colour is balanced and debayered in float
// (DebayerPhysicalValues, on the pool's threads when one is given). Throws IoError naming the file when the frame cannot be read so.
void LoadPhysicalFrame(const TImgRec& described, std::vector<float>& pixels, int& channels,
                       bool* rounded = nullptr, const PrepareOptions* prepare = nullptr,
                       WorkerPool* pool = nullptr);

// A light calibrated as it is loaded, for a run that finds its stars and resamples its values:
// its physical values (a mosaic as recorded) calibrated by held with the light's dark factor,
// into values (channels 1 or 3); and into image and buffer the frame as LoadPreparedFrame
// (ConvertToBits 16, debayered under prepare) loads a float32 FITS frame of the calibrated
// values. A light debayered so has its values balanced and debayered in float as well
// (DebayerPhysicalValues), channels 3. image.Loaded is false, the loader's messages shown, when
// the light cannot be described; throws IoError naming the light when it cannot be read or
// its channels are not the masters'.
void LoadCalibratedFrame(const std::string& name, const HeldCalibration& held,
                         const PrepareOptions& prepare, TImgRec& image, PixelBuffer& buffer,
                         std::vector<float>& values, int& channels);

// Whether the 16-bit samples of a frame as LoadPreparedFrame loaded it (ConvertToBits 16) are
// its physical values, each exactly: a FITS frame of one or three planes, not debayered, read
// in place, of 16-bit integers with BZERO 32768, BSCALE 1 and no BLANK (the unsigned 16-bit
// convention). Reads the header's scaling cards.
bool LoadedSamplesAreValues(const TImgRec& loaded);

// False for a TIFF frame whose record says unsigned 8 or 16-bit samples where its page holds
// signed or floating-point ones (which the readers of the documented units take as unsigned):
// such a frame is read by LoadPhysicalFrame, never in place by its record.
bool StoredAsDescribed(const TImgRec& described);

}  // namespace framestack
