#include "core/io/fits/PhysicalValues.h"


#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "core/io/fits/FitsFile.h"

namespace framestack {

namespace {


}  // namespace

std::optional<ValueSummary> SummarisePhysicalValues(const TImgRec& image) {
  if (!image.HasBZero || image.Width <= 0 || image.Height <= 0 || image.Channels <= 0)
    return std::nullopt;
  FitsLibraryLock lock;
  FitsFile handle(image.FileName);
  fitsfile* file = handle.get();
  if (file == nullptr) return std::nullopt;
  int status = 0;
  int type = 0;
  if (fits_movabs_hdu(file, image.Hdu + 1, &type, &status) != 0) return std::nullopt;
  const std::size_t count =
      std::size_t(image.Width) * std::size_t(image.Height) * std::size_t(image.Channels);
  std::vector<double> values;
  try {
    values.resize(count);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // The library applies the header's own BZERO and BSCALE and marks BLANK and NaN samples.
  double missing = std::numeric_limits<double>::quiet_NaN();
  int anyMissing = 0;
  long first[3] = {1, 1, 1};
  if (fits_read_pix(file, TDOUBLE, first, LONGLONG(count), &missing, values.data(), &anyMissing,
                    &status) != 0)
    return std::nullopt;
  values.erase(std::remove_if(values.begin(), values.end(),
                              [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) return std::nullopt;
  ValueSummary summary;
  summary.Samples = std::int64_t(values.size());
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  summary.Min = *low;
  summary.Max = *high;
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(middle), values.end());
  summary.Median = values[middle];
  if (values.size() % 2 == 0) {
    const double below = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(middle));
    summary.Median = (below + summary.Median) / 2.0;
  }
  return summary;
}

}  // namespace framestack
