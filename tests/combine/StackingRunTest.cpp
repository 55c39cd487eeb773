/*
 * Drives complete stacking runs over small generated frames and checks the outcome, the messages,
 * the progress reports and the bytes of the result file. Expected bytes come from a literal
 * reference run on the same frame files, so the engine has to agree with it to the last bit at the
 * thread counts and band sizes tried. StackingRun covers the path from file list to results
 * folder, while CombineCheckedFrames starts after the series check and needs the descriptions that
 * CheckSeries filled in. Observers record what the run reports and can cancel it or disturb a
 * frame between strips.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CombineFixtures.h"
#include "LiteralReference.h"
#include "core/base/Messages.h"
#include "core/combine/engine/StackingEngine.h"
#include "core/combine/read/StripReader.h"
#include "core/io/frame/SampleConversion.h"
#include "core/run/FrameChecks.h"
#include "core/run/StackingRun.h"
#include "core/stats/FunUnit.h"
#include "core/write/TIFFWriter.h"
#include "lib/FrameWriters.h"
#include "support/TestSupport.h"

namespace framestack::test {
namespace {

namespace fs = std::filesystem;

// The addresses are kept for the whole program, so the four functions have to return references to
// objects that live as long.
const CombineOperation* const kOperations[] = {&AverageOperation(), &MedianOperation(),
                                               &SigmaClippingOperation(),
                                               &SigmaMedianClippingOperation()};

// The bytes the result file must have: the literal run's pixels through the TIFF writer.
std::vector<std::uint8_t> ExpectedFile(const std::vector<std::string>& frames,
                                       const CombineOperation& op, const TempDir& dir) {
  LiteralResult literal = LiteralCombine(frames, op);
  // The prefix keeps the reference file apart from a result of the same name, should the run write
  // straight into dir.
  std::string path = dir.File(std::string("expected-") + op.ResultFileName);
  SaveImageToTIFF(literal.Pixels.data(), literal.Width, literal.Height, path);
  return ReadBytes(path);
}

// Writes count identical interleaved 16-bit RGB frames named c0.tif, c1.tif and so on. As the
// frames are equal, their average is the given pixel itself. The truncation test below looks for
// the name c2.tif in a message.
std::vector<std::string> ConstantFrames(const TempDir& dir, std::size_t count, std::int32_t W,
                                        std::int32_t H, Rgb16 pixel) {
  std::vector<std::uint16_t> samples;
  for (std::int32_t k = 0; k < W * H; ++k)
    samples.insert(samples.end(), {pixel.R, pixel.G, pixel.B});
  std::vector<std::string> frames;
  for (std::size_t f = 0; f < count; ++f) {
    frames.push_back(dir.File("c" + std::to_string(f) + ".tif"));
    WriteTiffFrame(frames.back(), W, H, {3, 16, false}, samples);
  }
  return frames;
}

// Pins the texts, file names and minimum counts as literals, so changing one in an operation has
// to be repeated here. The two clipping operations need eight frames, and for that reason the
// tests that run them to a result use eight or nine.
TEST(StackingRun, OperationsTable) {
  struct Row {
    const CombineOperation& op;
    const char *name, *command;
    int fewest;
    const char *message, *file;
  } rows[] = {
      {AverageOperation(), "Average", "average", 2, "Oznacte prosim alespon dva soubory.",
       "AverageResult.tif"},
      {MedianOperation(), "Median", "median", 2, "Oznacte prosim alespon dva soubory.",
       "MedianResult.tif"},
      {SigmaClippingOperation(), "Sigma Clipping", "sigma-clipping", 8,
       "Oznacte prosim alespon osm souboru.", "SigmaClippingResult.tif"},
      {SigmaMedianClippingOperation(), "Sigma Median Clipping", "sigma-median-clipping", 8,
       "Oznacte prosim alespon osm souboru.", "SigmaMedianClippingResult.tif"},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(r.op.Name, r.name);
    EXPECT_STREQ(r.op.Command, r.command);
    EXPECT_EQ(r.op.FewestFrames, r.fewest);
    EXPECT_EQ(Text(r.op.TooFewMessage), r.message);
    EXPECT_STREQ(r.op.ResultFileName, r.file);
  }
}

TEST(StackingRun, TooFewFramesShowTheMessageAndNothingElse) {
  TempDir dir;
  auto frames = ConstantFrames(dir, 7, 4, 3, {5000, 5000, 5000});
  for (const CombineOperation* op : kOperations) {
    // One frame short of the minimum: 1 for average and median, 7 for the two clipping operations,
    // hence the seven frames made above.
    std::size_t given = op->FewestFrames - 1;
    std::vector<std::string> few(frames.begin(), frames.begin() + long(given));
    // The empty list must give the same message as a list that is one short, not a message of its
    // own.
    for (auto list : {few, std::vector<std::string>{}}) {
      ScopedMessageCapture capture;
      RecordingObserver observer;
      EXPECT_EQ(StackingRun(list, *op, dir.Path() / "out", observer), RunOutcome::Refused);
      EXPECT_EQ(capture.Messages(), std::vector<std::string>{Text(op->TooFewMessage)}) << op->Name;
      EXPECT_EQ(observer.Starts, 0);
      EXPECT_TRUE(observer.Gauge.empty());
      // The results folder is not created for a refused run, so a refusal leaves nothing on the
      // disk.
      EXPECT_FALSE(fs::exists(dir.Path() / "out"));
    }
  }
}

TEST(StackingRun, RefusesBadSeriesBeforeTheRunAndWritesNothing) {
  TempDir dir;
  auto frames = ConstantFrames(dir, 3, 4, 3, {5000, 5000, 5000});
  const std::string other = dir.File("other.tif");
  // 5 x 3 pixels of three samples make the 45 values.
  WriteTiffFrame(other, 5, 3, {3, 16, false}, std::vector<std::uint16_t>(45, 100));
  const std::string missing = dir.File("missing.tif");
  struct Case {
    std::vector<std::string> frames;
    fs::path folder;
    std::string message;
  } cases[] = {
      {{frames[0], other},
       dir.Path() / "out",
       "Snimek " + other + " ma jiny rozmer (5 x 3) nez prvni oznaceny snimek (4 x 3)."},
      {{frames[0], missing, frames[1]},
       dir.Path() / "out",
       "Soubor " + missing + " nebyl nalezen."},
  };
  // Each bad series gives exactly one message. In the second case a good frame follows the missing
  // one, and it must not change what is reported.
  for (const Case& c : cases) {
    ScopedMessageCapture capture;
    RecordingObserver observer;
    EXPECT_EQ(StackingRun(c.frames, AverageOperation(), c.folder, observer), RunOutcome::Refused);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(observer.Starts, 0);
    EXPECT_FALSE(fs::exists(c.folder));
  }

  // A result that would replace one of the frames.
  const std::string clash = dir.File("MedianResult.tif");
  // The clashing file is a copy of a good frame of the right size, so the refusal can come only
  // from its name: with dir itself as the results folder, MedianResult.tif would land on the
  // second input.
  fs::copy_file(frames[2], clash);
  const auto before = ReadBytes(clash);
  ScopedMessageCapture capture;
  RecordingObserver observer;
  EXPECT_EQ(StackingRun({frames[0], clash}, MedianOperation(), dir.Path(), observer),
            RunOutcome::Refused);
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{"Vysledek by prepsal vstupni soubor " + clash + "."});
  // Comparing the bytes shows that the input was not opened for writing before the check refused
  // the run.
  EXPECT_EQ(ReadBytes(clash), before);
}

TEST(StackingRun, RefusesAResultTooLargeForTheTiffByteCount) {
  TempDir dir;
  // 8-bit grey frames of 46341 x 15450: W x H x 6 just reaches 2^32. Sparse files.
  const std::int32_t W = 46341, H = 15450;
  const std::string frame = dir.File("huge.tif");
  // A real 1 x 1 grey frame supplies a valid header, which is then patched to claim the huge size.
  // This depends on where the fixture writer puts its directory entries, so a change to that
  // writer's layout breaks the offsets below.
  WriteTiffFrame(frame, 1, 1, {1, 8, false}, {0});
  auto bytes = ReadBytes(frame);
  // Drops the single pixel byte at the end, so that what remains is everything before the pixel
  // data.
  bytes.pop_back();
  // Patch the width and height entries (entries 0 and 1, value fields at bytes 18 and 30).
  for (auto [at, v] : {std::pair{18, std::uint32_t(W)}, std::pair{30, std::uint32_t(H)}})
    for (int b = 0; b < 4; ++b) bytes[std::size_t(at + b)] = std::uint8_t(v >> (8 * b));
  // and the byte count (entry 8, value at byte 114)
  std::uint32_t count = std::uint32_t(W) * std::uint32_t(H);
  // The count is 46341 x 15450 = 715968450 bytes, which still fits in 32 bits. Only the result,
  // with six bytes a pixel, goes over the limit.
  for (int b = 0; b < 4; ++b) bytes[std::size_t(114 + b)] = std::uint8_t(count >> (8 * b));
  WriteBytes(frame, bytes);
  // Growing the file gives it the length its header claims, with zeros for pixels, so the frame
  // passes as complete and the result size is what gets refused.
  fs::resize_file(frame, bytes.size() + std::uint64_t(count));
  // The product is 4295810700 against 4294967296. It has to be computed in 64 bits, because a
  // 32-bit product would wrap round to a small number.
  ASSERT_GE(std::uint64_t(W) * H * 6, std::uint64_t(1) << 32);
  ScopedMessageCapture capture;
  RecordingObserver observer;
  // Listing the same frame twice meets the two-frame minimum without a second huge file.
  EXPECT_EQ(StackingRun({frame, frame}, AverageOperation(), dir.Path() / "out", observer),
            RunOutcome::Refused);
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{"Vysledny obrazek 46341 x 15450 je prilis velky."});
  EXPECT_EQ(observer.Starts, 0);
}

// The gauge starts at 0, then shows after each strip the share of rows above that strip, and
// reaches 100 at the end. For 61 rows the strips start at rows 0, 30 and 60, which gives 0, 30/61
// = 49 and 60/61 = 98 between the opening 0 and the closing 100.
TEST(StackingRun, GaugeAndStripsCoverEveryRow) {
  struct Case {
    std::int32_t height;
    std::vector<int> gauge;
    std::vector<std::pair<std::int32_t, std::int32_t>> strips;
  } cases[] = {
      {300,
       {0, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100},
       {{0, 30},
        {30, 30},
        {60, 30},
        {90, 30},
        {120, 30},
        {150, 30},
        {180, 30},
        {210, 30},
        {240, 30},
        {270, 30}}},
      {30, {0, 0, 100}, {{0, 30}}},
      {61, {0, 0, 49, 98, 100}, {{0, 30}, {30, 30}, {60, 1}}},
      {7, {0, 0, 100}, {{0, 7}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto frames = ConstantFrames(dir, 2, 3, c.height, {4000, 5000, 6000});
    RecordingObserver observer;
    ASSERT_EQ(StackingRun(frames, AverageOperation(), dir.Path() / "out", observer),
              RunOutcome::Done);
    EXPECT_EQ(observer.Gauge, c.gauge) << "H=" << c.height;
    EXPECT_EQ(observer.StripRows, c.strips) << "H=" << c.height;
    EXPECT_EQ(observer.Width, 3);
    EXPECT_EQ(observer.Height, c.height);
    // The 3 is the frame width, not the channel count: Pixels has one Rgb16 entry for each pixel.
    EXPECT_EQ(observer.Pixels.size(), std::size_t(3 * c.height));
    EXPECT_TRUE(fs::exists(dir.Path() / "out" / "AverageResult.tif"));
  }
}

TEST(StackingRun, CancelAfterAStripWritesNothingAndKeepsTheOlderResult) {
  // 95 rows make four strips (30, 30, 30 and 5), so stopping after the first or the third still
  // leaves work undone and the run cannot count as finished.
  for (int strip : {0, 2}) {
    TempDir dir;
    auto frames = ConstantFrames(dir, 8, 5, 95, {4000, 5000, 6000});
    const fs::path old = dir.Path() / "SigmaClippingResult.tif";
    // Three bytes stand in for an older result. They are no valid TIFF, so any rewriting of the
    // file would show.
    WriteBytes(old.string(), {1, 2, 3});
    RecordingObserver observer(strip + 1);
    EXPECT_EQ(StackingRun(frames, SigmaClippingOperation(), dir.Path(), observer),
              RunOutcome::Cancelled);
    EXPECT_EQ(observer.StripRows.size(), std::size_t(strip + 1));
    // The value 100 is kept for a finished run, so a cancelled one must stop short of it.
    EXPECT_NE(observer.Gauge.back(), 100);
    EXPECT_EQ(ReadBytes(old.string()), (std::vector<std::uint8_t>{1, 2, 3}));
    // Eight frames and the older result make nine entries. A temporary output file left behind by
    // the cancelled run would be a tenth.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 9);
  }
}

TEST(StackingRun, StripViewHoldsTheHighBytesRedFirst) {
  // Find a pixel whose toned value has a channel of 0x12AB; frames of that pixel average to it.
  Rgb16 input{}, toned{};
  // Searches red and green with blue fixed at 3000. Both loop conditions test toned.R, so the
  // search ends at the first hit. The two halves of 0x12AB differ, so a view built from the low
  // bytes would be noticed.
  for (int g = 3000; g < 3100 && toned.R != 0x12AB; ++g) {
    for (int r = 3000; r < 3100 && toned.R != 0x12AB; ++r) {
      Rgb16 p{std::uint16_t(r), std::uint16_t(g), 3000};
      // The two tone steps change p in place and in this order, the range fit first. The untoned
      // values are therefore rebuilt from r and g when a match is found.
      FitBrightnessRange(p.R, p.G, p.B, 3000, 9000);
      GammaStretch(p.R, p.G, p.B, 2.2, 3000, 9000);
      if (p.R == 0x12AB) {
        input = {std::uint16_t(r), std::uint16_t(g), 3000};
        toned = p;
      }
    }
  }
  // Guards the rest of the test: had the search found nothing, input would still be zero and the
  // comparisons would mean little.
  ASSERT_EQ(toned.R, 0x12AB);
  TempDir dir;
  auto frames = ConstantFrames(dir, 2, 4, 2, input);
  RecordingObserver observer;
  ASSERT_EQ(StackingRun(frames, AverageOperation(), dir.Path(), observer), RunOutcome::Done);
  ASSERT_EQ(observer.Display.size(), 4u * 2 * 3);
  // Display has three bytes a pixel, so pixel k starts at 3 * k: 24 bytes for the 4 x 2 frame.
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(observer.Pixels[k], toned);
    EXPECT_EQ(observer.Display[3 * k], 0x12);
    EXPECT_EQ(observer.Display[3 * k + 1], toned.G >> 8);
    EXPECT_EQ(observer.Display[3 * k + 2], toned.B >> 8);
  }
}

// The differential test of the engine: strip reader, batches, parallel reduction and fast
// statistics against the literal run, on frames of odd sizes in every TIFF layout.
TEST(StackingRun, EngineMatchesTheLiteralRunByteForByte) {
  struct Series {
    std::string label;
    std::int32_t W, H;
    std::vector<TiffLayout> layouts;  // frame j has layouts[j % size]
  } series[] = {
      {"rgb16", 37, 61, {{3, 16, false}}},
      {"grey8", 11, 31, {{1, 8, false}}},
      {"mixed 16-bit layouts",
       13,
       29,
       {{3, 16, false}, {3, 16, true}, {1, 16, true}, {1, 16, false}}},
      {"rgb8", 5, 33, {{3, 8, false}}},
      {"grey16 layouts", 17, 45, {{1, 16, false}, {1, 16, true}}},
  };
  // The fixed seed gives the same frames on every run of the test, so a mismatch can be
  // reproduced.
  std::mt19937 rng(99);
  for (const Series& s : series) {
    TempDir dir;
    std::vector<std::string> frames;
    // Nine frames satisfy the minimum of eight for clipping. They are written one at a time
    // because the layout may change from frame to frame: with four layouts, frames 4 and 8 use the
    // first one again.
    for (std::size_t j = 0; j < 9; ++j) {
      auto one = WriteRandomSeries(dir.Path().string(), "f" + std::to_string(j) + "_", 1, s.W, s.H,
                                   s.layouts[j % s.layouts.size()], rng);
      frames.push_back(one[0]);
    }
    for (const CombineOperation* op : kOperations) {
      const auto expected = ExpectedFile(frames, *op, dir);
      for (int threads : {1, 2, 7, 15}) {
        const fs::path out = dir.Path() / ("out" + std::to_string(threads));
        RecordingObserver observer;
        StackingOptions options;
        options.Threads = threads;
        ASSERT_EQ(StackingRun(frames, *op, out, observer, options), RunOutcome::Done);
        EXPECT_EQ(ReadBytes((out / op->ResultFileName).string()), expected)
            << s.label << ", " << op->Name << ", " << threads << " threads";
      }
      // Bands of every size down to one pixel (rows cut into column ranges), on thread counts
      // that do and do not divide the bands, with a frame read through the cache.
      std::vector<TImgRec> described;
      ASSERT_TRUE(CheckSeries(frames, 0, described));
      // An offset of -1 marks the frame as one that cannot be read in place, so it goes through
      // the decoded cache although its file is an ordinary TIFF. The pixels, and so the result,
      // must stay the same.
      described[3].DataOffset = -1;
      struct Engine {
        int threads;
        // The budget counts samples over all frames. With nine frames of three channels, 9 * 3 * 4
        // allows bands of four pixels and 9 * 3 bands of one. A budget of 1 is less than a single
        // pixel needs, and the limit then stays at one pixel, never zero.
        std::int64_t budget;
      } engines[] = {{1, 9 * 3 * 4},   {2, 9 * 3}, {7, 9 * 3 * 5},
                     {15, 9 * 3 * 40}, {2, 1},     {7, DefaultSlabSampleBudget}};
      for (const Engine& e : engines) {
        const fs::path out = dir.Path() / "small";
        // CombineCheckedFrames is given a file path, and the folder is made here beforehand;
        // StackingRun is left to make its own.
        fs::create_directories(out);
        RecordingObserver observer;
        EngineOptions options;
        options.Threads = e.threads;
        options.SlabSampleBudget = e.budget;
        ASSERT_EQ(CombineCheckedFrames(frames, described, *op, out / op->ResultFileName, observer,
                                       options),
                  RunOutcome::Done);
        EXPECT_EQ(ReadBytes((out / op->ResultFileName).string()), expected)
            << s.label << ", " << op->Name << ", " << e.threads << " threads, budget " << e.budget;
      }
    }
  }
}

// A run whose threads cannot all be created runs on those it has, says so, and gives the
// same result; strips are reported on the calling thread alone.
class ThreadRecordingObserver : public RecordingObserver {
 public:
  void StripFinished(const ResultStrip& strip) override {
    RecordingObserver::StripFinished(strip);
    if (std::this_thread::get_id() != caller_) ++OtherThreadReports;
  }
  // Counts strips reported from a thread other than the one that built the observer; the test
  // expects 0.
  int OtherThreadReports = 0;

 private:
  // Set when the observer is constructed, so the observer has to be built on the thread that
  // starts the run.
  std::thread::id caller_ = std::this_thread::get_id();
};

TEST(StackingRun, ThreadsThatCannotBeCreatedLeaveTheRunOnTheOthers) {
  TempDir dir;
  std::mt19937 rng(3);
  const auto frames = WriteRandomSeries(dir.Path().string(), "t", 8, 23, 95, {3, 16, false}, rng);
  const auto expected = ExpectedFile(frames, SigmaClippingOperation(), dir);
  std::vector<TImgRec> described;
  ASSERT_TRUE(CheckSeries(frames, 0, described));
  // The calling thread works too, so the message counts it: with 0 creatable workers 1 of 6
  // threads runs, with 2 there are 3. The value -1 sets no limit, and no message is expected.
  struct Case {
    int creatable;
    std::vector<std::string> messages;
  } cases[] = {{0, {"Spusteno jen 1 z 6 vlaken."}}, {2, {"Spusteno jen 3 z 6 vlaken."}}, {-1, {}}};
  for (const Case& c : cases) {
    ScopedMessageCapture capture;
    ThreadRecordingObserver observer;
    EngineOptions options;
    options.Threads = 6;
    // Room for seven rows of 23 pixels from eight frames. A 30-row strip then needs several bands,
    // which gives more than one thread something to do.
    options.SlabSampleBudget = 8 * 3 * 23 * 7;
    options.CreatableWorkers = c.creatable;
    const fs::path out = dir.Path() / "out";
    fs::create_directories(out);
    ASSERT_EQ(CombineCheckedFrames(frames, described, SigmaClippingOperation(),
                                   out / "SigmaClippingResult.tif", observer, options),
              RunOutcome::Done);
    EXPECT_EQ(capture.Messages(), c.messages);
    EXPECT_EQ(ReadBytes((out / "SigmaClippingResult.tif").string()), expected);
    EXPECT_EQ(observer.StripRows.size(), 4u);
    EXPECT_EQ(observer.OtherThreadReports, 0);
  }
}

// Descriptors left under the soft limit, now.
std::size_t OpenDescriptorCount() {
  // Each entry in /proc/self/fd is one open descriptor. The listing holds a descriptor of its own
  // while it runs, so the count includes that one as well.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A long series under a tight open-file limit, on many threads: every descriptor a run opens
// (the pool of open frames and each thread's own) stays within it.
TEST(StackingRun, ALongSeriesRunsUnderATightOpenFileLimit) {
  TempDir dir;
  std::mt19937 rng(8);
  const auto frames = WriteRandomSeries(dir.Path().string(), "n", 40, 9, 1200, {3, 16, false}, rng);
  // Computed before the limit is lowered, so the reference run is not subject to it.
  const auto expected = ExpectedFile(frames, MedianOperation(), dir);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const std::size_t open = OpenDescriptorCount();
  // Forty frames and fifteen threads want far more descriptors than any of these rooms offers, so
  // the run has to close and reopen files.
  for (std::size_t room : {std::size_t(6), std::size_t(9), std::size_t(20)}) {
    rlimit tight = old;
    // Lowers the soft limit only. The hard limit stays, which lets the process raise the soft one
    // again without special rights.
    tight.rlim_cur = rlim_t(open + room);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    RecordingObserver observer;
    StackingOptions options;
    options.Threads = 15;
    ScopedMessageCapture capture;
    const RunOutcome outcome =
        StackingRun(frames, MedianOperation(), dir.Path() / "out", observer, options);
    // The old limit comes back before anything is judged. A failing ASSERT leaves the function at
    // once and would otherwise leave the tight limit to the tests that follow.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_EQ(outcome, RunOutcome::Done)
        << room << ": " << (capture.Messages().empty() ? "" : capture.Messages()[0]);
    EXPECT_EQ(ReadBytes((dir.Path() / "out" / "MedianResult.tif").string()), expected) << room;
  }
}

// Truncates one frame after the first strip, as if the file changed during the run.
class TruncatingObserver : public RecordingObserver {
 public:
  explicit TruncatingObserver(std::string victim) : victim_(std::move(victim)) {}
  void StripFinished(const ResultStrip& strip) override {
    RecordingObserver::StripFinished(strip);
    // Rows take 10 x 3 x 2 = 60 bytes, so row 30 begins at byte 1800 or later. Cutting the file to
    // 300 bytes puts all the rows of the later strips past its end.
    if (strip.FirstRow == 0) fs::resize_file(victim_, 300);
  }

 private:
  std::string victim_;
};

TEST(StackingRun, AFrameThatChangesDuringTheRunEndsItWithAMessage) {
  TempDir dir;
  auto frames = ConstantFrames(dir, 3, 10, 70, {4000, 5000, 6000});
  const fs::path old = dir.Path() / "AverageResult.tif";
  WriteBytes(old.string(), {9});
  ScopedMessageCapture capture;
  TruncatingObserver observer(frames[2]);
  // One thread: the bands after the first strip are read only once it has been shown.
  StackingOptions options;
  options.Threads = 1;
  EXPECT_EQ(StackingRun(frames, AverageOperation(), dir.Path(), observer, options),
            RunOutcome::Failed);
  ASSERT_EQ(capture.Messages().size(), 1u);
  EXPECT_NE(capture.Messages()[0].find("c2.tif"), std::string::npos) << capture.Messages()[0];
  // The first strip had been shown before the file was cut, and no further strip may be reported
  // after the failure.
  EXPECT_EQ(observer.StripRows.size(), 1u);
  EXPECT_EQ(ReadBytes(old.string()), std::vector<std::uint8_t>{9});
}

TEST(StackingRun, AResultsFolderThatCannotBeCreatedFailsWithAMessage) {
  TempDir dir;
  auto frames = ConstantFrames(dir, 2, 3, 3, {4000, 5000, 6000});
  // An ordinary file stands where the path needs a folder, so creating the folder below it must
  // fail.
  WriteBytes(dir.File("file"), {1});
  ScopedMessageCapture capture;
  RecordingObserver observer;
  EXPECT_EQ(StackingRun(frames, AverageOperation(), dir.Path() / "file" / "sub", observer),
            RunOutcome::Failed);
  ASSERT_EQ(capture.Messages().size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(capture.Messages()[0].rfind("Slozku vysledku ", 0), 0u) << capture.Messages()[0];
  EXPECT_EQ(observer.Starts, 0);
}

}  // namespace
}  // namespace framestack::test

namespace framestack::test {
namespace {

// Keeps the high byte of each sample. Losing the low byte does no harm to the comparison, because
// the reference reads this same file. The function returns void, as a fatal ASSERT requires.
void WritePng8(const std::string& path, std::int32_t W, std::int32_t H, int channels,
               const std::vector<std::uint16_t>& samples) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(W);
  image.height = png_uint_32(H);
  image.format = channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> bytes(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) bytes[i] = std::uint8_t(samples[i] >> 8);
  // A row stride of 0 tells libpng that the rows are packed without gaps.
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr));
}

void WriteBmp24(const std::string& path, std::int32_t W, std::int32_t H,
                const std::vector<std::uint16_t>& rgb) {
  // BMP rows are padded to a multiple of four bytes: for a width of 19, 57 bytes become 60.
  const std::uint32_t stride = (std::uint32_t(W) * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> out{'B', 'M'};
  PutU32LE(out, 54 + stride * std::uint32_t(H));
  PutU32LE(out, 0);
  PutU32LE(out, 54);
  PutU32LE(out, 40);
  PutU32LE(out, std::uint32_t(W));
  PutU32LE(out, std::uint32_t(H));
  PutU16LE(out, 1);
  PutU16LE(out, 24);
  for (int i = 0; i < 6; ++i) PutU32LE(out, 0);
  // A positive height in the header means that the bottom row is stored first, so the rows are
  // written from H - 1 up to 0, with the channels as blue, green, red.
  for (std::int32_t y = H - 1; y >= 0; --y) {
    for (std::int32_t x = 0; x < W; ++x)
      for (int c : {2, 1, 0})
        out.push_back(std::uint8_t(rgb[(std::size_t(y) * W + x) * 3 + c] >> 8));
    // Zeros fill the row up to the stride, three bytes for a width of 19.
    out.resize(out.size() + (stride - std::uint32_t(W) * 3), 0);
  }
  WriteBytes(path, out);
}

// Every reader in one series: frames read in place from their files (TIFF, FITS, BIF) and
// frames decoded once into the run's cache (PNG, BMP), grey and colour mixed.
TEST(StackingRun, EngineMatchesTheLiteralRunOnEveryFormat) {
  TempDir dir;
  const std::int32_t W = 19, H = 37;
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> level(2000, 16000), noise(-40, 40), percent(0, 99);
  std::vector<int> levels(std::size_t(W) * H * 3);
  for (int& l : levels) l = level(rng);
  // All frames share the levels and differ by noise of at most 40, like repeated exposures of one
  // scene. About one sample in twenty becomes 60000, far above the rest, which gives the clipping
  // operations something to reject. A grey frame uses the first W * H levels.
  auto frameSamples = [&](int channels) {
    std::vector<std::uint16_t> s(std::size_t(W) * H * std::size_t(channels));
    for (std::size_t k = 0; k < s.size(); ++k) {
      int v = percent(rng) < 5 ? 60000 : levels[k] + noise(rng);
      s[k] = std::uint16_t(std::clamp(v, 0, 65535));
    }
    return s;
  };
  std::vector<std::string> frames;
  // Appends the path to the series as it is handed to a writer, so the order of the blocks below
  // is the order of the frames.
  auto add = [&](const std::string& name) {
    frames.push_back(dir.File(name));
    return frames.back();
  };
  {
    auto s = frameSamples(3);
    tools::WriteFITS16(add("rgb.fits"), W, H, 3, s.data(), "");
  }
  {
    auto s = frameSamples(1);
    tools::WriteFITS16(add("grey.fit"), W, H, 1, s.data(), "");
  }
  {
    auto s = frameSamples(3);
    tools::WriteBIF(add("separate.bif"), W, H, 3, s.data(), true, false);
  }
  {
    auto s = frameSamples(3);
    tools::WriteBIF(add("attached.bif"), W, H, 3, s.data(), false, true);
  }
  {
    auto s = frameSamples(3);
    WritePng8(add("rgb.png"), W, H, 3, s);
  }
  {
    auto s = frameSamples(1);
    WritePng8(add("grey.png"), W, H, 1, s);
  }
  {
    auto s = frameSamples(3);
    WriteBmp24(add("rgb.bmp"), W, H, s);
  }
  {
    auto s = frameSamples(3);
    WriteTiffFrame(add("rgb.tif"), W, H, {3, 16, true}, s);
  }
  {
    auto s = frameSamples(1);
    WriteTiffFrame(add("grey.tif"), W, H, {1, 16, false}, s);
  }
  std::vector<TImgRec> described;
  ASSERT_TRUE(CheckSeries(frames, 0, described));
  std::vector<bool> inPlace;
  for (const TImgRec& d : described) inPlace.push_back(ReadsInPlace(d));
  // Follows the order of the blocks above: two FITS and two BIF frames, then two PNG and one BMP
  // that need decoding, then two TIFF. Inserting a frame shifts this list.
  EXPECT_EQ(inPlace, (std::vector<bool>{true, true, true, true, false, false, false, true, true}));
  for (const CombineOperation* op : kOperations) {
    const auto expected = ExpectedFile(frames, *op, dir);
    for (int threads : {1, 2, 7, 15}) {
      const fs::path out = dir.Path() / ("out" + std::to_string(threads));
      RecordingObserver observer;
      StackingOptions options;
      options.Threads = threads;
      ScopedMessageCapture capture;
      ASSERT_EQ(StackingRun(frames, *op, out, observer, options), RunOutcome::Done)
          << (capture.Messages().empty() ? "" : capture.Messages()[0]);
      EXPECT_EQ(ReadBytes((out / op->ResultFileName).string()), expected)
          << op->Name << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace framestack::test
