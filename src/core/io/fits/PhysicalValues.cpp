/*
 * Reduces one FITS image to the minimum, median, maximum and count of its defined samples. The
 * record is screened first, then its origin decides whether decoding runs in the calling process
 * or in a child with memory and time limits. Both routes use the same reader, which takes the FITS
 * library's lock; the child route passes three doubles through the output buffer and the count
 * beside them. A failed read or decode gives an empty optional.
 */
#include "core/io/fits/PhysicalValues.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <shared_mutex>
#include <string>
#include <limits>
#include <new>
#include <vector>

#include "core/base/DecoderChild.h"
#include "core/io/fits/FitsFile.h"

namespace framestack {

namespace {

std::optional<ValueSummary> Summarise(const TImgRec& image) {
  // Declared before the handle, so it is destroyed after it and the handle's destructor still runs
  // under the lock.
  FitsLibraryLock lock;
  FitsFile handle(image.FileName);
  fitsfile* file = handle.get();
  if (file == nullptr) return std::nullopt;
  int status = 0;
  int type = 0;
  // Hdu counts from 0 and the library from 1: Hdu 0 moves to HDU 1, the primary one.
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
  // NaN has no place in an ordering, so it must be gone before minmax_element and nth_element
  // compare values.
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
  // For 4, 1, 3, 2 middle is 2: nth_element puts 3 there with 1 and 2 before it in either order,
  // so the largest of those, 2, gives the median 2.5.
  if (values.size() % 2 == 0) {
    const double below = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(middle));
    summary.Median = (below + summary.Median) / 2.0;
  }
  return summary;
}

bool EndsWithGz(const std::string& path) {
  if (path.size() < 3) return false;
  std::string tail = path.substr(path.size() - 3);
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".gz";
}

}  // namespace

std::optional<ValueSummary> SummarisePhysicalValues(const TImgRec& image) {
  if (!image.HasBZero || image.Width <= 0 || image.Height <= 0 || image.Channels <= 0)
    return std::nullopt;
  // As for the loader: an extension (a tile-compressed image among them) or a gzip'd file is
  // decoded in a child, where a fault of the library cannot take the program down.
#ifdef FRAMESTACK_DECODE_IN_PROCESS
  const bool untrusted = false;  // fuzzing keeps them in this process, for its sanitizers
#else
  const bool untrusted = image.Hdu > 0 || EndsWithGz(image.FileName);
#endif
  if (!untrusted || InDecoderChild() || !DecodersRunInChildren()) return Summarise(image);
  const std::int64_t samples = std::int64_t(image.Width) * image.Height * image.Channels;
  DecoderLimits limits;
  // 512 MiB plus four times the samples as doubles; 6000 x 4000 x 1 adds 768,000,000 bytes, and
  // its time limit is 60 + 96 = 156 seconds.
  limits.memoryBytes = (std::int64_t(512) << 20) + samples * 8 * 4;
  limits.seconds = int(std::clamp<std::int64_t>(60 + samples / 250000, 60, 3600));
  std::optional<ValueSummary> summary;
  try {
    DecodeInChild(
        image.FileName, 3 * sizeof(double), limits,
        [&](std::uint8_t* out, DecoderValues& values) {
          const std::optional<ValueSummary> found = Summarise(image);
          // A found summary counts at least one sample, so -1 cannot be mistaken for a count.
          values.value[0] = found ? found->Samples : -1;
          if (found) {
            const double three[3] = {found->Min, found->Median, found->Max};
            std::memcpy(out, three, sizeof three);
          }
        },
        [&](const std::uint8_t* out, const DecoderValues& values) {
          if (values.value[0] < 0) return;
          double three[3];
          std::memcpy(three, out, sizeof three);
          // The doubles must keep the order they were packed in, which is also ValueSummary's
          // member order.
          summary = ValueSummary{three[0], three[1], three[2], values.value[0]};
        });
  } catch (const std::exception&) {
    return std::nullopt;  // the loader has said what is wrong with the file
  }
  return summary;
}

}  // namespace framestack
