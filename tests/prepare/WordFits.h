// FITS files for the preparation tests, written and read through the FITS library.
#pragma once

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace framestack::test {

// width x height unsigned samples as given (the first of rows is the file's first row), with
// BAYERPAT and ROWORDER when given (an empty text is written as such) and EXPTIME when > 0.
inline void WriteWordFits(const std::string& path, int width, int height,
                          const std::vector<std::uint16_t>& rows, const char* pattern = nullptr,
                          double exposure = 0, const char* rowOrder = nullptr) {
  fitsfile* f = nullptr;
  int status = 0;
  long axes[2] = {width, height};
  fits_create_diskfile(&f, path.c_str(), &status);
  fits_create_img(f, USHORT_IMG, 2, axes, &status);
  if (pattern) {
    char key[] = "BAYERPAT";
    fits_write_key(f, TSTRING, key, const_cast<char*>(pattern), nullptr, &status);
  }
  if (rowOrder) {
    char key[] = "ROWORDER";
    fits_write_key(f, TSTRING, key, const_cast<char*>(rowOrder), nullptr, &status);
  }
  if (exposure > 0) {
    char key[] = "EXPTIME";
    fits_write_key(f, TDOUBLE, key, &exposure, nullptr, &status);
  }
  std::vector<std::uint16_t> data = rows;
  fits_write_img(f, TUSHORT, 1, long(data.size()), data.data(), &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0) << path;
}

// The samples of a linear result (2 or 3 axes) as floats, planes one after another.
inline std::vector<float> LinearValues(const std::string& path) {
  fitsfile* f = nullptr;
  int status = 0;
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  long axes[3] = {1, 1, 1};
  int naxis = 0;
  fits_get_img_dim(f, &naxis, &status);
  fits_get_img_size(f, 3, axes, &status);
  std::vector<float> values(std::size_t(axes[0] * axes[1] * (naxis == 3 ? axes[2] : 1)));
  float null = 0;
  int anynull = 0;
  fits_read_img(f, TFLOAT, 1, long(values.size()), &null, values.data(), &anynull, &status);
  fits_close_file(f, &status);
  EXPECT_EQ(status, 0) << path;
  return values;
}

}  // namespace framestack::test
