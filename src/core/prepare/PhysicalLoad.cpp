#include "core/prepare/PhysicalLoad.h"

#include <algorithm>
#include <cstring>

#include "core/base/FileIO.h"
#include "core/base/Messages.h"
#include "core/base/Paths.h"
#include "core/io/Formats.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/PhysicalFrame.h"
#include "core/io/frame/SampleConversion.h"
#include "core/io/tiff/TIFFLibrary.h"
#include "core/prepare/PreparedFrames.h"

namespace framestack {
namespace {

// libtiff's sample formats.
constexpr int kTiffUnsigned = 1, kTiffSigned = 2, kTiffVoid = 4;

// The kind of a TIFF frame's samples as stored. The readers take every 8 and 16-bit page as
// unsigned; the page's sample format may say signed 16-bit integers, which are read so, or
// signed bytes or 16-bit floats, which are not read.
SampleKind StoredTIFFKind(const std::string& name, SampleKind kind) {
  if (kind != SampleKind::Word && kind != SampleKind::Byte) return kind;
  const int format = TIFFSampleFormatOf(name);
  if (format == 0 || format == kTiffUnsigned || format == kTiffVoid) return kind;
  if (format == kTiffSigned && kind == SampleKind::Word) return SampleKind::SmallInt;
  throw IoError(Text(Msg::PhysicalTiffSampleFormat, BareName(name)));
}

// The stored samples at their offset, converted as stored under scaling, rows top first.
void ReadInPlace(const TImgRec& d, SampleKind kind, const PhysicalScaling& scaling,
                 std::vector<float>& pixels, int& channels, bool* rounded) {
  const std::size_t count = std::size_t(d.Width) * std::size_t(d.Height);
  channels = d.Channels;
  const int bytes = StoredSampleBytes(kind);
  std::vector<std::uint8_t> stored(count * std::size_t(channels) * std::size_t(bytes));
  InputFile file(d.FileName);
  file.ReadAt(d.DataOffset, stored.data(), stored.size());
  if (rounded && !*rounded && PhysicalValuesMayRound(kind, scaling))
    *rounded = PhysicalSamplesRounded(kind, d.SwapBytes, scaling, stored.data(),
                                      count * std::size_t(channels));
  pixels.resize(count * std::size_t(channels));
  const std::size_t rowSamples = std::size_t(d.Width) * std::size_t(channels);
  if (!(d.ColourPlanes && channels == 3)) {
    // Row by row straight into place.
    for (std::int32_t y = 0; y < d.Height; ++y) {
      const std::int32_t from = d.FlipRows ? d.Height - 1 - y : y;
      ConvertPhysicalSamples(kind, d.SwapBytes, scaling,
                             stored.data() + std::size_t(from) * rowSamples * std::size_t(bytes),
                             rowSamples, pixels.data() + std::size_t(y) * rowSamples);
    }
    return;
  }
  std::vector<float> values(stored.size() / std::size_t(bytes));
  ConvertPhysicalSamples(kind, d.SwapBytes, scaling, stored.data(), values.size(), values.data());
  for (std::int32_t y = 0; y < d.Height; ++y) {
    const std::int32_t from = d.FlipRows ? d.Height - 1 - y : y;
    float* out = pixels.data() + std::size_t(y) * rowSamples;
    for (int c = 0; c < 3; ++c) {
      const float* plane =
          values.data() + std::size_t(c) * count + std::size_t(from) * std::size_t(d.Width);
      for (std::int32_t x = 0; x < d.Width; ++x)
        out[3 * std::size_t(x) + std::size_t(c)] = plane[x];
    }
  }
}

// A frame DescribePreparedFrame made colour, loaded as its mosaic, balanced and debayered.
void DebayerIfMosaic(const TImgRec& d, const PrepareOptions* prepare, std::vector<float>& pixels,
                     int& channels, WorkerPool* pool) {
  if (prepare && channels == 1 && DebayerPhysicalValues(d, *prepare, pixels, pool)) channels = 3;
}

}  // namespace

bool StoredAsDescribed(const TImgRec& d) {
  if (IsFITSFrame(d) || !IsTIFFFile(d.FileName)) return true;
  const SampleKind kind = SampleKindOf(d.FileDataType);
  try {
    return StoredTIFFKind(d.FileName, kind) == kind;
  } catch (const IoError&) {
    return false;
  }
}

void LoadPhysicalFrame(const TImgRec& d, std::vector<float>& pixels, int& channels,
                       bool* rounded, const PrepareOptions* prepare, WorkerPool* pool) {
  const std::string& name = d.FileName;
  if (IsFITSFrame(d)) {
    ReadPhysicalFITSFrame(d, pixels, channels, rounded);
    DebayerIfMosaic(d, prepare, pixels, channels, pool);
    return;
  }
  const std::size_t count = std::size_t(d.Width) * std::size_t(d.Height);
  SampleKind kind = SampleKindOf(d.FileDataType);
  if (IsTIFFFile(name)) kind = StoredTIFFKind(name, kind);
  if (ReadsInPlace(d)) {
    ReadInPlace(d, kind, PhysicalScaling{}, pixels, channels, rounded);
    return;
  }
  // A float or signed TIFF page the library decodes: its samples as stored.
  if ((kind == SampleKind::Single || kind == SampleKind::SmallInt) && PixelsFromStep(d) &&
      IsTIFFFile(name)) {
    ReadPhysicalTIFFFrame(d, kind, pixels, channels);
    DebayerIfMosaic(d, prepare, pixels, channels, pool);
    return;
  }
  if (kind != SampleKind::Word && kind != SampleKind::Byte)
    throw IoError(Text(Msg::PhysicalOnlyFitsAndIntegers, BareName(name)));
  // An 8 or 16-bit integer frame that needs its decoder: its loaded 16-bit samples are the
  // stored ones (8-bit samples are widened without a scale). A mosaic is loaded as recorded
  // and debayered in float.
  TImgRec image;
  PixelBuffer buffer;
  PrepareOptions asRecorded;
  asRecorded.Debayer.reset();
  asRecorded.WhiteBalance = PrepareOptions::Balance::None;
  LoadPreparedFrame(name, image, buffer, 16, true, false, asRecorded);
  if (!image.Loaded) throw IoError(Text(Msg::FrameCannotLoad, name));
  channels = image.Channels == 3 ? 3 : 1;
  pixels.resize(count * std::size_t(channels));
  if (buffer.Size() < pixels.size() * 2) throw IoError(Text(Msg::FrameShortOfPixels, name));
  const std::uint16_t* words = buffer.Words();
  for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = float(words[k]);
  DebayerIfMosaic(d, prepare, pixels, channels, pool);
}

bool LoadedSamplesAreValues(const TImgRec& loaded) {
  if (!loaded.Loaded || !IsFITSFrame(loaded) || PixelsFromStep(loaded) ||
      SampleKindOf(loaded.FileDataType) != SampleKind::SmallInt ||
      SampleKindOf(loaded.DataType) != SampleKind::Word ||
      (loaded.Channels != 1 && loaded.Channels != 3) || !loaded.HasBZero ||
      loaded.BZero != 32768.0 || loaded.BScale != 1.0)
    return false;
  // The loader offsets the stored samples by the record's BZERO; the physical values take the
  // header's own cards.
  const PhysicalScaling scaling = PhysicalScalingOf(loaded);
  return scaling.Zero == 32768.0 && scaling.Scale == 1.0 && !scaling.HasBlank;
}

void LoadCalibratedFrame(const std::string& name, const HeldCalibration& held,
                         const PrepareOptions& prepare, TImgRec& image, PixelBuffer& buffer,
                         std::vector<float>& values, int& channels) {
  image = TImgRec{};
  if (!DescribeImage(name, image, true)) return;
  // A plain FITS frame is read in place, as the streamed calibration reads it: no library
  // lock held while its samples are read.
  if (IsFITSFrame(image) && ReadsInPlace(image))
    ReadInPlace(image, SampleKindOf(image.FileDataType), PhysicalScalingOf(image), values,
                channels, nullptr);
  else
    LoadPhysicalFrame(image, values, channels, nullptr, nullptr, nullptr);
  const FloatFrame& shape = held.Shape();
  if (channels != shape.Channels)
    throw IoError(Text(Msg::CalFrameOtherChannels, name, channels, shape.Channels));
  if (image.Width != shape.Width || image.Height != shape.Height)
    throw IoError(Text(Msg::FrameChanged, name));
  CalibrateSamples(values.data(), 0, values.size(), held.Masters(),
                   float(held.DarkFactorOf(name)));
  // The 16-bit samples by the loader's own conversion of float samples, from a copy of them in
  // the buffer, converted in place as the loader converts a frame it has read.
  const std::size_t n = values.size();
  buffer.Allocate(n * sizeof(float));
  std::memcpy(buffer.Bytes(), values.data(), n * sizeof(float));
  TImgRec asFloat;
  asFloat.FileDataType = SampleKindText(SampleKind::Single);
  asFloat.SwapBytes = false;
  asFloat.BZero = 0.0;
  asFloat.BScale = 1.0;
  ConvertWideSamples(asFloat, buffer.Bytes(), n);
  image.DataType = SampleKindText(SampleKind::Word);
  image.BytesPerPixel = 2 * channels;
  image.ColourPlanes = false;  // the values are interleaved
  image.Loaded = true;
  ComputeHistogramLevels(image, buffer);
  DebayerLoadedFrame(image, buffer, prepare, nullptr);
  if (channels == 1 && image.Channels == 3 && DebayerPhysicalValues(image, prepare, values))
    channels = 3;
}

}  // namespace framestack
