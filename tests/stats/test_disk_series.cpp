// The real-like solar series: the documented band turns its combined picture into one flat
// grey, which the flat-result check must see; the band from the image must give a picture
// that spans the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/Rounding.h"
#include "core/io/IOGraphics.h"
#include "core/stats/AutoBand.h"
#include "core/stats/FunUnit.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

std::vector<std::string> MakeSeries(const test::TempDir& dir, const std::string& format) {
  const std::string folder = dir.File(format);
  const std::string command =
      std::string("'") + FRAMESTACK_MAKE_DISK_SERIES + "' '" + folder + "' 8 128 " + format + " 3";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::string> frames;
  for (auto& entry : std::filesystem::directory_iterator(folder)) frames.push_back(entry.path());
  std::sort(frames.begin(), frames.end());
  return frames;
}

// The Average of the frames as the combine run forms it (each channel's rounded mean), as
// grey-or-colour pixels.
std::vector<Rgb16> AverageOf(const std::vector<std::string>& frames, int& width, int& height) {
  std::vector<std::vector<std::uint16_t>> loaded;
  int channels = 0;
  for (const std::string& frame : frames) {
    TImgRec image;
    PixelBuffer buffer;
    LoadAndTransformImage(frame, image, buffer, 16, true, false);
    EXPECT_TRUE(image.Loaded) << frame;
    width = image.Width;
    height = image.Height;
    channels = image.Channels;
    loaded.emplace_back(buffer.Words(),
                        buffer.Words() + std::size_t(width) * std::size_t(height) * channels);
  }
  std::vector<Rgb16> result(std::size_t(width) * std::size_t(height));
  std::vector<std::uint16_t> samples(frames.size());
  for (std::size_t k = 0; k < result.size(); ++k) {
    std::uint16_t value[3];
    for (int c = 0; c < 3; ++c) {
      for (std::size_t f = 0; f < frames.size(); ++f) {
        samples[f] = loaded[f][k * std::size_t(channels) + std::size_t(channels == 3 ? c : 0)];
      }
      value[c] = RoundToSample(ArrayMean(samples.data(), int(samples.size())));
    }
    result[k] = {value[0], value[1], value[2]};
  }
  return result;
}

TEST(DiskSeries, DocumentedBandIsFlatAndTheBandFromTheImageSpansTheRange) {
  test::TempDir dir;
  for (const std::string format : {"png", "fits"}) {
    SCOPED_TRACE(format);
    const std::vector<std::string> frames = MakeSeries(dir, format);
    ASSERT_EQ(frames.size(), 8u);

    // Today's result: every sample the one grey of an empty band.
    std::vector<std::string> args{"average", "--quiet", "-o", dir.File("out-" + format)};
    args.insert(args.end(), frames.begin(), frames.end());
    std::string output;
    ASSERT_EQ(test::RunCli(args, &output), 0) << output;
    TImgRec result;
    PixelBuffer pixels;
    LoadAndTransformImage(dir.File("out-" + format + "/AverageResult.tif"), result, pixels, 16,
                          true, false);
    ASSERT_TRUE(result.Loaded);
    const std::uint16_t* words = pixels.Words();
    const std::size_t samples = std::size_t(result.Width) * std::size_t(result.Height) * 3;
    EXPECT_TRUE(std::all_of(words, words + samples, [](std::uint16_t s) { return s == 1256; }));

    int width = 0, height = 0;
    std::vector<Rgb16> average = AverageOf(frames, width, height);
    BrightnessHistogram histogram;
    AddToBrightnessHistogram(histogram, average.data(), average.size());
    const FlatCheck documented = CheckFlatResult(histogram, 3000, 9000);
    EXPECT_TRUE(documented.Flat);
    EXPECT_EQ(FlatResultMessage(documented, 3000, 9000, "--band auto"),
              "Pasmo jasu 3000 az 9000 zplostilo obrazek: 100.0 % pixelu lezi na jeho okraji. "
              "Zkuste jas z obrazku (--band auto).");

    // The band from the image: the darkest percent of the picture near black, the brightest
    // percent near white, and at least 100 of the 256 display levels in use (8-bit frames give
    // fewer than 256 input levels).
    const ToneBand band = ChooseAutoBand(histogram, 2.2).Band;
    SCOPED_TRACE(std::to_string(band.Low) + ":" + std::to_string(band.High));
    EXPECT_FALSE(CheckFlatResult(histogram, band.Low, band.High).Flat);
    std::vector<std::uint16_t> shown;
    std::vector<bool> levels(256, false);
    for (Rgb16 p : average) {
      FitBrightnessRange(p.R, p.G, p.B, band.Low, band.High);
      GammaStretch(p.R, p.G, p.B, band.Gamma, band.Low, band.High);
      shown.push_back(p.G);
      levels[p.G >> 8] = true;
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_LT(shown[shown.size() / 100], 0.15 * 65535);
    EXPECT_GT(shown[shown.size() * 99 / 100], 0.85 * 65535);
    EXPECT_GE(std::count(levels.begin(), levels.end(), true), 100);
  }
}

}  // namespace
}  // namespace framestack
