// Physical values of FITS frames against what astropy reads from the same files (fixtures
// written by fixtures/make_physical_fixtures.py): every BITPIX, with and without BZERO and
// BSCALE, BLANK and NaN missing, floats in [0, 1] not scaled, no instrument offset on an SDO
// frame, a 3-plane cube.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/io/IOGraphics.h"
#include "core/io/fits/PhysicalFrame.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {
namespace {

std::string Fixture(const std::string& name) {
  return std::string(FRAMESTACK_TEST_DIR) + "/combine/fixtures/physical/" + name;
}

std::vector<float> Expected(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

TEST(PhysicalLoading, FitsFramesGiveTheValuesAstropyReads) {
  const struct {
    const char* name;
    int channels;
  } cases[] = {
      {"bitpix8.fits", 1},
      {"bitpix8_scaled.fits", 1},
      {"bitpix16.fits", 1},
      {"bitpix16_unsigned.fits", 1},
      {"bitpix16_blank_scaled.fits", 1},
      {"bitpix16_sdo.fits", 1},
      {"bitpix32.fits", 1},
      {"bitpix32_scaled.fits", 1},
      {"bitpix32_blank.fits", 1},
      {"bitpix64.fits", 1},
      {"bitpix64_scaled.fits", 1},
      {"bitpix-32.fits", 1},
      {"bitpix-32_unit.fits", 1},
      {"bitpix-64.fits", 1},
      {"cube_rgb16.fits", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Fixture(c.name);
    TImgRec described;
    ASSERT_TRUE(DescribeImage(path, described, false));
    ASSERT_TRUE(IsFITSFrame(described));
    std::vector<float> pixels;
    int channels = 0;
    ReadPhysicalFITSFrame(described, pixels, channels);
    EXPECT_EQ(channels, c.channels);
    const std::vector<float> want = Expected(path + ".expected.f32");
    ASSERT_EQ(pixels.size(), want.size());
    int missing = 0;
    for (std::size_t k = 0; k < want.size(); ++k) {
      if (std::isnan(want[k])) {
        EXPECT_TRUE(std::isnan(pixels[k])) << "sample " << k;
        ++missing;
      } else {
        EXPECT_EQ(pixels[k], want[k]) << "sample " << k;
      }
    }
    const std::string name = c.name;
    if (name.find("blank") != std::string::npos || name == "bitpix-32.fits") {
      EXPECT_GT(missing, 0) << "the fixture has missing samples";
    }
  }
}

TEST(PhysicalLoading, TheConverterScalesEveryKindAndMarksBlank) {
  // Big-endian stored samples, as FITS holds them.
  const std::uint8_t words[] = {0x80, 0x00, 0x7f, 0xff, 0x00, 0x07};
  float out[3];
  PhysicalScaling scaling{10.0, 0.5, true, 7};
  ConvertPhysicalSamples(SampleKind::SmallInt, true, scaling, words, 3, out);
  EXPECT_EQ(out[0], float(10.0 + 0.5 * -32768));
  EXPECT_EQ(out[1], float(10.0 + 0.5 * 32767));
  EXPECT_TRUE(std::isnan(out[2]));
  ConvertPhysicalSamples(SampleKind::Word, true, PhysicalScaling{}, words, 3, out);
  EXPECT_EQ(out[0], 32768.0f);
  EXPECT_EQ(out[2], 7.0f);
  // No clamp: a float far beyond 65535 stays as stored.
  const float big = 1.5e7f;
  std::uint8_t stored[4];
  std::memcpy(stored, &big, 4);
  ConvertPhysicalSamples(SampleKind::Single, false, PhysicalScaling{}, stored, 1, out);
  EXPECT_EQ(out[0], big);
}

}  // namespace
}  // namespace framestack
