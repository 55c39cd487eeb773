#include "core/io/fits/NullMask.h"

#include <fitsio.h>

#include <algorithm>
#include <cmath>

#include "core/io/fits/FITSLibrary.h"
#include "core/io/fits/FitsFile.h"

namespace framestack {
namespace {

bool IsFITSRecord(const TImgRec& described) {
  // The documented reader marks its records HasBZero; the library path delivers the pixels.
  return IsFITS(described) || DeliversFITSPixels(described);
}

}  // namespace

bool MayHoldNullPixels(const TImgRec& described) {
  return IsFITSRecord(described) && described.Width > 0 && described.Height > 0;
}

std::int64_t ReadNullMask(const TImgRec& described, std::vector<std::uint8_t>& mask) {
  mask.clear();
  if (!MayHoldNullPixels(described)) return 0;
  FitsLibraryLock lock;
  FitsFile handle;
  int status = handle.Open(described.FileName);
  if (status != 0) return 0;
  fitsfile* file = handle.get();
  int hduType = 0;
  fits_movabs_hdu(file, described.Hdu + 1, &hduType, &status);
  int bitpix = 0, naxis = 0;
  LONGLONG axes[3] = {0, 0, 1};
  fits_get_img_equivtype(file, &bitpix, &status);
  fits_get_img_dim(file, &naxis, &status);
  fits_get_img_sizell(file, 3, axes, &status);
  const LONGLONG W = described.Width, H = described.Height;
  bool readable = status == 0 && axes[0] == W && axes[1] == H && naxis >= 2;
  if (readable && bitpix > 0) {
    // An integer image without BLANK has no null sample.
    long blank = 0;
    int keyStatus = 0;
    fits_read_key(file, TLONG, "BLANK", &blank, nullptr, &keyStatus);
    readable = keyStatus == 0;
  }
  std::int64_t nulls = 0;
  int compressedStatus = 0;
  const bool compressed = readable && fits_is_compressed_image(file, &compressedStatus) != 0;
  if (readable) {
    const LONGLONG planes = naxis >= 3 ? axes[2] : 1;
    std::vector<std::uint8_t> found(static_cast<std::size_t>(W * H), 0);
    std::vector<double> values(static_cast<std::size_t>(W));
    std::vector<char> rowNulls(static_cast<std::size_t>(W));
    for (LONGLONG plane = 1; plane <= planes && status == 0; ++plane) {
      for (LONGLONG row = 1; row <= H && status == 0; ++row) {
        LONGLONG first[3] = {1, row, plane};
        int anyNull = 0;
        fits_read_pixnullll(file, TDOUBLE, first, W, values.data(), rowNulls.data(), &anyNull,
                            &status);
        if (!anyNull) continue;
        // The library flags infinities of a float image as null too; they are values, clamped
        // as the loader clamps them: only NaN is missing. A plain float image is read again
        // without the flags to tell them apart (a compressed one holds no infinities).
        if (bitpix < 0 && !compressed) {
          fits_read_pixll(file, TDOUBLE, first, W, nullptr, values.data(), &anyNull, &status);
          std::fill(rowNulls.begin(), rowNulls.end(), char(0));
        }
        // FITS rows run bottom first; the loaded frame's rows top first.
        std::uint8_t* out = found.data() + std::size_t((H - row) * W);
        for (LONGLONG x = 0; x < W; ++x)
          if (rowNulls[std::size_t(x)] || std::isnan(values[std::size_t(x)])) out[x] = 1;
      }
    }
    if (status == 0) {
      for (std::uint8_t v : found) nulls += v;
      if (nulls > 0) mask = std::move(found);
    } else {
      nulls = 0;
    }
  }
  return nulls;
}

}  // namespace framestack
