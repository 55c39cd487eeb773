// The tone step of a combine run (FitBrightnessRange, then GammaStretch) for many pixels.
// GammaStretch's target depends only on the channel sum, which FitBrightnessRange brings into
// [3 Low, 3 High]: the targets of those sums are computed once, with the same expressions, so
// no pixel pays for pow. Any other sum takes the literal functions.
// A band with a midtone balance (the stretch from the image's statistics) takes the midtone
// transfer instead of the gamma stretch, from a table of the same kind.
// A pixel already in the band (most of them) is toned inline: the factor 3 Target / S of its
// sum comes from the table too, and the rounding is done without a library call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/Rgb16.h"

namespace framestack {

struct ToneBand {
  std::uint16_t Low = 3000;
  std::uint16_t High = 9000;
  double Gamma = 2.2;
  // 0: the gamma stretch. Otherwise the midtone transfer with this balance (0 < m < 1) in
  // place of the gamma: the place x in the band shows at MidtoneTransfer(x, Midtone).
  double Midtone = 0.0;
};

// RoundToSample without a call to rint: adding and taking away 2^52 leaves the integer nearest
// to a value in [0, 2^52), ties to even, as rint does in the default rounding mode; everything
// else is clamped as RoundToSample clamps it (NaN gives 0).
inline std::uint16_t RoundToSampleInline(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 65535.0) return 65535;
  return static_cast<std::uint16_t>((value + 0x1p52) - 0x1p52);
}

class ToneTable {
 public:
  explicit ToneTable(const ToneBand& band);

  // The table's entry for a channel sum S.
  struct Entry {
    double Target;  // GammaStretch's target for the sum
    double Factor;  // 3 Target / S as ScaleKeepingHue computes it; 0 where S or Target is 0
  };

  // Exactly FitBrightnessRange(R, G, B, Low, High) then GammaStretch(R, G, B, Gamma, Low, High).
  Rgb16 Tone(std::uint16_t R, std::uint16_t G, std::uint16_t B) const {
    const std::int32_t S = std::int32_t(R) + G + B;
    // FitBrightnessRange leaves a pixel alone exactly when 3 Low <= S <= 3 High: the sums of
    // the table.
    const std::uint32_t k = std::uint32_t(S - firstSum_);
    const std::uint32_t size = std::uint32_t(entries_.size());
    if (k < size) {
      const Entry& e = entries_[k];
      if (e.Factor > 0.0) return Scaled(R, G, B, e.Target, e.Factor);
    } else if (S < firstSum_ && S > 0) {
      // Below the band (the sky, often): FitBrightnessRange lifts it to Low + 1, whose factor
      // for this sum is in a table too; then the band's own entry for the sum it lands on.
      const Rgb16 p = Scaled(R, G, B, lowTarget_, lowFactors_[std::size_t(S)]);
      const std::uint32_t j = std::uint32_t(std::int32_t(p.R) + p.G + p.B - firstSum_);
      if (j < size) {
        const Entry& e = entries_[j];
        if (e.Factor > 0.0) return Scaled(p.R, p.G, p.B, e.Target, e.Factor);
      }
    }
    // Above the band too, out of line: this function stays small enough for the compiler
    // to inline into a caller's pixel loop.
    return ToneMoved(R, G, B);
  }

  // Tone of count pixels of three samples each (R, G, B) into out.
  void ToneRgb(const std::uint16_t* rgb, std::size_t count, Rgb16* out) const;

  // The same for a grey pixel (R = G = B = value), from a table of every value; filled on
  // first use, so a colour series never pays for it. Not thread-safe before FillGrey.
  void FillGrey();
  Rgb16 ToneGrey(std::uint16_t value) const { return grey_[value]; }

  std::int32_t FirstSum() const { return firstSum_; }
  std::int32_t LastSum() const { return firstSum_ + std::int32_t(entries_.size()) - 1; }

 private:
  // ScaleKeepingHue(R, G, B, Target) once S and Target are known not to be 0, given its
  // factor f = 3 Target / S.
  static Rgb16 Scaled(std::uint16_t R, std::uint16_t G, std::uint16_t B, double Target,
                      double f) {
    const double r = double(R) * f;
    const double g = double(G) * f;
    const double b = double(B) * f;
    double m = r;
    if (g > m) m = g;
    if (b > m) m = b;
    if (m - 1e-7 <= 65535.0)
      return {RoundToSampleInline(r), RoundToSampleInline(g), RoundToSampleInline(b)};
    return Saturated(r, g, b, m, 3.0 * Target);
  }
  // ScaleKeepingHue's end for a hue whose brightest channel would pass 65535.
  static Rgb16 Saturated(double r, double g, double b, double m, double T3);
  // ScaleKeepingHue in full, with the rounding above.
  static Rgb16 ScaleKeepingHueInline(std::uint16_t R, std::uint16_t G, std::uint16_t B,
                                     double Target);
  // A pixel p FitBrightnessRange has moved, toned by the band's entry for the sum it lands on
  // (into toned); false where that entry does not apply.
  bool Landed(Rgb16 p, Rgb16& toned) const {
    const std::uint32_t j = std::uint32_t(std::int32_t(p.R) + p.G + p.B - firstSum_);
    if (j >= entries_.size()) return false;
    const Entry& e = entries_[j];
    if (!(e.Factor > 0.0)) return false;
    toned = Scaled(p.R, p.G, p.B, e.Target, e.Factor);
    return true;
  }
  // A pixel FitBrightnessRange moves first, or one of a band without a table.
  Rgb16 ToneMoved(std::uint16_t R, std::uint16_t G, std::uint16_t B) const;

  ToneBand band_;
  std::int32_t firstSum_ = 0;
  std::vector<Entry> entries_;  // for sums firstSum_ ..
  // Where FitBrightnessRange moves a pixel below the band and one above it, and the factor
  // 3 Target / S it moves the pixel by: for the sums 1 .. below the band, and for those above
  // it .. 3 x 65535 (0 where the target is 0).
  double lowTarget_ = 0.0;
  double highTarget_ = 0.0;
  std::vector<double> lowFactors_;
  std::vector<double> highFactors_;
  std::vector<Rgb16> grey_;
};

}  // namespace framestack
