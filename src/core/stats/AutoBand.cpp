/*
 * Picks the brightness band for the tone step from a histogram of the combined pixels, judges
 * whether a toned result came out flat, and parses or checks band and gamma values given by the
 * user. Pixels are first counted with AddToBrightnessHistogram, which can be called repeatedly on
 * the same histogram; ChooseAutoBand then reads percentiles from the finished counts. The flat
 * check reads the same kind of histogram against a band's limits. The functions keep no shared
 * state: results travel in the histogram and the returned structs.
 */
#include "core/stats/AutoBand.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "core/base/Catalogue.h"

namespace framestack {

namespace {

constexpr std::uint64_t kMillion = 1000000;

// The number of pixels that at least partsPerMillion of total makes, at least one.
std::uint64_t RankOf(std::uint64_t total, std::uint64_t partsPerMillion) {
  // Split so the product cannot overflow whatever the image size.
  const std::uint64_t rank = (total / kMillion) * partsPerMillion +
                             ((total % kMillion) * partsPerMillion + kMillion - 1) / kMillion;
  // The division above rounds up: 1500 pixels at 1000 parts per million give 1.5, so rank 2.
  return std::max<std::uint64_t>(rank, 1);
}

// Smallest bin at or below which at least partsPerMillion of the pixels lie.
std::uint16_t Percentile(const BrightnessHistogram& histogram, std::uint64_t total,
                         std::uint64_t partsPerMillion) {
  const std::uint64_t rank = RankOf(total, partsPerMillion);
  std::uint64_t seen = 0;
  for (std::size_t k = 0; k < histogram.size(); ++k) {
    seen += histogram[k];
    if (seen >= rank) return std::uint16_t(k);
  }
  // Not reached while total is the sum of the bins and the share is at most a million, since the
  // rank then never exceeds total.
  return std::uint16_t(histogram.size() - 1);
}

// Lets callers start with an empty histogram. It only grows, so counts from earlier calls stay.
void EnsureSize(BrightnessHistogram& histogram) {
  if (histogram.size() < kBrightnessBins) histogram.resize(kBrightnessBins, 0);
}

// Shortest text that reads back as the same double, independent of the locale.
std::string NumberText(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Decimal digits only, at most 65535.
bool ParseLevel(std::string_view text, std::uint16_t& level) {
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow. Longer text is
  // refused even when its extra digits are leading zeros.
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + std::uint32_t(c - '0');
  }
  if (value > 65535) return false;
  level = std::uint16_t(value);
  return true;
}

}  // namespace

const char* const kAutoBandRule =
    "Low is the 0.1st percentile of the combined pixels' brightness (R + G + B) / 3; High is "
    "the brightness that shows the median pixel at a quarter of full brightness after the "
    "gamma stretch, Low + (median - Low) / 0.25^gamma, but at most the 99.99th and at least "
    "the 99th percentile. A band narrower than 3 is widened to Low - 1 .. Low + 2.";

void AddToBrightnessHistogram(BrightnessHistogram& histogram, const Rgb16* pixels,
                              std::size_t count) {
  EnsureSize(histogram);
  for (std::size_t i = 0; i < count; ++i) ++histogram[BrightnessBin(pixels[i])];
}

void AddToBrightnessHistogram(BrightnessHistogram& histogram, const std::uint16_t* greyPixels,
                              std::size_t count) {
  EnsureSize(histogram);
  for (std::size_t i = 0; i < count; ++i) ++histogram[greyPixels[i]];
}

AutoBand ChooseAutoBand(const BrightnessHistogram& histogram, double gamma) {
  AutoBand result;
  std::uint64_t total = 0;
  for (std::uint64_t n : histogram) total += n;
  // Without pixels there are no percentiles, so the defaults are returned and the gamma argument
  // is not applied.
  if (total == 0) return result;
  result.Band.Gamma = gamma;
  result.LowPercentile = Percentile(histogram, total, 1000);
  result.Median = Percentile(histogram, total, 500000);
  result.HighPercentile = Percentile(histogram, total, 990000);
  result.HighCap = Percentile(histogram, total, 999900);

  const double low = result.LowPercentile;
  // After the stretch the median shows at x^(1/gamma) of full brightness, x its place in the
  // band; a quarter needs x = 0.25^gamma.
  const double place = std::pow(0.25, gamma);
  // With gamma 2, Low 1000 and median 1100, place is 0.0625 and the target is 1000 + 100 / 0.0625
  // = 2600. The limit of 65535 keeps the later conversion to 16 bits in range.
  result.SkyTarget = std::min(65535.0, low + (double(result.Median) - low) / place);
  const double sky = std::floor(result.SkyTarget);
  const double high =
      std::max<double>(result.HighPercentile, std::min<double>(sky, result.HighCap));

  int bandLow = result.LowPercentile;
  int bandHigh = int(high);
  if (bandHigh - bandLow < kNarrowestBand) {
    // The clamp leaves room at both ends: Low 0 stays 0 instead of going negative, and a Low near
    // 65535 moves down so High still fits.
    bandLow = std::clamp(bandLow - 1, 0, 65535 - kNarrowestBand);
    bandHigh = bandLow + kNarrowestBand;
  }
  result.Band.Low = std::uint16_t(bandLow);
  result.Band.High = std::uint16_t(bandHigh);
  return result;
}

FlatCheck CheckFlatResult(const BrightnessHistogram& histogram, std::uint16_t low,
                          std::uint16_t high) {
  FlatCheck check;
  for (std::size_t k = 0; k < histogram.size(); ++k) {
    check.Total += histogram[k];
    // Both limits count as pinned, so a pixel exactly at low or high is included.
    if (k <= low || k >= high) check.Pinned += histogram[k];
  }
  return FlatCheckOf(check.Pinned, check.Total);
}

// Works from counts alone: 95 pinned of 100 is flat (1900 >= 1900), 94 is not. A total of zero is
// never flat.
FlatCheck FlatCheckOf(std::uint64_t pinned, std::uint64_t total) {
  FlatCheck check;
  check.Pinned = pinned;
  check.Total = total;
  // Pinned / Total >= 0.95 in integers, so the edge case is exact.
  check.Flat = total > 0 && pinned * 20 >= total * 19;
  return check;
}

std::string FlatResultMessage(const FlatCheck& check, std::uint16_t low, std::uint16_t high,
                              std::string_view hint) {
  // Tenths of a percent, cut off rather than rounded: 2 of 3 gives 666, shown as 66.6. Only the
  // remainder is multiplied by 1000.
  const std::uint64_t tenths =
      check.Total == 0
          ? 0
          : (check.Pinned / check.Total) * 1000 + (check.Pinned % check.Total) * 1000 / check.Total;
  return Text(Msg::BandFlat, low, high,
              std::to_string(tenths / 10) + "." + std::to_string(tenths % 10), hint);
}

// Takes 64-bit values so that out-of-range numbers arrive intact instead of wrapping into a valid
// level.
std::string BandProblem(std::int64_t low, std::int64_t high) {
  if (low < 0 || high > 65535 || low >= high) return Text(Msg::BandInvalid, low, high);
  if (high - low < kNarrowestBand) return Text(Msg::BandNarrow, low, high);
  return "";
}

std::string GammaProblem(double gamma) {
  if (std::isfinite(gamma) && gamma > 0.0) return "";
  return Text(Msg::GammaInvalid, NumberText(gamma));
}

BandArgument ParseBandArgument(std::string_view text) {
  BandArgument argument;
  if (text == "auto") {
    argument.Mode = BandMode::FromImage;
    return argument;
  }
  const std::string usage = Text(Msg::UsageBand, text);
  const std::size_t colon = text.find(':');
  std::uint16_t low = 0, high = 0;
  // A second colon fails too, because it lands in the right-hand part, where ParseLevel accepts
  // digits only.
  if (colon == std::string_view::npos || !ParseLevel(text.substr(0, colon), low) ||
      !ParseLevel(text.substr(colon + 1), high) || low >= high) {
    argument.Error = usage;
    return argument;
  }
  if (high - low < kNarrowestBand) {
    argument.Error = Text(Msg::UsageBandNarrow, text);
    return argument;
  }
  argument.Mode = BandMode::Custom;
  argument.Low = low;
  argument.High = high;
  return argument;
}

GammaArgument ParseGammaArgument(std::string_view text) {
  GammaArgument argument;
  double value = 0.0;
  const char* end = text.data() + text.size();
  // Fixed format stops at an exponent, so "1e3" leaves text unread and is refused by the ptr
  // check. The isfinite test is needed because from_chars also accepts "inf" and "nan".
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0.0) {
    argument.Error = Text(Msg::UsageGamma, text);
    return argument;
  }
  argument.Gamma = value;
  return argument;
}

}  // namespace framestack
