// Inputs the fuzz targets (tests/fuzz) found, kept as fixtures: each is refused with its
// message, without a crash and without a buffer of the size it claims.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

struct Regression {
  const char* fixture;  // under tests/reliability/fixtures
  std::vector<std::string> messages;
};

const Regression kRegressions[] = {
    // A 575-byte progressive JPEG whose frame header claims 20000 x 20000 pixels: libjpeg
    // took 800 MB of coefficient buffers for it before reading any data.
    {"progressive_claims_20000_squared.jpg",
     {"File progressive_claims_20000_squared.jpg cannot be decoded: the picture in its header "
      "is larger than the file can hold"}},
    // CHANNELS 555555555 (the digits that fit) times four bytes a sample overflowed 32 bits
    // (fuzz_stack).
    {"bif_channels_overflow.bif",
     {"Incorrect image bif_channels_overflow.bif width or height!",
      "Image bif_channels_overflow.bif: has unsupported number of channels"}},
};

class FuzzRegression : public ::testing::TestWithParam<Regression> {};

TEST_P(FuzzRegression, IsRefusedWithItsMessage) {
  const Regression& r = GetParam();
  ScopedMessageCapture capture;
  TImgRec image;
  PixelBuffer buffer;
  std::vector<std::string> told;
  try {
    LoadAndTransformImage(test::Fixture(std::string("reliability/fixtures/") + r.fixture), image,
                          buffer, 16, true, true);
    told = capture.Messages();
  } catch (const IoError& error) {
    told = capture.Messages();
    told.push_back(error.what());
  }
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(told, r.messages);
  EXPECT_FALSE(buffer.Allocated());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FuzzRegression, ::testing::ValuesIn(kRegressions),
                         [](const auto& info) {
                           std::string name = info.param.fixture;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace framestack
