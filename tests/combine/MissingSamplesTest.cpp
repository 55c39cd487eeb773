// Samples missing outside aligned frames' footprints: the rule per method on small stacks, and
// the combine run over a cache of frames with ragged footprints, against the literal
// reductions over the samples present, at several thread counts and band sizes.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "combine/CombineFixtures.h"
#include "combine/LiteralReference.h"
#include "core/base/Messages.h"
#include "core/base/WorkerPool.h"
#include "core/combine/engine/StackingEngine.h"
#include "core/combine/read/StripReader.h"
#include "core/combine/reduce/MaskedKernels.h"
#include "core/stats/ToneTable.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

// Far above the present samples in the cases below, so a reduction that wrongly used one would
// move the result visibly.
constexpr std::uint16_t M = 60000;  // a sample that lies outside the footprint

// Entry i of samples and of present belong to the same frame, so both vectors need the same
// length; 0 in present leaves the sample out.
struct RuleCase {
  const char* name;
  ReduceMethod method;
  std::vector<std::uint16_t> samples;
  std::vector<std::uint8_t> present;
  std::uint16_t expected;
};

TEST(MissingSamples, EachMethodReducesThePresentSamples) {
  const std::vector<std::uint8_t> all9(9, 1);
  // The first case averages 100, 200 and 301 to 200.33, rounded to 200; with the absent samples it
  // would be about 24120. The even median takes the middle two of 10, 20, 50 and 1000, so (20 +
  // 50) / 2 = 35. The clipping case with two present samples falls back to their mean, 150.5,
  // which rounds half to even to 150.
  const std::vector<RuleCase> cases = {
      {"average of three present",
       ReduceMethod::Average,
       {100, M, 200, M, 301},
       {1, 0, 1, 0, 1},
       200},
      {"median of four present, even count",
       ReduceMethod::Median,
       {10, M, 50, 20, 1000, M},
       {1, 0, 1, 1, 1, 0},
       35},
      {"median of one", ReduceMethod::Median, {M, 7, M}, {0, 1, 0}, 7},
      {"sigma clipping below three present takes the mean",
       ReduceMethod::SigmaClipping,
       {100, M, 201, M, M, M, M, M, M},
       {1, 0, 1, 0, 0, 0, 0, 0, 0},
       150},
      {"sigma median clipping of one present",
       ReduceMethod::SigmaMedianClipping,
       {M, M, M, 4321, M, M, M, M},
       {0, 0, 0, 1, 0, 0, 0, 0},
       4321},
      {"sigma clipping of three present clips",
       ReduceMethod::SigmaClipping,
       {100, 100, 40000, M},
       {1, 1, 1, 0},
       100},
      {"sigma median clipping clips the present samples",
       ReduceMethod::SigmaMedianClipping,
       {100, 100, 100, 100, 40000, M, M},
       {1, 1, 1, 1, 1, 0, 0},
       100},
      {"no sample at all is 0", ReduceMethod::SigmaClipping, {M, M, M}, {0, 0, 0}, 0},
      {"no sample at all is 0 for average too", ReduceMethod::Average, {M, M}, {0, 0}, 0},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int frames = int(c.samples.size());
    // One grey pixel; frame-major slab of one position per frame.
    std::vector<std::uint16_t> out = {12345};
    std::vector<std::uint16_t> scratch;
    const std::int64_t empty = ReduceMissingSamples(c.method, c.samples.data(), frames, 1, 1,
                                                    c.present.data(), out.data(), scratch);
    // The output starts at 12345, so an expected 0 for a pixel without samples proves that the
    // reduction wrote it and did not just leave it alone.
    EXPECT_EQ(out[0], c.expected);
    // The return value counts pixels without any sample. There is one pixel here, so it is 1 or 0.
    const bool none = std::count(c.present.begin(), c.present.end(), 0) == frames;
    EXPECT_EQ(empty, none ? 1 : 0);
  }
  // A pixel with every sample present keeps what the kernel gave it.
  std::vector<std::uint16_t> samples = {1, 2, 3, 4, 5, 6, 7, 8, 9}, out = {999}, scratch;
  // The median of these samples would be 5, so a surviving 999 shows that the fully covered pixel
  // was skipped and not reduced again to the same value.
  EXPECT_EQ(ReduceMissingSamples(ReduceMethod::Median, samples.data(), 9, 1, 1, all9.data(),
                                 out.data(), scratch),
            0);
  EXPECT_EQ(out[0], 999);
}

// Frames with ragged footprints (a convex-like covered range per row), a corner no frame
// covers, and a few frames that cover everything.
struct CachedSeries {
  // Both outer vectors are indexed by frame and the inner ones by y * W + x, top row first. A
  // footprint entry is 1 where the frame covers the pixel and 0 elsewhere.
  std::int32_t W = 67, H = 71;
  std::vector<std::vector<Rgb16>> Pixels;
  std::vector<std::vector<std::uint8_t>> Footprints;
};

// The generator is seeded by the argument, so the same frame count and seed give the same series
// and a failure can be repeated.
CachedSeries MakeSeries(int frames, unsigned seed) {
  CachedSeries s;
  std::mt19937 rng(seed);
  // The outlier draw hits 0 once in 31 values on average. Such a sample takes a level unrelated to
  // its surroundings, which gives the clipping methods something to reject; the others stay within
  // 40 of the base.
  std::uniform_int_distribution<int> level(2000, 12000), noise(-40, 40), outlier(0, 30);
  for (int f = 0; f < frames; ++f) {
    std::vector<Rgb16> pixels(std::size_t(s.W) * std::size_t(s.H));
    std::vector<std::uint8_t> footprint(pixels.size(), 1);
    // Frames 1, 5 and so on have no ragged edges, but still lose the top-left corner. With at
    // least two frames, that corner of 4 columns by 5 rows, 20 pixels, is therefore the only area
    // without samples.
    const bool whole = f % 4 == 1;
    const int inset = 1 + f % 5;
    for (std::int32_t y = 0; y < s.H; ++y) {
      // The left edge moves outwards by one column every nine rows. Frame 3 has an inset of 4, so
      // it starts at column 4 in row 0, at 3 in row 9 and at 0 from row 36.
      int first = whole ? 0 : std::max(0, inset - y / 9);
      // The right edge jumps from row to row and cuts off at most 9 columns: frame 0 in row 6 has
      // 12 % 13 - 3 = 9 and ends before column 58.
      int end = whole ? s.W : s.W - std::max(0, (y * (f + 2)) % 13 - 3);
      if (y < 5) first = std::max(first, 4);  // no frame covers the top-left corner
      for (std::int32_t x = 0; x < s.W; ++x) {
        Rgb16& p = pixels[std::size_t(y) * std::size_t(s.W) + std::size_t(x)];
        const int base = 3000 + (x * 37 + y * 11) % 5000;
        auto sample = [&] {
          return std::uint16_t(outlier(rng) == 0 ? level(rng) : base + noise(rng));
        };
        // Braced initialisers are evaluated left to right, so the channels draw in a fixed order.
        // Drawing before the footprint test keeps the random sequence independent of the coverage.
        p = {sample(), sample(), sample()};
        if (x < first || x >= end) {
          footprint[std::size_t(y) * std::size_t(s.W) + std::size_t(x)] = 0;
          p = {0, 0, 0};  // what the resampler leaves outside the footprint
        }
      }
    }
    s.Pixels.push_back(std::move(pixels));
    s.Footprints.push_back(std::move(footprint));
  }
  return s;
}

TEST(MissingSamples, TheRunReducesThePresentSamplesAtAnyThreadCountAndBandSize) {
  const std::vector<const CombineOperation*> ops = {&AverageOperation(), &MedianOperation(),
                                                    &SigmaClippingOperation(),
                                                    &SigmaMedianClippingOperation()};
  const int frames = 9;
  const CachedSeries s = MakeSeries(frames, 5);
  const ToneBand band{0, 65535, 1.0};
  ToneTable tone(band);
  for (const CombineOperation* op : ops) {
    // The two clipping operations are told apart by their minimum frame count. They need the
    // separate rule for pixels that keep fewer than three samples.
    SCOPED_TRACE(op->Name);
    // Expected: the literal reduction over the present samples, by the stated rule.
    const bool clipping = op->FewestFrames > 2;
    ReducePixelFn literal = test::LiteralReducerFor(*op);
    std::vector<Rgb16> expected(std::size_t(s.W) * std::size_t(s.H));
    std::int64_t expectedEmpty = 0;
    for (std::size_t p = 0; p < expected.size(); ++p) {
      std::vector<std::uint16_t> r, g, b;
      for (int f = 0; f < frames; ++f) {
        if (!s.Footprints[std::size_t(f)][p]) continue;
        const Rgb16& v = s.Pixels[std::size_t(f)][p];
        r.push_back(v.R);
        g.push_back(v.G);
        b.push_back(v.B);
      }
      const int n = int(r.size());
      Rgb16 reduced{0, 0, 0};
      if (n == 0) {
        ++expectedEmpty;
      } else {
        // The reducers may reorder or shorten the arrays, which is harmless because r, g and b are
        // rebuilt for each pixel.
        TChannelSamples samples{r.data(), g.data(), b.data()};
        (clipping && n < 3 ? test::LiteralAverage : literal)(samples, n, reduced);
      }
      // Pixels without samples pass through the tone table as well, as black, so the comparison
      // does not assume that 0 stays 0.
      expected[p] = tone.Tone(reduced.R, reduced.G, reduced.B);
    }
    // Guards the test itself: if MakeSeries stopped leaving a corner uncovered, the check of the
    // empty count would prove nothing.
    ASSERT_GT(expectedEmpty, 0);

    for (int threads : {1, 3, 8}) {
      // The small budget is close to one image row of samples in one channel, 67 * 9 = 603, so
      // that the work is cut up very differently from the default.
      for (std::int64_t budget : {DefaultSlabSampleBudget, std::int64_t(700)}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, budget " + std::to_string(budget));
        test::TempDir dir;
        // One slot more than there are frames, because skipping index 2 pushes the last frame to
        // index 9.
        AlignedFrameCache cache(std::size_t(frames) + 1, s.W, s.H);
        // Index 2 is never stored: a frame left out of the run.
        std::vector<std::string> names;
        std::vector<TImgRec> described;
        // Frames 0 and 1 go to slots 0 and 1, and frames 2 to 8 to slots 3 to 9. The names and
        // descriptions still number nine and follow the same order.
        for (int f = 0, index = 0; f < frames; ++f, ++index) {
          if (index == 2) ++index;
          cache.Store(std::size_t(index), s.Pixels[std::size_t(f)], s.Footprints[std::size_t(f)]);
          names.push_back("frame" + std::to_string(index));
          // No file with these names is written, so the size has to be given here; the samples
          // come from the cache.
          TImgRec d;
          d.Width = s.W;
          d.Height = s.H;
          described.push_back(d);
        }
        EngineOptions engine;
        engine.Threads = threads;
        engine.SlabSampleBudget = budget;
        engine.Band = band;
        engine.Aligned = &cache;
        // A count cannot be -1, so a run that never reports its empty pixels fails the comparison
        // below.
        std::int64_t empty = -1;
        engine.EmptyPixels = &empty;
        test::RecordingObserver observer;
        ASSERT_EQ(CombineCheckedFrames(names, described, *op, dir.File("r.tif"), observer, engine),
                  RunOutcome::Done);
        EXPECT_EQ(empty, expectedEmpty);
        ASSERT_EQ(observer.Pixels.size(), expected.size());
        // Differences are counted instead of asserted per pixel, which keeps the output to one
        // line when a whole image is wrong.
        std::size_t differ = 0;
        for (std::size_t p = 0; p < expected.size(); ++p)
          differ += !(observer.Pixels[p] == expected[p]);
        EXPECT_EQ(differ, 0u);
      }
    }
  }
}

// A FITS result as stored: FITS row 1 (the bottom row) first, plane by plane.
std::vector<double> ReadFitsPlanes(const std::filesystem::path& path, long count) {
  // The fill of -1 is a value that neither a mean of unsigned samples nor a count can have, so
  // unread elements stand out in the comparisons.
  std::vector<double> out(std::size_t(count), -1.0);
  fitsfile* file = nullptr;
  int status = 0;
  int anyNull = 0;
  long first[3] = {1, 1, 1};
  // CFITSIO calls do nothing once status is nonzero, so a failure in any step survives to the
  // single check at the end. The read starts at pixel (1, 1, 1) and runs on through rows and
  // planes.
  fits_open_diskfile(&file, path.c_str(), READONLY, &status);
  fits_read_pix(file, TDOUBLE, first, count, nullptr, out.data(), &anyNull, &status);
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path;
  return out;
}

// The linear values and rejection counts of pixels that some frame does not cover come from
// the samples present, as their reduced values do; covered pixels keep the kernel's values.
TEST(MissingSamples, LinearValuesAndRejectionCountsTakeThePresentSamples) {
  // map says whether a rejection map is requested and compared; it is set for the two clipping
  // methods, which are the ones that reject samples.
  struct Case {
    const CombineOperation* op;
    ReduceMethod method;
    bool map;
  };
  const Case cases[] = {{&AverageOperation(), ReduceMethod::Average, false},
                        {&MedianOperation(), ReduceMethod::Median, false},
                        {&SigmaClippingOperation(), ReduceMethod::SigmaClipping, true},
                        {&SigmaMedianClippingOperation(), ReduceMethod::SigmaMedianClipping, true}};
  const int frames = 8;
  const CachedSeries s = MakeSeries(frames, 11);
  const std::size_t pixels = std::size_t(s.W) * std::size_t(s.H);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op->Name);
    const bool clipping =
        c.method == ReduceMethod::SigmaClipping || c.method == ReduceMethod::SigmaMedianClipping;
    // Expected values are stored plane by plane like the file, at ch * pixels + p, but with the
    // top row first.
    std::vector<double> linear(pixels * 3);
    std::vector<int> rejected(pixels * 3);
    std::uint64_t rejectedSum = 0;
    std::size_t edge = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
      for (int ch = 0; ch < 3; ++ch) {
        std::vector<std::uint16_t> present;
        for (int f = 0; f < frames; ++f) {
          if (!s.Footprints[std::size_t(f)][p]) continue;
          const Rgb16& v = s.Pixels[std::size_t(f)][p];
          present.push_back(ch == 0 ? v.R : ch == 1 ? v.G : v.B);
        }
        // Counts pixels that at least one frame does not cover, once per pixel through channel 0.
        // The assertion after the loop makes sure that the series has such pixels.
        edge += ch == 0 && int(present.size()) < frames;
        test::LiteralExtras want;
        // Without samples, want keeps its defaults: value 0 and nothing rejected. LiteralExtrasOf
        // must not be called with an empty vector.
        if (present.empty()) {
        } else if (clipping && present.size() < 3) {
          // Fewer than three samples are averaged without clipping, so these pixels add nothing to
          // the rejection count.
          want = test::LiteralExtrasOf(ReduceMethod::Average, present);
        } else {
          want = test::LiteralExtrasOf(c.method, present);
        }
        linear[std::size_t(ch) * pixels + p] = want.Value;
        rejected[std::size_t(ch) * pixels + p] = want.Rejected;
        rejectedSum += std::uint64_t(want.Rejected);
      }
    }
    ASSERT_GT(edge, 0u);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      test::TempDir dir;
      AlignedFrameCache cache(std::size_t(frames), s.W, s.H);
      std::vector<std::string> names;
      std::vector<TImgRec> described;
      for (int f = 0; f < frames; ++f) {
        cache.Store(std::size_t(f), s.Pixels[std::size_t(f)], s.Footprints[std::size_t(f)]);
        names.push_back("frame" + std::to_string(f));
        TImgRec d;
        d.Width = s.W;
        d.Height = s.H;
        described.push_back(d);
      }
      EngineOptions engine;
      engine.Threads = threads;
      engine.SlabSampleBudget = 900;
      engine.Band = ToneBand{0, 65535, 1.0};
      engine.Aligned = &cache;
      engine.Results.LinearFile = dir.File("linear.fits");
      if (c.map) engine.Results.RejectionMapFile = dir.File("map.fits");
      StackingSummary summary;
      engine.Summary = &summary;
      test::RecordingObserver observer;
      ASSERT_EQ(CombineCheckedFrames(names, described, *c.op, dir.File("r.tif"), observer, engine),
                RunOutcome::Done);
      const std::vector<double> storedLinear =
          ReadFitsPlanes(engine.Results.LinearFile, long(pixels) * 3);
      const std::vector<double> storedMap =
          c.map ? ReadFitsPlanes(engine.Results.RejectionMapFile, long(pixels) * 3)
                : std::vector<double>();
      std::size_t linearDiffer = 0, mapDiffer = 0;
      for (int ch = 0; ch < 3; ++ch)
        for (std::int32_t y = 0; y < s.H; ++y)
          for (std::int32_t x = 0; x < s.W; ++x) {
            const std::size_t p = std::size_t(y) * std::size_t(s.W) + std::size_t(x);
            // The file has the bottom row first, so rows are mirrored: y = 0 is stored row 70 and
            // starts 70 * 67 = 4690 values into its plane.
            const std::size_t stored = std::size_t(ch) * pixels +
                                       std::size_t(s.H - 1 - y) * std::size_t(s.W) + std::size_t(x);
            const std::size_t at = std::size_t(ch) * pixels + p;
            // The expected double is narrowed to float first. A mean such as 601 / 3 has no exact
            // float and would otherwise differ from a correct single-precision value.
            if (storedLinear[stored] != double(float(linear[at]))) {
              // At most five differing positions are printed per result, while the counter goes on
              // to the full total.
              if (linearDiffer++ < 5)
                ADD_FAILURE() << "linear at " << x << "," << y << " ch " << ch << ": "
                              << storedLinear[stored] << " want " << float(linear[at]);
            }
            if (c.map && storedMap[stored] != double(rejected[at])) {
              if (mapDiffer++ < 5)
                ADD_FAILURE() << "rejected at " << x << "," << y << " ch " << ch << ": "
                              << storedMap[stored] << " want " << rejected[at];
            }
          }
      EXPECT_EQ(linearDiffer, 0u);
      EXPECT_EQ(mapDiffer, 0u);
      if (c.map) {
        // The summary counts rejected samples over the three channels together, so one frame can
        // add up to three per pixel in a pass.
        EXPECT_EQ(summary.RejectedSamples, rejectedSum);
      }
    }
  }
}

TEST(MissingSamples, TheCacheRefusesFramesThatDoNotFitInTheTemporaryFolder) {
  // Ten frames of 100 x 100 pixels at 6 bytes, three 16-bit channels, make 600000 bytes. Exactly
  // that much free space must be accepted and one byte less refused.
  const std::uint64_t needed = 100 * 100 * 6 * 10;
  auto cache = [](std::uint64_t free) {
    // The free space comes from the function passed in, so the outcome does not depend on the disk
    // of the machine running the test.
    AlignedFrameCache made(10, 100, 100, [free](const std::filesystem::path&) { return free; });
  };
  EXPECT_THROW(cache(needed - 1), IoError);
  EXPECT_NO_THROW(cache(needed));
}

}  // namespace
}  // namespace framestack
