/*
 * Checks how Bayer mosaics become colour: pattern and method names are parsed, a pattern is moved
 * by offsets and row order, and one sample per photosite is turned into interleaved RGB by the
 * bilinear, gradients (Vng) and ratio-corrected (Rcd) methods. The accuracy tests start from a
 * known colour, let Mosaic keep one channel per pixel, debayer that and compare with the start, by
 * Psnr or sample by sample. The bit-exact test has no truth to compare with: it hashes the output
 * for BusyMosaic with Fnv and expects stored values. The last test goes through
 * DebayerPhysicalValues, with NaN for missing samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/base/WorkerPool.h"
#include "core/io/frame/Bayer.h"
#include "core/prepare/Debayer.h"
#include "core/prepare/PreparedFrames.h"

namespace framestack {
namespace {

// A colour picture with smooth shading, hard colour edges and fine detail, values 0..60000.
std::vector<float> TruthImage(int w, int h) {
  std::vector<float> rgb(std::size_t(w) * std::size_t(h) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      // The channels shade differently, red along x, green along y and blue along both, so a
      // method cannot score well by copying one channel into another.
      double r = 8000 + 20000 * fx, g = 12000 + 15000 * fy, b = 20000 - 10000 * fx * fy;
      // A disc of saturated orange and a bar of blue: hard colour edges.
      if ((x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < (w / 6) * (w / 6)) {
        r = 50000, g = 25000, b = 4000;
      }
      // Both bounds are strict: at w = 128 the bar covers x = 86 to 96, eleven columns.
      if (x > 2 * w / 3 && x < 2 * w / 3 + 12) r = 3000, g = 9000, b = 45000;
      // Soft stars.
      for (const auto& [sx, sy] : {std::pair{20, 30}, {70, 15}, {100, 80}}) {
        const double d2 = double((x - sx) * (x - sx) + (y - sy) * (y - sy));
        // The star adds the same amount to all three channels, so it is neutral light over the
        // local colour. With a sigma of 1.6 pixels it is barely wider than the 2 x 2 cell, which
        // makes it hard to interpolate.
        const double star = 30000 * std::exp(-d2 / (2 * 1.6 * 1.6));
        r += star, g += star, b += star;
      }
      float* p = rgb.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3;
      // The cap keeps the picture inside 16 bits, which the test that stores it as words relies
      // on.
      p[0] = float(std::min(r, 60000.0)), p[1] = float(std::min(g, 60000.0));
      p[2] = float(std::min(b, 60000.0));
    }
  }
  return rgb;
}

// Keeps, for each pixel, only the channel its photosite sees, so two thirds of the picture are
// dropped and must be interpolated back. With RGGB the photosite (1, 0) is green, so sample 1 is
// read from rgb[1 * 3 + 1].
std::vector<float> Mosaic(const std::vector<float>& rgb, int w, int h, const BayerCell& cell) {
  std::vector<float> cfa(std::size_t(w) * std::size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
      cfa[i] = rgb[i * 3 + std::size_t(cell.Colour(x, y))];
    }
  return cfa;
}

// PSNR over the frame without a 4-pixel border, peak 65535.
double Psnr(const std::vector<float>& a, const std::vector<float>& b, int w, int h) {
  double sum = 0;
  std::size_t n = 0;
  for (int y = 4; y < h - 4; ++y)
    for (int x = 4; x < w - 4; ++x)
      for (int k = 0; k < 3; ++k) {
        const std::size_t i = (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3 + std::size_t(k);
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        ++n;
      }
  // The squared error is pooled over all three channels before the logarithm. An error of 655.35
  // on every sample gives a ratio of 10000, which is 40 dB. The frame must be larger than 8 pixels
  // each way, or nothing is summed and n stays 0.
  return 10 * std::log10(65535.0 * 65535.0 / (sum / double(n)));
}

TEST(BayerPattern, ParsesTheFourPatternsAndRefusesTheRest) {
  for (const char* name : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
    const auto cell = ParseBayerPattern(name);
    ASSERT_TRUE(cell) << name;
    EXPECT_EQ(BayerPatternName(*cell), name);
  }
  // Lower case and surrounding blanks are accepted, and the name given back is the plain
  // upper-case one.
  EXPECT_EQ(BayerPatternName(*ParseBayerPattern(" rggb ")), "RGGB");
  for (const char* name : {"", "RGB", "RRGB", "CMYG", "XTRANS"}) EXPECT_FALSE(ParseBayerPattern(name)) << name;
}

TEST(Debayer, ParsesTheMethodNames) {
  EXPECT_EQ(ParseDebayerMethod("bilinear"), DebayerMethod::Bilinear);
  EXPECT_EQ(ParseDebayerMethod("RCD"), DebayerMethod::Rcd);
  EXPECT_EQ(ParseDebayerMethod("vng"), DebayerMethod::Vng);
  // "none" is refused here although the command line takes it for --debayer, so keeping a mosaic
  // has to be expressed apart from the methods.
  for (const char* name : {"", "none", "ahd", "vng2"}) EXPECT_FALSE(ParseDebayerMethod(name)) << name;
}

TEST(BayerPattern, OffsetsAndRowOrderMoveThePatternAsTheCardsSay) {
  struct Case {
    const char* pat;
    int xoff, yoff;
    const char* rowOrder;
    int height;
    bool flip;
    const char* loaded;
  };
  // An x offset of 1 swaps the letters within each row and a y offset of 1 swaps the two rows;
  // only the parity counts. In the bottom-up case without a flip, GRBG belongs to the last row, 99
  // rows from the first one loaded; that is odd, so the picture starts with the BG row and reads
  // BGGR. An unknown pattern gives an empty name.
  const Case cases[] = {
      {"RGGB", 0, 0, "TOP-DOWN", 100, false, "RGGB"},
      {"RGGB", 1, 0, "TOP-DOWN", 100, false, "GRBG"},
      {"RGGB", 0, 1, "TOP-DOWN", 100, false, "GBRG"},
      {"RGGB", 1, 1, "", 100, false, "BGGR"},
      // The loader puts the file's last row first: an even height turns the rows' parity.
      {"RGGB", 0, 0, "TOP-DOWN", 100, true, "GBRG"},
      {"RGGB", 0, 0, "TOP-DOWN", 101, true, "RGGB"},
      // A bottom-up file names the pattern at its last row, which the loader shows first.
      {"RGGB", 0, 0, "BOTTOM-UP", 100, true, "RGGB"},
      {"GRBG", 0, 0, "BOTTOM-UP", 100, false, "BGGR"},
      {"nonsense", 0, 0, "", 100, false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LoadedBayerPattern(c.pat, c.xoff, c.yoff, c.rowOrder, c.height, c.flip), c.loaded)
        << c.pat << " " << c.xoff << "," << c.yoff << " " << c.rowOrder << " h=" << c.height
        << " flip=" << c.flip;
}

// Measured once with OpenCV's demosaicing on the same mosaics (for comparison only): bilinear
// 38.1 dB, edge-aware 39.0 dB on the RGGB mosaic of this picture.
TEST(Debayer, EveryPatternComesBackCloseToTheTruth) {
  const int w = 128, h = 96;
  const std::vector<float> truth = TruthImage(w, h);
  WorkerPool pool(3);
  for (const char* name : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
    const BayerCell cell = *ParseBayerPattern(name);
    const std::vector<float> cfa = Mosaic(truth, w, h, cell);
    std::vector<float> bilinear(truth.size()), rcd(truth.size()), vng(truth.size());
    DebayerFloat(cfa.data(), w, h, cell, DebayerMethod::Bilinear, bilinear.data(), &pool);
    DebayerFloat(cfa.data(), w, h, cell, DebayerMethod::Rcd, rcd.data(), &pool);
    DebayerFloat(cfa.data(), w, h, cell, DebayerMethod::Vng, vng.data(), &pool);
    const double pb = Psnr(bilinear, truth, w, h), pr = Psnr(rcd, truth, w, h), pv = Psnr(vng, truth, w, h);
    // The labels follow pb, pv, pr, not the order in which the values were computed: "gradients"
    // is Vng and "ratio-corrected" is Rcd.
    std::printf("%s bilinear %.2f dB, gradients %.2f dB, ratio-corrected %.2f dB\n", name, pb, pv, pr);
    // 30 dB is an RMS error of about 2070 out of 65535. Only bilinear has this fixed floor; the
    // other two must beat bilinear on the same mosaic, which puts them above it as well.
    EXPECT_GT(pb, 30.0) << name;
    EXPECT_GT(pr, pb) << name << ": the ratio-corrected method does no better than bilinear";
    EXPECT_GT(pv, pb) << name << ": the gradients method does no better than bilinear";
  }
}

TEST(Debayer, AFlatColourComesBackThatColourWithNoPattern) {
  const int w = 40, h = 30;
  std::vector<float> truth(std::size_t(w) * std::size_t(h) * 3);
  for (std::size_t i = 0; i < truth.size(); i += 3) truth[i] = 30000, truth[i + 1] = 12000, truth[i + 2] = 5000;
  for (const auto method : {DebayerMethod::Bilinear, DebayerMethod::Rcd, DebayerMethod::Vng}) {
    for (const char* name : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
      const BayerCell cell = *ParseBayerPattern(name);
      const std::vector<float> cfa = Mosaic(truth, w, h, cell);
      std::vector<float> rgb(truth.size());
      DebayerFloat(cfa.data(), w, h, cell, method, rgb.data(), nullptr);
      // Borders count here, unlike in Psnr. With channels this far apart, a neighbour of the wrong
      // colour or a bad edge rule shows at once.
      for (std::size_t i = 0; i < rgb.size(); ++i)
        ASSERT_NEAR(rgb[i], truth[i], 0.5f) << name << " sample " << i;
    }
  }
}

TEST(Debayer, SameResultAtAnyThreadCountAndForWords) {
  const int w = 77, h = 203;  // several bands, odd sizes
  const std::vector<float> truth = TruthImage(w, h);
  const BayerCell cell = *ParseBayerPattern("GRBG");
  std::vector<float> cfa = Mosaic(truth, w, h, cell);
  std::vector<std::uint16_t> words(cfa.size());
  for (std::size_t i = 0; i < cfa.size(); ++i) {
    // The float mosaic is rounded to whole numbers and read back from the words, so both entry
    // points start from identical samples and any difference comes from the debayering.
    words[i] = std::uint16_t(std::lround(cfa[i]));
    cfa[i] = words[i];
  }
  for (const auto method : {DebayerMethod::Bilinear, DebayerMethod::Rcd, DebayerMethod::Vng}) {
    std::vector<float> one(truth.size()), many(truth.size());
    DebayerFloat(cfa.data(), w, h, cell, method, one.data(), nullptr);
    WorkerPool pool(7);
    DebayerFloat(cfa.data(), w, h, cell, method, many.data(), &pool);
    // No tolerance: splitting the frame among threads must not change a single value.
    EXPECT_EQ(one, many);
    std::vector<std::uint16_t> rgbWords(truth.size());
    DebayerWords(words.data(), w, h, cell, method, rgbWords.data(), &pool);
    // Interpolation may overshoot the 16-bit range, so the float result is clamped before
    // comparing: -12.3 must come out as word 0. Within the range, the word may differ only by
    // rounding.
    for (std::size_t i = 0; i < one.size(); ++i)
      ASSERT_NEAR(double(rgbWords[i]), std::clamp(double(one[i]), 0.0, 65535.0), 0.5);
  }
}

// A mosaic of blocks, ramps and noise from a fixed integer generator (no library randomness),
// so its samples are the same on every platform.
std::vector<std::uint16_t> BusyMosaic(int w, int h) {
  std::vector<std::uint16_t> cfa(std::size_t(w) * std::size_t(h));
  std::uint32_t state = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps at 32 bits by definition, which makes the sequence portable. The
      // state advances once per pixel in row order, so another loop order would change the mosaic
      // and with it the stored hashes.
      state = state * 1664525u + 1013904223u;
      const int block = ((x / 13 + y / 9) % 3) * 9000;
      const int ramp = x * 40 + y * 25;
      // The top ten bits are used because the low bits of such a generator repeat after short
      // periods.
      const int noise = int(state >> 22);  // 0..1023
      const int star = (x - 60) * (x - 60) + (y - 40) * (y - 40) < 20 ? 50000 : 0;
      // Inside the star the sum exceeds the range, for instance 18000 + 3400 + 50000 plus noise at
      // (60, 40), so the minimum prevents wrapping and gives the methods a saturated disc with a
      // hard edge.
      cfa[std::size_t(y) * std::size_t(w) + std::size_t(x)] = std::uint16_t(std::min(65535, block + ramp + noise + star));
    }
  return cfa;
}

// Mixes in one byte at a time, XOR first and then multiply. Passing an earlier result as the hash
// continues it, so several buffers give one value. It sees the bytes in memory, so even 0.0 and
// -0.0 count as different.
std::uint64_t Fnv(const void* data, std::size_t bytes, std::uint64_t hash = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  return hash;
}

// The exact results of each method: a faster rewrite must keep every bit. The frame spans
// several tiles of every method and has odd sizes.
TEST(Debayer, ResultsKeepEveryBit) {
  const int w = 301, h = 203;
  const std::vector<std::uint16_t> words = BusyMosaic(w, h);
  const std::vector<float> cfa(words.begin(), words.end());
  struct Case {
    DebayerMethod method;
    std::uint64_t floats, rounded;
  };
  const Case cases[] = {
      {DebayerMethod::Bilinear, 0xa6c538b31b0c6b9full, 0x5c55927fb2f465ebull},
      {DebayerMethod::Rcd, 0x658d6c6124a4024bull, 0x04ca8d7993d05f53ull},
      {DebayerMethod::Vng, 0x53a33623d61a088bull, 0xadcdbfe78a57d5b3ull},
  };
  WorkerPool pool(4);
  for (const Case& c : cases) {
    // Both hashes run through all four patterns, so the order of the names is part of the expected
    // values, and a mismatch tells the method but not the pattern.
    std::uint64_t floats = 1469598103934665603ull, rounded = 1469598103934665603ull;
    for (const char* name : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
      const BayerCell cell = *ParseBayerPattern(name);
      std::vector<float> rgb(cfa.size() * 3);
      DebayerFloat(cfa.data(), w, h, cell, c.method, rgb.data(), &pool);
      floats = Fnv(rgb.data(), rgb.size() * sizeof(float), floats);
      std::vector<std::uint16_t> out(cfa.size() * 3);
      DebayerWords(words.data(), w, h, cell, c.method, out.data(), &pool);
      rounded = Fnv(out.data(), out.size() * sizeof(std::uint16_t), rounded);
    }
    // Printed as literals in the form the table above uses.
    std::printf("method %d: 0x%016llxull, 0x%016llxull\n", int(c.method), (unsigned long long)floats,
                (unsigned long long)rounded);
    EXPECT_EQ(floats, c.floats) << int(c.method);
    EXPECT_EQ(rounded, c.rounded) << int(c.method);
  }
}

TEST(Debayer, TinyFramesAreTakenAsGrey) {
  for (const auto method : {DebayerMethod::Bilinear, DebayerMethod::Rcd, DebayerMethod::Vng}) {
    // One row holds no complete 2 x 2 cell, so there is nothing to interpolate from and each
    // sample is copied to all three channels: 1, 2, 3 becomes 1 1 1, 2 2 2, 3 3 3.
    const float cfa[3] = {1, 2, 3};
    float rgb[9];
    DebayerFloat(cfa, 3, 1, *ParseBayerPattern("RGGB"), method, rgb, nullptr);
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(rgb[i * 3 + k], cfa[i]);
    // 2 x 2 is the smallest mosaic; every pixel gets a value.
    const float cell4[4] = {100, 50, 50, 10};
    float out[12];
    DebayerFloat(cell4, 2, 2, *ParseBayerPattern("RGGB"), method, out, nullptr);
    for (float v : out) EXPECT_TRUE(std::isfinite(v)) << int(method);
  }
}

// A missing sample (a calibrated photosite on a dead flat pixel) leaves its own pixel missing
// and no other: the methods read wide windows, and a result whose every frame has the same
// dead pixel would otherwise have a hole of many pixels around it.
TEST(Debayer, AMissingPhysicalSampleStaysOnItsOwnPixel) {
  constexpr int w = 40, h = 30;
  const float truth[3] = {20000, 10000, 5000};
  const BayerCell cell = *ParseBayerPattern("GBRG");
  // The record describes the frame as three channels, while the values passed in still hold one
  // sample per photosite; the call grows them in place from w * h to w * h * 3. The pattern must
  // match the cell used to fill them.
  TImgRec described;
  described.Width = w;
  described.Height = h;
  described.Channels = 3;
  described.BayerPattern = "GBRG";
  for (const char* name : {"bilinear", "vng", "rcd"}) {
    PrepareOptions options;
    options.Debayer = ParseDebayerMethod(name);
    // Without this, channel multipliers could scale the result away from the truth.
    options.WhiteBalance = PrepareOptions::Balance::None;
    // Missing: one photosite inside, one on the edge, one in the corner, two side by side.
    const std::vector<std::pair<int, int>> missing = {{17, 12}, {0, 9}, {w - 1, h - 1}, {25, 20}, {26, 20}};
    std::vector<float> values(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) values[std::size_t(y) * w + std::size_t(x)] = truth[int(cell.Colour(x, y))];
    for (const auto& [x, y] : missing) values[std::size_t(y) * w + std::size_t(x)] = NAN;
    ASSERT_TRUE(DebayerPhysicalValues(described, options, values)) << name;
    ASSERT_EQ(values.size(), std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // A missing photosite must be NaN in all three channels, also the two it never measured.
        // Elsewhere a stray NaN fails ASSERT_NEAR, since no comparison with NaN holds, so a hole
        // that spreads is caught.
        const bool gone = std::find(missing.begin(), missing.end(), std::pair{x, y}) != missing.end();
        for (int c = 0; c < 3; ++c) {
          const float v = values[(std::size_t(y) * w + std::size_t(x)) * 3 + std::size_t(c)];
          if (gone)
            EXPECT_TRUE(std::isnan(v)) << name << " at " << x << ", " << y;
          else
            ASSERT_NEAR(v, truth[c], 0.5f) << name << " at " << x << ", " << y << " channel " << c;
        }
      }
  }
}

}  // namespace
}  // namespace framestack
