/*
 * Opens a TIFF through libtiff twice: once to fill the record from the first page, once more to
 * decode that page's strips or tiles into a single buffer of interleaved rows. Both passes judge
 * the page with ReadPage, so the decoding pass can compare what it finds with the record and
 * refuse a file that has changed in between. The description must therefore come first, and its
 * sizes decide how large a buffer the caller provides. Decoding runs either in a child process or
 * in this one under the library lock. Errors that libtiff reports are collected per open handle
 * and become the reason in the IoError thrown.
 */
#include "core/io/tiff/TIFFLibrary.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/base/DecoderChild.h"
#include "core/base/Messages.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {

namespace {

// libtiff's messages go to the handle that is open, never to a process-wide handler, so that
// frames decoded on several threads keep their own reasons.
struct Diagnostics {
  // Must be set before the file is opened, because messages can already arrive during opening.
  std::string path;  // libtiff names the file as the module of some messages: left out
  std::string firstError;
};

// Keeps only the first message, since later ones are usually consequences of it. Text beyond 511
// characters is cut off by vsnprintf.
int OnTiffError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* diagnostics = static_cast<Diagnostics*>(user);
  if (diagnostics->firstError.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    diagnostics->firstError = text;
    // The module, often the name of a libtiff function, is put in front unless it is the file's
    // path or already appears in the message.
    if (module && *module && diagnostics->path != module &&
        diagnostics->firstError.find(module) == std::string::npos)
      diagnostics->firstError = std::string(module) + ": " + diagnostics->firstError;
  }
  // A non-zero return tells libtiff not to pass the message on to its global handler.
  return 1;
}

int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;  // unknown tags and the like: the picture is still read
}

// Lets unique_ptr close the handle on every way out, including the exceptions thrown while
// decoding.
struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// A picture whose decoded size is this many times the file's is taken as a hostile header.
constexpr std::uint64_t kPlausibleExpansion = 4096;
// 256 MiB. Pictures up to this size skip the expansion test, so a small file holding a blank,
// highly compressed picture still opens.
constexpr std::uint64_t kAlwaysPlausibleBytes = std::uint64_t(256) << 20;
// No single allocation inside libtiff above this (a strip, a tile, an offset array).
constexpr tmsize_t kMaxLibraryAllocation = tmsize_t(256) << 20;

// The message libtiff gave wins over the fallback, which is used only when nothing was reported.
[[noreturn]] void Undecodable(const std::string& fileName, const Diagnostics& diagnostics,
                              const char* fallback) {
  throw IoError(Text(Msg::LoadCannotDecode, BareName(fileName),
                     diagnostics.firstError.empty() ? std::string(fallback)
                                                    : diagnostics.firstError));
}

// nullptr when libtiff cannot read the file's first directory.
TiffHandle TryOpen(const std::string& fileName, Diagnostics& diagnostics) {
  // The handlers keep a pointer to diagnostics, so it has to outlive the returned handle. Callers
  // declare it before the handle, which makes it be destroyed after the handle is closed.
  diagnostics.path = fileName;
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       TIFFOpenOptionsFree);
  if (!options)
    throw IoError(Text(Msg::LoadCannotDecode, BareName(fileName), Text(Msg::ReasonNoMemory)));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnTiffError, &diagnostics);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnTiffWarning, &diagnostics);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibraryAllocation);
  // libtiff copies the settings into the handle while opening, so the options may be freed on
  // return.
  return TiffHandle(TIFFOpenExt(fileName.c_str(), "r", options.get()));
}

TiffHandle Open(const std::string& fileName, Diagnostics& diagnostics) {
  TiffHandle tif = TryOpen(fileName, diagnostics);
  if (!tif) Undecodable(fileName, diagnostics, Text(Msg::ReasonTiffCannotOpen).c_str());
  return tif;
}

// What the first page holds, as far as this path reads it.
struct Page {
  // The zeros matter: a missing size tag leaves them untouched, and ReadPage then refuses the
  // page.
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
  int channels = 0;  // 1 or 3 kept; the rest (alpha) dropped
  SampleKind kind = SampleKind::Unknown;
};

// Empty when the page is one this path reads; else the reader's text for why not.
std::string ReadPage(TIFF* tif, Page& page, const std::string& fileName) {
  const std::string name = BareName(fileName);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &page.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &page.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &page.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &page.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &page.compression);
  // This tag has no default in libtiff, so a page without it is taken as grey here.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.photometric))
    page.photometric = PHOTOMETRIC_MINISBLACK;
  switch (page.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE:  // the indices are the grey levels, as the documented reader takes
                               // them
      page.channels = 1;
      break;
    case PHOTOMETRIC_RGB:
      page.channels = 3;
      break;
    default:
      return Text(Msg::TiffUnsupportedDataType, name);
  }
  // One extra sample is accepted as alpha: grey may have 1 or 2 samples, RGB 3 or 4. An RGB page
  // with 5 samples is refused.
  if (page.samples < page.channels || page.samples > page.channels + 1)
    return Text(Msg::TiffUnsupportedDataType, name);
  // Only floating point is told apart here. Signed 8-bit and 16-bit samples get the same kinds as
  // unsigned ones, and a caller that needs the sign asks TIFFSampleFormatOf.
  if (page.bits == 8 && page.format != SAMPLEFORMAT_IEEEFP) {
    page.kind = SampleKind::Byte;
  } else if (page.bits == 16 && page.format != SAMPLEFORMAT_IEEEFP) {
    page.kind = SampleKind::Word;
  } else if (page.bits == 32 && page.format == SAMPLEFORMAT_IEEEFP) {
    page.kind = SampleKind::Single;
  } else {
    return Text(Msg::TiffUnsupportedFormat, name, page.bits);
  }
  // Asks whether this build of libtiff has the codec, so that a missing one is refused now and not
  // at the first block.
  if (!TIFFIsCODECConfigured(page.compression))
    return Text(Msg::TiffCompressed, name);
  if (page.width == 0 || page.height == 0) return Text(Msg::TiffIncorrectSize, name);
  return "";
}

// Sums the byte counts the directory claims for its strips or tiles. The sum can exceed the real
// file, which is why the caller caps it at the file's size.
std::uint64_t StoredBytes(TIFF* tif) {
  std::uint64_t total = 0;
  const std::uint32_t blocks = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    total += TIFFGetStrileByteCount(tif, b);
  }
  return total;
}

}  // namespace

LibraryTiff DescribeTIFFWithLibrary(const std::string& fileName, TImgRec& image,
                                    std::string& refusal) {
  Diagnostics diagnostics;
  TiffHandle tif = TryOpen(fileName, diagnostics);
  if (!tif) return LibraryTiff::Unreadable;
  Page page;
  // All checks come before the first write to image, so a refusal or a throw leaves the record as
  // it was.
  refusal = ReadPage(tif.get(), page, fileName);
  if (!refusal.empty()) return LibraryTiff::Refused;
  const std::int32_t bytesPerPixel = page.channels * StoredSampleBytes(page.kind);
  const std::int64_t dataSize =
      ImageDataSize(std::int64_t(page.width), std::int64_t(page.height), bytesPerPixel);
  // The byte counts may be missing or made up by libtiff; the file is what holds the data.
  std::error_code error;
  const std::uint64_t fileBytes = std::filesystem::file_size(fileName, error);
  // If the file's size cannot be read, stored becomes 0, and any picture above the always
  // plausible size is refused.
  const std::uint64_t stored = std::min(StoredBytes(tif.get()), error ? 0 : fileBytes);
  // Example: a picture of 1 GiB divided by 4096 gives 262144, so at least that many bytes must be
  // stored for it to pass.
  if (std::uint64_t(dataSize) > kAlwaysPlausibleBytes &&
      std::uint64_t(dataSize) / kPlausibleExpansion > stored) {
    throw IoError(Text(Msg::LoadCannotDecode, BareName(fileName),
                       Text(Msg::ReasonHeaderLargerThanFile)));
  }
  // Counting moves the handle on to later directories, so everything needed from the first page
  // has to be read before this loop.
  std::int32_t pages = 1;
  // libtiff stops at a loop in the chain; the bound keeps a hostile chain short.
  while (pages < 65535 && TIFFReadDirectory(tif.get())) ++pages;

  image.Loaded = true;
  image.ErrorText.clear();
  image.FileName = fileName;
  image.Width = std::int32_t(page.width);
  image.Height = std::int32_t(page.height);
  image.Channels = page.channels;
  image.FileDataType = SampleKindText(page.kind);
  image.DataType = image.FileDataType;
  image.BytesPerPixel = bytesPerPixel;
  image.DataSize = dataSize;
  SetPixelsFromStep(image);  // decoded: cached whole by the strip reader
  // libtiff delivers samples in machine byte order whatever the order in the file, so nothing is
  // left to swap.
  image.SwapBytes = false;
  SetRasterNeutralFields(image);
  image.Bitmap.reset();
  image.Pages = pages;
  // Not known before the samples are decoded; ReadTIFFLibraryPixels sets the real count.
  image.NullPixels = 0;
  return LibraryTiff::Described;
}

namespace {

// The decoding of ReadTIFFLibraryPixels into out (image.DataSize bytes); the NaN samples of a
// float picture counted into nulls.
void DecodeTIFFPixels(const TImgRec& image, std::uint8_t* out, std::int64_t& nulls) {
  Diagnostics diagnostics;
  const std::string& fileName = image.FileName;
  // Always throws, so the code after a failed check can rely on that check.
  auto fail = [&](const char* fallback) { Undecodable(fileName, diagnostics, fallback); };
  TiffHandle tif = Open(fileName, diagnostics);
  TIFF* t = tif.get();
  Page page;
  // The refusal text is not needed here: a page that was described but is now refused counts as a
  // changed file.
  const bool readable = ReadPage(t, page, fileName).empty();
  const int sampleBytes = StoredSampleBytes(page.kind);
  // The file must still be the one that was described.
  if (!readable || std::int32_t(page.width) != image.Width ||
      std::int32_t(page.height) != image.Height || page.channels != image.Channels ||
      SampleKindText(page.kind) != image.FileDataType || image.DataSize < 0) {
    fail(Text(Msg::ReasonPictureDoesNotFit).c_str());
  }
  const bool tiled = TIFFIsTiled(t);
  std::uint32_t blockWidth = page.width, blockHeight = 0;
  if (tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &blockWidth);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &blockHeight);
  } else {
    // Without the tag, libtiff's default is the largest 32-bit number, meaning one strip for the
    // whole page. The next line cuts it to the page height, so a page of 100 rows gets a block
    // height of 100.
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &blockHeight);
    blockHeight = std::min(blockHeight, page.height);
  }
  if (blockWidth == 0 || blockHeight == 0) fail(Text(Msg::ReasonTiffBlocksNoSize).c_str());
  // With a single sample per pixel both layouts are the same, so only pages with several samples
  // take the planar path.
  const bool planar = page.planar == PLANARCONFIG_SEPARATE && page.samples > 1;
  const std::size_t blockSamples = planar ? 1 : page.samples;  // samples a pixel in a block
  const tmsize_t libraryBlockBytes = tiled ? TIFFTileSize(t) : TIFFStripSize(t);
  // Bounding width times height by the library's block size, itself at most 256 MiB, also keeps
  // the product for blockBytes below from overflowing.
  if (libraryBlockBytes <= 0 || libraryBlockBytes > kMaxLibraryAllocation ||
      std::uint64_t(blockWidth) * blockHeight > std::uint64_t(libraryBlockBytes))
    fail(Text(Msg::ReasonTiffBlocksTooLarge).c_str());
  const std::size_t blockBytes =
      std::size_t(blockWidth) * blockHeight * blockSamples * std::size_t(sampleBytes);
  // Row offsets below are computed from blockWidth and blockHeight, so a smaller library block
  // would let them read past the end of the vector.
  if (std::size_t(libraryBlockBytes) < blockBytes)
    fail(Text(Msg::ReasonTiffBlocksTooSmall).c_str());
  std::vector<std::uint8_t> block(static_cast<std::size_t>(libraryBlockBytes));

  const std::size_t channels = std::size_t(page.channels);
  const std::size_t pixelBytes = channels * std::size_t(sampleBytes);
  // Only the colour planes are visited; a separate alpha plane is never decoded.
  const int planes = planar ? page.channels : 1;
  for (int plane = 0; plane < planes; ++plane) {
    for (std::uint32_t y0 = 0; y0 < page.height; y0 += blockHeight) {
      // For strips blockWidth equals the page width, so this loop runs once per strip.
      for (std::uint32_t x0 = 0; x0 < page.width; x0 += blockWidth) {
        const tmsize_t got =
            tiled ? TIFFReadEncodedTile(t, TIFFComputeTile(t, x0, y0, 0, std::uint16_t(plane)),
                                        block.data(), libraryBlockBytes)
                  : TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y0, std::uint16_t(plane)),
                                         block.data(), libraryBlockBytes);
        // Any reported error fails the picture, even when libtiff still returned a byte count, so
        // partly decoded blocks are not passed off as good.
        if (got < 0 || !diagnostics.firstError.empty()) fail(Text(Msg::ReasonTiffDataUndecodable).c_str());
        // Blocks at the lower and right edges can reach beyond the page. With a width of 1000 and
        // tiles of 256, the tile at x0 = 768 supplies only 232 columns.
        const std::uint32_t rows = std::min(blockHeight, page.height - y0);
        const std::uint32_t columns = std::min(blockWidth, page.width - x0);
        // A strip may be shorter than a full one only by its missing rows.
        if (!tiled &&
            std::size_t(got) < std::size_t(rows) * blockWidth * blockSamples * sampleBytes)
          fail(Text(Msg::ReasonTiffStripShort).c_str());
        for (std::uint32_t r = 0; r < rows; ++r) {
          // The row stride in the block uses the full blockWidth, not the clipped columns, because
          // edge tiles are padded to full size.
          const std::uint8_t* from =
              block.data() + std::size_t(r) * blockWidth * blockSamples * sampleBytes;
          std::uint8_t* to = out + (std::size_t(y0 + r) * page.width + x0) * pixelBytes;
          if (planar) {
            for (std::uint32_t x = 0; x < columns; ++x) {
              // Spreads one plane into the interleaved rows. For 16-bit RGB, plane 1 writes pixel
              // x at byte 6x + 2 of the row segment.
              std::memcpy(to + x * pixelBytes + std::size_t(plane) * sampleBytes,
                          from + std::size_t(x) * sampleBytes, std::size_t(sampleBytes));
            }
          } else if (blockSamples == channels) {
            std::memcpy(to, from, columns * pixelBytes);
          } else {
            // Steps over the extra sample that follows the kept ones: for 16-bit RGB with alpha it
            // moves 8 bytes on and copies 6.
            const std::size_t step = blockSamples * std::size_t(sampleBytes);
            for (std::uint32_t x = 0; x < columns; ++x)
              std::memcpy(to + x * pixelBytes, from + x * step, pixelBytes);
          }
        }
      }
    }
  }
  nulls = 0;
  if (page.kind == SampleKind::Single) {
    const std::size_t count = std::size_t(image.DataSize) / 4;
    for (std::size_t i = 0; i < count; ++i) {
      float f;
      // Copied out because a byte buffer must not be read directly through a float pointer.
      std::memcpy(&f, out + 4 * i, 4);
      nulls += std::isnan(f);
    }
  }
}

}  // namespace

void ReadTIFFLibraryPixels(TImgRec& image, PixelBuffer& buffer) {
  // Checked before any decoding, since the decoder writes DataSize bytes without looking at the
  // buffer's size.
  if (image.DataSize < 0 || buffer.Size() < std::uint64_t(image.DataSize)) {
    image.Loaded = false;
    throw IoError(Text(Msg::LoadCannotDecode, BareName(image.FileName),
                       Text(Msg::ReasonPictureDoesNotFit)));
  }
  const std::size_t bytes = std::size_t(image.DataSize);
  std::int64_t nulls = 0;
  try {
    if (DecodersRunInChildren()) {
      // The codecs work on the file where a fault of theirs cannot take the program down.
      DecoderLimits limits;
      // Limits grow with the picture. For 100000000 bytes they are 512 MiB plus 200000000 bytes of
      // memory, and 60 + 100 = 160 seconds; the time never exceeds an hour.
      limits.memoryBytes = (std::int64_t(512) << 20) + std::int64_t(bytes) * 2;
      limits.seconds = int(std::clamp<std::int64_t>(60 + std::int64_t(bytes) / 1000000, 60, 3600));
      DecodeInChild(
          image.FileName, bytes, limits,
          [&](std::uint8_t* out, DecoderValues& values) {
            std::int64_t found = 0;
            DecodeTIFFPixels(image, out, found);
            // The count travels in values because a variable set in the child process does not
            // change in this one.
            values.value[0] = found;
          },
          [&](const std::uint8_t* out, const DecoderValues& values) {
            std::memcpy(buffer.Bytes(), out, bytes);
            nulls = values.value[0];
          });
    } else {
      // The lock is held until the decoding in this process has finished.
      const auto use = LibraryUseLock();
      DecodeTIFFPixels(image, buffer.Bytes(), nulls);
    }
  } catch (...) {
    // Whatever went wrong, the record must not go on claiming a loaded picture; the exception
    // itself passes on unchanged.
    image.Loaded = false;
    throw;
  }
  image.NullPixels = nulls;
}

void ReadPhysicalTIFFFrame(const TImgRec& described, SampleKind kind, std::vector<float>& pixels,
                           int& channels) {
  // Works on a copy, because decoding changes Loaded and NullPixels and the caller's record is
  // const.
  TImgRec image = described;
  // The kind may reinterpret the samples but not change their size. Refusing a size of 0 also
  // protects the division below.
  if (image.DataSize < 0 || StoredSampleBytes(kind) == 0 ||
      StoredSampleBytes(kind) != StoredSampleBytes(SampleKindOf(image.FileDataType)))
    throw IoError(Text(Msg::LoadCannotDecode, BareName(image.FileName),
                       Text(Msg::ReasonPictureDoesNotFit)));
  PixelBuffer buffer;
  buffer.Allocate(std::size_t(image.DataSize));
  ReadTIFFLibraryPixels(image, buffer);
  channels = image.Channels == 3 ? 3 : 1;
  // Counts samples, not pixels: 100 x 50 RGB pixels of 16 bits are 30000 bytes and give 15000
  // values.
  const std::size_t count = std::size_t(image.DataSize) / std::size_t(StoredSampleBytes(kind));
  pixels.resize(count);
  // The decoder gives the samples in machine byte order, rows top first, the alpha dropped.
  ConvertPhysicalSamples(kind, false, PhysicalScaling{}, buffer.Bytes(), count, pixels.data());
}

int TIFFSampleFormatOf(const std::string& fileName) {
  const auto use = LibraryUseLock();
  Diagnostics diagnostics;
  TiffHandle tif = TryOpen(fileName, diagnostics);
  if (!tif) return 0;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  // Supplies the default of 1 when the tag is absent, so 0 is left to mean that the file could not
  // be opened.
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  return format;
}

}  // namespace framestack
