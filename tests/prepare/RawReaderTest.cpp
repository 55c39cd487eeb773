#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

TEST(RawReader, ADngReadsAsItsMosaicWithTheBlackLevelTakenOff) {
  const PatternCase cases[] = {
      {"RGGB", {0, 1, 1, 2}}, {"BGGR", {2, 1, 1, 0}}, {"GRBG", {1, 0, 2, 1}}, {"GBRG", {1, 2, 0, 1}}};
  test::TempDir dir;
  for (const PatternCase& c : cases) {
    const int w = 96, h = 64;
    std::vector<std::uint16_t> mosaic(std::size_t(w) * h);
    for (std::size_t i = 0; i < mosaic.size(); ++i) mosaic[i] = std::uint16_t(500 + (i * 37) % 3000);
    mosaic[5] = 100;  // below the black level: 0
    const std::string path = (dir.Path() / (std::string(c.name) + ".dng")).string();
    testing::WriteDng(path, w, h, mosaic, c.codes, 256, 4095);
    TImgRec image;
    PixelBuffer buffer;
    ScopedMessageCapture capture;
    LoadAndTransformImage(path, image, buffer, 16, true, true);
    ASSERT_TRUE(image.Loaded) << c.name << ": " << image.ErrorText;
    EXPECT_EQ(image.Width, w);
    EXPECT_EQ(image.Height, h);
    EXPECT_EQ(image.Channels, 1);
    EXPECT_EQ(image.BayerPattern, c.name);
    EXPECT_EQ(image.WhiteLevel, 4095);
    EXPECT_EQ(image.Camera, "Framestack Test Camera");
    for (std::size_t i = 0; i < mosaic.size(); ++i) {
      const int expected = std::max(0, int(mosaic[i]) - 256);
      ASSERT_EQ(buffer.Words()[i], expected) << c.name << " sample " << i;
    }
    EXPECT_TRUE(capture.Messages().empty());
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
