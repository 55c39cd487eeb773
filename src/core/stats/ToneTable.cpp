#include "core/stats/ToneTable.h"

#include <cmath>

#include "core/stats/FunUnit.h"
#include "core/stats/MidtoneTransfer.h"

namespace framestack {

ToneTable::ToneTable(const ToneBand& band) : band_(band) {
  if (band.High <= band.Low) return;  // no table: every pixel takes the literal functions
  firstSum_ = 3 * std::int32_t(band.Low);
  const std::int32_t last = 3 * std::int32_t(band.High);
  targets_.resize(std::size_t(last - firstSum_ + 1));
  if (band.Midtone > 0.0) {
    for (std::int32_t S = firstSum_; S <= last; ++S) {
      double mean = double(S) / 3.0;
      double x = (mean - double(band.Low)) / double(std::int32_t(band.High) - std::int32_t(band.Low));
      targets_[std::size_t(S - firstSum_)] = MidtoneTransfer(x, band.Midtone) * 65535.0;
    }
    return;
  }
  // GammaStretch's expressions, term for term, with the sum S in place of R + G + B.
  const double e = 1.0 / band.Gamma;
  for (std::int32_t S = firstSum_; S <= last; ++S) {
    double mean = double(S) / 3.0;
    double x = (mean - double(band.Low)) / double(std::int32_t(band.High) - std::int32_t(band.Low));
    double p = std::pow(x, e);
    targets_[std::size_t(S - firstSum_)] = p * 65535.0;
  }
}

Rgb16 ToneTable::Tone(std::uint16_t R, std::uint16_t G, std::uint16_t B) const {
  FitBrightnessRange(R, G, B, band_.Low, band_.High);
  const std::int32_t S = std::int32_t(R) + G + B;
  const std::int32_t k = S - firstSum_;
  if (k >= 0 && std::size_t(k) < targets_.size()) {
    ScaleKeepingHue(R, G, B, targets_[std::size_t(k)]);
  } else if (band_.Midtone > 0.0 && !targets_.empty()) {
    // The midtone transfer has no literal form here: the nearest end of its table.
    ScaleKeepingHue(R, G, B, targets_[k < 0 ? 0 : targets_.size() - 1]);
  } else {
    GammaStretch(R, G, B, band_.Gamma, band_.Low, band_.High);
  }
  return {R, G, B};
}

void ToneTable::FillGrey() {
  if (!grey_.empty()) return;
  grey_.resize(65536);
  for (std::uint32_t v = 0; v < 65536; ++v) {
    const auto s = std::uint16_t(v);
    grey_[v] = Tone(s, s, s);
  }
}

}  // namespace framestack
