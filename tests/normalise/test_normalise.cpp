/*
 * Runs the whole normalisation on small frames written to a temporary folder and reads the results
 * back from disk. The expected numbers follow from one rule: the reference frame, at index n / 2
 * of the list, supplies a background from the medians of its 10 x 10 blocks, and each output
 * sample is the input minus that background plus 3500, clamped to 16 bits. A test typically writes
 * frames, captures messages, calls NormaliseRun with an observer, then checks the outcome, the
 * messages, the progress and the files. Other tests cover refusals, cancelling, a failure part
 * way, output names and the counted median.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "NormaliseFrames.h"
#include "core/base/Messages.h"
#include "core/normalise/Normalise.h"
#include "core/run/NormaliseRun.h"
#include "core/stats/FunUnit.h"
#include "core/write/TIFFWriter.h"
#include "lib/FrameWriters.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::LoadedFrame;
using test::LoadFrame;
using test::TempDir;
using test::WriteGreyFrame;
namespace fs = std::filesystem;

// Records what the run reports; asks to cancel once cancelAtProgress has been reported.
class RecordingObserver : public RunObserver {
 public:
  // With the default -1 the observer never asks to cancel; a threshold of 0 would cancel from the
  // first report on.
  explicit RecordingObserver(int cancelAtProgress = -1) : cancelAt_(cancelAtProgress) {}
  void RunStarted(std::int32_t width, std::int32_t height) override {
    width_ = width;
    height_ = height;
  }
  void Progress(int percent) override { progress.push_back(percent); }
  bool CancelRequested() override {
    return cancelAt_ >= 0 && !progress.empty() && progress.back() >= cancelAt_;
  }
  std::vector<int> progress;
  // These stay 0 if the run ends before it reports its start.
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;

 private:
  int cancelAt_;
};

// Every sample of every channel of a normalised frame equals expected.
::testing::AssertionResult AllSamplesAre(const LoadedFrame& frame, std::uint16_t expected) {
  // LoadFrame returns a frame with 0 channels when the file cannot be loaded, so a missing output
  // fails here instead of passing through an empty loop.
  if (frame.Channels != 3) return ::testing::AssertionFailure() << "channels " << frame.Channels;
  for (std::size_t i = 0; i < frame.Samples.size(); ++i)
    if (frame.Samples[i] != expected)
      return ::testing::AssertionFailure() << "sample " << i << " is " << frame.Samples[i];
  return ::testing::AssertionSuccess();
}

// Flat grey frames, frame i at level 1000 + 100 i: every output of frame j is
// 3500 + 100 (j - reference), which names the reference; the gauge counts the frames.
struct SeriesCase {
  int frames;
  // Index into the list, frames / 2 rounded down: 4 frames give 2, 5 frames also give 2.
  int reference;
  // A 0 at the start, then one report after each frame, rounded to nearest: two of three frames is
  // 66.7 and is reported as 67.
  std::vector<int> progress;
};

class ReferenceAndProgress : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(ReferenceAndProgress, LaterMiddleFrameIsReferenceAndGaugeCountsFrames) {
  const SeriesCase& c = GetParam();
  TempDir dir;
  ScopedMessageCapture messages;
  std::vector<std::string> frames;
  for (int i = 0; i < c.frames; ++i) {
    frames.push_back(dir.File("f" + std::to_string(i) + ".tif"));
    WriteGreyFrame(frames.back(), 20, 10, [i](int, int) { return 1000 + 100 * i; });
  }
  RecordingObserver observer;
  ASSERT_EQ(NormaliseRun(frames, dir.Path() / "out", observer), RunOutcome::Done);
  EXPECT_TRUE(messages.Messages().empty());
  EXPECT_EQ(observer.progress, c.progress);
  for (int j = 0; j < c.frames; ++j) {
    LoadedFrame out = LoadFrame((dir.Path() / "out" / ("f" + std::to_string(j) + ".tif")).string());
    EXPECT_EQ(out.Width, 20);
    EXPECT_EQ(out.Height, 10);
    // With 4 frames the reference level is 1200, so frame 0 gives 1000 - 1200 + 3500 = 3300 and
    // frame 3 gives 1300 - 1200 + 3500 = 3600. A different reference would shift every output by a
    // multiple of 100.
    EXPECT_TRUE(AllSamplesAre(out, std::uint16_t(3500 + 100 * (j - c.reference)))) << "frame " << j;
  }
}

// Four frames stand for list items 3, 5, 8 and 9 selected: the reference is the third (8).
INSTANTIATE_TEST_SUITE_P(Counts, ReferenceAndProgress,
                         ::testing::Values(SeriesCase{2, 1, {0, 50, 100}},
                                           SeriesCase{3, 1, {0, 33, 67, 100}},
                                           SeriesCase{4, 2, {0, 25, 50, 75, 100}},
                                           SeriesCase{5, 2, {0, 20, 40, 60, 80, 100}}),
                         [](const auto& info) {
                           return std::to_string(info.param.frames) + "Frames";
                         });

TEST(NormaliseRun, FewerThanTwoFramesAreRefusedAndNothingIsWritten) {
  TempDir dir;
  const std::string only = dir.File("only.tif");
  // The single frame is a real, readable file, so the refusal can only come from the count.
  WriteGreyFrame(only, 20, 10, [](int, int) { return 1000; });
  for (const std::vector<std::string>& frames :
       {std::vector<std::string>{}, std::vector<std::string>{only}}) {
    // Created inside the loop so that each case starts with no captured messages.
    ScopedMessageCapture messages;
    RecordingObserver observer;
    EXPECT_EQ(NormaliseRun(frames, dir.Path() / "out", observer), RunOutcome::Refused);
    EXPECT_EQ(messages.Messages(), std::vector<std::string>{"Oznacte prosim alespon dva soubory."});
    EXPECT_EQ(observer.progress, std::vector<int>{0});
    EXPECT_FALSE(fs::exists(dir.Path() / "out"));
  }
}

// Blocks have whole-pixel sizes: 3605 / 10 = 360 and 2403 / 10 = 240, so the output is 3600 x 2400
// and five columns and three rows fall away. If one of those 60000 samples were kept it would come
// out as 62500 instead of 3500.
TEST(NormaliseRun, LastColumnsAndRowsOutsideTheBlocksAreDropped) {
  TempDir dir;
  ScopedMessageCapture messages;
  std::vector<std::string> frames{dir.File("a.tif"), dir.File("b.tif")};
  // Flat 1000 inside the blocks; what lies outside them must not reach the output.
  for (const std::string& frame : frames)
    WriteGreyFrame(frame, 3605, 2403,
                   [](int x, int y) { return x >= 3600 || y >= 2400 ? 60000 : 1000; });
  RecordingObserver observer;
  ASSERT_EQ(NormaliseRun(frames, dir.Path() / "out", observer), RunOutcome::Done);
  EXPECT_EQ(observer.width_, 3600);
  EXPECT_EQ(observer.height_, 2400);
  for (const char* name : {"a.tif", "b.tif"}) {
    LoadedFrame out = LoadFrame((dir.Path() / "out" / name).string());
    EXPECT_EQ(out.Width, 3600);
    EXPECT_EQ(out.Height, 2400);
    EXPECT_TRUE(AllSamplesAre(out, 3500)) << name;
  }
}

TEST(NormaliseRun, SubtractionClampsAtZeroAnd65535PerChannel) {
  TempDir dir;
  ScopedMessageCapture messages;
  constexpr int W = 20, H = 10;
  // Reference backgrounds: R 4000 (output = sample - 500), G 1000 (sample + 2500), B 2500.
  std::vector<Rgb16> reference(W * H, Rgb16{4000, 1000, 2500});
  // Values sit on both sides of each limit. In red, 499 would give -1 and becomes 0, while 501
  // gives 1. In green, 63035 gives exactly 65535, and 65535 would give 68035 and is clamped.
  struct Probe {
    std::uint16_t r, g;
    std::uint16_t expectedR, expectedG;
  };
  const std::vector<Probe> probes{{0, 63034, 0, 65534},   {499, 63035, 0, 65535},
                                  {500, 65535, 0, 65535}, {501, 1000, 1, 3500},
                                  {4000, 0, 3500, 2500},  {65535, 62000, 65035, 64500}};
  std::vector<Rgb16> frame(W * H, Rgb16{4000, 1000, 2500});
  // Probes are spread 7 pixels apart: number 3 is at index 21, which is x = 1, y = 1 in a frame 20
  // wide.
  for (std::size_t i = 0; i < probes.size(); ++i)
    frame[i * 7] = Rgb16{probes[i].r, probes[i].g, 2500};
  // The order matters: of two frames the second is the reference, so the probes in the first
  // cannot influence the background.
  const std::string first = dir.File("first.tif"), second = dir.File("second.tif");
  SaveImageToTIFF(frame.data(), W, H, first);
  SaveImageToTIFF(reference.data(), W, H, second);
  RecordingObserver observer;
  ASSERT_EQ(NormaliseRun({first, second}, dir.Path() / "out", observer), RunOutcome::Done);
  LoadedFrame out = LoadFrame((dir.Path() / "out" / "first.tif").string());
  ASSERT_EQ(out.Channels, 3);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const int x = int(i * 7) % W, y = int(i * 7) / W;
    EXPECT_EQ(out.At(x, y, 0), probes[i].expectedR) << "R sample " << probes[i].r;
    EXPECT_EQ(out.At(x, y, 1), probes[i].expectedG) << "G sample " << probes[i].g;
    // Blue is 2500 at every probe, so clamping in red or green must not spill into it.
    EXPECT_EQ(out.At(x, y, 2), 3500);
  }
  EXPECT_TRUE(AllSamplesAre(LoadFrame((dir.Path() / "out" / "second.tif").string()), 3500));
}

// A frame flat inside each block, at very different levels: the map, scaled to the frame,
// meets each block's median at the block's top-left pixel.
struct SizeCase {
  int width, height;
};

class ScaledLookup : public ::testing::TestWithParam<SizeCase> {};

// Pixel q * bw scales to map column q * bw * 3600 / (10 * bw) = 360 q, where the inverse transform
// meets the block's median. Between those points the map follows the transform's curve and not the
// block levels, so only the top-left pixels have a known result.
TEST_P(ScaledLookup, BlockTopLeftPixelsComeOutAtBackgroundLevel) {
  const auto [W, H] = GetParam();
  const int bw = W / 10, bh = H / 10;
  auto level = [bw, bh](int x, int y) {
    // The cap at 9 puts pixels beyond the tenth block into the last one. Sizes that are multiples
    // of ten, as here, never reach it.
    const int p = std::min(y / bh, 9), q = std::min(x / bw, 9);
    // Levels run from 2000 to 15500, and blocks side by side or one above the other differ by at
    // least 4500, so a lookup in the wrong block is far outside the tolerance of 1.
    return 2000 + 1500 * ((p * 3 + q * 7) % 10);
  };
  TempDir dir;
  ScopedMessageCapture messages;
  const std::vector<std::string> frames{dir.File("a.tif"), dir.File("b.tif")};
  for (const std::string& frame : frames) WriteGreyFrame(frame, W, H, level);
  RecordingObserver observer;
  ASSERT_EQ(NormaliseRun(frames, dir.Path() / "out", observer), RunOutcome::Done);
  LoadedFrame out = LoadFrame((dir.Path() / "out" / "a.tif").string());
  ASSERT_EQ(out.Width, 10 * bw);
  ASSERT_EQ(out.Height, 10 * bh);
  for (int p = 0; p < 10; ++p)
    for (int q = 0; q < 10; ++q)
      for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(out.At(q * bw, p * bh, channel), 3500, 1) << "block " << p << "," << q;
}

// Smaller than the map, and wider than it (no map entry may be read past its row).
INSTANTIATE_TEST_SUITE_P(Sizes, ScaledLookup,
                         ::testing::Values(SizeCase{200, 100}, SizeCase{3610, 20}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

TEST(NormaliseRun, CancelAfterSecondOfFiveKeepsTwoFrames) {
  TempDir dir;
  ScopedMessageCapture messages;
  std::vector<std::string> frames;
  for (int i = 0; i < 5; ++i) {
    frames.push_back(dir.File("f" + std::to_string(i) + ".tif"));
    WriteGreyFrame(frames.back(), 20, 10, [](int, int) { return 1000; });
  }
  RecordingObserver observer(40);  // Cancel pressed while the second frame is processed.
  // The report of 40 comes after the second frame is done, so the request is first seen with two
  // outputs on disk. The reference, f2, is needed for both but is not written itself.
  EXPECT_EQ(NormaliseRun(frames, dir.Path() / "out", observer), RunOutcome::Cancelled);
  EXPECT_EQ(observer.progress, (std::vector<int>{0, 20, 40}));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(fs::exists(dir.Path() / "out" / ("f" + std::to_string(i) + ".tif")), i < 2) << i;
  EXPECT_TRUE(messages.Messages().empty());
}

// Block medians are counted, not selected; they must be ArrayMedian's values.
TEST(CountedMedian, AgreesWithArrayMedian) {
  // The pairs 1,2 then 2,3 then 3,4 have medians ending in one half, which shows how each function
  // rounds. The sum of 65535 and 65534 does not fit in 16 bits, and 0 with 65535 puts the two
  // middle values at opposite ends of the counts.
  std::vector<std::vector<std::uint16_t>> arrays{{5},          {7, 7, 7, 7},   {9, 1, 5},
                                                 {1, 2},       {2, 3},         {3, 4},
                                                 {4, 1, 3, 2}, {65535, 65534}, {0, 65535}};
  // A fixed seed makes the arrays the same on every run. The unsigned arithmetic wraps modulo
  // 2^32, which is well defined.
  std::uint32_t state = 12345;
  for (int n = 1; n <= 60; ++n) {
    std::vector<std::uint16_t> a(static_cast<std::size_t>(n));
    for (auto& v : a) {
      state = state * 1664525u + 1013904223u;
      // The upper 16 bits are used because the low bits of such a generator repeat after short
      // periods. Every third length draws only from 0 to 3, so several equal values meet at the
      // middle.
      v = std::uint16_t(n % 3 == 0 ? (state >> 16) % 4 : state >> 16);  // some with many ties
    }
    arrays.push_back(a);
  }
  // Each array is taken by value and counted before ArrayMedian receives a pointer it can write
  // through, so the counts do not depend on what happens to the order.
  for (std::vector<std::uint16_t> a : arrays) {
    std::vector<std::uint32_t> counts(65536);
    for (std::uint16_t v : a) ++counts[v];
    const std::uint16_t counted = CountedMedian(counts, a.size());
    EXPECT_EQ(counted, ArrayMedian(a.data(), int(a.size()))) << "n " << a.size();
  }
}

// Only the last extension decides, in any letter case, and .act counts as TIFF; the folder part is
// dropped. For other types the suffix is appended, not swapped in, so m31.png and m31.fits would
// not end up with the same output name.
TEST(NormalisedFileName, TiffNamesStayOthersGetTif) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"frame.tif", "frame.tif"},           {"dir/frame.TIFF", "frame.TIFF"},
      {"frame.Act", "frame.Act"},           {"frame.fits", "frame.fits.tif"},
      {"/data/m31.png", "m31.png.tif"},     {"sun.jpg", "sun.jpg.tif"},
      {"raw/header.bif", "header.bif.tif"}, {"frame.tif.fits", "frame.tif.fits.tif"},
  };
  for (const auto& [frame, expected] : cases)
    EXPECT_EQ(NormalisedFileName(frame), expected) << frame;
}

TEST(NormaliseRun, ActFrameKeepsItsNameAndFramesFromOtherFoldersMeetInOne) {
  TempDir dir;
  ScopedMessageCapture messages;
  fs::create_directories(dir.Path() / "one");
  fs::create_directories(dir.Path() / "two");
  const std::vector<std::string> frames{dir.File("one/a.act"), dir.File("two/b.tif")};
  for (const std::string& frame : frames)
    WriteGreyFrame(frame, 20, 10, [](int, int) { return 1000; });
  RecordingObserver observer;
  // Neither "out" nor "deeper" exists yet, so the run has to create both levels.
  ASSERT_EQ(NormaliseRun(frames, dir.Path() / "out" / "deeper", observer), RunOutcome::Done);
  EXPECT_TRUE(AllSamplesAre(LoadFrame((dir.Path() / "out" / "deeper" / "a.act").string()), 3500));
  EXPECT_TRUE(AllSamplesAre(LoadFrame((dir.Path() / "out" / "deeper" / "b.tif").string()), 3500));
}

// The pixel buffer is sized for a grey reference; a colour frame after it needs more room.
TEST(NormaliseRun, ColourFrameAfterGreyReferenceIsNormalisedInFull) {
  TempDir dir;
  ScopedMessageCapture messages;
  const std::string colour = dir.File("colour.tif"), grey = dir.File("grey.tif");
  std::vector<Rgb16> pixels(20 * 10, Rgb16{1100, 1200, 1300});
  SaveImageToTIFF(pixels.data(), 20, 10, colour);
  WriteGreyFrame(grey, 20, 10, [](int, int) { return 1000; });
  RecordingObserver observer;
  // The reference is the second file, so its single grey background of 1000 serves all three
  // channels of the colour frame: 1200 - 1000 + 3500 = 3700 in green.
  ASSERT_EQ(NormaliseRun({colour, grey}, dir.Path() / "out", observer), RunOutcome::Done)
      << (messages.Messages().empty() ? "" : messages.Messages()[0]);
  LoadedFrame out = LoadFrame((dir.Path() / "out" / "colour.tif").string());
  ASSERT_EQ(out.Channels, 3);
  // The last pixel is checked because the colour frame holds 600 samples and the grey one 200;
  // work sized for the grey frame would stop well before it.
  EXPECT_EQ(out.At(19, 9, 0), 3600);
  EXPECT_EQ(out.At(19, 9, 1), 3700);
  EXPECT_EQ(out.At(19, 9, 2), 3800);
  EXPECT_TRUE(AllSamplesAre(LoadFrame((dir.Path() / "out" / "grey.tif").string()), 3500));
}

// A FITS frame keeps its name with ".tif" appended; a BIF frame is named after its header,
// not its data file; a colour FITS frame's planes are normalised channel by channel.
TEST(NormaliseRun, FitsAndBifFramesAreNamedAfterTheirListEntries) {
  TempDir dir;
  ScopedMessageCapture messages;
  constexpr int W = 20, H = 10;
  auto colour = [](std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    std::vector<std::uint16_t> samples;
    for (int i = 0; i < W * H; ++i) samples.insert(samples.end(), {r, g, b});
    return samples;
  };
  // sun.bif is second and so the reference, with backgrounds 1000, 2000 and 3000. The FITS frame
  // lies 100, 200 and 300 above them, and these different offsets would expose swapped channels or
  // planes read as interleaved pixels.
  const std::string fits = dir.File("m31.fits"), bif = dir.File("sun.bif");
  tools::WriteFITS16(fits, W, H, 3, colour(1100, 2200, 3300).data(), "");
  tools::WriteBIF(bif, W, H, 3, colour(1000, 2000, 3000).data(), true, false);
  // Confirms that the header has a separate data file; without it the checks that no sun.raw
  // output appears would prove nothing.
  ASSERT_TRUE(fs::exists(dir.Path() / "sun.raw"));
  RecordingObserver observer;
  ASSERT_EQ(NormaliseRun({fits, bif}, dir.Path() / "out", observer), RunOutcome::Done)
      << (messages.Messages().empty() ? "" : messages.Messages()[0]);
  EXPECT_FALSE(fs::exists(dir.Path() / "out" / "sun.raw"));
  EXPECT_FALSE(fs::exists(dir.Path() / "out" / "sun.raw.tif"));
  EXPECT_TRUE(AllSamplesAre(LoadFrame((dir.Path() / "out" / "sun.bif.tif").string()), 3500));
  LoadedFrame out = LoadFrame((dir.Path() / "out" / "m31.fits.tif").string());
  ASSERT_EQ(out.Channels, 3);
  EXPECT_EQ(out.At(0, 0, 0), 3600);
  EXPECT_EQ(out.At(W - 1, H - 1, 1), 3700);
  EXPECT_EQ(out.At(7, 3, 2), 3800);
}

// Checks made before anything is written: the message, and no output folder.
struct RefusalCase {
  const char* name;
  std::vector<std::string> frames;  // relative to the test folder; "missing..." is not written
  const char* output;               // relative to the test folder
  std::string message;              // with {dir} for the test folder
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Frame names steer the setup: "missing" is listed but not written, "small" is 9 wide and 20 high,
// and "low" is 20 wide and 9 high. Anything else is 20 x 10.
TEST_P(Refusal, NothingIsWritten) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  const std::string root = dir.Path().string();
  fs::create_directories(dir.Path() / "one");
  fs::create_directories(dir.Path() / "two");
  std::vector<std::string> frames;
  for (const std::string& name : c.frames) {
    frames.push_back(dir.File(name));
    if (name.rfind("missing", 0) == 0) continue;
    const bool small = name.find("small") != std::string::npos;
    const bool low = name.find("low") != std::string::npos;
    WriteGreyFrame(frames.back(), small ? 9 : 20, low ? 9 : (small ? 20 : 10),
                   [](int, int) { return 1000; });
  }
  // Counts the entries directly in the test folder, so a newly made output folder would raise the
  // number. It does not look inside subfolders.
  const auto before = std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator());
  ScopedMessageCapture messages;
  RecordingObserver observer;
  EXPECT_EQ(NormaliseRun(frames, dir.Path() / c.output, observer), RunOutcome::Refused);
  std::string expected = c.message;
  // The search restarts after each replacement, which ends only because the folder's path does not
  // itself contain "{dir}".
  for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}"))
    expected.replace(at, 5, root);
  EXPECT_EQ(messages.Messages(), std::vector<std::string>{expected});
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), before);
  // Needed where the output folder already exists, as with "one": a file written there would not
  // change the count above.
  EXPECT_FALSE(fs::exists(dir.Path() / c.output / "a.tif"));
}

// Each case is built to break one rule. The narrow and low cases use two frames of equal size, so
// the comparison of sizes passes and the minimum of 10 pixels is what refuses them; the message
// names the second frame, the reference. In OtherSize the reference is b.tif, which is large
// enough.
INSTANTIATE_TEST_SUITE_P(
    Checks, Refusal,
    ::testing::Values(
        RefusalCase{
            "Missing", {"a.tif", "missing.tif"}, "out", "Soubor {dir}/missing.tif nebyl nalezen."},
        RefusalCase{
            "OtherSize",
            {"a.tif", "b.tif", "small.tif"},
            "out",
            "Snimek {dir}/small.tif ma jiny rozmer (9 x 20) nez prvni oznaceny snimek (20 x 10)."},
        RefusalCase{"NarrowReference",
                    {"a_small.tif", "b_small.tif"},
                    "out",
                    "Snimek {dir}/b_small.tif je mensi nez 10 x 10 pixelu."},
        RefusalCase{"LowReference",
                    {"a_low.tif", "b_low.tif"},
                    "out",
                    "Snimek {dir}/b_low.tif je mensi nez 10 x 10 pixelu."},
        RefusalCase{"OverwritesInput",
                    {"a.tif", "one/b.tif"},
                    "one",
                    "Vysledek by prepsal vstupni soubor {dir}/one/b.tif."},
        RefusalCase{"SameOutputTwice",
                    {"one/a.tif", "two/a.tif"},
                    "out",
                    "Dva snimky by byly zapsany do stejneho souboru {dir}/out/a.tif."}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame that goes away after the checks: the run ends there and keeps the frames before it.
TEST(NormaliseRun, FailureDuringTheRunEndsItAndKeepsEarlierFrames) {
  TempDir dir;
  ScopedMessageCapture messages;
  const std::vector<std::string> frames{dir.File("a.tif"), dir.File("b.tif"), dir.File("c.tif")};
  for (const std::string& frame : frames)
    WriteGreyFrame(frame, 20, 10, [](int, int) { return 1000; });
  // Deletes the file from inside a progress report, which places the loss after the checks and
  // between two frames. The base call keeps the list of reports complete.
  struct RemovingObserver : RecordingObserver {
    std::string victim;
    void Progress(int percent) override {
      RecordingObserver::Progress(percent);
      // 33 is reported once a.tif is done, so b.tif is still normalised before the run reaches the
      // deleted c.tif.
      if (percent == 33) fs::remove(victim);
    }
  } observer;
  observer.victim = frames[2];
  // The outcome is Failed and not Refused, since outputs had already been written.
  EXPECT_EQ(NormaliseRun(frames, dir.Path() / "out", observer), RunOutcome::Failed);
  EXPECT_EQ(messages.Messages(),
            std::vector<std::string>{"Soubor " + frames[2] + " nebyl nalezen."});
  EXPECT_TRUE(AllSamplesAre(LoadFrame((dir.Path() / "out" / "a.tif").string()), 3500));
  EXPECT_TRUE(AllSamplesAre(LoadFrame((dir.Path() / "out" / "b.tif").string()), 3500));
  EXPECT_FALSE(fs::exists(dir.Path() / "out" / "c.tif"));
  // The frame that failed adds no report, so the gauge stops at 67.
  EXPECT_EQ(observer.progress, (std::vector<int>{0, 33, 67}));
}

}  // namespace
}  // namespace framestack
