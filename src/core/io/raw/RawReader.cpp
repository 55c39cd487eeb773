#include "core/io/raw/RawReader.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/base/Messages.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {
namespace {

// LibRaw's processor is large (hundreds of kB); it lives on the heap, one per call.
std::unique_ptr<LibRaw> OpenRaw(const std::string& fileName, std::string& failure) {
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  const int status = raw->open_file(fileName.c_str());
  if (status != LIBRAW_SUCCESS) {
    failure = libraw_strerror(status);
    return nullptr;
  }
  return raw;
}

char Letter(int colour) { return colour == 0 ? 'R' : colour == 2 ? 'B' : 'G'; }

std::string TimeText(std::time_t when) {
  if (when <= 0) return {};
  std::tm utc{};
  if (!gmtime_r(&when, &utc)) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

// Refuses the file in the record: cannot be decoded, with the library's or our reason.
void Refuse(TImgRec& image, const std::string& fileName, const std::string& reason) {
  image.Loaded = false;
  image.ErrorText = Text(Msg::LoadCannotDecode, BareName(fileName), reason);
  AddRefusal(image, image.ErrorText);
}

}  // namespace

void ReadRawInfo(const std::string& fileName, TImgRec& image) {
  image.Loaded = true;
  image.ErrorText.clear();
  image.FileName = fileName;
  image.Bitmap.reset();
  std::string failure;
  const std::unique_ptr<LibRaw> raw = OpenRaw(fileName, failure);
  if (!raw) return Refuse(image, fileName, failure);
  const libraw_data_t& d = raw->imgdata;
  if (d.idata.filters == 9)
    return Refuse(image, fileName, Text(Msg::ReasonXTrans));
  if (d.idata.filters == 0 || d.idata.colors != 3)
    return Refuse(image, fileName, Text(Msg::ReasonNotBayer));
  std::string pattern(4, 'G');
  for (int i = 0; i < 4; ++i) pattern[std::size_t(i)] = Letter(raw->COLOR(i / 2, i % 2));
  if (pattern != "RGGB" && pattern != "BGGR" && pattern != "GRBG" && pattern != "GBRG")
    return Refuse(image, fileName, Text(Msg::ReasonUnusualPattern, pattern));
  image.Width = d.sizes.width;
  image.Height = d.sizes.height;
  image.Channels = 1;
  image.FileDataType = SampleKindText(SampleKind::Word);
  image.BytesPerPixel = 2;
  SetPixelsFromStep(image);  // pixels come from the decoder
  image.DataSize = ImageDataSize(image.Width, image.Height, image.BytesPerPixel);
  image.SwapBytes = false;
  SetRasterNeutralFields(image);
  image.BayerPattern = pattern;
  image.ExposureTime = d.other.shutter;
  image.Iso = d.other.iso_speed;
  image.Camera = std::string(d.idata.make) + (d.idata.make[0] ? " " : "") + d.idata.model;
  image.DateObs = TimeText(d.other.timestamp);
  image.WhiteLevel = std::int32_t(d.color.maximum);
  // The multipliers the camera recorded for the shot, green taken as 1.
  const float* mul = d.color.cam_mul;
  const float green = mul[1] > 0 ? mul[1] : mul[3];
  if (mul[0] > 0 && mul[2] > 0 && green > 0)
    image.CameraWhiteBalance = {double(mul[0] / green), 1.0, double(mul[2] / green)};
}

void ReadRawPixels(TImgRec& image, PixelBuffer& buffer) {
  std::string failure;
  const std::unique_ptr<LibRaw> raw = OpenRaw(image.FileName, failure);
  int status = raw ? raw->unpack() : LIBRAW_SUCCESS;
  if (raw && status != LIBRAW_SUCCESS) failure = libraw_strerror(status);
  if (!raw || status != LIBRAW_SUCCESS) {
    image.Loaded = false;
    image.ErrorText = Text(Msg::LoadCannotDecode, BareName(image.FileName), failure);
    throw IoError(image.ErrorText);
  }
  const libraw_data_t& d = raw->imgdata;
  const libraw_image_sizes_t& s = d.sizes;
  if (!d.rawdata.raw_image || s.width != image.Width || s.height != image.Height ||
      buffer.Size() < std::size_t(image.DataSize)) {
    image.Loaded = false;
    image.ErrorText = Text(Msg::LoadCannotDecode, BareName(image.FileName),
                           Text(Msg::ReasonRawMosaicMisplaced));
    throw IoError(image.ErrorText);
  }
  const unsigned* cblack = d.color.cblack;
  const unsigned patternRows = cblack[4], patternColumns = cblack[5];
  const std::size_t pitch = s.raw_pitch / 2;  // in samples
  std::uint16_t* out = buffer.Words();
  for (int y = 0; y < s.height; ++y) {
    const std::uint16_t* in = d.rawdata.raw_image + std::size_t(y + s.top_margin) * pitch + s.left_margin;
    for (int x = 0; x < s.width; ++x) {
      unsigned black = d.color.black + cblack[raw->COLOR(y, x)];
      // Some cameras declare a black level per position of a small repeating tile too.
      if (patternRows && patternColumns && patternRows * patternColumns <= LIBRAW_CBLACK_SIZE - 6)
        black += cblack[6 + (unsigned(y) % patternRows) * patternColumns + unsigned(x) % patternColumns];
      const unsigned v = in[x];
      out[std::size_t(y) * std::size_t(s.width) + std::size_t(x)] = std::uint16_t(v > black ? v - black : 0);
    }
  }
}

}  // namespace framestack
