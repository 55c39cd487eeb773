// Infinite samples of a float FITS frame are values, clamped as the loader clamps them (+Inf
// to 65535, -Inf to 0), on every path: only NaN (and BLANK) is a missing sample. A grey
// series gives a grey (2-axis) linear result whether or not it is aligned first.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "align/StarField.h"
#include "combine/CombineFixtures.h"
#include "core/run/StackingRun.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

constexpr int kW = 240, kH = 180;
constexpr int kInfX = 100, kInfY = 77;
constexpr int kMinusX = 30, kMinusY = 120;

void WriteFloatFrame(const std::string& path, std::vector<float> plane) {
  fitsfile* file = nullptr;
  int status = 0;
  fits_create_diskfile(&file, path.c_str(), &status);
  long axes[2] = {kW, kH};
  fits_create_img(file, FLOAT_IMG, 2, axes, &status);
  for (int row = 1; row <= kH; ++row) {
    long first[2] = {1, row};
    fits_write_pix(file, TFLOAT, first, kW, plane.data() + std::size_t(kH - row) * kW, &status);
  }
  fits_close_file(file, &status);
  ASSERT_EQ(status, 0) << path;
}

struct LinearResult {
  int Axes = 0;
  std::vector<float> Values;  // the first plane, rows top first
  float At(int x, int y) const { return Values[std::size_t(y) * kW + std::size_t(x)]; }
};

LinearResult ReadLinear(const std::string& path) {
  LinearResult result;
  fitsfile* file = nullptr;
  int status = 0;
  fits_open_diskfile(&file, path.c_str(), READONLY, &status);
  fits_get_img_dim(file, &result.Axes, &status);
  result.Values.resize(std::size_t(kW) * kH);
  for (int row = 1; row <= kH; ++row) {
    long first[3] = {1, row, 1};
    int anyNull = 0;
    fits_read_pix(file, TFLOAT, first, kW, nullptr,
                  result.Values.data() + std::size_t(kH - row) * kW, &anyNull, &status);
  }
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path;
  return result;
}

TEST(NonFiniteSamples, InfinityIsClampedAndAGreySeriesStaysGreyWithOrWithoutAlignment) {
  test::TempDir dir;
  const auto sky = test::RandomSky(120, 0, 0, kW, kH, 5);
  std::vector<std::string> frames;
  for (int i = 0; i < 3; ++i) {
    std::vector<float> plane = test::RenderSky(sky, AffineMatrix{}, kW, kH, 20.0, 40 + i);
    if (i == 0) plane[std::size_t(kInfY) * kW + kInfX] = std::numeric_limits<float>::infinity();
    if (i == 1)
      plane[std::size_t(kMinusY) * kW + kMinusX] = -std::numeric_limits<float>::infinity();
    frames.push_back(dir.File("f" + std::to_string(i) + ".fits"));
    WriteFloatFrame(frames.back(), plane);
  }
  for (const bool aligned : {false, true}) {
    SCOPED_TRACE(aligned ? "aligned" : "not aligned");
    const std::string out = dir.File(aligned ? "aligned" : "plain");
    StackingOptions options;
    options.LinearFile = out + "/lin.fits";
    options.Alignment.Enabled = aligned;
    options.Alignment.Align.Interp = Interpolation::Nearest;
    test::RecordingObserver observer;
    ASSERT_EQ(StackingRun(frames, AverageOperation(), out, observer, options), RunOutcome::Done);
    const LinearResult linear = ReadLinear(options.LinearFile.string());
    EXPECT_EQ(linear.Axes, 2);
    // The mean with 65535 and with 0, not the mean of the other two frames alone (which is
    // about what the neighbours hold).
    const auto neighbours = [&](int x, int y) {
      return (linear.At(x + 1, y) + linear.At(x - 1, y)) / 2;
    };
    EXPECT_GT(linear.At(kInfX, kInfY), 65535.0f / 3);
    EXPECT_LT(linear.At(kMinusX, kMinusY), 0.8f * neighbours(kMinusX, kMinusY));
  }
}

}  // namespace
}  // namespace framestack
