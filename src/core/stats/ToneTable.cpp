#include "core/stats/ToneTable.h"

#include <cmath>

#include "core/stats/FunUnit.h"
#include "core/stats/MidtoneTransfer.h"

namespace framestack {

ToneTable::ToneTable(const ToneBand& band) : band_(band) {
  if (band.High <= band.Low) return;  // no table: every pixel takes the literal functions
  firstSum_ = 3 * std::int32_t(band.Low);
  const std::int32_t last = 3 * std::int32_t(band.High);
  entries_.resize(std::size_t(last - firstSum_ + 1));
  lowTarget_ = double(band.Low) + 1.0;
  highTarget_ = double(band.High) - 1.0;
  lowFactors_.resize(std::size_t(firstSum_));
  for (std::int32_t S = 1; S < firstSum_; ++S)
    lowFactors_[std::size_t(S)] = (3.0 * lowTarget_) / double(S);
  highFactors_.assign(std::size_t(3 * 65535 - last), 0.0);
  if (highTarget_ != 0.0)
    for (std::int32_t S = last + 1; S <= 3 * 65535; ++S)
      highFactors_[std::size_t(S - last - 1)] = (3.0 * highTarget_) / double(S);
  const double e = 1.0 / band.Gamma;
  for (std::int32_t S = firstSum_; S <= last; ++S) {
    // GammaStretch's expressions (or the midtone transfer's), term for term, with the sum S
    // in place of R + G + B.
    double mean = double(S) / 3.0;
    double x = (mean - double(band.Low)) / double(std::int32_t(band.High) - std::int32_t(band.Low));
    double target;
    if (band.Midtone > 0.0) {
      target = MidtoneTransfer(x, band.Midtone) * 65535.0;
    } else {
      double p = std::pow(x, e);
      target = p * 65535.0;
    }
    Entry& entry = entries_[std::size_t(S - firstSum_)];
    entry.Target = target;
    // ScaleKeepingHue's factor for this sum; the pixels it does not apply to take the full
    // function.
    entry.Factor = (S != 0 && target != 0.0) ? (3.0 * target) / double(S) : 0.0;
  }
}

Rgb16 ToneTable::Saturated(double r, double g, double b, double m, double T3) {
  double k = (T3 - 196605.0) / ((r + g + b) - 3.0 * m);
  if (k == 0.0) return {65535, 65535, 65535};
  double o = (65535.0 - k * m) / k;
  return {RoundToSampleInline(k * (r + o)), RoundToSampleInline(k * (g + o)),
          RoundToSampleInline(k * (b + o))};
}

Rgb16 ToneTable::ScaleKeepingHueInline(std::uint16_t R, std::uint16_t G, std::uint16_t B,
                                       double Target) {
  std::int32_t S = std::int32_t(R) + G + B;
  if (S == 0) {
    auto v = RoundToSampleInline(Target);
    return {v, v, v};
  }
  if (Target == 0.0) return {0, 0, 0};
  double T3 = 3.0 * Target;
  double f = T3 / double(S);
  return Scaled(R, G, B, Target, f);
}

Rgb16 ToneTable::ToneMoved(std::uint16_t R, std::uint16_t G, std::uint16_t B) const {
  if (entries_.empty()) {
    FitBrightnessRange(R, G, B, band_.Low, band_.High);
    GammaStretch(R, G, B, band_.Gamma, band_.Low, band_.High);
    return {R, G, B};
  }
  // FitBrightnessRange: its mean S / 3 is below Low exactly when S < 3 Low, above High
  // exactly when S > 3 High.
  Rgb16 p{R, G, B};
  const std::int32_t first = std::int32_t(R) + G + B;
  if (first > LastSum()) {
    // Brought down to High - 1 with the factor for its sum from the table, then the band's
    // entry for the sum it lands on.
    const double f = highFactors_[std::size_t(first - LastSum() - 1)];
    Rgb16 toned;
    if (f > 0.0 && Landed(Scaled(R, G, B, highTarget_, f), toned)) return toned;
  }
  if (first < firstSum_) {
    p = ScaleKeepingHueInline(R, G, B, double(band_.Low) + 1.0);
  } else if (first > LastSum()) {
    p = ScaleKeepingHueInline(R, G, B, double(band_.High) - 1.0);
  }
  const std::int32_t S = std::int32_t(p.R) + p.G + p.B;
  const std::int32_t k = S - firstSum_;
  if (k >= 0 && std::size_t(k) < entries_.size())
    return ScaleKeepingHueInline(p.R, p.G, p.B, entries_[std::size_t(k)].Target);
  if (band_.Midtone > 0.0) {
    // The midtone transfer has no literal form here: the nearest end of its table.
    return ScaleKeepingHueInline(p.R, p.G, p.B,
                                 entries_[k < 0 ? 0 : entries_.size() - 1].Target);
  }
  GammaStretch(p.R, p.G, p.B, band_.Gamma, band_.Low, band_.High);
  return p;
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
