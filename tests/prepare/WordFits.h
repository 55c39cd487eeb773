// A 16-bit FITS frame for the preparation tests, written through the FITS library.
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

}  // namespace framestack::test
