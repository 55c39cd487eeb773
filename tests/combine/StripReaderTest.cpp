/*
 * Checks that StripReader, asked for one batch of pixels at a time, delivers the same 16-bit RGB
 * samples as the loader's conversion of the whole frame. A reader is built over the file list, its
 * descriptions and a worker pool; Prepare must succeed before the bands are read. Frames whose
 * description has a data offset are read in place, and the tests set that offset to -1 to send a
 * frame through the decoded cache. The remaining tests cover the limit on open files, the check
 * for free space and the choice of the frame named in an error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "CombineFixtures.h"
#include "core/base/Messages.h"
#include "core/base/WorkerPool.h"
#include "core/combine/read/StripPlan.h"
#include "core/combine/read/StripReader.h"
#include "core/io/IOGraphics.h"
#include "core/run/FrameChecks.h"
#include "support/TestSupport.h"

namespace framestack::test {
namespace {

// A raw frame described by hand: the layouts the BIF and FITS readers describe.
struct RawCase {
  std::string label;
  int channels;
  // BYTE takes one byte a sample; the other types used here, WORD and SMALLINT, take two.
  std::string type;
  bool swap, flip, planes, hasBZero;
  double bzero;
};

TImgRec DescribeRaw(const std::string& path, const RawCase& c, std::int32_t W, std::int32_t H,
                    std::int64_t offset) {
  TImgRec r;
  r.FileName = path;
  r.Width = W;
  r.Height = H;
  r.Channels = c.channels;
  r.FileDataType = c.type;
  // Covers all channels together: 6 for 16-bit RGB, 1 for 8-bit grey. DataSize below builds on it,
  // so it must be set first.
  r.BytesPerPixel = c.channels * (c.type == "BYTE" ? 1 : 2);
  r.DataSize = std::int64_t(W) * H * r.BytesPerPixel;
  r.DataOffset = offset;
  r.SwapBytes = c.swap;
  r.FlipRows = c.flip;
  r.ColourPlanes = c.planes;
  r.HasBZero = c.hasBZero;
  r.BZero = c.bzero;
  r.BScale = 1.0;
  r.Loaded = true;
  return r;
}

// The whole frame as the loader's conversion step gives it, widened to R, G, B.
std::vector<std::uint16_t> LoaderPixels(TImgRec image) {
  PixelBuffer buffer;
  ReadAndConvertPixels(image, buffer, 16, true);
  const std::size_t pixels = std::size_t(image.Width) * image.Height;
  std::vector<std::uint16_t> rgb(pixels * 3);
  // A grey frame has one word a pixel, which is repeated in R, G and B; a colour frame already has
  // three in that order.
  for (std::size_t k = 0; k < pixels; ++k) {
    for (int c = 0; c < 3; ++c)
      rgb[3 * k + c] = buffer.Words()[image.Channels == 3 ? 3 * k + c : k];
  }
  return rgb;
}

// Reads the whole frame set batch by batch and lays each frame out as a full image.
std::vector<std::vector<std::uint16_t>> ReadAllBatches(StripReader& reader, std::size_t frames,
                                                       std::int32_t W, std::int32_t H,
                                                       std::int64_t maxPixels) {
  std::vector<std::vector<std::uint16_t>> images(
      frames, std::vector<std::uint16_t>(std::size_t(W) * H * 3));
  for (const StripSpan& strip : PlanStrips(H, 30)) {
    for (const PixelBatch& batch : PlanBatches(strip, W, maxPixels)) {
      // The slabs of the frames follow one another, each with Pixels() * 3 samples. The 0xDEAD
      // filling makes a sample that the reader failed to write show up as a wrong pixel instead of
      // a plausible zero.
      std::vector<std::uint16_t> slabs(std::size_t(batch.Pixels()) * 3 * frames, 0xDEAD);
      reader.ReadBand(batch, slabs.data(), 3, 0);
      for (std::size_t f = 0; f < frames; ++f) {
        for (std::int64_t p = 0; p < batch.Pixels(); ++p) {
          // Turns the position within the batch into image coordinates. In a batch of 15 rows from
          // row 75 and 100 columns from column 0, p = 205 is row 77, column 5.
          std::int64_t y = batch.FirstRow + p / batch.Columns;
          std::int64_t x = batch.FirstColumn + p % batch.Columns;
          for (int c = 0; c < 3; ++c)
            images[f][std::size_t(y * W + x) * 3 + c] =
                slabs[f * std::size_t(batch.Pixels()) * 3 + std::size_t(p) * 3 + c];
        }
      }
    }
  }
  return images;
}

TEST(StripReader, ReadsEveryStoredLayoutAsTheLoaderConvertsIt) {
  const RawCase cases[] = {
      {"rgb16", 3, "WORD", false, false, false, false, 0},
      {"rgb16 big-endian bottom-up", 3, "WORD", true, true, false, false, 0},
      {"grey8", 1, "BYTE", false, false, false, false, 0},
      {"grey8 bottom-up", 1, "BYTE", false, true, false, false, 0},
      {"signed grey16 big-endian", 1, "SMALLINT", true, false, false, false, 0},
      {"signed grey16 with BZero", 1, "SMALLINT", true, true, false, true, 100.5},
      {"rgb8 planes", 3, "BYTE", false, false, true, false, 0},
      {"signed rgb16 planes bottom-up", 3, "SMALLINT", true, true, true, true, -3.0},
  };
  TempDir dir;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::int32_t W = 23, H = 67;
  // An odd offset, so 16-bit samples start at odd file positions and nothing may rely on their
  // alignment.
  const std::int64_t offset = 37;
  std::vector<std::string> frames;
  std::vector<TImgRec> described;
  for (const RawCase& c : cases) {
    std::string path = dir.File(std::to_string(frames.size()) + ".raw");
    std::vector<std::uint8_t> bytes(
        std::size_t(offset + std::int64_t(W) * H * c.channels * (c.type == "BYTE" ? 1 : 2)));
    // Random bytes are enough here, since any bit pattern is a valid sample in these integer
    // types.
    for (auto& b : bytes) b = std::uint8_t(byte(rng));
    WriteBytes(path, bytes);
    frames.push_back(path);
    described.push_back(DescribeRaw(path, c, W, H, offset));
  }
  for (int threads : {1, 4}) {
    // The limits give three shapes of batch for rows of 23 pixels: whole strips, two rows at a
    // time, and rows cut into column ranges of at most seven pixels.
    for (std::int64_t maxPixels : {std::int64_t(100000), std::int64_t(50), std::int64_t(7)}) {
      // The pool is declared before the reader that uses it, so it is destroyed after it.
      WorkerPool pool(threads);
      StripReader reader(frames, described, W, H, pool);
      ASSERT_TRUE(reader.Prepare({}));
      auto images = ReadAllBatches(reader, frames.size(), W, H, maxPixels);
      for (std::size_t f = 0; f < frames.size(); ++f)
        EXPECT_EQ(images[f], LoaderPixels(described[f]))
            << cases[f].label << ", " << threads << " threads, batches of " << maxPixels;
    }
  }
}

TEST(StripReader, DecodesOtherFramesOnceIntoAPrivateCacheRemovedAfterTheRun) {
  TempDir dir;
  std::mt19937 rng(11);
  const std::int32_t W = 9, H = 40;
  auto frames = WriteRandomSeries(dir.Path().string(), "f", 3, W, H, {3, 16, false}, rng);
  std::vector<TImgRec> described;
  ASSERT_TRUE(CheckSeries(frames, 0, described));
  // Pretend frame 1 is delivered by a decoder (as PNG, BMP and JPEG are).
  described[1].DataOffset = -1;
  // The cache goes under TMPDIR: point it at a folder of this test's own.
  const std::filesystem::path tmp = dir.Path() / "tmp";
  std::filesystem::create_directory(tmp);
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer getenv returned. Afterwards
  // oldTmp serves only to tell whether the variable was set.
  const std::string previousTmp = oldTmp ? oldTmp : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  auto tempEntries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
      names.push_back(e.path().string());
    return names;
  };
  const auto before = tempEntries();
  std::vector<std::vector<std::uint16_t>> images;
  {
    WorkerPool pool(2);
    StripReader reader(frames, described, W, H, pool);
    ASSERT_TRUE(reader.Prepare({}));
    // Frame 1 alone was marked for decoding; the other two are still read from their own files.
    EXPECT_EQ(reader.CachedFrameCount(), 1u);
    EXPECT_GT(tempEntries().size(), before.size());
    images = ReadAllBatches(reader, 3, W, H, 50);
  }
  // The reader went out of scope with the block above, and its cache must be gone with it. The
  // pixels were copied out to images before that.
  EXPECT_EQ(tempEntries(), before);
  if (oldTmp) {
    setenv("TMPDIR", previousTmp.c_str(), 1);
  } else {
    // A variable that was not set before is removed again, as an empty value would not be the same
    // state.
    unsetenv("TMPDIR");
  }
  for (std::size_t f = 0; f < 3; ++f) {
    TImgRec d;
    // Described afresh, because the entry for frame 1 was altered above and no longer tells where
    // its pixels are.
    ASSERT_TRUE(DescribeImage(frames[f], d, false));
    EXPECT_EQ(images[f], LoaderPixels(d)) << f;
  }
}

TEST(StripReader, KeepsABoundedPoolOfOpenFiles) {
  TempDir dir;
  std::mt19937 rng(3);
  // 300 frames exceed the 256 files that may stay open, so some have to be opened again while
  // reading.
  auto frames = WriteRandomSeries(dir.Path().string(), "f", 300, 4, 3, {1, 8, false}, rng);
  std::vector<TImgRec> described;
  ASSERT_TRUE(CheckSeries(frames, 0, described));
  WorkerPool pool(4);
  StripReader reader(frames, described, 4, 3, pool);
  ASSERT_TRUE(reader.Prepare({}));
  EXPECT_LE(reader.OpenFileCount(), 256u);
  auto images = ReadAllBatches(reader, frames.size(), 4, 3, 1000);
  // The last frame lies beyond the first 256, so its pixels show that a frame without a lasting
  // place in the pool is still read correctly.
  TImgRec last;
  ASSERT_TRUE(DescribeImage(frames.back(), last, false));
  EXPECT_EQ(images.back(), LoaderPixels(last));
}

TEST(StripReader, AFrameCutShortIsAnErrorNamingIt) {
  TempDir dir;
  std::mt19937 rng(5);
  auto frames = WriteRandomSeries(dir.Path().string(), "f", 2, 6, 5, {3, 16, false}, rng);
  std::vector<TImgRec> described;
  ASSERT_TRUE(CheckSeries(frames, 0, described));
  // Cut after the series was described, so the description still promises 6 x 5 x 6 = 180 bytes of
  // pixels, more than the whole file now has.
  std::filesystem::resize_file(frames[1], 100);
  WorkerPool pool(1);
  StripReader reader(frames, described, 6, 5, pool);
  try {
    reader.Prepare({});
    // The shortage has to surface in Prepare, before any band is read; a normal return is a
    // failure of the test.
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("f1.tif"), std::string::npos) << e.what();
  }
}

// The decoded frames must fit in the temporary folder: checked before the first decode, with
// a message naming the first frame that does not fit and the space needed and free. Several
// decoded frames count together.
TEST(StripReader, RefusesDecodesThatWouldNotFitInTheTemporaryFolder) {
  TempDir dir;
  std::mt19937 rng(12);
  const std::int32_t W = 1024, H = 512;  // 3 MiB decoded, colour
  auto frames = WriteRandomSeries(dir.Path().string(), "f", 4, W, H, {3, 16, false}, rng);
  std::vector<TImgRec> described;
  ASSERT_TRUE(CheckSeries(frames, 0, described));
  described[1].DataOffset = -1;
  described[3].DataOffset = -1;
  // Frames 1 and 3 need 3 MB each. With 1 MB free the first does not fit; with 4 MB it does, but
  // frame 3 brings the sum to 6 MB and is the one named. Exactly 6 MB is enough.
  struct Case {
    std::uint64_t free;
    std::string refused;  // empty: fits
    std::string detail;
  } cases[] = {
      {1024 * 1024, "f1.tif", "potrebuji 3 MB, volnych je 1 MB."},
      {4 * 1024 * 1024, "f3.tif", "potrebuji 6 MB, volnych je 4 MB."},
      {6 * 1024 * 1024, "", ""},
  };
  for (const Case& c : cases) {
    WorkerPool pool(3);
    StripReader reader(frames, described, W, H, pool);
    // Replaces the real query of the disk, so the outcome does not depend on the machine. The
    // lambda refers to c, which outlives the reader made in the same pass.
    reader.SetFreeSpaceFunction([&](const std::filesystem::path&) { return c.free; });
    std::string message;
    try {
      EXPECT_TRUE(reader.Prepare({}));
    } catch (const IoError& e) {
      message = e.what();
    }
    if (c.refused.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(reader.CachedFrameCount(), 2u);
      continue;
    }
    EXPECT_NE(message.find(c.refused + " se do docasne slozky "), std::string::npos) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    // With 4 MB free, frame 1 alone would fit, yet nothing may be decoded: the whole sum is
    // checked first.
    EXPECT_EQ(reader.CachedFrameCount(), 0u) << "decoded before the check";
  }
}

// Decodes spread over the threads give each frame its own pixels, and a frame that cannot be
// decoded is reported as the first failing frame in list order.
TEST(StripReader, DecodesInParallelAndReportsTheFirstFailingFrame) {
  TempDir dir;
  std::mt19937 rng(13);
  const std::int32_t W = 7, H = 20;
  auto frames = WriteRandomSeries(dir.Path().string(), "f", 12, W, H, {3, 16, false}, rng);
  std::vector<TImgRec> described;
  ASSERT_TRUE(CheckSeries(frames, 0, described));
  // Sends all twelve frames through the decoder, more than the five threads can take at once.
  for (auto& d : described) d.DataOffset = -1;
  {
    WorkerPool pool(5);
    StripReader reader(frames, described, W, H, pool);
    ASSERT_TRUE(reader.Prepare({}));
    EXPECT_EQ(reader.CachedFrameCount(), frames.size());
    auto images = ReadAllBatches(reader, frames.size(), W, H, 30);
    for (std::size_t f = 0; f < frames.size(); ++f) {
      TImgRec d;
      ASSERT_TRUE(DescribeImage(frames[f], d, false));
      EXPECT_EQ(images[f], LoaderPixels(d)) << f;
    }
  }
  // Two frames are damaged after they were described. Frame 9 may well fail first in time, but
  // frame 4 comes first in the list and must be the one reported.
  std::filesystem::resize_file(frames[4], 50);
  std::filesystem::resize_file(frames[9], 50);
  // The order in which threads finish varies from run to run, so the case is repeated with a new
  // pool and reader.
  for (int round = 0; round < 5; ++round) {
    WorkerPool pool(5);
    StripReader reader(frames, described, W, H, pool);
    ScopedMessageCapture capture;
    std::string message;
    try {
      reader.Prepare({});
    } catch (const IoError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find("f4.tif"), std::string::npos) << message;
    // The later failure must not leak out through the message channel either.
    for (const std::string& m : capture.Messages())
      EXPECT_EQ(m.find("f9.tif"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace framestack::test
