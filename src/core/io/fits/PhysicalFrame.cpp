/*
 * Reads a FITS frame through CFITSIO as physical float values, taking the stored samples raw and
 * leaving the scaling to ConvertPhysicalSamples. Both entry points hold the library lock, open the
 * described file, go to its HDU and collect BZERO, BSCALE and BLANK through ScalingCards. The
 * reader then converts row by row into one interleaved buffer, top row first. Library failures end
 * in an IoError that names the file.
 */
#include "core/io/fits/PhysicalFrame.h"

#include "core/base/Messages.h"
#include "core/base/Paths.h"
#include "core/io/fits/FITSLibrary.h"
#include "core/io/fits/FitsFile.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {
namespace {

struct Stored {
  int Type;  // the library's type code
  SampleKind Kind;
};

// The type code must be as wide as |bitpix| / 8, since the row buffer is sized from bitpix: 32-bit
// samples go as TINT because a long may take 8 bytes. False for any other bitpix.
bool StoredTypeOf(int bitpix, Stored& stored) {
  switch (bitpix) {
    case BYTE_IMG:
      stored = {TBYTE, SampleKind::Byte};
      return true;
    case SHORT_IMG:
      stored = {TSHORT, SampleKind::SmallInt};
      return true;
    case LONG_IMG:
      stored = {TINT, SampleKind::Integer};
      return true;
    case LONGLONG_IMG:
      stored = {TLONGLONG, SampleKind::Comp};
      return true;
    case FLOAT_IMG:
      stored = {TFLOAT, SampleKind::Single};
      return true;
    case DOUBLE_IMG:
      stored = {TDOUBLE, SampleKind::Double};
      return true;
    default:
      return false;
  }
}

std::string LibraryReason(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  return text;
}

PhysicalScaling ScalingCards(fitsfile* file, int bitpix) {
  PhysicalScaling scaling;
  int keyStatus = 0;
  double value = 0;
  if (fits_read_key(file, TDOUBLE, "BZERO", &value, nullptr, &keyStatus) == 0) scaling.Zero = value;
  // CFITSIO calls do nothing when handed a failed status, so an absent BZERO would otherwise hide
  // BSCALE and BLANK. An absent card leaves the default in place.
  keyStatus = 0;
  if (fits_read_key(file, TDOUBLE, "BSCALE", &value, nullptr, &keyStatus) == 0)
    scaling.Scale = value;
  keyStatus = 0;
  LONGLONG blank = 0;
  // BLANK applies to integer samples only; float images mark missing values with NaN.
  if (bitpix > 0 && fits_read_key(file, TLONGLONG, "BLANK", &blank, nullptr, &keyStatus) == 0) {
    scaling.HasBlank = true;
    scaling.Blank = blank;
  }
  return scaling;
}

}  // namespace

PhysicalScaling PhysicalScalingOf(const TImgRec& described) {
  FitsLibraryLock lock;
  FitsFile handle;
  int status = handle.Open(described.FileName);
  fitsfile* file = handle.get();
  int hduType = 0, bitpix = 0;
  if (status == 0) {
    // Hdu counts from 0, the library from 1.
    fits_movabs_hdu(file, described.Hdu + 1, &hduType, &status);
    fits_get_img_type(file, &bitpix, &status);
  }
  if (status != 0)
    throw IoError(Text(Msg::PhysicalCannotRead, BareName(described.FileName), LibraryReason(status)));
  return ScalingCards(file, bitpix);
}

bool IsFITSFrame(const TImgRec& described) {
  return described.HasBZero || DeliversFITSPixels(described);
}

// The caller must set *rounded beforehand: it is read here but not reset, and stays untouched
// where the scaling cannot round. It may be null.
void ReadPhysicalFITSFrame(const TImgRec& described, std::vector<float>& pixels, int& channels,
                           bool* rounded) {
  FitsLibraryLock lock;
  const std::string name = BareName(described.FileName);
  FitsFile handle;
  int status = handle.Open(described.FileName);
  fitsfile* file = handle.get();
  auto fail = [&](const std::string& reason) {
    throw IoError(Text(Msg::PhysicalCannotRead, name, reason));
  };
  if (status != 0) fail(LibraryReason(status));
  int hduType = 0, bitpix = 0, naxis = 0;
  LONGLONG axes[3] = {0, 0, 1};
  fits_movabs_hdu(file, described.Hdu + 1, &hduType, &status);
  fits_get_img_type(file, &bitpix, &status);
  fits_get_img_dim(file, &naxis, &status);
  fits_get_img_sizell(file, 3, axes, &status);
  if (status != 0) fail(LibraryReason(status));
  Stored stored{};
  if (!StoredTypeOf(bitpix, stored)) fail("BITPIX " + std::to_string(bitpix));
  const LONGLONG W = axes[0], H = axes[1];
  const LONGLONG planes = naxis >= 3 ? axes[2] : 1;
  // Checked before the outputs are touched, so a frame refused here leaves pixels and channels as
  // they were.
  if (W != described.Width || H != described.Height || (planes != 1 && planes != 3))
    fail("its size is not the one described");
  const PhysicalScaling scaling = ScalingCards(file, bitpix);
  const bool checkRounding = rounded != nullptr && PhysicalValuesMayRound(stored.Kind, scaling);
  // The stored values, unscaled and unchecked: the conversion is ours.
  fits_set_bscale(file, 1.0, 0.0, &status);
  const int bytes = std::abs(bitpix) / 8;
  channels = int(planes);
  pixels.assign(std::size_t(W) * std::size_t(H) * std::size_t(channels), 0.0f);
  std::vector<std::uint8_t> row(std::size_t(W) * std::size_t(bytes));
  std::vector<float> values(static_cast<std::size_t>(W));
  for (LONGLONG plane = 1; plane <= planes && status == 0; ++plane)
    for (LONGLONG r = 1; r <= H && status == 0; ++r) {
      LONGLONG first[3] = {1, r, plane};
      int anyNull = 0;
      fits_read_pixll(file, stored.Type, first, W, nullptr, row.data(), &anyNull, &status);
      ConvertPhysicalSamples(stored.Kind, false, scaling, row.data(), std::size_t(W),
                             values.data());
      // Once one row has rounded, the remaining rows skip the test.
      if (checkRounding && !*rounded)
        *rounded = PhysicalSamplesRounded(stored.Kind, false, scaling, row.data(), std::size_t(W));
      // FITS rows run bottom first; the loaded frame's rows top first.
      float* out = pixels.data() + std::size_t(H - r) * std::size_t(W) * std::size_t(channels);
      // Planes interleave: with W = 4, H = 3 and 3 channels, row 1 of plane 2 starts at 2 x 4 x 3
      // = 24, and x = 1 lands at 24 + 3 + 1 = 28.
      for (LONGLONG x = 0; x < W; ++x)
        out[std::size_t(x) * std::size_t(channels) + std::size_t(plane - 1)] =
            values[std::size_t(x)];
    }
  // A failed read stops both loops and throws here, with pixels already resized and partly filled.
  if (status != 0) fail(LibraryReason(status));
}

}  // namespace framestack
