// The tone step of a combine run (FitBrightnessRange, then GammaStretch) for many pixels.
// GammaStretch's target depends only on the channel sum, which FitBrightnessRange brings into
// [3 Low, 3 High]: the targets of those sums are computed once, with the same expressions, so
// no pixel pays for pow. Any other sum takes the literal functions.
// A band with a midtone balance (the stretch from the image's statistics) takes the midtone
// transfer instead of the gamma stretch, from a table of the same kind.
#pragma once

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

class ToneTable {
 public:
  explicit ToneTable(const ToneBand& band);

  // Exactly FitBrightnessRange(R, G, B, Low, High) then GammaStretch(R, G, B, Gamma, Low, High).
  Rgb16 Tone(std::uint16_t R, std::uint16_t G, std::uint16_t B) const;

  // The same for a grey pixel (R = G = B = value), from a table of every value; filled on
  // first use, so a colour series never pays for it. Not thread-safe before FillGrey.
  void FillGrey();
  Rgb16 ToneGrey(std::uint16_t value) const { return grey_[value]; }

  std::int32_t FirstSum() const { return firstSum_; }
  std::int32_t LastSum() const { return firstSum_ + std::int32_t(targets_.size()) - 1; }

 private:
  ToneBand band_;
  std::int32_t firstSum_ = 0;
  std::vector<double> targets_;  // GammaStretch's target for sums firstSum_ ..
  std::vector<Rgb16> grey_;
};

}  // namespace framestack
