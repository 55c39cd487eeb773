// The CFITSIO path behind the documented FITS reader. Files are opened as plain disk files
// (never through the library's extended file-name syntax), so a name holding "[", "(", a
// leading "-" or "mem://" still means the file that the user chose.
#include "core/io/fits/FITSLibrary.h"

#include <fitsio.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/Messages.h"
#include "core/base/Rounding.h"
#include "core/base/WorkerPool.h"
#include "core/io/fits/FITSReader.h"
#include "core/io/fits/FITSTypes.h"
#include "core/io/fits/FitsFile.h"
#include "core/io/fits/HeaderChecks.h"
#include "core/io/fits/TileChecks.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/io/frame/SampleConversion.h"
#include "core/io/frame/SampleOps.h"
#include "core/base/DecoderChild.h"

namespace framestack {

namespace {

// Where a frame has no room to say how large it really is (a compressed or gzip'd image),
// this many decoded samples a byte of file is more than any real file holds.
constexpr std::int64_t kMaxSamplesPerFileByte = 4096;
constexpr std::int64_t kMinSampleLimit = std::int64_t(1) << 24;
// Extensions are looked through one by one; a damaged file may claim endless ones.
constexpr int kMaxHdus = 1000;

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}


std::string Reason(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  return text;
}



// The header cards of the current HDU, each as the documented reader prepares it.
std::vector<std::string> PreparedCards(fitsfile* file, int& status) {
  int keys = 0;
  int more = 0;
  fits_get_hdrspace(file, &keys, &more, &status);
  std::vector<std::string> cards;
  for (int k = 1; k <= keys && status == 0; ++k) {
    char record[FLEN_CARD] = {};
    fits_read_record(file, k, record, &status);
    char card[80];
    std::memset(card, ' ', sizeof card);
    std::memcpy(card, record, std::min<std::size_t>(std::strlen(record), sizeof card));
    cards.push_back(PrepareFITSCard(card));
  }
  return cards;
}

void ReadDataKeywords(const std::string& card, TImgRec& image) {
  ReadRealKeyword(card, "BZERO", image.BZero);
  ReadRealKeyword(card, "BSCALE", image.BScale);
  ReadRealKeyword(card, "DATAMIN", image.DataMin);
  ReadRealKeyword(card, "DATAMAX", image.DataMax);
}

// A FITS sample type: its BITPIX, the record's text for it and its bytes, from the one table.
struct TypeRow {
  int bitpix;
  std::string type;
  int bytes;
};

std::optional<TypeRow> TypeOf(int bitpix) {
  const SampleKind kind = FitsSampleKind(bitpix);
  if (kind == SampleKind::Unknown) return std::nullopt;
  return TypeRow{bitpix, SampleKindText(kind), StoredSampleBytes(kind)};
}

int BitpixOf(const std::string& fileDataType) { return FitsBitpix(fileDataType); }

enum class Verdict { Read, NotReadable, Refused };

struct Description {
  Verdict verdict = Verdict::NotReadable;
  std::string message;
};

Description Refuse(std::string message) {
  return {Verdict::Refused, std::move(message)};
}

std::string CannotDecode(const std::string& name, const std::string& reason) {
  return Text(Msg::LoadCannotDecode, name, reason);
}

Description DescribeWithLibrary(const std::string& fileName, TImgRec& image) {
  const std::string name = BareName(fileName);
  FitsLibraryLock lock;
  FitsFile handle;
  const bool gzipName = EndsWith(UpperAscii(fileName), ".GZ");
  const std::int64_t inflated = gzipName ? DeclaredInflatedBytes(fileName) : -1;
  const std::int64_t inflatedLimit = InflatedLimit(fileName);
  if (inflated > inflatedLimit) {
    return Refuse(CannotDecode(name,
                               Text(Msg::ReasonFitsTooLargeToInflate, inflated)));
  }
  if (const CardVerdict cards = StructureCardsArePlain(fileName, inflated >= 0, inflatedLimit);
      !cards.sound) {
    if (!cards.keyword.empty()) {
      return Refuse(CannotDecode(name, Text(Msg::ReasonFitsCardDamaged, cards.keyword)));
    }
    return {Verdict::NotReadable, Text(Msg::ReasonFitsStructureCard)};
  }
  if (int status = handle.Open(fileName); status != 0)
    return {Verdict::NotReadable, Reason(status)};
  fitsfile* file = handle.get();
  int status = 0;

  // The first HDU that holds an image.
  int hdu = 0;
  bool compressed = false;
  int naxis = 0;
  for (int i = 1; i <= kMaxHdus; ++i) {
    int type = 0;
    fits_movabs_hdu(file, i, &type, &status);
    if (status == END_OF_FILE && i > 1) {
      return Refuse(Text(Msg::FitsNoImage, name));
    }
    if (status != 0) {
      if (i == 1) return {Verdict::NotReadable, Reason(status)};
      return Refuse(CannotDecode(name, Reason(status)));
    }
    compressed = fits_is_compressed_image(file, &status) != 0;
    if (type != IMAGE_HDU && !compressed) continue;
    fits_get_img_dim(file, &naxis, &status);
    if (status != 0) return Refuse(CannotDecode(name, Reason(status)));
    if (naxis > 0) {
      hdu = i;
      break;
    }
  }
  if (hdu == 0)
    return Refuse(Text(Msg::FitsNoImage, name));

  int bitpix = 0;
  fits_get_img_type(file, &bitpix, &status);
  std::vector<LONGLONG> axes(std::size_t(naxis), 0);
  fits_get_img_sizell(file, naxis, axes.data(), &status);
  if (status != 0) return Refuse(CannotDecode(name, Reason(status)));
  const std::optional<TypeRow> type = TypeOf(bitpix);
  if (!type)
    return {Verdict::NotReadable, Text(Msg::ReasonFitsNoSampleType, bitpix)};

  const LONGLONG width = axes[0];
  const LONGLONG height = naxis > 1 ? axes[1] : 1;
  LONGLONG planes = 1;
  for (int a = 2; a < naxis; ++a) {
    if (axes[std::size_t(a)] > 0 &&
        planes > std::numeric_limits<LONGLONG>::max() / axes[std::size_t(a)]) {
      planes = std::numeric_limits<LONGLONG>::max();
      break;
    }
    planes *= axes[std::size_t(a)];
  }
  if (naxis < 2 || (naxis > 2 && !(naxis == 3 && axes[2] == 3))) {
    return Refuse(PluralText(Msg::FitsPlanes, planes, name, planes, width, height));
  }
  const int channels = naxis == 3 ? 3 : 1;
  if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() ||
      height > std::numeric_limits<std::int32_t>::max()) {
    return Refuse(Text(Msg::FitsNotCorrect, name));
  }
  const std::int64_t samples = ImageDataSize(width, height, channels);
  const bool gzipped = EndsWith(UpperAscii(fileName), ".GZ");
  if (compressed || gzipped) {
    const std::int64_t limit =
        std::max(kMinSampleLimit, FileBytes(fileName) * kMaxSamplesPerFileByte);
    if (samples > limit) {
      return Refuse(CannotDecode(name, Text(Msg::ReasonFitsDeclaresTooMuch, width, height)));
    }
  }
  if (compressed && !CompressedTableIsSound(file, axes, status)) {
    return Refuse(
        CannotDecode(name, Text(Msg::ReasonFitsTiles)));
  }
  status = 0;
  if (!compressed) {
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    fits_get_hduaddrll(file, &headStart, &dataStart, &dataEnd, &status);
    if (status != 0) return Refuse(CannotDecode(name, Reason(status)));
    const std::int64_t dataBytes =
        ImageDataSize(width, height, std::int64_t(channels) * type->bytes);
    std::int64_t needed = 0;
    if (__builtin_add_overflow(std::int64_t(dataStart), dataBytes, &needed)) {
      needed = std::numeric_limits<std::int64_t>::max();
    }
    if (!gzipped && needed > FileBytes(fileName)) {
      // A plain file: the documented reader's size message.
      if (hdu == 1) return {Verdict::NotReadable, Text(Msg::ReasonFitsEndsInsideData)};
      return Refuse(CannotDecode(name, Text(Msg::ReasonFitsEndsInsideData)));
    }
  }

  // Header values: defaults as the documented reader has them, then the cards.
  ResetFITSHeaderValues(image);
  const std::vector<std::string> cards = PreparedCards(file, status);
  if (status != 0) return Refuse(CannotDecode(name, Reason(status)));
  if (hdu > 1) {
    std::string inherit;
    for (const auto& card : cards) ReadStringKeyword(card, "INHERIT", inherit);
    if (inherit != "F") {
      int type1 = 0;
      fits_movabs_hdu(file, 1, &type1, &status);
      for (const auto& card : PreparedCards(file, status)) ReadObservationKeywords(card, image);
      if (status != 0) return Refuse(CannotDecode(name, Reason(status)));
    }
  }
  for (const auto& card : cards) {
    ReadDataKeywords(card, image);
    ReadObservationKeywords(card, image);
  }
  ApplyFITSInstrumentRule(image);

  image.Loaded = true;
  image.FileName = fileName;
  image.HasBZero = true;
  image.Width = std::int32_t(width);
  image.Height = std::int32_t(height);
  image.Channels = channels;
  image.ColourPlanes = channels == 3;
  image.FileDataType = type->type;
  image.BytesPerPixel = channels * type->bytes;
  image.DataSize = ImageDataSize(width, height, image.BytesPerPixel);
  SetPixelsFromStep(image);
  image.SwapBytes = true;
  image.FlipRows = true;
  image.Hdu = hdu - 1;
  image.NullPixels = 0;
  ResolveFITSBayerPattern(image);
  return {Verdict::Read, {}};
}

// A stored value into an integer type. A damaged compressed tile can decode to values beyond
// the image's own type; they are clamped, as the cast would otherwise be undefined.
template <typename T>
T Clamped(double value) {
  if (!(value == value)) return 0;
  if (value <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (value >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(value);
}

// Stored value (scaling off) to a working 16-bit sample, by the rules of the documented
// conversion: 8 bits unchanged and 16 bits plus the rounded offset unless a scale other than
// 1 is declared; otherwise BZero + BScale x value, floats in [0, 1] times 65535.
struct SampleRule {
  int bitpix = 0;
  double bzero = 0.0;
  double bscale = 1.0;
  double floatScale = 1.0;
  std::int32_t offset = 0;
  std::uint16_t operator()(double stored) const {
    if (bitpix == 8 && bscale == 1.0) return Clamped<std::uint8_t>(stored);
    if (bitpix == 16 && bscale == 1.0) return OffsetSigned(Clamped<std::int16_t>(stored), offset);
    return RoundToSample((bzero + bscale * stored) * floatScale);
  }
};

void StoreNative(std::uint8_t* out, std::size_t index, int bitpix, double stored) {
  switch (bitpix) {
    case 8: {
      out[index] = Clamped<std::uint8_t>(stored);
      break;
    }
    case 16: {
      std::int16_t v = Clamped<std::int16_t>(stored);
      std::memcpy(out + 2 * index, &v, 2);
      break;
    }
    case 32: {
      std::int32_t v = Clamped<std::int32_t>(stored);
      std::memcpy(out + 4 * index, &v, 4);
      break;
    }
    case 64: {
      // A double next to the largest int64 is 2^63, where the cast is undefined.
      std::int64_t v = Clamped<std::int64_t>(stored);
      std::memcpy(out + 8 * index, &v, 8);
      break;
    }
    case -32: {
      float v = float(stored);  // read from a float: it fits
      std::memcpy(out + 4 * index, &v, 4);
      break;
    }
    default: {
      std::memcpy(out + 8 * index, &stored, 8);
      break;
    }
  }
}

}  // namespace

bool IsCompressedFITSName(const std::string& fileName) {
  const std::string upper = UpperAscii(BareName(fileName));
  for (const char* suffix : {".FITS.GZ", ".FIT.GZ", ".FTS.GZ", ".FZ"}) {
    if (EndsWith(upper, suffix) && upper.size() > std::strlen(suffix)) return true;
  }
  return false;
}

bool DeliversFITSPixels(const TImgRec& image) {
  return IsFITS(image) && PixelsFromStep(image);
}

void ReadFITSInfoWithFallback(const std::string& fileName, TImgRec& image) {
  // The library describes the record as it was before the documented reader touched it.
  TImgRec described = image;
  ReadFITSInfo(fileName, image);
  image.Refusals.clear();  // the documented reader's say comes last, if at all
  if (image.Loaded) return;
  described.Bitmap.reset();
  Description d = DescribeWithLibrary(fileName, described);
  if (d.verdict == Verdict::Read) {
    image = std::move(described);
    return;
  }
  if (d.verdict == Verdict::NotReadable && !IsCompressedFITSName(fileName)) {
    // Neither reader can use it: the documented reader's own messages.
    ReadFITSInfo(fileName, image);
    return;
  }
  if (d.verdict == Verdict::NotReadable) {
    d.message = CannotDecode(BareName(fileName),
                             d.message.empty() ? Text(Msg::ReasonNotFits) : d.message);
  }
  image.Loaded = false;
  image.ErrorText = d.message;
  AddRefusal(image, d.message);
}

namespace {

// The pixel step in this process: ReadFITSLibraryPixels without the child.
void DecodeLibraryPixels(TImgRec& image, PixelBuffer& buffer, int ConvertToBits,
                         bool allocateBuffer) {
  const std::string name = BareName(image.FileName);
  auto fail = [&](const std::string& reason) {
    image.Loaded = false;
    throw IoError(CannotDecode(name, reason));
  };
  const int bitpix = BitpixOf(image.FileDataType);
  const std::optional<TypeRow> type = TypeOf(bitpix);
  if (!type || image.Width <= 0 || image.Height <= 0 ||
      (image.Channels != 1 && image.Channels != 3)) {
    image.Loaded = false;
    throw IoError(Text(Msg::LoadInvalidImageSize, name, image.Width, image.Height, image.Channels));
  }
  const std::size_t W = std::size_t(image.Width);
  const std::size_t H = std::size_t(image.Height);
  const std::size_t C = std::size_t(image.Channels);
  const std::size_t n = W * H * C;
  if (image.DataSize < 0 || std::size_t(image.DataSize) != n * std::size_t(type->bytes)) {
    image.Loaded = false;
    throw IoError(Text(Msg::LoadInconsistentSize, name));
  }

  FitsLibraryLock lock;
  FitsFile handle;
  if (int status = handle.Open(image.FileName); status != 0) fail(Reason(status));
  fitsfile* file = handle.get();
  int status = 0;
  int hduType = 0;
  fits_movabs_hdu(file, image.Hdu + 1, &hduType, &status);
  int naxis = 0;
  LONGLONG axes[3] = {0, 0, 1};
  fits_get_img_dim(file, &naxis, &status);
  fits_get_img_sizell(file, 3, axes, &status);
  if (status != 0) fail(Reason(status));
  if (axes[0] != LONGLONG(W) || axes[1] != LONGLONG(H) || (C == 3 && axes[2] != 3)) {
    fail(Text(Msg::ReasonFitsChanged));
  }
  const bool compressed = fits_is_compressed_image(file, &status) != 0;
  if (status != 0) fail(Reason(status));

  // Compressed tiles decode in bands of rows, each band through a handle of its own: the
  // library is reentrant, and decoding is most of the time a compressed frame takes. A gzip'd
  // file would be inflated once for each handle, so it keeps to one.
  std::size_t bands = 1;
  if (compressed && fits_is_reentrant() && !EndsWith(UpperAscii(image.FileName), ".GZ")) {
    bands = std::clamp<std::size_t>(std::size_t(AvailableProcessors()), 1, 8);
    bands = std::min(bands, std::max<std::size_t>(1, H / 64));
  }
  const std::string path = image.FileName;
  const int hdu = image.Hdu;
  // Runs perBand(file, band, first row, end row) for every band, the first in this thread;
  // the first failure in band order is the one thrown.
  auto inBands = [&](auto&& perBand) {
    std::vector<std::exception_ptr> errors(bands);
    auto run = [&](std::size_t band) {
      try {
        FitsFile own;
        fitsfile* f = file;
        if (band > 0) {
          if (int st = own.Open(path); st != 0) throw IoError(CannotDecode(name, Reason(st)));
          f = own.get();
          int st = 0;
          int kind = 0;
          fits_movabs_hdu(f, hdu + 1, &kind, &st);
          if (st != 0) throw IoError(CannotDecode(name, Reason(st)));
        }
        perBand(f, band, H * band / bands, H * (band + 1) / bands);
      } catch (...) {
        errors[band] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t b = 1; b < bands; ++b) threads.emplace_back(run, b);
    run(0);
    for (auto& t : threads) t.join();
    for (auto& e : errors) {
      if (e) {
        image.Loaded = false;
        std::rethrow_exception(e);
      }
    }
  };

  if (compressed) {
    std::vector<LONGLONG> imageAxes(axes, axes + std::min(naxis, 3));
    inBands([&](fitsfile* f, std::size_t band, std::size_t, std::size_t) {
      int st = 0;
      if (!CompressedTilesAreSound(f, imageAxes, band, bands, st)) {
        throw IoError(CannotDecode(name, Text(Msg::ReasonFitsTileDamaged)));
      }
    });
  }

  // After the tiles are checked: a damaged frame takes no buffer.
  const std::size_t needed = ConvertToBits == 16  ? 2 * n
                             : ConvertToBits == 8 ? n
                                                  : std::size_t(image.DataSize);
  if (allocateBuffer) {
    buffer.Allocate(needed);
  } else if (buffer.Size() < needed) {
    image.Loaded = false;
    throw IoError(Text(Msg::LoadLargerThanBuffer, name, needed, buffer.Size()));
  }

  // The samples in file order, a run of rows of one plane at a time.
  const std::size_t chunkRows = std::max<std::size_t>(1, (std::size_t(1) << 20) / W / bands);
  auto forEachChunk = [&](fitsfile* f, std::size_t firstRow, std::size_t endRow, auto&& use) {
    // The header's own scaling is left to the conversion, which knows the instrument rules.
    int st = 0;
    fits_set_bscale(f, 1.0, 0.0, &st);
    if (st != 0) throw IoError(CannotDecode(name, Reason(st)));
    std::vector<double> values(std::min(endRow - firstRow, chunkRows) * W);
    std::vector<char> nulls(values.size());
    for (std::size_t plane = 0; plane < C; ++plane) {
      for (std::size_t row = firstRow; row < endRow; row += chunkRows) {
        const std::size_t rows = std::min(chunkRows, endRow - row);
        LONGLONG first[3] = {1, LONGLONG(row + 1), LONGLONG(plane + 1)};
        int anyNull = 0;
        if (bitpix < 0) {
          // No null check: the library would take infinities for NaN; the rules clamp them.
          fits_read_pixll(f, TDOUBLE, first, LONGLONG(rows * W), nullptr, values.data(), &anyNull,
                          &st);
          for (std::size_t i = 0; i < rows * W; ++i) nulls[i] = std::isnan(values[i]) ? 1 : 0;
        } else {
          fits_read_pixnullll(f, TDOUBLE, first, LONGLONG(rows * W), values.data(), nulls.data(),
                              &anyNull, &st);
        }
        if (st != 0) throw IoError(CannotDecode(name, Reason(st)));
        use(plane, row, rows, values.data(), nulls.data());
      }
    }
  };

  SampleRule rule;
  rule.bitpix = bitpix;
  rule.bzero = image.BZero;
  rule.bscale = image.BScale;
  rule.offset = SignedSampleOffset(image);
  if (bitpix < 0) {
    // Floats that all lie in [0, 1] are fractions of the full range.
    std::vector<char> unitRange(bands, 1);
    inBands([&](fitsfile* f, std::size_t band, std::size_t firstRow, std::size_t endRow) {
      forEachChunk(
          f, firstRow, endRow,
          [&](std::size_t, std::size_t, std::size_t rows, const double* values, const char* nulls) {
            for (std::size_t i = 0; i < rows * W && unitRange[band]; ++i) {
              if (nulls[i]) continue;
              const double v = image.BZero + image.BScale * values[i];
              if (std::isfinite(v) && (v < 0.0 || v > 1.0)) unitRange[band] = 0;
            }
          });
    });
    if (std::all_of(unitRange.begin(), unitRange.end(), [](char u) { return u != 0; })) {
      rule.floatScale = 65535.0;
    }
  }

  std::uint8_t* out = buffer.Bytes();
  std::vector<std::int64_t> nullCounts(bands, 0);
  inBands([&](fitsfile* f, std::size_t band, std::size_t firstRow, std::size_t endRow) {
    std::int64_t& nullCount = nullCounts[band];
    forEachChunk(f, firstRow, endRow,
                 [&](std::size_t plane, std::size_t row, std::size_t rows, const double* values,
                     const char* nulls) {
                   for (std::size_t r = 0; r < rows; ++r) {
                     // The first row stored is the bottom row.
                     const std::size_t base = (H - 1 - (row + r)) * W * C + plane;
                     const double* in = values + r * W;
                     const char* isNull = nulls + r * W;
                     for (std::size_t x = 0; x < W; ++x) {
                       const std::size_t index = base + x * C;
                       if (isNull[x]) {
                         ++nullCount;
                         if (ConvertToBits == 0) {
                           StoreNative(out, index, bitpix, 0.0);
                         } else if (ConvertToBits == 8) {
                           out[index] = 0;
                         } else {
                           std::memset(out + 2 * index, 0, 2);
                         }
                         continue;
                       }
                       if (ConvertToBits == 0) {
                         StoreNative(out, index, bitpix, in[x]);
                         continue;
                       }
                       const std::uint16_t s = rule(in[x]);
                       if (ConvertToBits == 8 && bitpix == 8 && rule.bscale == 1.0) {
                         out[index] = std::uint8_t(s);  // bytes stay bytes
                       } else if (ConvertToBits == 8) {
                         out[index] = std::uint8_t(s >> 8);
                       } else {
                         std::memcpy(out + 2 * index, &s, 2);
                       }
                     }
                   }
                 });
  });
  std::int64_t nullCount = 0;
  for (auto c : nullCounts) nullCount += c;
  image.NullPixels = nullCount;
  if (ConvertToBits == 16) image.BytesPerPixel = int(2 * C);
  if (ConvertToBits == 8) image.BytesPerPixel = int(C);
}

}  // namespace

void ReadFITSLibraryPixels(TImgRec& image, PixelBuffer& buffer, int ConvertToBits,
                           bool allocateBuffer) {
  // Extension HDUs (every tile-compressed image among them) and gzip'd files decode in a
  // child; a plain primary image is read in place by the library. (Fuzzing keeps them all in
  // this process, where its sanitizers see them.)
  const bool untrusted = image.Hdu > 0 || EndsWith(UpperAscii(image.FileName), ".GZ");
#ifdef FRAMESTACK_DECODE_IN_PROCESS
  const bool inChild = false;
#else
  const bool inChild = untrusted && !InDecoderChild() && DecodersRunInChildren();
#endif
  const std::optional<TypeRow> type = TypeOf(BitpixOf(image.FileDataType));
  if (!inChild || !type || image.Width <= 0 || image.Height <= 0 ||
      (image.Channels != 1 && image.Channels != 3)) {
    DecodeLibraryPixels(image, buffer, ConvertToBits, allocateBuffer);
    return;
  }
  const std::string name = BareName(image.FileName);
  const std::size_t n =
      std::size_t(image.Width) * std::size_t(image.Height) * std::size_t(image.Channels);
  const std::size_t needed = ConvertToBits == 16  ? 2 * n
                             : ConvertToBits == 8 ? n
                                                  : n * std::size_t(type->bytes);
  if (!allocateBuffer && buffer.Size() < needed) {
    image.Loaded = false;
    throw IoError(Text(Msg::LoadLargerThanBuffer, name, needed, buffer.Size()));
  }
  // The child may hold a few times the frame's samples as doubles (the decoded chunks, the
  // library's tiles, a gzip'd file inflated whole), and room for its threads.
  DecoderLimits limits;
  limits.memoryBytes = (std::int64_t(512) << 20) + std::int64_t(n) * 8 * 4 +
                       std::clamp<std::int64_t>(DeclaredInflatedBytes(image.FileName), 0,
                                                InflatedLimit(image.FileName));
  limits.seconds = int(std::clamp<std::int64_t>(60 + std::int64_t(n) / 250000, 60, 3600));
  try {
    DecodeInChild(
        image.FileName, needed, limits,
        [&](std::uint8_t* out, DecoderValues& values) {
          TImgRec decoded = image;
          PixelBuffer own;
          DecodeLibraryPixels(decoded, own, ConvertToBits, true);
          std::memcpy(out, own.Bytes(), needed);
          values.value[0] = decoded.NullPixels;
          values.value[1] = decoded.BytesPerPixel;
        },
        [&](const std::uint8_t* out, const DecoderValues& values) {
          if (allocateBuffer) buffer.Allocate(needed);
          std::memcpy(buffer.Bytes(), out, needed);
          image.NullPixels = values.value[0];
          image.BytesPerPixel = int(values.value[1]);
        });
  } catch (...) {
    image.Loaded = false;
    throw;
  }
}

}  // namespace framestack
