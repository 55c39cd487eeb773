// Frames resampled band by band as the combine reads them: a rectangle resampled from the
// frame rows under it has the bits of the whole frame's resample; the strip reader gives a
// frame kept unresampled as the cache would hold it resampled, footprints included; and the
// aligned combine's result does not change when the frames go through the cache instead.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "StarField.h"
#include "core/align/Align.h"
#include "core/align/AlignedFrameCache.h"
#include "core/align/ResampleValues.h"
#include "core/base/RunObserver.h"
#include "core/base/WorkerPool.h"
#include "core/combine/read/StripReader.h"
#include "core/io/IOGraphics.h"
#include "core/run/StackingRun.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

// Checks that resampling a frame piece by piece, from just the rows a piece needs, changes no bit
// of the result. The window functions are compared with the whole-frame resamplers, then a
// StripReader over unresampled frames with one over cached resampled frames, then complete
// stacking runs with the two ways of reading. The same list of transforms feeds the first three
// tests, and kW x kH is the reference grid they all resample onto. A last test cancels a run
// part-way and looks for a leftover result.
constexpr int kW = 180, kH = 130;

// Neighbouring samples are unrelated over the full 16-bit range, so a value taken from the wrong
// row, column or channel almost surely shows up in a bit comparison. The same seed gives the same
// samples.
std::vector<std::uint16_t> Noise(std::size_t samples, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(0, 65535);
  std::vector<std::uint16_t> out(samples);
  for (std::uint16_t& s : out) s = std::uint16_t(value(random));
  return out;
}

// The matrix takes a pixel of the reference grid to a position on the frame, whose size may differ
// from the grid's. The name only labels failures.
struct Transform {
  const char* name;
  int frameWidth, frameHeight;
  AffineMatrix matrix;
};

// The last case shifts by 144 and 91 px, so only about the first 36 columns and 39 rows of the
// grid land on the frame. The rectangle of rows 40 to 46 then has no pixel on it at all, which
// tests the case of a window with nothing to sample.
std::vector<Transform> Transforms() {
  return {
      {"identity", kW, kH, AffineMatrix{}},
      {"identity, larger frame", kW + 21, kH + 9, AffineMatrix{}},
      {"shift", kW, kH, {1, 0, 3.37, 0, 1, -2.81}},
      {"small turn", kW, kH, test::Similarity(kW, kH, 0.4, 1.0, 2.2, -1.3, false)},
      {"half turn, mirrored", kW, kH, test::Similarity(kW, kH, 180.0, 1.0, -3.5, 4.25, true)},
      {"turn and scale", kW - 17, kH + 11, test::Similarity(kW, kH, 37.0, 1.08, 5.0, -7.0, false)},
      {"near a quarter turn", kW, kH, test::Similarity(kW, kH, 88.5, 0.97, 1.5, 2.5, false)},
      {"off the frame", kW, kH, {1, 0, kW * 0.8, 0, 1, kH * 0.7}},
  };
}

TEST(ResampleSamplesWindow, GivesTheWholeFramesBitsFromTheRowsUnderARectangle) {
  const Interpolation methods[] = {Interpolation::Lanczos3, Interpolation::Bilinear,
                                   Interpolation::Nearest};
  // Rectangles: a whole-width band, a thin band, a piece of a row, one at the last column.
  const int rects[][4] = {{0, 0, kW, kH}, {0, 40, kW, 7}, {13, 77, 61, 1}, {kW - 5, 3, 5, 30}};
  for (const Transform& t : Transforms()) {
    for (int channels : {1, 3}) {
      const std::size_t frameSamples =
          std::size_t(t.frameWidth) * std::size_t(t.frameHeight) * std::size_t(channels);
      const std::vector<std::uint16_t> frame = Noise(frameSamples, 5u + unsigned(channels));
      for (Interpolation method : methods) {
        SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(channels) + " channels, method " +
                     std::to_string(int(method)));
        const std::size_t n = std::size_t(kW) * kH;
        // The whole-frame resample is the reference for all the rectangles below, so it is
        // computed once for each transform, channel count and method.
        std::vector<std::uint16_t> whole(n * std::size_t(channels));
        std::vector<std::uint8_t> wholeMask(n);
        ResampleSamples(frame.data(), frame.size(), t.frameWidth, t.frameHeight, channels,
                        t.matrix, method, kW, kH, whole, wholeMask);
        for (const auto& r : rects) {
          const int x0 = r[0], y0 = r[1], columns = r[2], rows = r[3];
          // The range of frame rows is half open, First to End, and is found without knowing the
          // method, so it has to be wide enough for the widest kernel, Lanczos-3.
          const FrameRows under =
              ResampleWindowRows(t.matrix, x0, y0, columns, rows, t.frameWidth, t.frameHeight);
          const std::size_t rowSamples = std::size_t(t.frameWidth) * std::size_t(channels);
          // Only those rows, in a buffer of their own (a read past them is caught by the
          // sanitiser builds and, here, by the bits).
          std::vector<std::uint16_t> window(
              frame.begin() + std::ptrdiff_t(std::size_t(under.First) * rowSamples),
              frame.begin() + std::ptrdiff_t(std::size_t(under.End) * rowSamples));
          std::vector<std::uint16_t> part(std::size_t(columns) * rows * std::size_t(channels));
          std::vector<std::uint8_t> mask(std::size_t(columns) * rows);
          // The matrix and the grid size stay those of the whole frame; the rectangle's origin is
          // passed separately. The buffer starts at frame row under.First, so its first row is not
          // frame row 0 in general.
          ResampleSamplesWindow(window.data(), under.First, under.End - under.First,
                                t.frameWidth, t.frameHeight, channels, t.matrix, method, kW, kH,
                                x0, y0, columns, rows, part, mask);
          for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x) {
              // The same pixel has two indices, one in the whole grid and one in the rectangle.
              // For the rectangle at column 13, row 77, its first pixel is 0 here and 77 * 180 +
              // 13 = 13873 there.
              const std::size_t at = std::size_t(y0 + y) * kW + std::size_t(x0 + x);
              const std::size_t here = std::size_t(y) * std::size_t(columns) + std::size_t(x);
              // The mask has one byte per pixel, whatever the channel count, while the samples are
              // interleaved by channel.
              ASSERT_EQ(mask[here], wholeMask[at]) << x0 + x << ", " << y0 + y;
              for (int c = 0; c < channels; ++c)
                ASSERT_EQ(part[here * std::size_t(channels) + std::size_t(c)],
                          whole[at * std::size_t(channels) + std::size_t(c)])
                    << x0 + x << ", " << y0 + y << " channel " << c;
            }
          // A window short of a row is refused, not read past.
          if (under.End - under.First > 1 && method == Interpolation::Lanczos3) {
            // Pointer, first row and row count all move by one together, so the window describes
            // itself correctly and merely lacks the first row needed. Lanczos-3 alone is tried
            // because a narrower kernel may not need that row, and the guard above keeps at least
            // one row in the window.
            EXPECT_THROW(ResampleSamplesWindow(window.data() + rowSamples, under.First + 1,
                                               under.End - under.First - 1, t.frameWidth,
                                               t.frameHeight, channels, t.matrix, method, kW, kH,
                                               x0, y0, columns, rows, part, mask),
                         std::invalid_argument);
          }
        }
      }
    }
  }
}

// The same for physical values, missing (NaN) ones among them.
TEST(ResampleValuesWindow, GivesTheWholeFramesBitsFromTheRowsUnderARectangle) {
  const int rects[][4] = {{0, 0, kW, kH}, {0, 40, kW, 7}, {13, 77, 61, 1}, {kW - 5, 3, 5, 30}};
  for (const Transform& t : Transforms()) {
    for (int channels : {1, 3}) {
      const std::vector<std::uint16_t> noise = Noise(
          std::size_t(t.frameWidth) * std::size_t(t.frameHeight) * std::size_t(channels), 9u);
      std::vector<float> frame(noise.size());
      // Every 97th sample is missing. As 97 is not a multiple of 3, the gaps fall on different
      // channels in colour: samples 5, 102 and 199 belong to channels 2, 0 and 1. The factor 0.37
      // makes most values fractional.
      for (std::size_t k = 0; k < frame.size(); ++k)
        frame[k] = k % 97 == 5 ? std::numeric_limits<float>::quiet_NaN() : float(noise[k]) * 0.37f;
      for (Interpolation method :
           {Interpolation::Lanczos3, Interpolation::Bilinear, Interpolation::Nearest}) {
        SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(channels) + " channels, method " +
                     std::to_string(int(method)));
        std::vector<float> whole(std::size_t(kW) * kH * std::size_t(channels));
        ResampleValues(frame.data(), frame.size(), t.frameWidth, t.frameHeight, channels,
                       t.matrix, method, kW, kH, whole);
        // There is no mask to compare here: a pixel off the frame shows as NaN in the values
        // themselves.
        for (const auto& r : rects) {
          const int x0 = r[0], y0 = r[1], columns = r[2], rows = r[3];
          const FrameRows under =
              ResampleWindowRows(t.matrix, x0, y0, columns, rows, t.frameWidth, t.frameHeight);
          const std::size_t rowSamples = std::size_t(t.frameWidth) * std::size_t(channels);
          std::vector<float> window(
              frame.begin() + std::ptrdiff_t(std::size_t(under.First) * rowSamples),
              frame.begin() + std::ptrdiff_t(std::size_t(under.End) * rowSamples));
          std::vector<float> part(std::size_t(columns) * rows * std::size_t(channels));
          ResampleValuesWindow(window.data(), under.First, under.End - under.First, t.frameWidth,
                               t.frameHeight, channels, t.matrix, method, kW, kH, x0, y0,
                               columns, rows, part);
          for (int y = 0; y < rows; ++y) {
            const float* expected =
                whole.data() + (std::size_t(y0 + y) * kW + std::size_t(x0)) * std::size_t(channels);
            // Bytes are compared because NaN is unequal to itself, so comparing the floats would
            // fail wherever a sample is missing in both results.
            ASSERT_EQ(std::memcmp(part.data() + std::size_t(y) * std::size_t(columns) * std::size_t(channels),
                                  expected, std::size_t(columns) * std::size_t(channels) * sizeof(float)),
                      0)
                << "row " << y0 + y;
          }
        }
      }
    }
  }
}

// Frames kept unresampled are read by the strip reader as the cache would give them
// resampled: samples and footprints, grey and colour, in any band, on any thread.
TEST(StripReader, FramesResampledAsReadGiveTheCachedFramesBits) {
  test::TempDir dir;
  const std::vector<Transform> transforms = Transforms();
  for (int channels : {1, 3}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    std::vector<std::string> files;
    std::vector<TImgRec> described;
    // Both caches describe the same frames under the same indices. The first is given finished
    // samples and masks, the second only the file, the matrix and the method, leaving the
    // resampling to the reader.
    AlignedFrameCache resampled(transforms.size(), kW, kH);
    AlignedFrameCache asRead(transforms.size(), kW, kH);
    for (std::size_t i = 0; i < transforms.size(); ++i) {
      const Transform& t = transforms[i];
      const std::size_t pixels = std::size_t(t.frameWidth) * std::size_t(t.frameHeight);
      const std::vector<std::uint16_t> samples = Noise(pixels * std::size_t(channels), 40u + i);
      files.push_back(dir.File("f" + std::to_string(channels) + "_" + std::to_string(i) + ".tif"));
      if (channels == 1)
        SaveGreyImageToTIFF(samples.data(), t.frameWidth, t.frameHeight, files.back());
      else
        SaveImageToTIFF(reinterpret_cast<const Rgb16*>(samples.data()), t.frameWidth,
                        t.frameHeight, files.back());
      TImgRec d;
      ASSERT_TRUE(DescribeImage(files.back(), d, false));
      described.push_back(d);
      const std::size_t n = std::size_t(kW) * kH;
      std::vector<std::uint16_t> out(n * std::size_t(channels));
      std::vector<std::uint8_t> mask(n);
      ResampleSamples(samples.data(), samples.size(), t.frameWidth, t.frameHeight, channels,
                      t.matrix, Interpolation::Lanczos3, kW, kH, out, mask);
      resampled.StoreSamples(i, out, mask, channels);
      asRead.KeepUnresampled(i, files.back(), t.matrix, Interpolation::Lanczos3, t.frameWidth,
                             t.frameHeight);
      // The footprint records must agree already, before any strip is read, although the second
      // cache was never handed a mask.
      EXPECT_EQ(asRead.Frames()[i].First, resampled.Frames()[i].First) << t.name;
      EXPECT_EQ(asRead.Frames()[i].End, resampled.Frames()[i].End) << t.name;
      EXPECT_EQ(asRead.Frames()[i].Whole, resampled.Frames()[i].Whole) << t.name;
    }
    WorkerPool pool(3);
    // Both readers get the same files, descriptions and pool, so the cache behind them is the only
    // difference. They are given pointers to the caches, which are declared earlier and so outlive
    // them.
    StripReader fromCache(files, described, kW, kH, pool, &resampled);
    StripReader fromFiles(files, described, kW, kH, pool, &asRead);
    ASSERT_TRUE(fromCache.Prepare([] { return false; }));
    ASSERT_TRUE(fromFiles.Prepare([] { return false; }));
    EXPECT_EQ(fromFiles.SlabChannels(), channels);
    // Shows that the second reader counts no frame as cached; otherwise the comparison below could
    // pass without testing the resampling from files.
    EXPECT_EQ(fromFiles.CachedFrameCount(), 0u);
    // Each band is first row, row count, first column, column count. The third covers 3 rows of 77
    // columns from column 40, which is 231 pixels; the last is the bottom row alone.
    const PixelBatch bands[] = {{0, kH, 0, kW}, {17, 9, 0, kW}, {60, 3, 40, 77}, {kH - 1, 1, 0, kW}};
    for (const PixelBatch& b : bands) {
      // Grey frames are also read into a three-channel slab. For colour frames both turns of this
      // loop use three channels.
      for (int slabChannels : {channels, 3}) {
        const std::size_t size =
            std::size_t(b.Pixels()) * std::size_t(slabChannels) * transforms.size();
        std::vector<std::uint16_t> a(size), c(size);
        // The last argument differs between the two readers, 1 and 2, so the samples must not
        // depend on it.
        fromCache.ReadBand(b, a.data(), slabChannels, 1);
        fromFiles.ReadBand(b, c.data(), slabChannels, 2);
        EXPECT_EQ(a, c) << "band from row " << b.FirstRow << ", " << slabChannels << " channels";
      }
      EXPECT_EQ(fromCache.MissesSamples(b), fromFiles.MissesSamples(b));
      // Footprints take one byte per pixel and frame, with no channel factor, unlike the sample
      // slab above.
      std::vector<std::uint8_t> ma(std::size_t(b.Pixels()) * transforms.size()), mc(ma.size());
      fromCache.ReadFootprints(b, ma.data());
      fromFiles.ReadFootprints(b, mc.data());
      EXPECT_EQ(ma, mc) << "band from row " << b.FirstRow;
    }
  }
}

// The whole run: frames barely turned (resampled as read) beside frames turned a lot (through
// the cache), grey and colour, 16-bit samples and physical values, one of another size,
// missing samples at the edges, one and seven threads: the result of every frame through the
// cache, byte for byte, and the same linear values.
TEST(AlignedCombine, FramesResampledAsReadGiveTheResultOfTheCache) {
  test::TempDir dir;
  constexpr int w = 240, h = 180;
  const auto sky = test::RandomSky(170, -100, -100, w + 100, h + 100, 31);
  // Turns in degrees, one per frame. The first entry goes unused because frame 0 takes the
  // identity matrix.
  const double turns[] = {0.0, 0.3, -0.5, 180.0, 41.0, 0.8, -0.2, 95.0, 0.1};
  for (int channels : {1, 3}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    std::vector<std::string> frames;
    for (int i = 0; i < 9; ++i) {
      // Frame 6 is 264 x 166 instead of 240 x 180, so its size matches neither the other frames
      // nor their grid.
      const int fw = i == 6 ? w + 24 : w, fh = i == 6 ? h - 14 : h;
      // Scales cycle through 0.996, 1 and 1.004 with the frame index, and frame 3 is mirrored as
      // well as turned by 180 degrees.
      const AffineMatrix m =
          i == 0 ? AffineMatrix{}
                 : test::Similarity(fw, fh, turns[i], 1.0 + 0.004 * (i % 3 - 1),
                                    6.0 * std::sin(i), 5.0 * std::cos(1.3 * i), i == 3);
      const std::vector<Rgb16> pixels = test::ToRgb(test::RenderSky(sky, m, fw, fh, 25.0, 70 + i));
      frames.push_back(dir.File("c" + std::to_string(channels) + "_" + std::to_string(i) + ".tif"));
      if (channels == 3) {
        SaveImageToTIFF(pixels.data(), fw, fh, frames.back());
      } else {
        std::vector<std::uint16_t> grey(pixels.size());
        for (std::size_t k = 0; k < grey.size(); ++k) grey[k] = pixels[k].G;
        SaveGreyImageToTIFF(grey.data(), fw, fh, frames.back());
      }
    }
    for (SampleDomain domain : {SampleDomain::Documented, SampleDomain::Physical}) {
    SCOPED_TRACE(domain == SampleDomain::Physical ? "physical" : "16-bit");
    // Declared inside the domain loop, so 16-bit and physical runs are never compared with each
    // other. Each series has four runs: the first fills these and the other three must match it.
    std::vector<std::uint8_t> cached;  // this series' first run
    std::vector<float> cachedLinear;
    // The order matters: false comes first, so the reference is the run through the cache on one
    // thread.
    for (bool asRead : {false, true}) {
      for (int threads : {1, 7}) {
        StackingOptions options;
        options.Threads = threads;
        options.Mode = BandMode::Custom;
        options.Band = {1000, 41000, 1.0};
        options.Alignment.Enabled = true;
        options.Alignment.ResampleAsRead = asRead;
        options.Values = domain;
        // The linear values are read from the summary below, and the test stops if they are empty.
        options.HoldLinear = true;
        // Each run writes to a directory of its own, so the bytes read back cannot be left over
        // from an earlier run.
        const std::string out = dir.File("o" + std::to_string(channels) + std::to_string(int(domain)) +
                                         std::to_string(asRead) + std::to_string(threads));
        RunObserver observer;
        StackingSummary summary;
        ASSERT_EQ(StackingRun(frames, SigmaClippingOperation(), out, observer, options, summary),
                  RunOutcome::Done);
        const std::vector<float>& linear = summary.Linear.Values;
        ASSERT_FALSE(linear.empty());
        const std::vector<std::uint8_t> bytes = test::ReadBytes(out + "/SigmaClippingResult.tif");
        if (cached.empty()) {
          cached = bytes;
          cachedLinear = linear;
          continue;
        }
        EXPECT_EQ(bytes, cached) << "as read " << asRead << ", " << threads << " threads";
        // The sizes must agree before the bytes are compared, since the comparison below takes its
        // length from one of the two vectors.
        ASSERT_EQ(linear.size(), cachedLinear.size());
        EXPECT_EQ(std::memcmp(linear.data(), cachedLinear.data(), linear.size() * sizeof(float)), 0)
            << "as read " << asRead << ", " << threads << " threads";
      }
    }
    }
  }
}

// Cancel between the strips of a combine that resamples its frames as it reads them: the run
// stops, and no result is written.
TEST(AlignedCombine, CancelWhileFramesAreResampledAsReadWritesNothing) {
  test::TempDir dir;
  constexpr int w = 240, h = 900;
  const auto sky = test::RandomSky(500, -60, -60, w + 60, h + 60, 37);
  std::vector<std::string> frames;
  for (int i = 0; i < 8; ++i) {
    // Turns grow from 0 to only 0.7 degrees, with small shifts and no change of scale, which keeps
    // the frames on the path that resamples while reading.
    const AffineMatrix m = test::Similarity(w, h, 0.1 * i, 1.0, 1.5 * i, -1.25 * i, false);
    const std::vector<Rgb16> pixels = test::ToRgb(test::RenderSky(sky, m, w, h, 25.0, 90 + i));
    frames.push_back(dir.File("f" + std::to_string(i) + ".tif"));
    SaveImageToTIFF(pixels.data(), w, h, frames.back());
  }
  // Asks for cancellation only once a strip has finished, so the run gets through alignment and
  // into the combine before it is stopped.
  class CancelAfterAStrip : public RunObserver {
   public:
    void StripFinished(const ResultStrip&) override { ++strips; }
    bool CancelRequested() override { return strips > 0; }
    int strips = 0;
  } observer;
  StackingOptions options;
  options.Threads = 2;
  options.Alignment.Enabled = true;
  EXPECT_EQ(StackingRun(frames, AverageOperation(), dir.File("out"), observer, options),
            RunOutcome::Cancelled);
  // At least one strip was finished, so the cancellation came during the combine and the absent
  // result below is not due to a run that never got that far.
  EXPECT_GE(observer.strips, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "out" / "AverageResult.tif"));
}

}  // namespace
}  // namespace framestack
