// The stretch of --band auto (the desktop program's "From the image"): black point, white
// point and midtone taken from robust statistics of the combined image, so that the sky of
// a star field shows dark grey whatever the frame's border, stars or hot pixels, and a solar
// disk keeps its limb and active regions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/stats/AutoBand.h"
#include "core/stats/ToneTable.h"

namespace framestack {

// Where the median (the sky) shows after the stretch, as a share of full brightness.
constexpr double kDefaultStretchTarget = 0.25;
// A solar disk on a sky shows its median this many times as bright as the target (at most
// kDiskShownAtMost), so that it stands out from the near-black sky: the target of a sky
// background would leave the disk a dim grey.
constexpr double kDiskTargetFactor = 1.8;
constexpr double kDiskShownAtMost = 0.9;
// The black point lies this many sigma below the median.
constexpr double kShadowSigmas = 2.8;
// The sky's statistics leave out pixels farther than this many sigma from its median, again
// and again until the range holds still: a dark border, pixels of no frame, stars.
constexpr double kSkyClipSigmas = 3.0;
// MAD to sigma for a normal distribution.
constexpr double kMadToSigma = 1.4826;

// The rule, as the README states it.
extern const char* const kRobustStretchRule;

struct SkyStatistics {
  std::uint16_t Median = 0;   // P(50 %) of the pixels kept
  double Sigma = 0.0;         // 1.4826 x their median absolute deviation (bins interpolated)
  std::uint16_t KeptLow = 0;  // the kept range of brightness, inclusive
  std::uint16_t KeptHigh = 65535;
  std::uint64_t Kept = 0;  // pixels in it
  bool Sky = true;         // false: a disk that fills the frame, measured as a whole
};
// Median and sigma of histogram, iteratively clipped at kSkyClipSigmas (at most 50 rounds;
// the range never narrows below Median - 1 .. Median + 1); when a long dark tail below the
// kept range shows there is no sky, the whole disk above the tail's foot (kRobustStretchRule).
// An empty histogram gives zeros.
SkyStatistics MeasureSky(const BrightnessHistogram& histogram);

// Counts each single hot pixel of image at the brightness of its brightest neighbour: a
// pixel at or above from whose 8 neighbours all stay below half its height above the
// median. histogram holds the brightness of image's pixels (some may be left out of it; skip
// names those, width x height flags or null); image holds width x height pixels of channels
// (1 or 3) samples, rows one after the other.
void DiscountHotPixels(BrightnessHistogram& histogram, const std::uint16_t* image,
                       std::int32_t width, std::int32_t height, int channels,
                       const std::uint8_t* skip, std::uint16_t from, std::uint16_t median);

struct RobustStretch {
  ToneBand Band;  // Low: black point, High: white point, Midtone: the balance
  SkyStatistics Sky;
  std::uint16_t DarkFloor = 0;  // P(0.1 %) of the pixels the sky statistics kept
  std::uint16_t White = 0;      // P(99.99 %) of the pixels, hot ones discounted
  double Target = kDefaultStretchTarget;
  bool Object = false;             // a tenth of the pixels or more above the sky's range
  std::uint16_t ObjectMedian = 0;  // their median, then shown at DiskTarget(Target)
};

// Where a disk on a sky shows its median for a given target.
double DiskTarget(double target);

// The stretch from the brightness of the combined pixels (missing pixels left out): sky for
// the median and sigma and the dark floor; bright, the same with hot pixels discounted, for
// the white point. gamma is kept in the band for the report; the midtone transfer replaces
// it. target in (0, 1). Empty histograms give the documented band. A frame whose outside is
// empty (a tenth of its pixels at exactly its darkest level, inside the sky's range) takes
// that floor for its sky and the rest for a disk on it.
RobustStretch ChooseRobustStretch(const BrightnessHistogram& sky, const BrightnessHistogram& bright,
                                  double target, double gamma);

// The whole rule on a combined image held in memory: histogram counts the brightness of its
// pixels that have a sample (skip, when not null, flags the others, width x height bytes).
RobustStretch StretchFromImage(const BrightnessHistogram& histogram, const std::uint16_t* image,
                               std::int32_t width, std::int32_t height, int channels,
                               const std::uint8_t* skip, double target, double gamma);

// The command line's --target value: a decimal number strictly between 0 and 1.
struct TargetArgument {
  double Target = kDefaultStretchTarget;
  std::string Error;
};
TargetArgument ParseTargetArgument(std::string_view text);

}  // namespace framestack
