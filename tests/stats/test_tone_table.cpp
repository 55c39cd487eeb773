#include <gtest/gtest.h>

#include <random>

#include "core/stats/FunUnit.h"
#include "core/stats/ToneTable.h"

namespace framestack {
namespace {

Rgb16 Literal(Rgb16 p, const ToneBand& band) {
  FitBrightnessRange(p.R, p.G, p.B, band.Low, band.High);
  GammaStretch(p.R, p.G, p.B, band.Gamma, band.Low, band.High);
  return p;
}

// The documented band, a narrow and a wide one, another gamma, and a band whose top sum
// passes 65535 samples' worth in one channel.
const ToneBand kBands[] = {
    {3000, 9000, 2.2}, {100, 400, 2.2}, {0, 65535, 2.2}, {3000, 9000, 1.0}, {20000, 60000, 3.1},
};

// Every sum the table holds: for each, pixels of that sum spread over the channels (equal,
// all in one channel, two extremes), plus the sums just outside it, which take the literal
// functions.
TEST(ToneTable, EverySumOfTheBandMatchesTheLiteralFunctions) {
  for (const ToneBand& band : kBands) {
    ToneTable table(band);
    ASSERT_EQ(table.FirstSum(), 3 * band.Low);
    ASSERT_EQ(table.LastSum(), 3 * band.High);
    for (std::int32_t S = table.FirstSum() - 3; S <= table.LastSum() + 3; ++S) {
      if (S < 0 || S > 3 * 65535) continue;
      const std::int32_t third = S / 3;
      const std::int32_t one = std::min(S, 65535);
      const std::int32_t rest = S - one;
      const Rgb16 spreads[] = {
          {std::uint16_t(third), std::uint16_t(third), std::uint16_t(S - 2 * third)},
          {std::uint16_t(one), std::uint16_t(std::min(rest, 65535)),
           std::uint16_t(rest - std::min(rest, 65535))},
          {std::uint16_t(S - 2 * third), std::uint16_t(third), std::uint16_t(third)},
      };
      for (const Rgb16& p : spreads) {
        ASSERT_EQ(table.Tone(p.R, p.G, p.B), Literal(p, band))
            << "band " << band.Low << ".." << band.High << " gamma " << band.Gamma << " pixel "
            << p.R << "," << p.G << "," << p.B;
      }
    }
  }
}

// Pixels as a combine gives them, before FitBrightnessRange moves them into the band.
TEST(ToneTable, RandomPixelsMatchTheLiteralFunctions) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> any(0, 65535), small(0, 12000);
  for (const ToneBand& band : kBands) {
    ToneTable table(band);
    for (int k = 0; k < 200000; ++k) {
      const bool dim = k % 2 == 0;
      const Rgb16 p{std::uint16_t(dim ? small(rng) : any(rng)),
                    std::uint16_t(dim ? small(rng) : any(rng)),
                    std::uint16_t(dim ? small(rng) : any(rng))};
      ASSERT_EQ(table.Tone(p.R, p.G, p.B), Literal(p, band))
          << "band " << band.Low << ".." << band.High << " pixel " << p.R << "," << p.G << ","
          << p.B;
    }
  }
}

TEST(ToneTable, GreyTableHoldsEveryValue) {
  for (const ToneBand& band : kBands) {
    ToneTable table(band);
    table.FillGrey();
    for (std::uint32_t v = 0; v < 65536; ++v) {
      const auto s = std::uint16_t(v);
      ASSERT_EQ(table.ToneGrey(s), Literal({s, s, s}, band))
          << "band " << band.Low << ".." << band.High << " value " << v;
    }
  }
}

}  // namespace
}  // namespace framestack
