/*
 * Stores an image as float32 FITS in a sibling temporary file that takes the target's name only
 * once every write has succeeded. The frame's header cards pass through CopiedHeaderCards, then
 * come the history lines and the pixels, row by row. One CFITSIO status runs through the calls, so
 * the first error stops the later writes and leads to a single cleanup and IoError.
 */
#include "core/write/FloatFITSWriter.h"

#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/Messages.h"
#include "core/write/HeaderCopy.h"

namespace framestack {

void WriteFloatFits(const std::string& path, int width, int height, int channels,
                    const std::vector<float>& planes, const std::vector<std::string>& cards,
                    const std::vector<std::string>& history) {
  const std::string temp = path + ".part-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  fitsfile* file = nullptr;
  int status = 0;
  fits_create_diskfile(&file, temp.c_str(), &status);
  long axes[3] = {long(width), long(height), long(channels)};
  fits_create_img(file, FLOAT_IMG, channels == 3 ? 3 : 2, axes, &status);
  fits_write_date(file, &status);
  // The frame's cards by the rule every writer follows: no structure of the frame's own.
  for (const std::string& card : CopiedHeaderCards(cards, {}))
    fits_write_record(file, card.c_str(), &status);
  for (const std::string& line : history) fits_write_history(file, line.c_str(), &status);
  // FITS row 1 is the bottom of the picture.
  std::vector<float> row(static_cast<std::size_t>(width));
  for (int c = 0; c < channels && status == 0; ++c)
    for (int y = 0; y < height && status == 0; ++y) {
      const float* from = planes.data() + (std::size_t(c) * height + y) * std::size_t(width);
      std::copy(from, from + width, row.begin());
      // CFITSIO counts pixels, rows and planes from 1. With height 100, y = 0 (the top) goes to
      // row 100 and y = 99 to row 1.
      long first[3] = {1, long(height - y), long(c + 1)};
      fits_write_pix(file, TFLOAT, first, width, row.data(), &status);
    }
  // A separate status keeps the first error from being replaced, while a failure at closing still
  // counts when all writes went well.
  int closeStatus = 0;
  fits_close_file(file, &closeStatus);
  if (status == 0) status = closeStatus;
  if (status != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    ::unlink(temp.c_str());
    throw IoError(Text(Msg::WriteCannotWrite, path,
                       status != 0 ? std::string(text) : SystemErrorText(errno)));
  }
}

}  // namespace framestack
