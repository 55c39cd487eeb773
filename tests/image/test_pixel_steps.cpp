// The pixel steps of the decoded formats never write past the buffer they are given, and
// say why they refuse: a buffer too small, or a picture larger than the record sized it for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "RasterFixtures.h"
#include "core/base/Messages.h"
#include "core/io/bmp/BMP_JPEGformat.h"
#include "core/io/png/PNGformat.h"

namespace framestack {
namespace {

using test::CopyFixture;
using test::Fixture;
using test::TempDir;

constexpr std::uint8_t kGuard = 0xA5;

struct StepCase {
  const char* label;
  const char* folder;
  const char* small;  // the picture the record describes
  const char* large;  // a larger picture behind the same record
  void (*describe)(const std::string&, TImgRec&);
  void (*pixels)(TImgRec&, PixelBuffer&);
  const char* copyName;
};

const StepCase kCases[] = {
    {"png", "png", "rgb8.png", "rgb8_large.png", ReadPNGInfo, ReadPNGPixels, "frame.png"},
    {"bmp", "bmp", "rgb24_w3.bmp", "rgb24_large.bmp", ReadBitmapInfo, ReadBitmapPixels,
     "frame.bmp"},
    {"jpeg", "jpeg", "colour.jpg", "colour_large.jpg", ReadBitmapInfo, ReadBitmapPixels,
     "frame.jpg"},
};

std::string FixtureOf(const StepCase& c, const char* file) {
  return Fixture(std::string("image/fixtures/") + c.folder + "/" + file);
}

// Runs the pixel step and returns its refusal, or "" when it delivered.
std::string Refusal(const StepCase& c, TImgRec& image, PixelBuffer& buffer) {
  try {
    c.pixels(image, buffer);
  } catch (const IoError& error) {
    return error.what();
  }
  return "";
}

TEST(PixelSteps, ABufferTooSmallIsRefusedAndLeftUntouched) {
  for (const StepCase& c : kCases) {
    TImgRec image;
    c.describe(FixtureOf(c, c.small), image);
    ASSERT_TRUE(image.Loaded) << c.label;
    PixelBuffer buffer;
    buffer.Allocate(std::size_t(image.DataSize) - 1);
    std::memset(buffer.Bytes(), kGuard, buffer.Size());
    const std::string refusal = Refusal(c, image, buffer);
    EXPECT_EQ(refusal.rfind(std::string("File ") + c.small + " cannot be decoded: ", 0), 0u)
        << c.label << ": " << refusal;
    bool untouched = true;
    for (std::size_t i = 0; i < buffer.Size(); ++i) untouched &= buffer.Bytes()[i] == kGuard;
    EXPECT_TRUE(untouched) << c.label;
    EXPECT_FALSE(image.Loaded) << c.label;
    EXPECT_EQ(image.Bitmap, nullptr) << c.label << ": the picture is released";
  }
}

TEST(PixelSteps, APictureLargerThanTheRecordIsRefusedWithoutWritingPastTheBuffer) {
  for (const StepCase& c : kCases) {
    TempDir dir;
    const std::string path = CopyFixture(dir, FixtureOf(c, c.small), c.copyName);
    TImgRec image;
    c.describe(path, image);
    ASSERT_TRUE(image.Loaded) << c.label;
    const TImgRec described = image;
    // The file grows after its header was read (PNG decodes it again); a bitmap reader holds
    // its picture already, so the larger picture is put behind the record instead.
    CopyFixture(dir, FixtureOf(c, c.large), c.copyName);
    if (c.pixels == ReadBitmapPixels) {
      TImgRec large;
      c.describe(path, large);
      ASSERT_TRUE(large.Loaded) << c.label;
      image.Bitmap = large.Bitmap;
    }
    PixelBuffer buffer;
    buffer.Allocate(std::size_t(described.DataSize) + 2);
    buffer.Bytes()[described.DataSize] = kGuard;
    buffer.Bytes()[described.DataSize + 1] = kGuard;
    const std::string refusal = Refusal(c, image, buffer);
    EXPECT_EQ(refusal.rfind(std::string("File ") + c.copyName + " cannot be decoded: ", 0), 0u)
        << c.label << ": " << refusal;
    EXPECT_EQ(buffer.Bytes()[described.DataSize], kGuard) << c.label << ": written past DataSize";
    EXPECT_EQ(buffer.Bytes()[described.DataSize + 1], kGuard) << c.label;
    EXPECT_FALSE(image.Loaded) << c.label;
  }
}

}  // namespace
}  // namespace framestack
