#include "core/stats/RobustStretch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "core/base/Catalogue.h"
#include "core/stats/MidtoneTransfer.h"

namespace framestack {

namespace {

constexpr std::uint64_t kMillion = 1000000;
constexpr int kMostClipRounds = 50;
// An object brighter than the sky's range that covers at least 1 / kObjectShare of the
// pixels sets the midtone.
constexpr std::uint64_t kObjectShare = 10;
// More than 1 / kTailShare of the kept pixels just below the kept range: no sky.
constexpr std::uint64_t kTailShare = 200;

// The number of pixels that at least partsPerMillion of total makes, at least one.
std::uint64_t RankOf(std::uint64_t total, std::uint64_t partsPerMillion) {
  const std::uint64_t rank = (total / kMillion) * partsPerMillion +
                             ((total % kMillion) * partsPerMillion + kMillion - 1) / kMillion;
  return std::max<std::uint64_t>(rank, 1);
}

std::uint64_t CountIn(const BrightnessHistogram& h, int lo, int hi) {
  std::uint64_t n = 0;
  for (int k = lo; k <= hi; ++k) n += h[std::size_t(k)];
  return n;
}

// Smallest bin of lo .. hi at or below which rank of the n pixels there lie.
int BinOfRank(const BrightnessHistogram& h, int lo, int hi, std::uint64_t rank) {
  std::uint64_t seen = 0;
  for (int k = lo; k <= hi; ++k) {
    seen += h[std::size_t(k)];
    if (seen >= rank) return k;
  }
  return hi;
}

// The median of |v - median| over lo .. hi, each bin k spread evenly over k - 0.5 .. k + 0.5,
// so that a sky whose noise spans a few levels still gets a sigma of its own.
double MedianDeviation(const BrightnessHistogram& h, int lo, int hi, int median, std::uint64_t n) {
  const double half = double(n) / 2.0;
  double seen = 0.0;
  const int farthest = std::max(median - lo, hi - median);
  for (int d = 0; d <= farthest; ++d) {
    double count = 0.0;
    if (d == 0) {
      count = double(h[std::size_t(median)]);
    } else {
      if (median + d <= hi) count += double(h[std::size_t(median + d)]);
      if (median - d >= lo) count += double(h[std::size_t(median - d)]);
    }
    if (count == 0.0) continue;
    if (seen + count >= half) {
      const double start = d == 0 ? 0.0 : double(d) - 0.5;
      const double width = d == 0 ? 0.5 : 1.0;
      return start + (half - seen) / count * width;
    }
    seen += count;
  }
  return double(farthest);
}

// A frame whose outside is empty (a tenth of its pixels or more at exactly its darkest
// level, say a picture already toned to 0 beyond the corona) and whose sky's range still
// takes that floor in: no sky of noise lies between the empty outside and the disk, so for
// the stretch the floor is the sky and the rest, the disk and its corona, lies above it.
SkyStatistics FloorAsSky(const BrightnessHistogram& histogram, const SkyStatistics& sky) {
  if (!sky.Sky || sky.Kept == 0) return sky;
  const int top = int(std::min<std::size_t>(histogram.size(), kBrightnessBins)) - 1;
  int floorBin = 0;
  while (floorBin < top && histogram[std::size_t(floorBin)] == 0) ++floorBin;
  const std::uint64_t atFloor = histogram[std::size_t(floorBin)];
  if (floorBin >= top || floorBin < int(sky.KeptLow) ||
      atFloor * kObjectShare < CountIn(histogram, 0, top))
    return sky;
  SkyStatistics floor = sky;
  floor.Median = std::uint16_t(floorBin);
  floor.Sigma = 0.0;
  floor.KeptLow = std::uint16_t(floorBin);
  floor.KeptHigh = std::uint16_t(floorBin);
  floor.Kept = atFloor;
  return floor;
}

}  // namespace

const char* const kRobustStretchRule =
    "The sky is measured on the brightness (R + G + B) / 3 of the combined pixels that have a "
    "sample: its median and sigma (1.4826 x the median absolute deviation), taken again over "
    "the pixels within 3 sigma of the median until that range holds still, so that a dark "
    "border of the frame and the stars are left out. Low = median - 2.8 sigma, but not below "
    "the 0.1st percentile of the pixels kept; High = the 99.99th percentile of the pixels, a "
    "single hot pixel counted at its brightest neighbour's brightness; between them a midtone "
    "transfer y = (m - 1) x / ((2m - 1) x - m) shows the median at the target (0.25, "
    "--target). When more than 0.5 % of the pixels lie within 3 sigma below that range (the "
    "limb of a disk that fills the frame), the median and sigma are the disk's own, over all "
    "pixels above the first gap of a sigma below it, and Low is their 0.1st percentile. When a "
    "tenth of the pixels or more lie above the sky's range (a solar disk), "
    "the median of those pixels is shown at 1.8 x the target instead (0.45; at most 0.9). "
    "When a tenth of the pixels or more lie at exactly the darkest level and the sky's range "
    "takes them in (an empty outside, no sky of noise), that floor is the sky.";

SkyStatistics MeasureSky(const BrightnessHistogram& histogram) {
  SkyStatistics sky;
  if (histogram.empty()) return sky;
  const int top = int(std::min<std::size_t>(histogram.size(), kBrightnessBins)) - 1;
  int lo = 0, hi = top;
  for (int round = 0; round < kMostClipRounds; ++round) {
    const std::uint64_t n = CountIn(histogram, lo, hi);
    if (n == 0) break;
    const int median = BinOfRank(histogram, lo, hi, (n + 1) / 2);
    const double sigma = kMadToSigma * MedianDeviation(histogram, lo, hi, median, n);
    sky.Median = std::uint16_t(median);
    sky.Sigma = sigma;
    sky.KeptLow = std::uint16_t(lo);
    sky.KeptHigh = std::uint16_t(hi);
    sky.Kept = n;
    const double spread = std::max(kSkyClipSigmas * sigma, 1.0);
    const int nextLo = std::max(0, int(std::ceil(double(median) - spread)));
    const int nextHi = std::min(top, int(std::floor(double(median) + spread)));
    if (nextLo == lo && nextHi == hi) break;
    lo = nextLo;
    hi = nextHi;
  }
  if (sky.Kept == 0) return sky;
  // A sky's noise leaves about 0.13 % of it within 3 sigma below the kept range. Far more
  // there is the dark tail of a disk that fills the frame, its limb: then the statistics are
  // the disk's own, over every pixel from the foot of that tail (the first gap of a sigma
  // or more, below which lies only a border) upward.
  const int reach = std::max(1, int(std::ceil(kSkyClipSigmas * sky.Sigma)));
  const int tailLo = std::max(0, int(sky.KeptLow) - reach);
  const std::uint64_t tail = sky.KeptLow > 0 ? CountIn(histogram, tailLo, sky.KeptLow - 1) : 0;
  if (tail * kTailShare <= sky.Kept) return sky;
  const int gap = std::max(1, int(std::ceil(sky.Sigma)));
  int foot = sky.KeptLow;
  int empty = 0;
  for (int k = int(sky.KeptLow) - 1; k >= 0 && empty < gap; --k) {
    if (histogram[std::size_t(k)] == 0) {
      ++empty;
    } else {
      empty = 0;
      foot = k;
    }
  }
  const std::uint64_t n = CountIn(histogram, foot, top);
  const int median = BinOfRank(histogram, foot, top, (n + 1) / 2);
  sky.Median = std::uint16_t(median);
  sky.Sigma = kMadToSigma * MedianDeviation(histogram, foot, top, median, n);
  sky.KeptLow = std::uint16_t(foot);
  sky.KeptHigh = std::uint16_t(top);
  sky.Kept = n;
  sky.Sky = false;
  return sky;
}

double DiskTarget(double target) {
  return std::min(kDiskTargetFactor * target, kDiskShownAtMost);
}

void DiscountHotPixels(BrightnessHistogram& histogram, const std::uint16_t* image,
                       std::int32_t width, std::int32_t height, int channels,
                       const std::uint8_t* skip, std::uint16_t from, std::uint16_t median) {
  if (histogram.size() < kBrightnessBins) histogram.resize(kBrightnessBins, 0);
  const auto brightness = [&](std::int32_t x, std::int32_t y) -> int {
    const std::uint16_t* p =
        image + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(channels);
    return channels == 1 ? p[0] : int((std::uint32_t(p[0]) + p[1] + p[2]) / 3);
  };
  const int threshold = std::max<int>(from, 1);
  const auto one = [&](std::int32_t x, std::int32_t y) {
    const std::size_t at = std::size_t(y) * std::size_t(width) + std::size_t(x);
    if (skip && skip[at]) return;
    const int v = brightness(x, y);
    if (v < threshold || v <= median) return;
    int brightest = -1;
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      for (std::int32_t dx = -1; dx <= 1; ++dx) {
        const std::int32_t nx = x + dx, ny = y + dy;
        if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
        if (skip && skip[std::size_t(ny) * std::size_t(width) + std::size_t(nx)]) continue;
        brightest = std::max(brightest, brightness(nx, ny));
      }
    }
    // A star's peak has neighbours well up its flanks; a hot pixel stands alone.
    if (brightest < 0 || 2 * (brightest - int(median)) >= v - int(median)) return;
    --histogram[std::size_t(v)];
    ++histogram[std::size_t(std::max(brightest, 0))];
  };
  // Only pixels at or above cut can be discounted: a grey image is scanned 16 pixels at a
  // time for one, the pixels in the same order.
  const int cut = std::max(threshold, int(median) + 1);
  constexpr std::int32_t kRun = 16;
  for (std::int32_t y = 0; y < height; ++y) {
    std::int32_t x = 0;
    if (channels == 1) {
      const std::uint16_t* row = image + std::size_t(y) * std::size_t(width);
      for (; x + kRun <= width; x += kRun) {
        bool any = false;
        for (std::int32_t k = 0; k < kRun; ++k) any |= int(row[x + k]) >= cut;
        if (!any) continue;
        for (std::int32_t k = 0; k < kRun; ++k) one(x + k, y);
      }
    }
    for (; x < width; ++x) one(x, y);
  }
}

RobustStretch ChooseRobustStretch(const BrightnessHistogram& sky, const BrightnessHistogram& bright,
                                  double target, double gamma) {
  RobustStretch result;
  result.Band.Gamma = gamma;
  result.Target = target;
  std::uint64_t brightTotal = 0;
  for (std::uint64_t n : bright) brightTotal += n;
  result.Sky = FloorAsSky(sky, MeasureSky(sky));
  const SkyStatistics& s = result.Sky;
  if (s.Kept == 0 || brightTotal == 0) return result;

  result.DarkFloor = std::uint16_t(BinOfRank(sky, s.KeptLow, s.KeptHigh, RankOf(s.Kept, 1000)));
  result.White = std::uint16_t(
      BinOfRank(bright, 0, int(std::min<std::size_t>(bright.size(), kBrightnessBins)) - 1,
                RankOf(brightTotal, 999900)));

  const int median = s.Median;
  int low = int(std::floor(double(median) - kShadowSigmas * s.Sigma));
  low = std::max(low, int(result.DarkFloor));
  // Without a sky there is no noise to hide below the black point, only the disk's limb.
  if (!s.Sky) low = result.DarkFloor;
  low = std::clamp(low, 0, std::max(median - 1, 0));
  int high = std::max(int(result.White), median + 1);
  high = std::min(high, 65535);
  if (high - low < kNarrowestBand) {
    high = std::min(low + kNarrowestBand, 65535);
    low = high - kNarrowestBand;
  }
  result.Band.Low = std::uint16_t(low);
  result.Band.High = std::uint16_t(high);
  // A disk or another object that covers a good part of the picture far above its sky: its
  // own median is what the midtone shows at the target, the sky stays near black.
  std::uint64_t skyTotal = 0;
  for (std::uint64_t n : sky) skyTotal += n;
  const int top = int(std::min<std::size_t>(sky.size(), kBrightnessBins)) - 1;
  const std::uint64_t above = s.KeptHigh < top ? CountIn(sky, s.KeptHigh + 1, top) : 0;
  int shown = median;
  double shownAt = target;
  if (s.Sky && above * kObjectShare >= skyTotal && above > 0) {
    result.Object = true;
    shown = BinOfRank(sky, s.KeptHigh + 1, top, (above + 1) / 2);
    result.ObjectMedian = std::uint16_t(shown);
    shownAt = std::max(DiskTarget(target), target);
  }
  const double place = double(shown - low) / double(high - low);
  result.Band.Midtone = MidtoneBalance(place, shownAt);
  return result;
}

RobustStretch StretchFromImage(const BrightnessHistogram& histogram, const std::uint16_t* image,
                               std::int32_t width, std::int32_t height, int channels,
                               const std::uint8_t* skip, double target, double gamma) {
  std::uint64_t total = 0;
  for (std::uint64_t n : histogram) total += n;
  BrightnessHistogram bright = histogram;
  if (total > 0) {
    // Only the brightest 0.1 % can move the 99.99th percentile.
    const int top = int(std::min<std::size_t>(histogram.size(), kBrightnessBins)) - 1;
    const auto from = std::uint16_t(BinOfRank(histogram, 0, top, RankOf(total, 999000)));
    DiscountHotPixels(bright, image, width, height, channels, skip, from,
                      MeasureSky(histogram).Median);
  }
  return ChooseRobustStretch(histogram, bright, target, gamma);
}

TargetArgument ParseTargetArgument(std::string_view text) {
  TargetArgument argument;
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || ptr != end || !(value > 0.0 && value < 1.0)) {
    argument.Error = Text(Msg::UsageTarget, text);
    return argument;
  }
  argument.Target = value;
  return argument;
}

}  // namespace framestack
