// FITS null samples (BLANK in integer images, NaN in floating-point ones) left out of the
// combine like pixels outside an aligned frame: the result at a null pixel comes from the
// other frames, a pixel null everywhere is 0 and counted, and files without null samples
// combine as before.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "combine/CombineFixtures.h"
#include "combine/LiteralReference.h"
#include "core/run/FrameChecks.h"
#include "core/combine/engine/StackingEngine.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/NullMask.h"
#include "core/stats/ToneTable.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

// Width and height differ, so swapped axes or a wrong row stride change the result.
constexpr int W = 11, H = 9;

// (frame, x, y, channel) of a null sample; x and y as loaded, rows top first.
using NullAt = std::tuple<int, int, int, int>;

// The value depends on frame, position and channel, so leaving out the wrong frame or reading a
// neighbour shows up. Frame 2 at x 3, y 2, channel 0 has 2000 + 622 + 51 + 10 + 6 = 2689. The
// smallest value is 2000, so a valid sample is not mistaken for a null stored as 0.
std::uint16_t ValueOf(int frame, int x, int y, int c) {
  return std::uint16_t(2000 + 311 * frame + 17 * x + 5 * y + 1000 * c + (frame * x) % 7);
}

// A frame with ValueOf's samples (loaded back unchanged): BITPIX 16 with BZERO 32768 and a
// BLANK card, or BITPIX -32; the null samples stored as BLANK or NaN.
void WriteFrame(const std::string& path, int bitpix, int channels, int frame,
                const std::set<NullAt>& nulls, bool blankCard) {
  fitsfile* file = nullptr;
  int status = 0;
  fits_create_diskfile(&file, path.c_str(), &status);
  long axes[3] = {W, H, 3};
  fits_create_img(file, bitpix == 16 ? USHORT_IMG : FLOAT_IMG, channels == 3 ? 3 : 2, axes,
                  &status);
  // The float image gets no BLANK card, since the keyword applies to integer images; its nulls are
  // NaN.
  if (bitpix == 16 && blankCard) {
    long blank = -32768;  // stored; a loaded 0
    fits_write_key(file, TLONG, "BLANK", &blank, "", &status);
  }
  for (int c = 0; c < channels; ++c)
    for (int row = 1; row <= H; ++row) {
      // FITS row 1 is the bottom one, so it takes y = 8 and row 9 takes y = 0.
      const int y = H - row;
      std::vector<unsigned short> words(W);
      std::vector<float> floats(W);
      for (int x = 0; x < W; ++x) {
        const bool null = nulls.count({frame, x, y, c}) > 0;
        // CFITSIO stores an unsigned 0 as 0 - 32768 = -32768, which is the number on the BLANK
        // card.
        words[std::size_t(x)] = null ? 0 : ValueOf(frame, x, y, c);
        floats[std::size_t(x)] =
            null ? std::numeric_limits<float>::quiet_NaN() : float(ValueOf(frame, x, y, c));
      }
      long first[3] = {1, row, c + 1};
      if (bitpix == 16)
        fits_write_pix(file, TUSHORT, first, W, words.data(), &status);
      else
        fits_write_pix(file, TFLOAT, first, W, floats.data(), &status);
    }
  fits_close_file(file, &status);
  ASSERT_EQ(status, 0) << path;
}

struct Case {
  const char* name;
  int bitpix;
  int channels;
  std::set<NullAt> nulls;
};

TEST(NullPixels, AreLeftOutOfTheCombine) {
  const int frames = 4;
  std::set<NullAt> everywhere;
  // Pixel (6, 1) is null in all four frames, which makes it the one pixel of the first case that
  // must come out empty.
  for (int f = 0; f < frames; ++f) everywhere.insert({f, 6, 1, 0});
  // Pixel (3, 2) is null in frames 1 and 2, so frames 0 and 3 remain with 2061 and 2996. Their
  // mean, 2528.5, rounds half to even to 2528. The other entries lie on corners of the image.
  std::set<NullAt> blankAndAll = {{1, 3, 2, 0}, {2, 3, 2, 0}, {0, 10, 8, 0}, {3, 0, 0, 0}};
  blankAndAll.insert(everywhere.begin(), everywhere.end());
  const std::vector<Case> cases = {
      {"BLANK in BITPIX 16, one pixel null in every frame", 16, 1, blankAndAll},
      {"NaN in BITPIX -32", -32, 1, {{1, 3, 2, 0}, {2, 4, 6, 0}, {0, 0, 8, 0}}},
      {"a null channel leaves the whole pixel out", 16, 3, {{2, 5, 4, 1}, {0, 7, 3, 2}}},
      {"no null sample behind a BLANK card", 16, 3, {}},
      {"no null sample in floats", -32, 1, {}},
  };
  const ToneBand band{0, 65535, 1.0};
  ToneTable tone(band);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::vector<std::string> names;
    for (int f = 0; f < frames; ++f) {
      names.push_back(dir.File("f" + std::to_string(f) + ".fits"));
      WriteFrame(names.back(), c.bitpix, c.channels, f, c.nulls, true);
    }
    // The loader still gives the null samples as 0 and counts them.
    std::set<std::pair<int, int>> nullPixels;
    // Dropping the channel merges several null channels of one pixel into one entry, because a
    // single null channel takes the whole pixel out.
    for (const auto& [f, x, y, ch] : c.nulls) nullPixels.insert({f, y * W + x});
    {
      TImgRec image;
      PixelBuffer buffer;
      LoadAndTransformImage(names[1], image, buffer, 16, true, false);
      ASSERT_TRUE(image.Loaded);
      std::int64_t inFrame = 0;
      // NullPixels is compared with the null samples of frame 1, the one loaded here, whereas the
      // mask is compared with its null pixels. The two could differ if a pixel had more than one
      // null channel.
      for (const auto& [f, x, y, ch] : c.nulls) inFrame += f == 1;
      EXPECT_EQ(image.NullPixels, inFrame);
      std::vector<std::uint8_t> mask;
      std::int64_t expectedPixels = 0;
      for (const auto& [f, p] : nullPixels) expectedPixels += f == 1;
      // The mask is read through the image description filled by the load above, so the load has
      // to come first.
      EXPECT_EQ(ReadNullMask(image, mask), expectedPixels);
      for (const auto& [f, p] : nullPixels)
        if (f == 1) {
          EXPECT_EQ(mask.at(std::size_t(p)), 1) << "pixel " << p;
        }
    }

    std::vector<Rgb16> expected(std::size_t(W * H));
    std::int64_t expectedEmpty = 0;
    for (int p = 0; p < W * H; ++p) {
      std::vector<std::uint16_t> r, g, b;
      for (int f = 0; f < frames; ++f) {
        // The frame is skipped for the three channels together. In the colour case, frame 2 has a
        // null green sample at (5, 4), and its red and blue samples there are left out as well.
        if (nullPixels.count({f, p})) continue;
        const int x = p % W, y = p / W;
        r.push_back(ValueOf(f, x, y, 0));
        // A grey frame supplies channel 0 for red, green and blue.
        g.push_back(ValueOf(f, x, y, c.channels == 3 ? 1 : 0));
        b.push_back(ValueOf(f, x, y, c.channels == 3 ? 2 : 0));
      }
      Rgb16 reduced{0, 0, 0};
      if (r.empty()) {
        ++expectedEmpty;
      } else {
        TChannelSamples samples{r.data(), g.data(), b.data()};
        test::LiteralAverage(samples, int(r.size()), reduced);
      }
      expected[std::size_t(p)] = tone.Tone(reduced.R, reduced.G, reduced.B);
    }

    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      std::vector<TImgRec> described;
      // Unlike frames taken from a cache, these are real files, so the descriptions come from the
      // series check and not from hand-filled records.
      ASSERT_TRUE(CheckSeries(names, 0, described));
      EngineOptions engine;
      engine.Threads = threads;
      engine.SlabSampleBudget = 200;
      engine.Band = band;
      // Starts at an impossible count, so a result that is never written cannot pass for 0 in the
      // cases without empty pixels.
      std::int64_t empty = -1;
      engine.EmptyPixels = &empty;
      test::RecordingObserver observer;
      ASSERT_EQ(CombineCheckedFrames(names, described, AverageOperation(), dir.File("r.tif"),
                                     observer, engine),
                RunOutcome::Done);
      EXPECT_EQ(empty, expectedEmpty);
      ASSERT_EQ(observer.Pixels.size(), expected.size());
      for (std::size_t p = 0; p < expected.size(); ++p)
        EXPECT_TRUE(observer.Pixels[p] == expected[p]) << "pixel " << p % W << "," << p / W;
    }
  }
}

}  // namespace
}  // namespace framestack
