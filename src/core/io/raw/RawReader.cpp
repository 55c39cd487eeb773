#include "core/io/raw/RawReader.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <numeric>
#include <vector>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <new>
#include <memory>
#include <string>

#include "core/base/DecoderChild.h"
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

// What describing a raw file found, as plain bytes so that a decoder child can hand it back.
struct RawHeader {
  std::int32_t width = 0, height = 0, whiteLevel = 0;
  char pattern[5] = {};
  double shutter = 0, iso = 0, balance[3] = {};
  std::int64_t timestamp = 0;
  char camera[160] = {};
  char failure[240] = {};  // empty when the file is a Bayer raw file the reader takes
};

void Copy(char* to, std::size_t size, const std::string& text) {
  std::snprintf(to, size, "%s", text.c_str());
}

RawHeader Describe(LibRaw* raw) {
  RawHeader h;
  const libraw_data_t& d = raw->imgdata;
  if (d.idata.filters == 9) {
    Copy(h.failure, sizeof h.failure, Text(Msg::ReasonXTrans));
    return h;
  }
  if (d.idata.filters == 0 || d.idata.colors != 3) {
    Copy(h.failure, sizeof h.failure, Text(Msg::ReasonNotBayer));
    return h;
  }
  std::string pattern(4, 'G');
  for (int i = 0; i < 4; ++i) pattern[std::size_t(i)] = Letter(raw->COLOR(i / 2, i % 2));
  if (pattern != "RGGB" && pattern != "BGGR" && pattern != "GRBG" && pattern != "GBRG") {
    Copy(h.failure, sizeof h.failure, Text(Msg::ReasonUnusualPattern, pattern));
    return h;
  }
  Copy(h.pattern, sizeof h.pattern, pattern);
  h.width = d.sizes.width;
  h.height = d.sizes.height;
  h.whiteLevel = std::int32_t(d.color.maximum);
  h.shutter = d.other.shutter;
  h.iso = d.other.iso_speed;
  h.timestamp = std::int64_t(d.other.timestamp);
  Copy(h.camera, sizeof h.camera, std::string(d.idata.make) + (d.idata.make[0] ? " " : "") + d.idata.model);
  // The multipliers the camera recorded for the shot, green taken as 1.
  const float* mul = d.color.cam_mul;
  const float green = mul[1] > 0 ? mul[1] : mul[3];
  if (mul[0] > 0 && mul[2] > 0 && green > 0) {
    h.balance[0] = double(mul[0] / green);
    h.balance[1] = 1.0;
    h.balance[2] = double(mul[2] / green);
  }
  return h;
}

RawHeader DescribeRaw(const std::string& fileName) {
  std::string failure;
  const std::unique_ptr<LibRaw> raw = OpenRaw(fileName, failure);
  if (raw) return Describe(raw.get());
  RawHeader h;
  Copy(h.failure, sizeof h.failure, failure);
  return h;
}

// The mosaic of the visible area into out (width x height samples), black levels taken off.
// v - black where v is above it, else 0; a black level above 65535 takes every sample to 0,
// as 65535 does.
[[gnu::target_clones("avx2", "default")]] void SubtractBlack(const std::uint16_t* __restrict in,
                                                             const std::uint16_t* __restrict black,
                                                             std::size_t n,
                                                             std::uint16_t* __restrict out) {
  using Words16 = std::uint16_t __attribute__((vector_size(32)));
  std::size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    Words16 v, b;
    std::memcpy(&v, in + x, sizeof v);
    std::memcpy(&b, black + x, sizeof b);
    const Words16 zero = {};
    const Words16 r = v > b ? v - b : zero;
    std::memcpy(out + x, &r, sizeof r);
  }
  for (; x < n; ++x) out[x] = std::uint16_t(in[x] > black[x] ? in[x] - black[x] : 0);
}

// Counts each sample of a row (just written, still in the cache) into counts.
void CountRow(const std::uint16_t* row, std::size_t n, std::uint32_t* counts) {
  for (std::size_t x = 0; x < n; ++x) ++counts[row[x]];
}

// Unpacks the opened file (nullptr: it could not be opened, for failure) and takes the black
// levels off its mosaic into out, straight from the library's buffer; counts (65536 entries,
// zero) when given counts each sample of out as it is written.
void Unpack(LibRaw* raw, std::string failure, const std::string& fileName, std::int32_t width,
            std::int32_t height, std::uint16_t* out, std::uint32_t* counts = nullptr) {
  int status = raw ? raw->unpack() : LIBRAW_SUCCESS;
  if (raw && status != LIBRAW_SUCCESS) failure = libraw_strerror(status);
  if (!raw || status != LIBRAW_SUCCESS)
    throw IoError(Text(Msg::LoadCannotDecode, BareName(fileName), failure));
  const libraw_data_t& d = raw->imgdata;
  const libraw_image_sizes_t& s = d.sizes;
  if (!d.rawdata.raw_image || s.width != width || s.height != height)
    throw IoError(Text(Msg::LoadCannotDecode, BareName(fileName),
                       Text(Msg::ReasonRawMosaicMisplaced)));
  const unsigned* cblack = d.color.cblack;
  const unsigned patternRows = cblack[4], patternColumns = cblack[5];
  const std::size_t pitch = s.raw_pitch / 2;  // in samples
  // Some cameras declare a black level per position of a small repeating tile too.
  const bool tiled = patternRows && patternColumns && patternRows * patternColumns <= LIBRAW_CBLACK_SIZE - 6;
  const auto blackAt = [&](int y, int x) {
    unsigned black = d.color.black + cblack[raw->COLOR(y, x)];
    if (tiled) black += cblack[6 + (unsigned(y) % patternRows) * patternColumns + unsigned(x) % patternColumns];
    return black;
  };
  // A Bayer sensor's colours repeat every two columns (not so for the library's other layouts):
  // a row's black levels repeat with the tile's columns too, so they are worked out once a row
  // for one period.
  const bool periodic = d.idata.filters >= 1000 && raw->is_fuji_rotated() == 0;
  const unsigned period = periodic ? std::lcm(2u, tiled ? patternColumns : 1u) : 0u;
  std::vector<std::uint16_t> rowBlack;
  for (int y = 0; y < s.height; ++y) {
    const std::uint16_t* in = d.rawdata.raw_image + std::size_t(y + s.top_margin) * pitch + s.left_margin;
    std::uint16_t* row = out + std::size_t(y) * std::size_t(s.width);
    if (period == 0 || period > 64) {
      for (int x = 0; x < s.width; ++x) {
        const unsigned black = blackAt(y, x), v = in[x];
        row[x] = std::uint16_t(v > black ? v - black : 0);
      }
      if (counts) CountRow(row, std::size_t(s.width), counts);
      continue;
    }
    rowBlack.resize(std::size_t(s.width));
    const std::size_t first = std::min<std::size_t>(period, rowBlack.size());
    for (std::size_t x = 0; x < first; ++x)
      rowBlack[x] = std::uint16_t(std::min(blackAt(y, int(x)), 0xffffu));
    // The period over and over: each copy doubles what is filled.
    for (std::size_t filled = first; filled < rowBlack.size();) {
      const std::size_t n = std::min(filled, rowBlack.size() - filled);
      std::memcpy(rowBlack.data() + filled, rowBlack.data(), n * sizeof(std::uint16_t));
      filled += n;
    }
    SubtractBlack(in, rowBlack.data(), std::size_t(s.width), row);
    if (counts) CountRow(row, std::size_t(s.width), counts);
  }
}

void UnpackRaw(const std::string& fileName, std::int32_t width, std::int32_t height, std::uint16_t* out) {
  std::string failure;
  const std::unique_ptr<LibRaw> raw = OpenRaw(fileName, failure);
  Unpack(raw.get(), failure, fileName, width, height, out);
}

// What a decoder child hands back besides the mosaic: the description and the counts of the
// mosaic's samples (all zero when it was not unpacked).
struct RawDelivery {
  RawHeader header;
  std::uint32_t counts[65536];
};

// One opening of the file both describes it and, when it is a Bayer raw file the reader
// takes, unpacks its mosaic into the block asked for (width x height samples), counting its
// samples into counts (65536 entries, zero).
RawHeader DescribeAndUnpack(const std::string& fileName,
                            const std::function<std::uint8_t*(std::size_t)>& block,
                            std::uint32_t* counts) {
  std::string failure;
  const std::unique_ptr<LibRaw> raw = OpenRaw(fileName, failure);
  if (!raw) {
    RawHeader h;
    Copy(h.failure, sizeof h.failure, failure);
    return h;
  }
  const RawHeader h = Describe(raw.get());
  if (h.failure[0] || h.width <= 0 || h.height <= 0) return h;
  std::uint8_t* out = block(std::size_t(h.width) * std::size_t(h.height) * 2);
  Unpack(raw.get(), failure, fileName, h.width, h.height, reinterpret_cast<std::uint16_t*>(out),
         counts);
  return h;
}

// The library's work on a hostile file runs where a fault of it cannot take the program down.
DecoderLimits RawLimits(std::int64_t pixels) {
  DecoderLimits limits;
  limits.memoryBytes = (std::int64_t(512) << 20) + pixels * 16;
  limits.seconds = int(std::clamp<std::int64_t>(60 + pixels / 250000, 60, 3600));
  return limits;
}

// Before the child has described the file its size stands for the photosites: a camera's raw
// file holds at least about a byte for each.
DecoderLimits RawLimitsOfFile(const std::string& fileName) {
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(fileName, ec);
  return RawLimits(ec ? 0 : std::int64_t(std::min<std::uintmax_t>(bytes, std::uintmax_t(1) << 40)));
}

// The record of what the description found; false when the file is refused.
bool Record(RawHeader& h, const std::string& fileName, TImgRec& image) {
  h.failure[sizeof h.failure - 1] = h.camera[sizeof h.camera - 1] = h.pattern[4] = '\0';
  if (h.failure[0]) {
    Refuse(image, fileName, h.failure);
    return false;
  }
  image.Width = h.width;
  image.Height = h.height;
  image.Channels = 1;
  image.FileDataType = SampleKindText(SampleKind::Word);
  image.BytesPerPixel = 2;
  SetPixelsFromStep(image);  // pixels come from the decoder
  image.DataSize = ImageDataSize(image.Width, image.Height, image.BytesPerPixel);
  image.SwapBytes = false;
  SetRasterNeutralFields(image);
  image.BayerPattern = h.pattern;
  image.ExposureTime = h.shutter;
  image.Iso = h.iso;
  image.Camera = h.camera;
  image.DateObs = TimeText(std::time_t(h.timestamp));
  image.WhiteLevel = h.whiteLevel;
  if (h.balance[0] > 0) image.CameraWhiteBalance = {h.balance[0], h.balance[1], h.balance[2]};
  return true;
}

void Begin(const std::string& fileName, TImgRec& image) {
  image.Loaded = true;
  image.ErrorText.clear();
  image.FileName = fileName;
  image.Bitmap.reset();
  image.DecodedPixels.reset();
}

}  // namespace

void ReadRawHeader(const std::string& fileName, TImgRec& image) {
  Begin(fileName, image);
  RawHeader h;
  if (DecodersRunInChildren()) {
    DecodeInChild(
        fileName, sizeof(RawHeader), RawLimits(0),
        [&](std::uint8_t* out, DecoderValues&) {
          const RawHeader found = DescribeRaw(fileName);
          std::memcpy(out, &found, sizeof found);
        },
        [&](const std::uint8_t* out, const DecoderValues&) { std::memcpy(&h, out, sizeof h); });
  } else {
    const auto use = LibraryUseLock();
    h = DescribeRaw(fileName);
  }
  Record(h, fileName, image);
}

void ReadRawInfo(const std::string& fileName, TImgRec& image) {
  Begin(fileName, image);
  RawHeader h;
  auto counts = std::make_shared<SharedBlock::SampleCounts>(65536);
  std::shared_ptr<SharedBlock> block;
  if (DecodersRunInChildren()) {
    block = DecodeInChildWithBlock(
        fileName, sizeof(RawDelivery), RawLimitsOfFile(fileName),
        [&](std::uint8_t* out, DecoderValues&, const BlockRequest& request) {
          // The shared memory is zero: the counts are counted where they are handed back.
          auto* delivery = reinterpret_cast<RawDelivery*>(out);
          const RawHeader found = DescribeAndUnpack(fileName, request, delivery->counts);
          std::memcpy(&delivery->header, &found, sizeof found);
        },
        [&](const std::uint8_t* out, const DecoderValues&) {
          const auto* delivery = reinterpret_cast<const RawDelivery*>(out);
          std::memcpy(&h, &delivery->header, sizeof h);
          std::memcpy(counts->data(), delivery->counts, sizeof delivery->counts);
        });
  } else {
    const auto use = LibraryUseLock();
    h = DescribeAndUnpack(
        fileName,
        [&](std::size_t bytes) {
          block = SharedBlock::Fresh(bytes);
          if (!block) throw std::bad_alloc();
          return block->Data();
        },
        counts->data());
  }
  if (!Record(h, fileName, image)) return;
  // What the child handed back must be the mosaic it described, to the byte.
  if (!block || image.DataSize < 0 || block->Size() != std::size_t(image.DataSize)) {
    image.Loaded = false;
    image.ErrorText = Text(Msg::LoadCannotDecode, BareName(fileName), Text(Msg::ReasonRawMosaicMisplaced));
    throw IoError(image.ErrorText);
  }
  block->SetCounts(std::move(counts));
  image.DecodedPixels = std::move(block);
}

void ReadRawPixels(TImgRec& image, PixelBuffer& buffer) {
  if (image.DataSize < 0 || buffer.Size() < std::size_t(image.DataSize)) {
    image.Loaded = false;
    image.ErrorText = Text(Msg::LoadCannotDecode, BareName(image.FileName),
                           Text(Msg::ReasonBufferTooSmall));
    throw IoError(image.ErrorText);
  }
  const std::size_t bytes = std::size_t(image.DataSize);
  // The mosaic the description brought along (the buffer may already be it).
  if (const std::shared_ptr<SharedBlock> held = std::move(image.DecodedPixels)) {
    image.DecodedPixels.reset();
    if (held->Size() != bytes) {
      image.Loaded = false;
      image.ErrorText = Text(Msg::LoadCannotDecode, BareName(image.FileName),
                             Text(Msg::ReasonRawMosaicMisplaced));
      throw IoError(image.ErrorText);
    }
    if (buffer.Bytes() != held->Data()) std::memcpy(buffer.Bytes(), held->Data(), bytes);
    return;
  }
  try {
    if (DecodersRunInChildren()) {
      DecodeInChild(
          image.FileName, bytes, RawLimits(std::int64_t(image.Width) * image.Height),
          [&](std::uint8_t* out, DecoderValues&) {
            UnpackRaw(image.FileName, image.Width, image.Height, reinterpret_cast<std::uint16_t*>(out));
          },
          [&](const std::uint8_t* out, const DecoderValues&) { std::memcpy(buffer.Bytes(), out, bytes); });
    } else {
      const auto use = LibraryUseLock();
      UnpackRaw(image.FileName, image.Width, image.Height, buffer.Words());
    }
  } catch (const IoError& e) {
    image.Loaded = false;
    image.ErrorText = e.what();
    throw;
  }
}

}  // namespace framestack
