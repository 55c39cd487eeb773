// The brightness band of the tone step: the band taken from the combined image itself, the
// check that tells when the documented band leaves a picture flat, and the validation of a
// band and gamma that a person gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/Rgb16.h"
#include "core/stats/ToneTable.h"

namespace framestack {

// The documented tone step.
constexpr std::uint16_t kDocumentedBandLow = 3000;
constexpr std::uint16_t kDocumentedBandHigh = 9000;
constexpr double kDocumentedGamma = 2.2;
// The tone step needs one unit inside each edge of the band and one between them.
constexpr int kNarrowestBand = 3;

// Where the band of a run comes from.
enum class BandMode { Documented, FromImage, Custom };

// Histogram of the combined pixels' brightness: bin k counts the pixels whose mean
// brightness (R + G + B) / 3 has integer part k (for a grey pixel, its value). These are the
// pixels as the tone step receives them, so the band is chosen on what it will map.
constexpr std::size_t kBrightnessBins = 65536;
using BrightnessHistogram = std::vector<std::uint64_t>;

inline std::uint16_t BrightnessBin(const Rgb16& p) {
  return std::uint16_t((std::uint32_t(p.R) + p.G + p.B) / 3);
}
// Adds count pixels to histogram, which is resized to kBrightnessBins when it is smaller.
void AddToBrightnessHistogram(BrightnessHistogram& histogram, const Rgb16* pixels,
                              std::size_t count);
void AddToBrightnessHistogram(BrightnessHistogram& histogram, const std::uint16_t* greyPixels,
                              std::size_t count);

// The band from the image, and the percentiles it came from (for a report line).
struct AutoBand {
  ToneBand Band;
  std::uint16_t LowPercentile = 0;   // 0.1 %
  std::uint16_t Median = 0;          // 50 %
  std::uint16_t HighPercentile = 0;  // 99 %
  std::uint16_t HighCap = 0;         // 99.99 %
  double SkyTarget = 0.0;            // where High puts the median at a quarter of full scale
};

// The rule, as the README states it.
extern const char* const kAutoBandRule;

// Chooses Low and High from the histogram for the given gamma (kAutoBandRule):
//   Low  = P(0.1 %), the darkest pixels apart from a few dead ones;
//   S    = Low + (P(50 %) - Low) / 0.25^gamma, the High that shows the median (the sky of a
//          star field) at a quarter of full brightness after the stretch: dark, not black;
//   High = max(P(99 %), min(S, P(99.99 %))): the sky rule, but never so high that the
//          brightest structure of the image stays dim (a disk that fills the frame), and never
//          so low that more than 1 % of the pixels turn white (a disk on a dark sky, whose
//          median is the sky, keeps its structure; the stars of a star field are far fewer).
//   A band narrower than kNarrowestBand (a nearly constant image) is widened to Low - 1 ..
//   Low + 2, kept inside 0 .. 65535.
// P(q) is the smallest brightness at or below which at least q of the pixels lie. An empty
// histogram gives the documented band.
AutoBand ChooseAutoBand(const BrightnessHistogram& histogram, double gamma);

// How much of the picture the band pins to one of its edges: pixels whose brightness bin is
// <= Low (shown black or as the one grey of Low + 1) or >= High (white or the one tone of
// High - 1). At kFlatFraction or more the picture is flat.
constexpr double kFlatFraction = 0.95;
struct FlatCheck {
  std::uint64_t Pinned = 0;
  std::uint64_t Total = 0;
  bool Flat = false;
};
FlatCheck CheckFlatResult(const BrightnessHistogram& histogram, std::uint16_t low,
                          std::uint16_t high);
// The same from counts a run gathers as it tones: pinned pixels (brightness bin <= Low or
// >= High) of total.
FlatCheck FlatCheckOf(std::uint64_t pinned, std::uint64_t total);
// Whether a channel sum R + G + B (a grey value v counts as 3 v) has a brightness bin that
// the band pins: bin <= Low exactly when sum <= 3 Low + 2, bin >= High when sum >= 3 High.
inline bool PinnedSum(std::int32_t sum, std::uint16_t low, std::uint16_t high) {
  return sum <= 3 * std::int32_t(low) + 2 || sum >= 3 * std::int32_t(high);
}
// The notice after a run whose result is flat, e.g. "Pasmo jasu 3000 az 9000 zplostilo
// obrazek: 99.9 % pixelu lezi na jeho okraji. Zkuste jas z obrazku (--band auto)." The share
// is cut, not rounded, to one decimal, so "100.0 %" means every pixel. hint names the choice
// in the front end ("--band auto" or the desktop program's setting).
std::string FlatResultMessage(const FlatCheck& check, std::uint16_t low, std::uint16_t high,
                              std::string_view hint);

// Validation for a run: an empty text when the band (gamma) is usable, otherwise the
// message to show.
std::string BandProblem(std::int64_t low, std::int64_t high);
std::string GammaProblem(double gamma);

// The command line's --band value: "auto", or "LOW:HIGH" with decimal integers. Error, when
// not empty, is the reason in the command line's words, without the option's name (the
// argument parser puts it in front, e.g. "--band: the band 5:6 is narrower than 3 units").
struct BandArgument {
  BandMode Mode = BandMode::Documented;
  std::uint16_t Low = kDocumentedBandLow;
  std::uint16_t High = kDocumentedBandHigh;
  std::string Error;
};
BandArgument ParseBandArgument(std::string_view text);
// The command line's --gamma value: a decimal number > 0 (point as separator, any locale).
// Error as above.
struct GammaArgument {
  double Gamma = kDocumentedGamma;
  std::string Error;
};
GammaArgument ParseGammaArgument(std::string_view text);

}  // namespace framestack
