#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/io/frame/Bayer.h"
#include "core/run/MasterRun.h"
#include "prepare/RawFixtures.h"
#include "prepare/WordFits.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

constexpr int kWidth = 96, kHeight = 64;
constexpr float kTruth[3] = {20000, 10000, 5000};

// The mosaic a sensor with this pattern records of the flat colour kTruth, top row first.
std::vector<std::uint16_t> FlatMosaic(const BayerCell& cell, int offset) {
  std::vector<std::uint16_t> mosaic(std::size_t(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      mosaic[std::size_t(y) * kWidth + std::size_t(x)] =
          std::uint16_t(kTruth[int(cell.Colour(x, y))] + float(offset));
  return mosaic;
}

// A 16-bit FITS frame whose file rows are stored as given (first file row first).
void WriteMosaicFits(const std::string& path, const std::vector<std::uint16_t>& fileRows,
                     const std::string& pattern, const std::string& rowOrder) {
  test::WriteWordFits(path, kWidth, kHeight, fileRows, pattern.c_str(), 0, rowOrder.c_str());
}

// The planes of the linear result, and whether every pixel of each is within tolerance of the
// truth (edges included: a flat field has no edges to blur).
void ExpectFlatColour(const std::string& linear, float offset, const float* gains = nullptr) {
  fitsfile* f = nullptr;
  int status = 0;
  fits_open_diskfile(&f, linear.c_str(), READONLY, &status);
  int naxis = 0;
  long axes[3] = {0, 0, 0};
  fits_get_img_dim(f, &naxis, &status);
  fits_get_img_size(f, 3, axes, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(naxis, 3) << "the result is not a colour image";
  std::vector<float> planes(std::size_t(axes[0] * axes[1] * 3));
  int anynull = 0;
  fits_read_img(f, TFLOAT, 1, long(planes.size()), nullptr, planes.data(), &anynull, &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
  const std::size_t plane = std::size_t(axes[0] * axes[1]);
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < plane; ++i)
      ASSERT_NEAR(planes[std::size_t(c) * plane + i], kTruth[c] * (gains ? gains[c] : 1.0f) + offset, 1.0f)
          << "channel " << c << " pixel " << i;
}

TEST(ColourSeries, MosaicFitsFramesStackToTheirColour) {
  struct Case {
    const char* pattern;
    const char* rowOrder;
  };
  for (const Case c : {Case{"RGGB", "TOP-DOWN"}, Case{"GBRG", "TOP-DOWN"}, Case{"BGGR", "BOTTOM-UP"}}) {
    test::TempDir dir;
    const BayerCell cell = *ParseBayerPattern(c.pattern);
    // A top-down file's first row is the pattern's first row; a bottom-up file's last one.
    std::vector<std::uint16_t> fileRows = FlatMosaic(cell, 0);
    if (std::string(c.rowOrder) == "BOTTOM-UP") {
      std::vector<std::uint16_t> flipped(fileRows.size());
      for (int y = 0; y < kHeight; ++y)
        std::copy_n(fileRows.begin() + std::ptrdiff_t(y) * kWidth, kWidth,
                    flipped.begin() + std::ptrdiff_t(kHeight - 1 - y) * kWidth);
      fileRows = flipped;
    }
    std::vector<std::string> args{"average", "-o", dir.File("out"), "--linear", dir.File("lin.fits")};
    for (int i = 0; i < 3; ++i) {
      const std::string frame = dir.File("light" + std::to_string(i) + ".fits");
      WriteMosaicFits(frame, fileRows, c.pattern, c.rowOrder);
      args.push_back(frame);
    }
    std::string output;
    ASSERT_EQ(test::RunCli(args, &output), 0) << output;
    ExpectFlatColour(dir.File("lin.fits"), 0.0f);
  }
}

TEST(ColourSeries, DngFramesStackToTheirColourWithoutTheBlackLevel) {
  test::TempDir dir;
  const std::uint8_t codes[4] = {1, 0, 2, 1};  // GRBG
  const BayerCell cell = *ParseBayerPattern("GRBG");
  std::vector<std::string> args{"median", "-o", dir.File("out"), "--linear", dir.File("lin.fits")};
  for (int i = 0; i < 3; ++i) {
    const std::string frame = dir.File("light" + std::to_string(i) + ".dng");
    testing::WriteDng(frame, kWidth, kHeight, FlatMosaic(cell, 512), codes, 512, 65535);
    args.push_back(frame);
  }
  std::string output;
  ASSERT_EQ(test::RunCli(args, &output), 0) << output;
  ExpectFlatColour(dir.File("lin.fits"), 0.0f);
  // info names the pattern.
  std::string info;
  ASSERT_EQ(test::RunCli({"info", args.back()}, &info), 0) << info;
  EXPECT_NE(info.find("BayerPattern     GRBG"), std::string::npos) << info;
}

// The colour options: no debayering, a pattern forced on frames that name none, multipliers.
TEST(ColourSeries, TheColourOptionsChooseHowMosaicsBecomeColour) {
  test::TempDir dir;
  const BayerCell cell = *ParseBayerPattern("RGGB");
  std::vector<std::string> named, unnamed;
  for (int i = 0; i < 2; ++i) {
    named.push_back(dir.File("named" + std::to_string(i) + ".fits"));
    WriteMosaicFits(named.back(), FlatMosaic(cell, 0), "RGGB", "TOP-DOWN");
    unnamed.push_back(dir.File("unnamed" + std::to_string(i) + ".fits"));
    WriteMosaicFits(unnamed.back(), FlatMosaic(cell, 0), "", "TOP-DOWN");
  }
  const auto run = [&](std::vector<std::string> args, const std::vector<std::string>& frames) {
    args.insert(args.begin(), {"average", "-o", dir.File("out"), "--linear", dir.File("lin.fits")});
    args.insert(args.end(), frames.begin(), frames.end());
    std::string output;
    const int status = test::RunCli(args, &output);
    EXPECT_EQ(status, 0) << output;
  };
  // The forced pattern names the file's first photosite, as BAYERPAT does.
  run({"--bayer", "RGGB"}, unnamed);
  ExpectFlatColour(dir.File("lin.fits"), 0.0f);
  const float gains[3] = {2.0f, 1.0f, 0.5f};
  run({"--white-balance", "2:1:0.5"}, named);
  ExpectFlatColour(dir.File("lin.fits"), 0.0f, gains);
  // Kept as a mosaic: one grey channel.
  run({"--debayer", "none"}, named);
  fitsfile* f = nullptr;
  int status = 0, naxis = 0;
  fits_open_diskfile(&f, dir.File("lin.fits").c_str(), READONLY, &status);
  fits_get_img_dim(f, &naxis, &status);
  fits_close_file(f, &status);
  EXPECT_EQ(naxis, 2);
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--debayer", "nearest"}, {"--bayer", "RGBG"}, {"--white-balance", "1:0:1"}}) {
    std::vector<std::string> args{"average", "-o", dir.File("bad"), bad[0], bad[1]};
    args.insert(args.end(), named.begin(), named.end());
    std::string output;
    EXPECT_EQ(test::RunCli(args, &output), 2) << bad[0] << " " << bad[1] << ": " << output;
  }
}

TEST(ColourSeries, ACameraRawFileIsBalancedByTheCameraUnlessToldOtherwise) {
  test::TempDir dir;
  const std::uint8_t codes[4] = {0, 1, 1, 2};  // RGGB
  const BayerCell cell = *ParseBayerPattern("RGGB");
  // The camera saw a neutral grey as (0.5, 1, 0.8): its multipliers are 2, 1 and 1.25.
  const float neutral[3] = {0.5f, 1.0f, 0.8f};
  std::vector<std::string> args{"average", "-o", dir.File("out"), "--linear", dir.File("lin.fits")};
  for (int i = 0; i < 2; ++i) {
    const std::string frame = dir.File("light" + std::to_string(i) + ".dng");
    testing::WriteDng(frame, kWidth, kHeight, FlatMosaic(cell, 0), codes, 0, 65535, neutral);
    args.push_back(frame);
  }
  std::string output;
  ASSERT_EQ(test::RunCli(args, &output), 0) << output;
  const float gains[3] = {2.0f, 1.0f, 1.25f};
  ExpectFlatColour(dir.File("lin.fits"), 0.0f, gains);
}

// A combine given masters and mosaic lights calibrates each photosite by its own bias and flat
// before debayering: with a flat that changes every second cell, a light debayered first would
// mix photosites of different flat values and come back uneven.
TEST(ColourSeries, MosaicLightsAreCalibratedBeforeTheyAreDebayered) {
  const auto flatAt = [](int x) { return (x / 2) % 2 ? 0.75f : 1.25f; };  // mean 1 per colour
  const auto biasAt = [](int x, int y) { return float(300 + 7 * (x % 3) + 5 * (y % 4)); };
  // Each photosite as the sensor records kTruth through the flat, over the bias.
  const auto lightMosaic = [&](const BayerCell& cell) {
    std::vector<std::uint16_t> mosaic(std::size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        mosaic[std::size_t(y) * kWidth + std::size_t(x)] =
            std::uint16_t(kTruth[int(cell.Colour(x, y))] * flatAt(x) + biasAt(x, y));
    return mosaic;
  };
  const auto writeMasters = [&](test::TempDir& dir, const std::optional<BayerCell>& pattern) {
    FloatFrame bias, flat;
    for (FloatFrame* m : {&bias, &flat}) {
      m->Width = kWidth;
      m->Height = kHeight;
      m->Pattern = pattern;
      m->Samples.resize(std::size_t(kWidth) * kHeight);
    }
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        bias.Samples[std::size_t(y) * kWidth + std::size_t(x)] = biasAt(x, y);
        flat.Samples[std::size_t(y) * kWidth + std::size_t(x)] = 20000.0f * flatAt(x);
      }
    WriteFloatFrame(dir.File("bias.fits"), bias, {"IMAGETYP= 'Bias Frame'"}, {});
    WriteFloatFrame(dir.File("flat.fits"), flat, {"IMAGETYP= 'Flat Field'"}, {});
  };
  struct Case {
    const char* What;
    const char* Pattern;   // the lights' BAYERPAT; empty: none, the pattern forced by --bayer
    const char* RowOrder;
    bool Dng;
    bool CameraBalance;  // the DNG's camera saw a neutral grey as (0.5, 1, 0.8)
  };
  for (const Case c : {Case{"top-down FITS", "GBRG", "TOP-DOWN", false, false},
                       Case{"bottom-up FITS", "BGGR", "BOTTOM-UP", false, false},
                       Case{"a forced pattern", "", "TOP-DOWN", false, false},
                       Case{"DNG", "GRBG", "", true, false},
                       Case{"DNG balanced by its camera", "GRBG", "", true, true}}) {
    test::TempDir dir;
    // Lights and masters pixel for pixel as loaded (top row first): a FITS file holds the
    // loaded picture's top row last, and its pattern (given or forced) names the file's first
    // photosite as the file's row order counts rows.
    const char* named = *c.Pattern ? c.Pattern : "GRBG";
    const BayerCell cell =
        c.Dng ? *ParseBayerPattern(named)
              : *ParseBayerPattern(LoadedBayerPattern(named, 0, 0, c.RowOrder, kHeight, true));
    writeMasters(dir, *c.Pattern ? std::optional<BayerCell>(cell) : std::nullopt);
    std::vector<std::string> args{"average", "-o", dir.File("out"), "--linear", dir.File("lin.fits"),
                                  "--bias", dir.File("bias.fits"), "--flat", dir.File("flat.fits")};
    if (!*c.Pattern) args.insert(args.end(), {"--bayer", named});
    std::vector<std::uint16_t> rows = lightMosaic(cell);
    if (!c.Dng) {
      std::vector<std::uint16_t> flipped(rows.size());
      for (int y = 0; y < kHeight; ++y)
        std::copy_n(rows.begin() + std::ptrdiff_t(y) * kWidth, kWidth,
                    flipped.begin() + std::ptrdiff_t(kHeight - 1 - y) * kWidth);
      rows = flipped;
    }
    for (int i = 0; i < 2; ++i) {
      const std::string frame = dir.File("light" + std::to_string(i) + (c.Dng ? ".dng" : ".fits"));
      if (c.Dng) {
        const std::uint8_t codes[4] = {1, 0, 2, 1};  // GRBG
        const float neutral[3] = {0.5f, 1.0f, 0.8f};
        testing::WriteDng(frame, kWidth, kHeight, rows, codes, 0, 65535, c.CameraBalance ? neutral : nullptr);
      } else {
        WriteMosaicFits(frame, rows, c.Pattern, c.RowOrder);
      }
      args.push_back(frame);
    }
    std::string output;
    ASSERT_EQ(test::RunCli(args, &output), 0) << c.What << ": " << output;
    SCOPED_TRACE(c.What);
    // The calibrated copies keep the camera's multipliers: 2, 1 and 1.25.
    const float gains[3] = {2.0f, 1.0f, 1.25f};
    ExpectFlatColour(dir.File("lin.fits"), 0.0f, c.CameraBalance ? gains : nullptr);
  }
}

// Frames too large for many to be converted side by side are debayered one after another on
// every thread: the same bits as one thread converting them.
TEST(ColourSeries, LargeMosaicsGiveTheSameBitsOnEveryThreadAsOnOne) {
  test::TempDir dir;
  // 3.1 Mpx: six debayered frames fill the decoding budget, fewer than the threads asked for.
  constexpr long w = 2048, h = 1536;
  std::vector<std::string> frames;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::uint16_t> samples(std::size_t(w * h));
    for (long y = 0; y < h; ++y)
      for (long x = 0; x < w; ++x)
        samples[std::size_t(y * w + x)] = std::uint16_t(1000 + (x * 7 + y * 3 + i * 11) % 5000 + ((x ^ y) & 1) * 900);
    frames.push_back(dir.File("large" + std::to_string(i) + ".fits"));
    fitsfile* f = nullptr;
    int status = 0;
    long axes[2] = {w, h};
    fits_create_diskfile(&f, frames.back().c_str(), &status);
    fits_create_img(f, USHORT_IMG, 2, axes, &status);
    char key[] = "BAYERPAT", value[] = "GRBG";
    fits_write_key(f, TSTRING, key, value, nullptr, &status);
    fits_write_img(f, TUSHORT, 1, long(samples.size()), samples.data(), &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
  }
  std::string linear[2];
  const char* jobs[2] = {"1", "64"};
  for (int k = 0; k < 2; ++k) {
    linear[k] = dir.File(std::string("lin") + jobs[k] + ".fits");
    std::vector<std::string> args{"average", "--quiet", "--values", "physical", "--jobs", jobs[k],
                                  "-o", dir.File("out"), "--linear", linear[k]};
    args.insert(args.end(), frames.begin(), frames.end());
    std::string output;
    ASSERT_EQ(test::RunCli(args, &output), 0) << output;
  }
  // The pixels bit for bit (the headers differ in their DATE).
  const auto pixels = [](const std::string& path) {
    fitsfile* f = nullptr;
    int status = 0, anynull = 0;
    std::vector<float> values(std::size_t(w * h * 3));
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    fits_read_img(f, TFLOAT, 1, long(values.size()), nullptr, values.data(), &anynull, &status);
    fits_close_file(f, &status);
    EXPECT_EQ(status, 0) << path;
    std::vector<std::uint32_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
    return bits;
  };
  const std::vector<std::uint32_t> one = pixels(linear[0]);
  EXPECT_NE(one, std::vector<std::uint32_t>(one.size(), 0u));
  EXPECT_TRUE(one == pixels(linear[1]));
}

}  // namespace
}  // namespace framestack
