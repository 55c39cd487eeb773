// Aligned mosaic frames kept unresampled: the combine reads the photosites under each band,
// calibrates and debayers those rows and resamples them; the result, linear and 16-bit, is the
// one of every frame debayered whole and resampled into the cache, for two cell patterns,
// photosites missing at the edges and inside, with and without held masters, beside frames of
// another size or turned a lot that go through the cache, on one thread and on several.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "StarField.h"
#include "core/base/RunObserver.h"
#include "core/combine/read/PhysicalFrameCache.h"
#include "core/combine/reduce/CombineOperation.h"
#include "core/io/IOGraphics.h"
#include "core/prepare/Calibration.h"
#include "core/prepare/PreparedFrames.h"
#include "core/run/CalibrateRun.h"
#include "core/run/StackingRun.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

// Odd sizes: no row or column count is a multiple of the cell.
constexpr int kW = 239, kH = 177;

// floats: BITPIX -32 (NaN a missing photosite), else unsigned 16-bit.
void WriteMosaic(const std::string& path, int width, int height, const std::vector<float>& plane,
                 const char* pattern, bool floats) {
  fitsfile* f = nullptr;
  int status = 0;
  long axes[2] = {width, height};
  fits_create_diskfile(&f, path.c_str(), &status);
  fits_create_img(f, floats ? FLOAT_IMG : USHORT_IMG, 2, axes, &status);
  char key[] = "BAYERPAT";
  fits_write_key(f, TSTRING, key, const_cast<char*>(pattern), nullptr, &status);
  if (floats) {
    std::vector<float> data = plane;
    fits_write_img(f, TFLOAT, 1, long(data.size()), data.data(), &status);
  } else {
    std::vector<std::uint16_t> data(plane.size());
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = std::uint16_t(plane[k]);
    fits_write_img(f, TUSHORT, 1, long(data.size()), data.data(), &status);
  }
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0) << path;
}

struct Series {
  const char* name;
  const char* pattern;
  bool floats;   // with missing photosites
  bool masters;  // a bias and a flat with dead photosites, held by the combine
};

TEST(AlignedMosaicCombine, MosaicsDebayeredAndResampledAsReadGiveTheResultOfTheCache) {
  const Series series[] = {
      {"RGGB, 16-bit", "RGGB", false, false},
      {"RGGB, 16-bit, masters", "RGGB", false, true},
      {"GBRG, floats with missing photosites", "GBRG", true, false},
      {"GBRG, floats with missing photosites, masters", "GBRG", true, true},
  };
  const auto sky = test::RandomSky(190, -100, -100, kW + 100, kH + 100, 41);
  // Frame 4 is turned a lot and, without masters (which are the lights' size), frame 6 is of
  // another size: both go through the cache.
  const double turns[] = {0.0, 0.3, -0.5, 0.2, 41.0, 0.4, -0.1, 0.15};
  for (const Series& s : series) {
    SCOPED_TRACE(s.name);
    test::TempDir dir;
    std::vector<std::string> frames;
    for (int i = 0; i < 8; ++i) {
      const bool other = i == 6 && !s.masters;
      const int fw = other ? kW + 12 : kW, fh = other ? kH - 8 : kH;
      const AffineMatrix m =
          i == 0 ? AffineMatrix{}
                 : test::Similarity(fw, fh, turns[i], 1.0, 4.0 * std::sin(i), 3.0 * std::cos(i),
                                    false);
      std::vector<float> plane = test::RenderSky(sky, m, fw, fh, 25.0, 50u + unsigned(i));
      if (s.floats) {
        // Missing photosites at the corners, along the edges and inside, different in each
        // frame.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        plane[0] = nan;
        plane[std::size_t(fw) * std::size_t(fh) - 1] = nan;
        plane[std::size_t(fw - 1)] = nan;
        for (int y = 5 + i; y < fh; y += 37) plane[std::size_t(y) * std::size_t(fw)] = nan;
        for (int x = 3 + i; x < fw; x += 29)
          plane[std::size_t(fh - 1) * std::size_t(fw) + std::size_t(x)] = nan;
        for (int k = 0; k < 12; ++k)
          plane[std::size_t(11 + 13 * k + i) * std::size_t(fw) + std::size_t(7 + 17 * k)] = nan;
        plane[std::size_t(90) * std::size_t(fw) + 100] = nan;
        plane[std::size_t(90) * std::size_t(fw) + 101] = nan;
      }
      frames.push_back(dir.File("light" + std::to_string(i) + ".fits"));
      WriteMosaic(frames.back(), fw, fh, plane, s.pattern, s.floats);
    }
    std::shared_ptr<HeldCalibration> held;
    if (s.masters) {
      std::vector<float> bias(std::size_t(kW) * kH), flat(bias.size());
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const std::size_t k = std::size_t(y) * kW + std::size_t(x);
          bias[k] = float(100 + 7 * (x % 5));
          const double r2 = (std::pow(x - kW / 2.0, 2) + std::pow(y - kH / 2.0, 2)) / 9000.0;
          flat[k] = (x == 0 && y == 3) || (x == 50 && y == kH - 1) || (x >= 120 && x < 122 && y == 60)
                        ? 0.0f
                        : float(std::lround(100 + 20000.0 * (1.0 - 0.2 * r2)));
        }
      CalibrateRunOptions calibrate;
      calibrate.Bias = dir.File("bias.fits");
      calibrate.Flat = dir.File("flat.fits");
      WriteMosaic(calibrate.Bias, kW, kH, bias, s.pattern, false);
      WriteMosaic(calibrate.Flat, kW, kH, flat, s.pattern, false);
      calibrate.Threads = 2;
      const std::filesystem::path cache = dir.Path() / "cache";
      std::filesystem::create_directory(cache);
      std::vector<std::string> cached;
      RunObserver quiet;
      ASSERT_EQ(CalibrateForCombineRun(frames, calibrate, cache, cached, held, quiet),
                RunOutcome::Done);
      ASSERT_TRUE(held);
    }
    // The frames of the grid's size are read so; one of another size is not.
    const PrepareOptions prepare;
    for (int i = 0; i < 8; ++i) {
      TImgRec d;
      ASSERT_TRUE(DescribePreparedFrame(frames[std::size_t(i)], d, false, prepare));
      EXPECT_EQ(PhysicalFrameCache::ReadsInPlaceUnresampled(frames[std::size_t(i)], d, prepare,
                                                             kW, kH),
                i != 6 || s.masters)
          << "frame " << i;
    }
    std::vector<std::uint8_t> cachedBytes;
    std::vector<float> cachedLinear;
    for (bool asRead : {false, true}) {
      for (int threads : {1, 5}) {
        StackingOptions options;
        options.Threads = threads;
        options.Alignment.Enabled = true;
        options.Alignment.ResampleAsRead = asRead;
        options.Values = SampleDomain::Physical;
        options.HoldLinear = true;
        options.Calibration = held;
        int aligned = 0;
        options.Alignment.Aligned = [&](const std::vector<FrameAlignment>& all) {
          for (const FrameAlignment& a : all) aligned += a.Aligned ? 1 : 0;
        };
        const std::string out =
            dir.File("out" + std::to_string(int(asRead)) + std::to_string(threads));
        RunObserver observer;
        StackingSummary summary;
        ASSERT_EQ(StackingRun(frames, SigmaClippingOperation(), out, observer, options, summary),
                  RunOutcome::Done);
        EXPECT_EQ(aligned, 8);
        const std::vector<float>& linear = summary.Linear.Values;
        ASSERT_EQ(linear.size(), std::size_t(kW) * kH * 3);
        const std::vector<std::uint8_t> bytes = test::ReadBytes(out + "/SigmaClippingResult.tif");
        ASSERT_FALSE(bytes.empty());
        if (cachedBytes.empty()) {
          cachedBytes = bytes;
          cachedLinear = linear;
          continue;
        }
        EXPECT_EQ(bytes, cachedBytes) << "as read " << asRead << ", " << threads << " threads";
        EXPECT_EQ(std::memcmp(linear.data(), cachedLinear.data(), linear.size() * sizeof(float)),
                  0)
            << "as read " << asRead << ", " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace framestack
