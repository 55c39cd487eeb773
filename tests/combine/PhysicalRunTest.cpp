// Combine runs in physical values: a series of one frame combines to that frame as astropy
// reads it (no offset, no clamp, missing samples missing) by every method, in the linear
// file and for every kind of FITS frame; the results are the same bits at any thread count;
// 8 and 16-bit raster frames give their stored values; the option is refused with --align,
// and a floating-point TIFF frame is refused by name.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "combine/CombineFixtures.h"
#include "core/base/Messages.h"
#include "core/run/StackingRun.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

std::string Fixture(const std::string& name) {
  return std::string(FRAMESTACK_TEST_DIR) + "/combine/fixtures/physical/" + name;
}

std::vector<float> ReadF32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// The linear file's values as the loader orders them: rows top first, planes interleaved.
std::vector<float> ReadLinear(const std::string& path, int& channels) {
  fitsfile* file = nullptr;
  int status = 0, naxis = 0;
  long axes[3] = {0, 0, 1};
  fits_open_diskfile(&file, path.c_str(), READONLY, &status);
  fits_get_img_dim(file, &naxis, &status);
  fits_get_img_size(file, 3, axes, &status);
  channels = naxis == 3 ? int(axes[2]) : 1;
  const long W = axes[0], H = axes[1];
  std::vector<float> out(std::size_t(W * H * channels));
  std::vector<float> row(static_cast<std::size_t>(W));
  for (long c = 0; c < channels; ++c)
    for (long r = 1; r <= H; ++r) {
      long first[3] = {1, r, c + 1};
      int anyNull = 0;
      fits_read_pix(file, TFLOAT, first, W, nullptr, row.data(), &anyNull, &status);
      for (long x = 0; x < W; ++x)
        out[std::size_t(((H - r) * W + x) * channels + c)] = row[std::size_t(x)];
    }
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path;
  return out;
}

TEST(PhysicalRun, ASeriesOfOneFrameGivesThatFrameAsAstropyReadsIt) {
  const char* fixtures[] = {
      "bitpix8_scaled.fits",  "bitpix16_sdo.fits", "bitpix16_blank_scaled.fits",
      "bitpix32_scaled.fits", "bitpix64.fits",     "bitpix-32.fits",
      "bitpix-32_unit.fits",  "bitpix-64.fits",    "cube_rgb16.fits",
      // 16-bit samples plus a whole offset (none, or BZERO 32768), converted as vectors
      "bitpix16.fits",        "bitpix16_unsigned.fits"};
  const CombineOperation* ops[] = {&AverageOperation(), &MedianOperation(),
                                   &SigmaClippingOperation(), &SigmaMedianClippingOperation()};
  for (const char* name : fixtures) {
    const std::vector<float> want = ReadF32(Fixture(name) + ".expected.f32");
    for (const CombineOperation* op : ops) {
      SCOPED_TRACE(std::string(name) + ", " + op->Name);
      test::TempDir dir;
      const std::vector<std::string> frames(std::size_t(op->FewestFrames), Fixture(name));
      StackingOptions options;
      options.Values = SampleDomain::Physical;
      options.LinearFile = dir.File("lin.fits");
      test::RecordingObserver observer;
      ASSERT_EQ(StackingRun(frames, *op, dir.Path(), observer, options), RunOutcome::Done);
      int channels = 0;
      const std::vector<float> got = ReadLinear(options.LinearFile.string(), channels);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        if (std::isnan(want[k]))
          EXPECT_TRUE(std::isnan(got[k])) << "sample " << k;
        else
          EXPECT_EQ(got[k], want[k]) << "sample " << k;
      }
      EXPECT_TRUE(std::filesystem::exists(dir.Path() / op->ResultFileName));
    }
  }
}

void WriteFloatFrame(const std::string& path, int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 50.0f);
  std::vector<float> values(std::size_t(width) * std::size_t(height));
  for (std::size_t k = 0; k < values.size(); ++k) {
    values[k] = 1e5f + 3.0f * float(k % 97) + noise(rng);
    if (rng() % 41 == 0) values[k] = std::numeric_limits<float>::quiet_NaN();
    if (rng() % 53 == 0) values[k] = 9e6f;
  }
  fitsfile* file = nullptr;
  int status = 0;
  fits_create_diskfile(&file, path.c_str(), &status);
  long axes[2] = {width, height};
  fits_create_img(file, FLOAT_IMG, 2, axes, &status);
  fits_write_img(file, TFLOAT, 1, LONGLONG(values.size()), values.data(), &status);
  fits_close_file(file, &status);
  ASSERT_EQ(status, 0);
}

// Raster frames of 8 and 16 bits: the values stored (the PIL-read fixtures), not widened.
TEST(PhysicalRun, IntegerRasterFramesGiveTheirStoredValues) {
  for (const char* name : {"png/grey8.png", "png/rgb8.png", "png/grey16.png", "png/rgb16.png"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(FRAMESTACK_TEST_DIR) + "/image/fixtures/" + name;
    std::vector<std::uint8_t> raw =
        test::ReadBytes(path.substr(0, path.size() - 4) + ".expected.raw");
    std::vector<std::uint16_t> want(raw.size() / 2);
    std::memcpy(want.data(), raw.data(), want.size() * 2);
    test::TempDir dir;
    StackingOptions options;
    options.Values = SampleDomain::Physical;
    options.LinearFile = dir.File("lin.fits");
    test::RecordingObserver observer;
    ASSERT_EQ(StackingRun({path, path}, MedianOperation(), dir.Path(), observer, options),
              RunOutcome::Done);
    int channels = 0;
    const std::vector<float> got = ReadLinear(options.LinearFile.string(), channels);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], float(want[k])) << k;
  }
}

TEST(PhysicalRun, TheSameBitsAtAnyThreadCount) {
  test::TempDir dir;
  std::vector<std::string> frames;
  for (int i = 0; i < 9; ++i) {
    frames.push_back(dir.File("f" + std::to_string(i) + ".fits"));
    WriteFloatFrame(frames.back(), 203, 97, 100 + unsigned(i));
  }
  const CombineOperation* ops[] = {&AverageOperation(), &MedianOperation(),
                                   &SigmaClippingOperation(), &SigmaMedianClippingOperation()};
  for (const CombineOperation* op : ops) {
    SCOPED_TRACE(op->Name);
    std::vector<std::uint8_t> firstLinear, firstToned, firstMap;
    for (int threads : {1, 2, 7, 15}) {
      const std::filesystem::path out =
          dir.Path() / (std::string(op->Command) + std::to_string(threads));
      StackingOptions options;
      options.Threads = threads;
      options.Values = SampleDomain::Physical;
      options.LinearFile = out / "lin.fits";
      if (RejectsSamples(*op)) options.RejectionMapFile = out / "rej.fits";
      test::RecordingObserver observer;
      ASSERT_EQ(StackingRun(frames, *op, out, observer, options), RunOutcome::Done);
      // The FITS files carry their date: the data after the header is compared.
      auto data = [](const std::filesystem::path& p) {
        std::vector<std::uint8_t> bytes = test::ReadBytes(p.string());
        return std::vector<std::uint8_t>(bytes.begin() + 2880 * 2, bytes.end());
      };
      const auto linear = data(options.LinearFile);
      const auto toned = test::ReadBytes((out / op->ResultFileName).string());
      const auto map =
          RejectsSamples(*op) ? data(options.RejectionMapFile) : std::vector<std::uint8_t>{};
      if (threads == 1) {
        firstLinear = linear;
        firstToned = toned;
        firstMap = map;
      } else {
        EXPECT_EQ(linear, firstLinear) << threads << " threads";
        EXPECT_EQ(toned, firstToned) << threads << " threads";
        EXPECT_EQ(map, firstMap) << threads << " threads";
      }
    }
  }
}

// 16-bit FITS frames whose values are the stored integer plus a whole offset (signed as
// stored, and unsigned through BZERO 32768) are converted many samples a step: rows of 37
// samples (vector steps and a tail) must give every stored value, extremes included.
TEST(PhysicalRun, SixteenBitFramesWithAWholeOffsetGiveEveryValue) {
  const long W = 37, H = 4;
  std::mt19937 rng(16);
  for (const bool unsignedSamples : {false, true}) {
    SCOPED_TRACE(unsignedSamples ? "BZERO 32768" : "signed");
    test::TempDir dir;
    const std::string path = dir.File("frame.fits");
    std::vector<long> values(std::size_t(W * H));  // rows top first
    for (std::size_t k = 0; k < values.size(); ++k) {
      const long low = unsignedSamples ? 0 : -32768, high = unsignedSamples ? 65535 : 32767;
      values[k] = k == 0   ? low
                  : k == 1 ? high
                           : std::uniform_int_distribution<long>(low, high)(rng);
    }
    fitsfile* file = nullptr;
    int status = 0;
    long axes[2] = {W, H};
    fits_create_diskfile(&file, path.c_str(), &status);
    fits_create_img(file, unsignedSamples ? USHORT_IMG : SHORT_IMG, 2, axes, &status);
    for (long r = 1; r <= H; ++r) {
      long first[2] = {1, r};
      fits_write_pix(file, TLONG, first, W, values.data() + std::size_t((H - r) * W), &status);
    }
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0);
    StackingOptions options;
    options.Values = SampleDomain::Physical;
    options.LinearFile = dir.File("lin.fits");
    test::RecordingObserver observer;
    ASSERT_EQ(StackingRun({path, path}, AverageOperation(), dir.Path(), observer, options),
              RunOutcome::Done);
    int channels = 0;
    const std::vector<float> got = ReadLinear(options.LinearFile.string(), channels);
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(got[k], float(values[k])) << k;
  }
}

TEST(PhysicalRun, RefusedWithAlignmentAndForAFrameItCannotReadAsStored) {
  test::TempDir dir;
  const std::vector<std::string> fits(2, Fixture("bitpix-32.fits"));
  StackingOptions aligned;
  aligned.Values = SampleDomain::Physical;
  aligned.Alignment.Enabled = true;
  test::RecordingObserver observer;
  EXPECT_EQ(StackingRun(fits, AverageOperation(), dir.Path(), observer, aligned),
            RunOutcome::Refused);

  const std::vector<std::string> floats(
      2, std::string(FRAMESTACK_TEST_DIR) + "/image/fixtures/tiff/float32.tif");
  StackingOptions physical;
  physical.Values = SampleDomain::Physical;
  std::vector<std::string> shown;
  {
    ScopedMessageCapture capture;
    EXPECT_EQ(StackingRun(floats, AverageOperation(), dir.Path(), observer, physical),
              RunOutcome::Failed);
    shown = capture.Messages();
  }
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown.back().find("float32.tif cannot be read in physical values"), std::string::npos)
      << shown.back();
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "AverageResult.tif"));
}

}  // namespace
}  // namespace framestack
