// Lights calibrated and debayered band by band as they are read, against the whole-frame steps
// (Calibrate, then DebayerPhysicalValues) and against a combine of calibrated copies.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/base/WorkerPool.h"
#include "core/combine/read/PhysicalFrameCache.h"
#include "core/io/IOGraphics.h"
#include "core/prepare/Calibration.h"
#include "core/prepare/PreparedFrames.h"
#include "core/run/MasterRun.h"
#include "prepare/WordFits.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

// Odd sizes: the last strip of rows is short and no band is a multiple of the pattern.
constexpr int kWidth = 67, kHeight = 97;

using test::WriteWordFits;

// A night in small: a bias with a column pattern, a vignetted flat with dead photosites (alone,
// in blocks at the top and bottom rows and across a strip edge, and one block too wide for its
// middle to be filled from its edges), lights of stars on a sloping sky with noise.
struct Night {
  test::TempDir dir;
  std::string bias, flat, dark;
  std::vector<std::string> lights;

  explicit Night(const char* pattern, int count = 4) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 25.0f);
    const auto frame = [&](auto value) {
      std::vector<std::uint16_t> rows(std::size_t(kWidth) * kHeight);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          rows[std::size_t(y) * kWidth + std::size_t(x)] =
              std::uint16_t(std::clamp(std::lround(value(x, y)), 0l, 65535l));
      return rows;
    };
    bias = dir.File("bias.fits");
    WriteWordFits(bias, kWidth, kHeight, frame([](int x, int) { return 500.0 + 7 * (x % 5); }), pattern);
    // A dark of twice the lights' exposure: its current (with hot photosites) on the bias.
    dark = dir.File("dark.fits");
    WriteWordFits(dark, kWidth, kHeight, frame([](int x, int y) {
                    return 500.0 + 7 * (x % 5) + 40.0 + 0.5 * y + ((x * 7 + y * 3) % 97 == 0 ? 3000.0 : 0.0);
                  }),
                  pattern, 120.0);
    const auto dead = [](int x, int y) {
      return (y < 3 && x >= 10 && x < 30) || (y >= kHeight - 2 && x < 9) ||
             (y >= 27 && y < 33 && x >= 40 && x < 47) || (x == 66 && y == 50) || (x == 0 && y == 61) ||
             (x >= 4 && x < 63 && y >= 40 && y < 93);
    };
    flat = dir.File("flat.fits");
    WriteWordFits(flat, kWidth, kHeight, frame([&](int x, int y) {
                    if (dead(x, y)) return 0.0;
                    const double r2 = (std::pow(x - 33.0, 2) + std::pow(y - 48.0, 2)) / 2500.0;
                    return 500.0 + 7 * (x % 5) + 20000.0 * (1.0 - 0.3 * r2);
                  }),
                  pattern);
    for (int i = 0; i < count; ++i) {
      lights.push_back(dir.File("light" + std::to_string(i) + ".fits"));
      WriteWordFits(lights.back(), kWidth, kHeight, frame([&](int x, int y) {
                      double v = 500.0 + 7 * (x % 5) + 3000.0 + 20.0 * x + 5.0 * y + noise(random);
                      for (const auto& [sx, sy] : {std::pair{12 + i, 5}, {50, 31 - i}, {33, 90}})
                        v += 30000.0 * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / 3.0);
                      return v;
                    }),
                    pattern, 60.0);
    }
  }
};

FloatFrame LoadFrame(const std::string& path) {
  TImgRec described;
  EXPECT_TRUE(DescribeImage(path, described, false)) << path;
  return LoadPhysicalFrame(path, described);
}

HeldCalibration HoldMasters(const Night& night) {
  HeldCalibration held;
  held.Bias = LoadFrame(night.bias);
  held.Flat = LoadFrame(night.flat);
  for (float& v : held.Flat->Samples) v -= 500.0f;  // bias-free, as a master flat is
  EXPECT_TRUE(NormaliseFlat(*held.Flat));
  return held;
}

bool SameBits(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Every band the cache is asked for, of every light, equals the same pixels of the light
// calibrated whole and debayered whole: bands of whole strips cut into narrow columns, single
// rows and the whole frame, on one thread and on several.
TEST(StreamedCalibration, BandsEqualTheWholeFrameCalibratedAndDebayered) {
  for (const char* pattern : {"RGGB", "GBRG"})
    for (DebayerMethod method : {DebayerMethod::Rcd, DebayerMethod::Bilinear, DebayerMethod::Vng})
      for (int threads : {1, 3}) {
        SCOPED_TRACE(std::string(pattern) + " method " + std::to_string(int(method)) + " threads " +
                     std::to_string(threads));
        Night night(pattern, 2);
        const HeldCalibration held = HoldMasters(night);
        PrepareOptions prepare;
        prepare.Debayer = method;
        std::vector<TImgRec> described(night.lights.size());
        for (std::size_t i = 0; i < described.size(); ++i)
          ASSERT_TRUE(DescribePreparedFrame(night.lights[i], described[i], false, prepare));
        // The whole-frame steps.
        std::vector<std::vector<float>> whole;
        for (std::size_t i = 0; i < described.size(); ++i) {
          FloatFrame light = LoadFrame(night.lights[i]);
          Calibrate(light, held.Masters());
          ASSERT_TRUE(DebayerPhysicalValues(described[i], prepare, light.Samples));
          whole.push_back(light.Samples);
        }
        WorkerPool pool(threads);
        PhysicalFrameCache cache(night.lights, described, kWidth, kHeight, pool, &prepare, nullptr,
                                 &held);
        ASSERT_TRUE(cache.Prepare({}));
        ASSERT_TRUE(cache.DebayersOnRead());
        ASSERT_EQ(cache.SlabChannels(), 3);
        std::vector<PixelBatch> batches;
        for (const StripSpan& strip : PlanStrips(kHeight, 30))
          for (const PixelBatch& b : PlanTallBatches(strip, kWidth, 30 * 9, 9)) batches.push_back(b);
        for (std::int32_t y : {0, 1, 29, 30, 48, kHeight - 2, kHeight - 1})
          batches.push_back({y, 1, 0, kWidth});
        batches.push_back({0, kHeight, 0, kWidth});
        batches.push_back({kHeight - 5, 5, kWidth - 3, 3});
        for (const PixelBatch& b : batches) {
          const std::size_t pixels = std::size_t(b.Pixels());
          std::vector<float> slabs(pixels * 3 * described.size());
          cache.ReadBand(b, slabs.data(), 3, threads - 1);
          for (std::size_t f = 0; f < described.size(); ++f)
            for (std::int32_t r = 0; r < b.Rows; ++r)
              for (std::int32_t c = 0; c < b.Columns * 3; ++c) {
                const float got = slabs[(f * pixels + std::size_t(r) * std::size_t(b.Columns)) * 3 + std::size_t(c)];
                const float want = whole[f][(std::size_t(b.FirstRow + r) * kWidth + std::size_t(b.FirstColumn)) * 3 + std::size_t(c)];
                ASSERT_TRUE(SameBits(got, want))
                    << "frame " << f << " row " << b.FirstRow + r << " sample " << b.FirstColumn * 3 + c
                    << " of the band at row " << b.FirstRow << ", column " << b.FirstColumn << ": "
                    << got << " against " << want;
              }
        }
      }
}

using test::LinearValues;

// A combine given the masters calibrates every light as it reads it: its linear result is the
// one of the same combine over the lights calibrated into files first, for mosaic and grey
// lights, with and without rejection, at any number of threads.
TEST(StreamedCalibration, ACombineCalibratingAsItReadsEqualsOneOverCalibratedCopies) {
  struct Case {
    const char* pattern;  // nothing: grey lights
    const char* method;
    bool dark;  // a dark scaled by the exposures, besides the bias and the flat
  };
  for (const Case c : {Case{"GRBG", "average", false}, Case{"GRBG", "sigma-clipping", true},
                       Case{nullptr, "average", true}, Case{nullptr, "sigma-clipping", false}}) {
    const char* pattern = c.pattern;
    const std::string method = c.method;
    SCOPED_TRACE(std::string(pattern ? pattern : "grey") + " " + method + (c.dark ? " with a dark" : ""));
    Night night(pattern, 8);
    std::vector<std::string> rejection;
    if (method == "sigma-clipping") rejection = {"--kappa", "3", "--passes", "3"};
    std::vector<std::string> masters{"--bias", night.bias, "--flat", night.flat};
    if (c.dark) masters.insert(masters.end(), {"--dark", night.dark, "--dark-scale", "exposure"});
    std::string output;
    std::vector<std::string> calibrate{"calibrate", "-o", night.dir.File("calibrated")};
    calibrate.insert(calibrate.end(), masters.begin(), masters.end());
    calibrate.insert(calibrate.end(), night.lights.begin(), night.lights.end());
    ASSERT_EQ(test::RunCli(calibrate, &output), 0) << output;
    std::vector<std::string> copies{"--linear", night.dir.File("copies.fits"), "--jobs", "2",
                                    "--values", "physical"};
    for (const std::string& light : night.lights)
      copies.push_back(night.dir.File("calibrated/" + std::filesystem::path(light).stem().string() + ".fits"));
    std::vector<std::string> args{method, "-o", night.dir.File("out-copies"), "--quiet"};
    args.insert(args.end(), rejection.begin(), rejection.end());
    args.insert(args.end(), copies.begin(), copies.end());
    ASSERT_EQ(test::RunCli(args, &output), 0) << output;
    const std::vector<float> want = LinearValues(night.dir.File("copies.fits"));
    for (const char* jobs : {"1", "4"}) {
      const std::string linear = night.dir.File(std::string("read-") + jobs + ".fits");
      std::vector<std::string> read{method, "-o", night.dir.File("out"), "--quiet", "--jobs", jobs,
                                    "--linear", linear};
      read.insert(read.end(), masters.begin(), masters.end());
      read.insert(read.end(), rejection.begin(), rejection.end());
      read.insert(read.end(), night.lights.begin(), night.lights.end());
      ASSERT_EQ(test::RunCli(read, &output), 0) << output;
      const std::vector<float> got = LinearValues(linear);
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(got.size(), std::size_t(kWidth) * kHeight * (pattern ? 3 : 1));
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(SameBits(got[i], want[i])) << "sample " << i << " with --jobs " << jobs << ": "
                                               << got[i] << " against " << want[i];
    }
  }
}

}  // namespace
}  // namespace framestack
