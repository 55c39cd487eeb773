#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/stats/FunUnit.h"
#include "core/stats/MidtoneTransfer.h"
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

// A midtone band (the stretch from the image), and bands too narrow for a table (High <= Low,
// or Low at 0 where a sum of 0 and a target of 0 meet), against the literal functions.
TEST(ToneTable, MidtoneAndTablelessBandsMatchTheLiteralFunctions) {
  const ToneBand bands[] = {{2600, 24000, 2.2, 0.18}, {0, 400, 2.2, 0.5}, {5000, 5000, 2.2},
                            {9000, 3000, 2.2},       {0, 1, 2.2},        {65534, 65535, 0.7}};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> any(0, 65535), near(0, 3);
  for (const ToneBand& band : bands) {
    ToneTable table(band);
    const auto literal = [&](Rgb16 p) {
      if (band.Midtone <= 0.0 || band.High <= band.Low) return Literal(p, band);
      FitBrightnessRange(p.R, p.G, p.B, band.Low, band.High);
      const std::int32_t S = std::int32_t(p.R) + p.G + p.B;
      const std::int32_t clamped = std::clamp(S, 3 * std::int32_t(band.Low), 3 * std::int32_t(band.High));
      const double x = (double(clamped) / 3.0 - double(band.Low)) /
                       double(std::int32_t(band.High) - std::int32_t(band.Low));
      ScaleKeepingHue(p.R, p.G, p.B, MidtoneTransfer(x, band.Midtone) * 65535.0);
      return p;
    };
    for (int k = 0; k < 200000; ++k) {
      // Half the pixels near the band's edges, where the table's ends and the moves meet.
      const int edge = k % 4 == 0 ? band.Low : band.High;
      const auto at = [&] {
        return std::uint16_t(k % 2 ? any(rng) : std::clamp(edge + near(rng) - 1, 0, 65535));
      };
      const Rgb16 p{at(), at(), at()};
      ASSERT_EQ(table.Tone(p.R, p.G, p.B), literal(p))
          << "band " << band.Low << ".." << band.High << " midtone " << band.Midtone << " pixel "
          << p.R << "," << p.G << "," << p.B;
    }
    for (const Rgb16 p : {Rgb16{0, 0, 0}, Rgb16{65535, 65535, 65535}, Rgb16{65535, 0, 0}})
      ASSERT_EQ(table.Tone(p.R, p.G, p.B), literal(p)) << band.Low << ".." << band.High;
  }
}

// The rounding without a library call against RoundToSample: ties either way, the clamps at
// both ends, and what is no number.
TEST(ToneTable, InlineRoundingIsRoundToSample) {
  const double values[] = {0.0,     -0.0,    0.5,      1.5,       2.5,     0.49999999999999994,
                           -0.5,    -1e300,  65534.5,  65533.5,   65534.49999999999,
                           65535.0, 65535.4, 65535.5,  1e300,     3.5e-310,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), 4503599627370495.5,
                           12345.500000000002, 12344.499999999998};
  for (double v : values) EXPECT_EQ(RoundToSampleInline(v), RoundToSample(v)) << v;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> any(-10.0, 65545.0);
  for (int k = 0; k < 1000000; ++k) {
    const double v = k % 2 ? any(rng) : std::floor(any(rng)) + 0.5;
    ASSERT_EQ(RoundToSampleInline(v), RoundToSample(v)) << v;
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

// Rows toned at once, four pixels a step where they can be, against Tone one by one: pixels
// in the band, below and above it, bright ones whose scaled channels pass 65535, a group with
// one odd pixel among three in the band, and lengths that leave a tail.
TEST(ToneTable, RowsAreTonedAsPixelByPixel) {
  std::vector<ToneBand> bands(std::begin(kBands), std::end(kBands));
  bands.push_back({2600, 24000, 2.2, 0.18});
  bands.push_back({9000, 3000, 2.2});
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> any(0, 65535), kind(0, 7);
  for (const ToneBand& band : bands) {
    ToneTable table(band);
    std::uniform_int_distribution<int> inside(band.Low, std::max(band.Low, band.High));
    for (const std::size_t count : {std::size_t(0), std::size_t(3), std::size_t(257),
                                    std::size_t(4 * 64 * 3 + 5)}) {
      std::vector<std::uint16_t> rgb(3 * count);
      for (std::size_t i = 0; i < count; ++i) {
        const int k = kind(rng);
        for (int c = 0; c < 3; ++c) {
          int v = k < 5 ? inside(rng) : any(rng);
          if (k == 5 && c == 0) v = 65535;  // saturating hue
          rgb[3 * i + std::size_t(c)] = std::uint16_t(v);
        }
      }
      std::vector<Rgb16> out(count);
      table.ToneRgb(rgb.data(), count, out.data());
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(out[i], table.Tone(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]))
            << "band " << band.Low << ".." << band.High << " pixel " << i << " of " << count;
    }
  }
}

}  // namespace
}  // namespace framestack
