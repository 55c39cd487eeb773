// The combine runs with their alignment phase: stars stay round on a rotated, dithered
// series, a disk's limb stays sharp, frames that cannot be aligned are named and left out,
// Cancel works while the frames are aligned, and the result does not depend on the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "StarField.h"
#include "core/base/Messages.h"
#include "core/run/StackingRun.h"
#include "core/io/IOGraphics.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;

// Runs StackingRun end to end on synthetic frames written to a temporary folder and judges it by
// the files, messages and progress calls it leaves. Frame 0 of a star series is drawn with the
// identity matrix, so a star's sky coordinates are also its pixel position in the aligned result.
// A series goes through Aligning's options and StackingRun, then ReadResult and Measure compare
// the output with the known stars. Two tests repeat the run with alignment off, to show that their
// limits tell a sharp stack from a smeared one. The helpers use kW as the row length, so they fit
// only results of this size.
constexpr int kW = 240, kH = 180;

class Observer : public RunObserver {
 public:
  // The default of -1 never cancels. A value of 2 asks for cancellation from the moment two frames
  // are reported aligned.
  explicit Observer(int cancelAtAlignedFrame = -1) : cancelAt_(cancelAtAlignedFrame) {}
  void AlignmentProgress(int done, int total) override {
    aligned = done;
    frames = total;
    ++alignmentCalls;
  }
  void StripFinished(const ResultStrip&) override { ++strips; }
  bool CancelRequested() override { return cancelAt_ >= 0 && aligned >= cancelAt_; }
  // Atomic because CancelRequested reads it while the run may be using several threads; the plain
  // counters below are read by the tests only after StackingRun has returned.
  std::atomic<int> aligned{0};
  int frames = 0;
  int alignmentCalls = 0;
  int strips = 0;

 private:
  int cancelAt_;
};

// Dithered frames of one field, rotated anywhere (one mirrored), and optionally one frame
// of another field at the end. Returns the paths and the sky.
struct Series {
  std::vector<std::string> Frames;
  std::vector<test::SkyStar> Sky;
};

Series WriteStarSeries(const test::TempDir& dir, int count, bool withStranger) {
  Series s;
  // The sky reaches 100 px past the frame on every side so that turned frames have stars in their
  // corners too. Half the diagonal of 240 x 180 is 150 px, so a frame turned about its centre can
  // reach 60 px above or below the reference.
  s.Sky = test::RandomSky(160, -100, -100, kW + 100, kH + 100, 11);
  for (int i = 0; i < count; ++i) {
    // Frame 0 stays untransformed as the reference. The others differ in turn, scale and shift:
    // frame 2 gets 94 and 1.004, frame 3 gets 141 and 0.996 and is the mirrored one.
    const AffineMatrix m =
        i == 0 ? AffineMatrix{}
               : test::Similarity(kW, kH, 47.0 * i, 1.0 + 0.004 * (i % 3 - 1), 7.0 * std::sin(i),
                                  6.0 * std::cos(1.7 * i), i == 3);
    const std::string name = dir.File("f" + std::to_string(i) + ".tif");
    SaveImageToTIFF(test::ToRgb(test::RenderSky(s.Sky, m, kW, kH, 25.0, 100 + i)).data(), kW, kH,
                    name);
    s.Frames.push_back(name);
  }
  // The stranger comes from another seed and goes last, so its index equals count and the indices
  // of the real frames do not move.
  if (withStranger) {
    const auto other = test::RandomSky(150, 0, 0, kW, kH, 99);
    const std::string name = dir.File("stranger.tif");
    SaveImageToTIFF(test::ToRgb(test::RenderSky(other, {}, kW, kH, 25.0, 7)).data(), kW, kH, name);
    s.Frames.push_back(name);
  }
  return s;
}

// Tests change single fields of these options afterwards, so two runs compared with each other
// differ only in what is being tested.
StackingOptions Aligning(AlignMethod method, int threads = 0) {
  StackingOptions options;
  options.Threads = threads;
  options.Mode = BandMode::Custom;
  options.Band = {1000, 41000, 1.0};  // linear, the sky level at 0
  options.Alignment.Enabled = true;
  options.Alignment.Align.Method = method;
  return options;
}

std::vector<Rgb16> ReadResult(const std::string& path) {
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, false);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void. A
  // failed load is recorded and the conversion below still runs.
  EXPECT_TRUE(image.Loaded) << path;
  return FrameToRgb16(image, buffer);
}

// Centroid and second moments of the result around a star, above the window's edge level.
struct Profile {
  // X and Y hold weighted sums until the first pass of Measure divides them by Flux. Major and
  // Minor are standard deviations along the star's long and short axes, whatever their direction.
  double X = 0, Y = 0, Major = 0, Minor = 0, Flux = 0;
};
// Takes an 11 x 11 window around the rounded position, without bounds checks, so the star must lie
// at least 5 px inside the image. With no flux above the background, the moments divide 0 by 0 and
// Major is NaN, which fails a less-than check.
Profile Measure(const std::vector<Rgb16>& image, double cx, double cy) {
  const int r = 5, x0 = int(std::lround(cx)), y0 = int(std::lround(cy));
  std::vector<double> edge;
  for (int y = y0 - r; y <= y0 + r; ++y)
    for (int x = x0 - r; x <= x0 + r; ++x)
      if (std::abs(x - x0) == r || std::abs(y - y0) == r)
        edge.push_back(image[std::size_t(y) * kW + std::size_t(x)].G);
  // The median of the 40 border pixels is the background; unlike a mean, it is hardly moved by a
  // few bright pixels from a neighbour.
  std::nth_element(edge.begin(), edge.begin() + long(edge.size() / 2), edge.end());
  const double background = edge[edge.size() / 2];
  Profile p;
  double sxx = 0, syy = 0, sxy = 0;
  // Two passes, because the second moments are taken about the centroid, which is known only once
  // the first pass has summed the inner 9 x 9 pixels.
  for (int pass = 0; pass < 2; ++pass) {
    for (int y = y0 - r + 1; y < y0 + r; ++y) {
      for (int x = x0 - r + 1; x < x0 + r; ++x) {
        const double v =
            std::max(0.0, double(image[std::size_t(y) * kW + std::size_t(x)].G) - background);
        if (pass == 0) {
          p.Flux += v;
          p.X += v * x;
          p.Y += v * y;
        } else {
          sxx += v * (x - p.X) * (x - p.X);
          syy += v * (y - p.Y) * (y - p.Y);
          sxy += v * (x - p.X) * (y - p.Y);
        }
      }
    }
    if (pass == 0 && p.Flux > 0) {
      p.X /= p.Flux;
      p.Y /= p.Flux;
    }
  }
  sxx /= p.Flux;
  syy /= p.Flux;
  sxy /= p.Flux;
  // Eigenvalues of the 2 x 2 covariance matrix, so a diagonal trail counts as well as a horizontal
  // one. With sxx = syy = 2.5 and sxy = 1.5, mean is 2.5 and diff 1.5, giving Major 2 and Minor 1,
  // although sxx and syy are equal.
  const double mean = (sxx + syy) / 2, diff = std::sqrt((sxx - syy) * (sxx - syy) / 4 + sxy * sxy);
  p.Major = std::sqrt(mean + diff);
  // Rounding can bring mean - diff slightly below zero for a very thin profile, and the square
  // root would then be NaN.
  p.Minor = std::sqrt(std::max(0.0, mean - diff));
  return p;
}

// Bright stars well inside the reference frame with no neighbour close by.
std::vector<test::SkyStar> IsolatedBrightStars(const std::vector<test::SkyStar>& sky) {
  std::vector<test::SkyStar> chosen;
  for (const test::SkyStar& s : sky) {
    // The 20 px margin also keeps Measure's window, which reaches 5 px out, inside the image.
    if (s.Peak < 5000 || s.X < 20 || s.Y < 20 || s.X > kW - 20 || s.Y > kH - 20) continue;
    bool alone = true;
    // Faint stars and stars near the edge count as neighbours too. The star itself is skipped by
    // address, so both loops must take references into the same vector. The window's corners are
    // about 7 px from its centre, so a neighbour 10 px away is centred outside it.
    for (const test::SkyStar& o : sky)
      if (&o != &s && std::hypot(o.X - s.X, o.Y - s.Y) < 10) alone = false;
    if (alone) chosen.push_back(s);
  }
  return chosen;
}

TEST(AlignedCombine, SigmaClippingOnARotatedDitheredSeriesGivesRoundStarsInPlace) {
  test::TempDir dir;
  const Series series = WriteStarSeries(dir, 9, false);
  const auto stars = IsolatedBrightStars(series.Sky);
  // Without this minimum the loop over the stars could pass by checking nothing, and the limit of
  // half the stars at the end would mean little.
  ASSERT_GE(stars.size(), 5u);
  Observer observer;
  ASSERT_EQ(StackingRun(series.Frames, SigmaClippingOperation(), dir.File("out"), observer,
                        Aligning(AlignMethod::Stars)),
            RunOutcome::Done);
  EXPECT_EQ(observer.frames, 9);
  EXPECT_EQ(observer.aligned.load(), 9);
  const auto result = ReadResult(dir.File("out/SigmaClippingResult.tif"));
  for (const test::SkyStar& s : stars) {
    SCOPED_TRACE("star at " + std::to_string(s.X) + ", " + std::to_string(s.Y));
    const Profile p = Measure(result, s.X, s.Y);
    EXPECT_GT(p.Flux, 0.0);
    EXPECT_NEAR(p.X, s.X, 0.2);
    EXPECT_NEAR(p.Y, s.Y, 0.2);
    // Round, and about as wide as the star itself (a trail or a double would not be).
    EXPECT_LT(p.Major / p.Minor, 1.2);
    // The limit grows with the star's own width: a Sigma of 1.2 allows up to 1.92.
    EXPECT_LT(p.Major, s.Sigma * 1.35 + 0.3);
  }

  // The unaligned series smears the same stars out.
  Observer plain;
  StackingOptions unaligned = Aligning(AlignMethod::Stars);
  unaligned.Alignment.Enabled = false;
  ASSERT_EQ(
      StackingRun(series.Frames, SigmaClippingOperation(), dir.File("plain"), plain, unaligned),
      RunOutcome::Done);
  const auto smeared = ReadResult(dir.File("plain/SigmaClippingResult.tif"));
  int sharp = 0;
  for (const test::SkyStar& s : stars) {
    const Profile p = Measure(smeared, s.X, s.Y);
    // Flux is tested first, so an empty window counts as not sharp and its NaN width is never
    // used.
    sharp += p.Flux > 0 && std::hypot(p.X - s.X, p.Y - s.Y) < 0.2 && p.Major / p.Minor < 1.2;
  }
  // Some stars may look sharp by chance, hence fewer than half instead of none: with 5 stars, at
  // most 1.
  EXPECT_LT(sharp, int(stars.size()) / 2);
}

TEST(AlignedCombine, TheSameResultAtOneAndManyThreads) {
  test::TempDir dir;
  const Series series = WriteStarSeries(dir, 8, false);
  for (int threads : {1, 7}) {
    Observer observer;
    ASSERT_EQ(StackingRun(series.Frames, SigmaMedianClippingOperation(),
                          dir.File("t" + std::to_string(threads)), observer,
                          Aligning(AlignMethod::Stars, threads)),
              RunOutcome::Done);
  }
  // Whole files are compared, so a single differing bit in a sample fails the test; no tolerance
  // hides an order of summation that depends on the threads.
  EXPECT_EQ(test::ReadBytes(dir.File("t1/SigmaMedianClippingResult.tif")),
            test::ReadBytes(dir.File("t7/SigmaMedianClippingResult.tif")));
}

// A grey frame's aligned samples are kept as one channel: the result is the one its RGB copy
// (R = G = B) gives, byte for byte, with rotations, a scale, a mirrored frame, a frame of
// another size (its footprint missing samples at the edges) and at any thread count.
TEST(AlignedCombine, GreyFramesGiveTheResultOfTheirRgbCopies) {
  test::TempDir dir;
  const auto sky = test::RandomSky(160, -100, -100, kW + 100, kH + 100, 23);
  std::vector<std::string> grey, rgb;
  for (int i = 0; i < 9; ++i) {
    // Frame 5 is 270 x 160 against the reference's 240 x 180, wider but lower.
    const int w = i == 5 ? kW + 30 : kW, h = i == 5 ? kH - 20 : kH;
    const AffineMatrix m =
        i == 0 ? AffineMatrix{}
               : test::Similarity(w, h, 53.0 * i, 1.0 + 0.005 * (i % 3 - 1), 6.0 * std::sin(i),
                                  5.0 * std::cos(1.3 * i), i == 2);
    const std::vector<Rgb16> pixels = test::ToRgb(test::RenderSky(sky, m, w, h, 25.0, 60 + i));
    std::vector<std::uint16_t> samples(pixels.size());
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = pixels[k].G;
    // Both files are written from the same 16-bit samples, so a difference between the results can
    // come only from how one and three channels are handled.
    grey.push_back(dir.File("g" + std::to_string(i) + ".tif"));
    SaveGreyImageToTIFF(samples.data(), w, h, grey.back());
    rgb.push_back(dir.File("c" + std::to_string(i) + ".tif"));
    SaveImageToTIFF(pixels.data(), w, h, rgb.back());
  }
  auto run = [&](const std::vector<std::string>& frames, int threads, const std::string& out) {
    Observer observer;
    EXPECT_EQ(StackingRun(frames, SigmaClippingOperation(), dir.File(out), observer,
                          Aligning(AlignMethod::Stars, threads)),
              RunOutcome::Done);
    EXPECT_EQ(observer.aligned.load(), 9);
    return test::ReadBytes(dir.File(out + "/SigmaClippingResult.tif"));
  };
  const auto fromRgb = run(rgb, 1, "c1");
  // Two empty reads would compare equal, so the reference bytes must exist before the grey runs
  // are held against them.
  ASSERT_FALSE(fromRgb.empty());
  EXPECT_EQ(run(grey, 1, "g1"), fromRgb);
  EXPECT_EQ(run(grey, 7, "g7"), fromRgb);
}

TEST(AlignedCombine, PhaseAlignmentKeepsTheLimbOfShiftedDisksSharp) {
  test::TempDir dir;
  constexpr int kSize = 128;
  // Frame 0 is unshifted. The fractional shifts mean that moving by whole pixels would not line
  // the disks up.
  const double shifts[][2] = {{0, 0}, {5.3, -3.7}, {-6.25, 2.5}, {2.8, 6.1}, {-4.4, -5.9}};
  std::vector<std::string> frames;
  for (int i = 0; i < 5; ++i) {
    const std::string name = dir.File("d" + std::to_string(i) + ".tif");
    SaveImageToTIFF(test::ToRgb(test::Disk(kSize, shifts[i][0], shifts[i][1], 10 + i)).data(),
                    kSize, kSize, name);
    frames.push_back(name);
  }
  // The steepest step of the limb on the row through the centre.
  auto limbStep = [&](const std::string& path) {
    TImgRec image;
    PixelBuffer buffer;
    LoadAndTransformImage(path, image, buffer, 16, true, false);
    const auto pixels = FrameToRgb16(image, buffer);
    const std::size_t row = std::size_t(kSize / 2) * kSize;
    double steepest = 0;
    // Only the left half of the row is scanned, where the limb rises from sky to disk; falling
    // steps are negative and never beat the initial 0.
    for (int x = 0; x + 1 < kSize / 2; ++x)
      steepest = std::max(steepest, double(pixels[row + std::size_t(x) + 1].G) -
                                        double(pixels[row + std::size_t(x)].G));
    return steepest;
  };
  StackingOptions options = Aligning(AlignMethod::Phase);
  // The results are compared with the pixel steps of an input frame, so the band spans the full
  // 16-bit range; Aligning's narrower band would change the steps in the results alone.
  options.Band = {0, 65535, 1.0};
  Observer observer;
  ASSERT_EQ(StackingRun(frames, AverageOperation(), dir.File("a"), observer, options),
            RunOutcome::Done);
  options.Alignment.Enabled = false;
  Observer plain;
  ASSERT_EQ(StackingRun(frames, AverageOperation(), dir.File("p"), plain, options),
            RunOutcome::Done);
  const double single = limbStep(frames[0]);
  // Both limits are relative to one unstacked frame: if its steepest step is 1000, the aligned
  // average must exceed 800 and the plain one stay below 600.
  EXPECT_GT(limbStep(dir.File("a/AverageResult.tif")), 0.8 * single);
  EXPECT_LT(limbStep(dir.File("p/AverageResult.tif")), 0.6 * single);
}

TEST(AlignedCombine, AFrameThatCannotBeAlignedIsNamedAndLeftOut) {
  test::TempDir dir;
  const Series series = WriteStarSeries(dir, 8, true);
  const std::string stranger = series.Frames.back();
  {
    // The block ends this capture before the refusal cases open their own.
    ScopedMessageCapture messages;
    Observer observer;
    StackingOptions options = Aligning(AlignMethod::Stars);
    options.Alignment.TransformsFile = dir.File("json/t.json");
    ASSERT_EQ(
        StackingRun(series.Frames, SigmaClippingOperation(), dir.File("out"), observer, options),
        RunOutcome::Done);
    const auto texts = messages.Messages();
    ASSERT_EQ(texts.size(), 1u);
    // rfind with position 0 can match only at the start, so the message has to begin with the
    // frame's path.
    EXPECT_EQ(texts[0].rfind(stranger + ": not aligned: ", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("left out"), std::string::npos) << texts[0];
    const auto list = nlohmann::json::parse(std::ifstream(dir.File("json/t.json")));
    // The left-out frame keeps its entry, so list indices match the input order: 8 is the
    // stranger, 3 the mirrored frame, 0 the reference with the identity matrix.
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[8]["frame"], stranger);
    EXPECT_FALSE(list[8]["aligned"].get<bool>());
    EXPECT_FALSE(list[8]["reason"].get<std::string>().empty());
    EXPECT_TRUE(list[3]["aligned"].get<bool>());
    EXPECT_EQ(list[0]["matrix"], nlohmann::json::parse("[[1,0,0],[0,1,0]]"));
  }
  struct Refusal {
    const char* name;
    std::vector<std::string> frames;
    bool strict;
    const char* message;
  };
  // Dropping frame 0 leaves seven frames of the field and the stranger, with frame 1 now first.
  // Seven aligned frames are refused here while eight were enough above, so the pair pins down the
  // minimum for this operation.
  std::vector<std::string> sevenAndStranger(series.Frames.begin() + 1, series.Frames.end());
  const Refusal refusals[] = {
      {"strict", series.Frames, true, "Not every frame could be aligned"},
      {"too few left", sevenAndStranger, false, "7 of 8 frames could be aligned"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ScopedMessageCapture messages;
    Observer observer;
    StackingOptions options = Aligning(AlignMethod::Stars);
    options.Alignment.Strict = r.strict;
    options.Alignment.TransformsFile = dir.File("refused/t.json");
    EXPECT_EQ(
        StackingRun(r.frames, SigmaClippingOperation(), dir.File("refused"), observer, options),
        RunOutcome::Refused);
    const auto texts = messages.Messages();
    ASSERT_FALSE(texts.empty());
    // Only the last message is checked, since the stranger may already have been reported before
    // the refusal.
    EXPECT_NE(texts.back().find(r.message), std::string::npos) << texts.back();
    EXPECT_EQ(observer.strips, 0);
    // The transforms file was to go into this folder as well, so its absence shows that a refused
    // run wrote neither a result nor the JSON. Both cases share the folder, so one left by the
    // first would fail the second.
    EXPECT_FALSE(fs::exists(dir.Path() / "refused"));
  }
}

TEST(AlignedCombine, CancelWhileAligningWritesNothing) {
  test::TempDir dir;
  const Series series = WriteStarSeries(dir, 8, false);
  Observer observer(2);
  StackingOptions options = Aligning(AlignMethod::Stars, 2);
  options.Alignment.TransformsFile = dir.File("out/t.json");
  EXPECT_EQ(StackingRun(series.Frames, AverageOperation(), dir.File("out"), observer, options),
            RunOutcome::Cancelled);
  // Less than 8 rather than exactly 2, because a frame already in work on the other thread may
  // still be finished and reported after the request.
  EXPECT_LT(observer.aligned.load(), 8);
  EXPECT_EQ(observer.strips, 0);
  EXPECT_FALSE(fs::exists(dir.Path() / "out" / "AverageResult.tif"));
  EXPECT_FALSE(fs::exists(dir.Path() / "out" / "t.json"));
}

}  // namespace
}  // namespace framestack
