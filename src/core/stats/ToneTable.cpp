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

namespace {

using Doubles4 = double __attribute__((vector_size(32)));
using Longs4 = std::int64_t __attribute__((vector_size(32)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Unsigned4 = std::uint32_t __attribute__((vector_size(16)));

// Pixels four at a time by the band's table (entries: those of the sums from firstSum on): a group whose four sums all have an entry with a factor, and whose channels
// all stay within 65535 once scaled, is toned into out with Scaled's operations lane by lane
// (the product, the largest channel's check, RoundToSampleInline); the others are left to
// the caller, their group numbers in left. Returns how many were left.
[[gnu::target_clones("avx2", "default")]] std::size_t ToneGroupsInBand(
    const std::uint16_t* rgb, std::size_t groups, const ToneTable::Entry* entries,
    std::int32_t firstSum,
    std::uint32_t size, Rgb16* out, std::uint32_t* left) {
  const Doubles4 zero = {};
  const Doubles4 full = {65535.0, 65535.0, 65535.0, 65535.0};
  const Doubles4 shift = {0x1p52, 0x1p52, 0x1p52, 0x1p52};
  const Doubles4 slack = {1e-7, 1e-7, 1e-7, 1e-7};
  std::size_t n = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint16_t* p = rgb + 12 * g;
    const Ints4 R = {p[0], p[3], p[6], p[9]};
    const Ints4 G = {p[1], p[4], p[7], p[10]};
    const Ints4 B = {p[2], p[5], p[8], p[11]};
    const Ints4 k = R + G + B - firstSum;
    const Ints4 inTable = reinterpret_cast<const Unsigned4&>(k) < size;
    if (!(inTable[0] & inTable[1] & inTable[2] & inTable[3])) {
      left[n++] = std::uint32_t(g);
      continue;
    }
    const Doubles4 f = {entries[k[0]].Factor, entries[k[1]].Factor, entries[k[2]].Factor,
                        entries[k[3]].Factor};
    const Longs4 factored = f > zero;
    if (!(factored[0] & factored[1] & factored[2] & factored[3])) {
      left[n++] = std::uint32_t(g);
      continue;
    }
    const Doubles4 r = __builtin_convertvector(R, Doubles4);
    const Doubles4 gr = __builtin_convertvector(G, Doubles4);
    const Doubles4 b = __builtin_convertvector(B, Doubles4);
    Doubles4 c[3] = {r * f, gr * f, b * f};
    Doubles4 m = c[0];
    m = c[1] > m ? c[1] : m;
    m = c[2] > m ? c[2] : m;
    const Longs4 within = (m - slack) <= full;
    if (!(within[0] & within[1] & within[2] & within[3])) {
      left[n++] = std::uint32_t(g);
      continue;
    }
    Ints4 v[3];
    for (int k = 0; k < 3; ++k) {
      Doubles4 t = (c[k] + shift) - shift;
      t = c[k] >= full ? full : t;
      t = c[k] > zero ? t : zero;
      v[k] = __builtin_convertvector(t, Ints4);
    }
    for (int l = 0; l < 4; ++l)
      out[4 * g + std::size_t(l)] = {std::uint16_t(v[0][l]), std::uint16_t(v[1][l]),
                                     std::uint16_t(v[2][l])};
  }
  return n;
}

}  // namespace

void ToneTable::ToneRgb(const std::uint16_t* rgb, std::size_t count, Rgb16* out) const {
  constexpr std::size_t kGroups = 64;
  std::uint32_t left[kGroups];
  std::size_t i = 0;
  if (!entries_.empty()) {
    const Entry* entries = entries_.data();
    for (; i + 4 * kGroups <= count; i += 4 * kGroups) {
      const std::size_t n = ToneGroupsInBand(rgb + 3 * i, kGroups, entries, firstSum_,
                                             std::uint32_t(entries_.size()), out + i, left);
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t q = i + 4 * std::size_t(left[k]), e = q + 4; q < e; ++q)
          out[q] = Tone(rgb[3 * q], rgb[3 * q + 1], rgb[3 * q + 2]);
    }
  }
  for (; i < count; ++i) out[i] = Tone(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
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
