#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/stats/AutoBand.h"
#include "core/stats/FunUnit.h"

namespace framestack {
namespace {

// A grey level after the documented tone functions with band, as a share of full scale.
double Shown(int level, const ToneBand& band) {
  std::uint16_t r = std::uint16_t(level), g = r, b = r;
  FitBrightnessRange(r, g, b, band.Low, band.High);
  GammaStretch(r, g, b, band.Gamma, band.Low, band.High);
  return r / 65535.0;
}

// Adds count pixels spread as a gaussian of mean and sigma, in whole pixels per bin.
void AddGaussian(BrightnessHistogram& h, double count, double mean, double sigma) {
  h.resize(kBrightnessBins, 0);
  auto cdf = [&](double x) { return 0.5 * std::erfc(-(x - mean) / (sigma * std::sqrt(2.0))); };
  for (int k = std::max(0, int(mean - 8 * sigma)); k <= std::min(65535, int(mean + 8 * sigma));
       ++k) {
    h[std::size_t(k)] += std::uint64_t(std::llround(count * (cdf(k + 1) - cdf(k))));
  }
}

// A star field of 512 x 512: sky 1000 with noise 30, and 25 stars whose profiles reach from
// just above the sky to 60000.
BrightnessHistogram StarField() {
  BrightnessHistogram h;
  AddGaussian(h, 512.0 * 512.0 - 25 * 40, 1000, 30);
  for (int star = 0; star < 25; ++star) {
    const double peak = 3000.0 + 2400.0 * star;
    for (int ring = 0; ring < 40; ++ring) {
      h[std::size_t(1000 + peak * std::exp(-ring / 8.0))] += 1;
    }
  }
  return h;
}

// A faint solar disk as an EIT frame shows it: background 20 with noise 3, a limb-darkened
// disk from 400 at the limb to 1200 at the centre, and sunspots at 250. diskShare is the
// share of the frame the disk covers.
BrightnessHistogram FaintDisk(double diskShare) {
  const double pixels = 256.0 * 256.0;
  BrightnessHistogram h;
  AddGaussian(h, pixels * (1 - diskShare), 20, 3);
  const double disk = pixels * diskShare;
  // Equal areas of the disk at every level from limb to centre, a little noise each.
  for (int level = 400; level <= 1200; level += 8) AddGaussian(h, disk * 0.97 / 101, level, 6);
  AddGaussian(h, disk * 0.03, 250, 10);
  return h;
}

TEST(AutoBand, StarFieldShowsItsStarsOnADarkNotBlackSky) {
  const AutoBand chosen = ChooseAutoBand(StarField(), 2.2);
  const ToneBand& band = chosen.Band;
  EXPECT_NEAR(chosen.Median, 1000, 1);
  EXPECT_GT(Shown(1000, band), 0.15) << band.Low << ":" << band.High;
  EXPECT_LT(Shown(1000, band), 0.35) << band.Low << ":" << band.High;
  EXPECT_LT(Shown(1000 - 3 * 30, band), 0.08) << "the darkest sky is nearly black";
  EXPECT_GT(Shown(1000 + 3 * 30, band), Shown(1000, band) + 0.05) << "the noise shows";
  EXPECT_GT(Shown(5000, band), 0.9) << "a faint star is bright";
  EXPECT_GT(Shown(60000, band), 0.999) << "a bright star is white";
  // Its sky lies below the documented band, which pins it to one grey; a sky inside the band
  // (as the demo series has it) gives no notice.
  EXPECT_TRUE(CheckFlatResult(StarField(), 3000, 9000).Flat);
  BrightnessHistogram demoSky;
  AddGaussian(demoSky, 100000, 3600, 140);
  EXPECT_FALSE(CheckFlatResult(demoSky, 3000, 9000).Flat);
}

TEST(AutoBand, FaintDiskShowsItsStructureOnADarkBackground) {
  for (double share : {0.4, 0.7}) {
    SCOPED_TRACE(share);
    const BrightnessHistogram h = FaintDisk(share);
    const ToneBand band = ChooseAutoBand(h, 2.2).Band;
    SCOPED_TRACE(std::to_string(band.Low) + ":" + std::to_string(band.High));
    EXPECT_LT(Shown(20, band), 0.3) << "background dark";
    EXPECT_GT(Shown(250, band), Shown(20, band) + 0.1) << "spots stand out of the background";
    EXPECT_GT(Shown(400, band), Shown(250, band) + 0.05) << "spots stand out of the limb";
    EXPECT_GT(Shown(1200, band), Shown(800, band) + 0.05) << "limb darkening shows";
    EXPECT_GT(Shown(800, band), Shown(400, band) + 0.05) << "limb darkening shows";
    EXPECT_GT(Shown(1150, band), 0.8) << "the centre is bright";
    // The documented band flattens it: everything lies below 3000.
    FlatCheck documented = CheckFlatResult(h, 3000, 9000);
    EXPECT_TRUE(documented.Flat);
    EXPECT_EQ(documented.Pinned, documented.Total);
    EXPECT_FALSE(CheckFlatResult(h, band.Low, band.High).Flat);
  }
}

TEST(AutoBand, EightBitLevelsAndConstantImages) {
  // Levels 0..255 equally often: the band is the levels' own range.
  BrightnessHistogram uniform(kBrightnessBins, 0);
  for (int k = 0; k < 256; ++k) uniform[std::size_t(k)] = 100;
  ToneBand band = ChooseAutoBand(uniform, 2.2).Band;
  EXPECT_EQ(band.Low, 0);
  EXPECT_EQ(band.High, 255);

  // An 8-bit star field: sky 30 with noise 4, a few stars up to 255.
  BrightnessHistogram stars;
  AddGaussian(stars, 100000, 30, 4);
  for (int k = 60; k <= 255; ++k) stars[std::size_t(k)] += 2;
  band = ChooseAutoBand(stars, 2.2).Band;
  EXPECT_GT(Shown(30, band), 0.15) << band.Low << ":" << band.High;
  EXPECT_LT(Shown(30, band), 0.35) << band.Low << ":" << band.High;
  EXPECT_GT(Shown(255, band), 0.99);
  EXPECT_TRUE(CheckFlatResult(stars, 3000, 9000).Flat);

  // Constant images: a band of 3 around the value, kept inside the sample range.
  struct Case {
    int Value, Low, High;
  };
  for (Case c : {Case{1256, 1255, 1258}, Case{0, 0, 3}, Case{1, 0, 3}, Case{65535, 65532, 65535},
                 Case{65534, 65532, 65535}}) {
    BrightnessHistogram constant(kBrightnessBins, 0);
    constant[std::size_t(c.Value)] = 5000;
    band = ChooseAutoBand(constant, 2.2).Band;
    EXPECT_EQ(band.Low, c.Low) << c.Value;
    EXPECT_EQ(band.High, c.High) << c.Value;
  }

  // Nothing to go by: the documented band.
  band = ChooseAutoBand(BrightnessHistogram(kBrightnessBins, 0), 2.2).Band;
  EXPECT_EQ(band.Low, kDocumentedBandLow);
  EXPECT_EQ(band.High, kDocumentedBandHigh);
}

// The sky rule follows the run's gamma: the median shows at a quarter whatever gamma is.
TEST(AutoBand, SkyShowsAtAQuarterForAnyGamma) {
  for (double gamma : {1.0, 2.2, 3.0}) {
    const ToneBand band = ChooseAutoBand(StarField(), gamma).Band;
    EXPECT_EQ(band.Gamma, gamma);
    EXPECT_NEAR(Shown(1000, band), 0.25, 0.02) << gamma << " " << band.Low << ":" << band.High;
  }
}

TEST(AutoBand, PercentilesCountPixelsNotBins) {
  // 999 pixels at 10 and one at 50000: the 0.1 %, 50 % and 99 % points are all 10, the one
  // bright pixel lies above 99.99 % only.
  BrightnessHistogram h(kBrightnessBins, 0);
  h[10] = 999;
  h[50000] = 1;
  AutoBand a = ChooseAutoBand(h, 2.2);
  EXPECT_EQ(a.LowPercentile, 10);
  EXPECT_EQ(a.Median, 10);
  EXPECT_EQ(a.HighPercentile, 10);
  EXPECT_EQ(a.HighCap, 50000);
  EXPECT_EQ(a.Band.Low, 9);
  EXPECT_EQ(a.Band.High, 12);
}

TEST(AutoBand, HistogramOfColourAndGreyPixels) {
  BrightnessHistogram h;
  const Rgb16 colour[] = {{0, 0, 2}, {1, 1, 1}, {65535, 65535, 65535}, {100, 200, 301}};
  AddToBrightnessHistogram(h, colour, 4);
  const std::uint16_t grey[] = {0, 65535};
  AddToBrightnessHistogram(h, grey, 2);
  ASSERT_EQ(h.size(), kBrightnessBins);
  EXPECT_EQ(h[0], 2u);  // (0 + 0 + 2) / 3 has integer part 0
  EXPECT_EQ(h[1], 1u);
  EXPECT_EQ(h[200], 1u);  // 601 / 3 = 200.33
  EXPECT_EQ(h[65535], 2u);
}

TEST(FlatResult, ThresholdAndMessage) {
  struct Case {
    std::uint64_t Below, Inside, Above;
    bool Flat;
    const char* Share;
  };
  const Case cases[] = {
      {1000, 0, 0, true, "100.0"},  {999, 1, 0, true, "99.9"},   {9999, 1, 0, true, "99.9"},
      {950, 50, 0, true, "95.0"},   {949, 51, 0, false, "94.9"}, {500, 0, 500, true, "100.0"},
      {100, 900, 0, false, "10.0"}, {0, 0, 0, false, "0.0"},
  };
  for (const Case& c : cases) {
    BrightnessHistogram h(kBrightnessBins, 0);
    h[3000] = c.Below;  // the low edge itself is pinned: it shows black
    h[5000] = c.Inside;
    h[9000] = c.Above;
    FlatCheck check = CheckFlatResult(h, 3000, 9000);
    EXPECT_EQ(check.Flat, c.Flat) << c.Below << " " << c.Inside << " " << c.Above;
    EXPECT_EQ(FlatResultMessage(check, 3000, 9000, "--band auto"),
              std::string("Pasmo jasu 3000 az 9000 zplostilo obrazek: ") + c.Share +
                  " % pixelu lezi na jeho okraji. Zkuste jas z obrazku (--band auto).");
  }
  // Just inside the band is not pinned.
  BrightnessHistogram h(kBrightnessBins, 0);
  h[3001] = 10;
  h[8999] = 10;
  EXPECT_EQ(CheckFlatResult(h, 3000, 9000).Pinned, 0u);
}

TEST(BandArgument, ParsingTable) {
  struct Case {
    const char* Text;
    BandMode Mode;
    int Low, High;
    const char* Error;  // start of the error, empty when accepted
  };
  const char* usage = "expected auto or LOW:HIGH with 0 <= LOW < HIGH <= 65535, not '";
  const Case cases[] = {
      {"auto", BandMode::FromImage, 3000, 9000, ""},
      {"3000:9000", BandMode::Custom, 3000, 9000, ""},
      {"0:65535", BandMode::Custom, 0, 65535, ""},
      {"0:3", BandMode::Custom, 0, 3, ""},
      {"00012:040", BandMode::Custom, 12, 40, ""},
      {"0:2", BandMode::Documented, 3000, 9000, "the band 0:2 is narrower than 3 units"},
      {"100:101", BandMode::Documented, 3000, 9000, "the band 100:101 is narrower"},
      {"5:5", BandMode::Documented, 3000, 9000, usage},
      {"9000:3000", BandMode::Documented, 3000, 9000, usage},
      {"-1:5", BandMode::Documented, 3000, 9000, usage},
      {"+1:5", BandMode::Documented, 3000, 9000, usage},
      {"0:65536", BandMode::Documented, 3000, 9000, usage},
      {"0:100000", BandMode::Documented, 3000, 9000, usage},
      {"", BandMode::Documented, 3000, 9000, usage},
      {":", BandMode::Documented, 3000, 9000, usage},
      {"12", BandMode::Documented, 3000, 9000, usage},
      {"1:9:3", BandMode::Documented, 3000, 9000, usage},
      {" 1:9", BandMode::Documented, 3000, 9000, usage},
      {"1:9 ", BandMode::Documented, 3000, 9000, usage},
      {"a:b", BandMode::Documented, 3000, 9000, usage},
      {"AUTO", BandMode::Documented, 3000, 9000, usage},
  };
  for (const Case& c : cases) {
    BandArgument a = ParseBandArgument(c.Text);
    EXPECT_EQ(a.Mode, c.Mode) << c.Text;
    EXPECT_EQ(a.Low, c.Low) << c.Text;
    EXPECT_EQ(a.High, c.High) << c.Text;
    EXPECT_EQ(a.Error.rfind(c.Error, 0), 0u) << c.Text << ": " << a.Error;
    EXPECT_EQ(a.Error.empty(), std::string(c.Error).empty()) << c.Text;
  }
}

TEST(BandArgument, GammaParsingTable) {
  struct Case {
    const char* Text;
    double Gamma;  // 0: refused
  };
  const Case cases[] = {{"2.2", 2.2}, {"1", 1.0},  {"0.5", 0.5}, {".5", 0.5}, {"0", 0},
                        {"-1", 0},    {"inf", 0},  {"nan", 0},   {"", 0},     {"2,2", 0},
                        {"2.2x", 0},  {" 2.2", 0}, {"1e400", 0}};
  for (const Case& c : cases) {
    GammaArgument g = ParseGammaArgument(c.Text);
    if (c.Gamma > 0) {
      EXPECT_EQ(g.Error, "") << c.Text;
      EXPECT_EQ(g.Gamma, c.Gamma) << c.Text;
    } else {
      EXPECT_EQ(g.Error, "expected a number greater than 0, not '" + std::string(c.Text) + "'");
    }
  }
}

TEST(BandArgument, RunChecksInTheProgramsWords) {
  EXPECT_EQ(BandProblem(3000, 9000), "");
  EXPECT_EQ(BandProblem(0, 3), "");
  EXPECT_EQ(BandProblem(0, 65535), "");
  EXPECT_EQ(BandProblem(100, 102), "Pasmo jasu 100 az 102 je uzsi nez 3 jednotky.");
  for (auto [low, high] : {std::pair{5, 5}, {9, 3}, {-1, 100}, {0, 65536}}) {
    EXPECT_EQ(BandProblem(low, high), "Pasmo jasu " + std::to_string(low) + " az " +
                                          std::to_string(high) +
                                          " neplati: musi platit 0 <= Low < High <= 65535.");
  }
  EXPECT_EQ(GammaProblem(2.2), "");
  EXPECT_EQ(GammaProblem(0.0), "Gama 0 neplati: musi byt kladne cislo.");
  EXPECT_EQ(GammaProblem(-1.5), "Gama -1.5 neplati: musi byt kladne cislo.");
  EXPECT_NE(GammaProblem(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_NE(GammaProblem(std::numeric_limits<double>::infinity()), "");
}

}  // namespace
}  // namespace framestack
