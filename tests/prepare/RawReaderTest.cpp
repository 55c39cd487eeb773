#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/DecoderChild.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "prepare/RawFixtures.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

struct PatternCase {
  const char* name;
  std::uint8_t codes[4];
};

// How a caller comes to the pixels: the loader's own buffer (the decoder child's memory taken
// over as it is), a buffer the caller made (copied into), or described first and the pixels
// asked for later (unpacked by a child of their own).
enum class LoadWay { OwnBuffer, CallersBuffer, DescribedFirst };

void LoadWith(LoadWay way, const std::string& path, TImgRec& image, PixelBuffer& buffer,
              std::size_t bytes) {
  switch (way) {
    case LoadWay::OwnBuffer:
      LoadAndTransformImage(path, image, buffer, 16, true, true);
      return;
    case LoadWay::CallersBuffer:
      buffer.Allocate(bytes);
      LoadAndTransformImage(path, image, buffer, 16, false, true);
      return;
    case LoadWay::DescribedFirst:
      ASSERT_TRUE(DescribeImage(path, image, true));
      EXPECT_EQ(image.DecodedPixels, nullptr);  // describing alone holds no mosaic
      ReadAndConvertPixels(image, buffer, 16, true);
      return;
  }
}

TEST(RawReader, ADngReadsAsItsMosaicWithTheBlackLevelTakenOff) {
  const PatternCase cases[] = {
      {"RGGB", {0, 1, 1, 2}}, {"BGGR", {2, 1, 1, 0}}, {"GRBG", {1, 0, 2, 1}}, {"GBRG", {1, 2, 0, 1}}};
  test::TempDir dir;
  for (const LoadWay way : {LoadWay::OwnBuffer, LoadWay::CallersBuffer, LoadWay::DescribedFirst})
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << ", way " << int(way));
    const int w = 96, h = 64;
    std::vector<std::uint16_t> mosaic(std::size_t(w) * h);
    for (std::size_t i = 0; i < mosaic.size(); ++i) mosaic[i] = std::uint16_t(500 + (i * 37) % 3000);
    mosaic[5] = 100;  // below the black level: 0
    const std::string path = (dir.Path() / (std::string(c.name) + ".dng")).string();
    testing::WriteDng(path, w, h, mosaic, c.codes, 256, 4095);
    TImgRec image;
    PixelBuffer buffer;
    ScopedMessageCapture capture;
    LoadWith(way, path, image, buffer, mosaic.size() * 2);
    ASSERT_TRUE(image.Loaded) << image.ErrorText;
    EXPECT_EQ(image.DecodedPixels, nullptr);  // taken by the pixel step, not left in the record
    EXPECT_EQ(image.Width, w);
    EXPECT_EQ(image.Height, h);
    EXPECT_EQ(image.Channels, 1);
    EXPECT_EQ(image.BayerPattern, c.name);
    EXPECT_EQ(image.WhiteLevel, 4095);
    EXPECT_EQ(image.Camera, "Framestack Test Camera");
    ASSERT_EQ(buffer.Size(), mosaic.size() * 2);
    for (std::size_t i = 0; i < mosaic.size(); ++i) {
      const int expected = std::max(0, int(mosaic[i]) - 256);
      ASSERT_EQ(buffer.Words()[i], expected) << "sample " << i;
    }
    // The levels the loader gave (from the decoder's counts) are those of the loaded samples.
    if (way != LoadWay::DescribedFirst) {
      TImgRec recounted = image;
      ComputeHistogramLevels(recounted, buffer);
      EXPECT_EQ(image.DarkLevels, recounted.DarkLevels);
      EXPECT_EQ(image.BrightLevels, recounted.BrightLevels);
    }
    // A copy of the buffer owns its samples, wherever the original keeps them.
    PixelBuffer copy = buffer;
    buffer.Words()[0] = 12345;
    EXPECT_EQ(copy.Words()[0], std::max(0, int(mosaic[0]) - 256));
    EXPECT_TRUE(capture.Messages().empty());
  }
}

// The loaded mosaic stays in the memory its decoder child shared: no decoder child forked
// after it (another frame's) may write into it.
TEST(RawReader, ALaterDecoderChildCannotReachALoadedMosaic) {
  if (!DecodersRunInChildren()) GTEST_SKIP() << "decoders run in place in this build";
  test::TempDir dir;
  const std::string path = dir.File("held.dng");
  const std::uint8_t codes[4] = {0, 1, 1, 2};
  testing::WriteDng(path, 96, 64, std::vector<std::uint16_t>(96 * 64, 1000), codes, 0, 4095);
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, false);
  ASSERT_TRUE(image.Loaded) << image.ErrorText;
  std::uint16_t* held = buffer.Words();
  EXPECT_THROW(DecodeInChild(
                   "probe.dng", 1, DecoderLimits{std::int64_t(512) << 20, 60},
                   [&](std::uint8_t*, DecoderValues&) { held[0] = 7; },
                   [](const std::uint8_t*, const DecoderValues&) {}),
               IoError);
  EXPECT_EQ(buffer.Words()[0], 1000);
}

// Frames decoded one after another write into the memory earlier frames left (kept once their
// buffers went): each still reads as its own mosaic whatever size came before it, a held
// frame is never written by the next one's child, and a kept mapping reaches no other child.
TEST(RawReader, FramesInTurnReadAsTheirOwnMosaicsAndShareNoMemory) {
  if (!DecodersRunInChildren()) GTEST_SKIP() << "decoders run in place in this build";
  test::TempDir dir;
  const std::uint8_t codes[4] = {0, 1, 1, 2};
  struct Frame {
    int width, height;
    std::uint16_t level;
  };
  // The same size again, a smaller one (fits a kept mapping), a much larger one and a much
  // smaller one (do not).
  const Frame frames[] = {{96, 64, 1000}, {96, 64, 2000}, {96, 40, 3000},
                          {400, 300, 4000}, {96, 64, 5000}, {48, 32, 6000}};
  std::vector<std::string> paths;
  for (const Frame& f : frames) {
    paths.push_back(dir.File("frame" + std::to_string(f.level) + ".dng"));
    testing::WriteDng(paths.back(), f.width, f.height,
                      std::vector<std::uint16_t>(std::size_t(f.width) * f.height, f.level), codes, 0,
                      65535);
  }
  const auto load = [&](std::size_t i, PixelBuffer& buffer) {
    TImgRec image;
    LoadAndTransformImage(paths[i], image, buffer, 16, true, false);
    ASSERT_TRUE(image.Loaded) << image.ErrorText;
    ASSERT_EQ(buffer.Size(), std::size_t(frames[i].width) * frames[i].height * 2);
  };
  const auto holds = [](const PixelBuffer& buffer, std::uint16_t level) {
    for (std::size_t k = 0; k < buffer.Size() / 2; ++k)
      if (buffer.Words()[k] != level) return false;
    return true;
  };
  PixelBuffer held;
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    PixelBuffer next;
    load(i, next);
    EXPECT_TRUE(holds(next, frames[i].level));
    if (i > 0) {
      EXPECT_TRUE(holds(held, frames[i - 1].level));
    }
    // The frame before goes: its memory is kept, out of reach of a child it is not lent to.
    std::uint16_t* gone = held.Words();
    held = std::move(next);
    if (i > 0) {
      EXPECT_THROW(DecodeInChild(
                       "probe.dng", 1, DecoderLimits{std::int64_t(512) << 20, 60},
                       [&](std::uint8_t*, DecoderValues&) { gone[0] = 7; },
                       [](const std::uint8_t*, const DecoderValues&) {}),
                   IoError);
    }
  }
}

TEST(RawReader, AFileTheLibraryRefusesCannotBeDecoded) {
  test::TempDir dir;
  const std::string path = (dir.Path() / "broken.nef").string();
  test::WriteText(path, std::string(4096, 'x'));
  TImgRec image;
  PixelBuffer buffer;
  ScopedMessageCapture capture;
  LoadAndTransformImage(path, image, buffer, 16, true, true);
  EXPECT_FALSE(image.Loaded);
  ASSERT_EQ(capture.Messages().size(), 1u);
  EXPECT_EQ(capture.Messages()[0].rfind("File broken.nef cannot be decoded: ", 0), 0u)
      << capture.Messages()[0];
}

// The library works on a camera file in a decoder child: its crash is a refusal, not ours.
TEST(RawReader, ACrashOfTheDecoderIsARefusalNamingTheFile) {
  test::TempDir dir;
  const std::string path = dir.File("crash.dng");
  const std::uint8_t codes[4] = {0, 1, 1, 2};
  testing::WriteDng(path, 96, 64, std::vector<std::uint16_t>(96 * 64, 1000), codes, 0, 4095);
  setenv("FRAMESTACK_DECODER_FAULT", "crash", 1);
  TImgRec image;
  PixelBuffer buffer;
  std::vector<std::string> told;
  {
    ScopedMessageCapture capture;
    try {
      LoadAndTransformImage(path, image, buffer, 16, true, true);
    } catch (const IoError& e) {
      told.push_back(e.what());
    }
    for (const std::string& m : capture.Messages()) told.push_back(m);
  }
  unsetenv("FRAMESTACK_DECODER_FAULT");
  EXPECT_FALSE(image.Loaded);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "File crash.dng cannot be decoded: its decoder was killed by signal 11");
}

}  // namespace
}  // namespace framestack
