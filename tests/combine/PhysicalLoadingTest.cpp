// Physical values of FITS frames against what astropy reads from the same files (fixtures
// written by fixtures/make_physical_fixtures.py): every BITPIX, with and without BZERO and
// BSCALE, BLANK and NaN missing, floats in [0, 1] not scaled, no instrument offset on an SDO
// frame, a 3-plane cube.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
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

// A file that cannot be opened gives an empty vector, so the size check in the caller fails
// instead of the comparison passing on no samples. The bytes are copied as they lie, in the host's
// byte order.
std::vector<float> Expected(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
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
    // A failed ASSERT leaves the whole test, so fixtures later in the table are not tried after
    // it.
    ASSERT_TRUE(DescribeImage(path, described, false));
    ASSERT_TRUE(IsFITSFrame(described));
    std::vector<float> pixels;
    int channels = 0;
    ReadPhysicalFITSFrame(described, pixels, channels);
    EXPECT_EQ(channels, c.channels);
    const std::vector<float> want = Expected(path + ".expected.f32");
    // Fatal, since the loop below indexes both vectors by the size of the expected one.
    ASSERT_EQ(pixels.size(), want.size());
    int missing = 0;
    for (std::size_t k = 0; k < want.size(); ++k) {
      // NaN compares unequal to itself, so missing samples need a check of their own. The others
      // must be equal to the last bit, with no tolerance.
      if (std::isnan(want[k])) {
        EXPECT_TRUE(std::isnan(pixels[k])) << "sample " << k;
        ++missing;
      } else {
        EXPECT_EQ(pixels[k], want[k]) << "sample " << k;
      }
    }
    const std::string name = c.name;
    // Guards the fixtures themselves: without a NaN in them the missing branch above would pass
    // untested. The full name is compared for bitpix-32.fits so that bitpix-32_unit.fits is not
    // held to it.
    if (name.find("blank") != std::string::npos || name == "bitpix-32.fits") {
      EXPECT_GT(missing, 0) << "the fixture has missing samples";
    }
  }
}

TEST(PhysicalLoading, TheConverterScalesEveryKindAndMarksBlank) {
  // Big-endian stored samples, as FITS holds them.
  const std::uint8_t words[] = {0x80, 0x00, 0x7f, 0xff, 0x00, 0x07};
  float out[3];
  // The words read as -32768, 32767 and 7. With zero 10 and scale 0.5 the first two become -16374
  // and 16393.5; the third equals BLANK, so it must be NaN and not 13.5.
  PhysicalScaling scaling{10.0, 0.5, true, 7};
  ConvertPhysicalSamples(SampleKind::SmallInt, true, scaling, words, 3, out);
  EXPECT_EQ(out[0], float(10.0 + 0.5 * -32768));
  EXPECT_EQ(out[1], float(10.0 + 0.5 * 32767));
  EXPECT_TRUE(std::isnan(out[2]));
  // The same bytes as unsigned samples: 0x8000 is now 32768, and without a BLANK the 7 is an
  // ordinary value.
  ConvertPhysicalSamples(SampleKind::Word, true, PhysicalScaling{}, words, 3, out);
  EXPECT_EQ(out[0], 32768.0f);
  EXPECT_EQ(out[2], 7.0f);
  // No clamp: a float far beyond 65535 stays as stored.
  const float big = 1.5e7f;
  std::uint8_t stored[4];
  std::memcpy(stored, &big, 4);
  // The bytes were copied from a float in memory, so they are in host order and the big-endian
  // flag is false.
  ConvertPhysicalSamples(SampleKind::Single, false, PhysicalScaling{}, stored, 1, out);
  EXPECT_EQ(out[0], big);
}

}  // namespace
}  // namespace framestack

namespace framestack {
namespace {

// Lays the values out in host byte order. Callers name T, because it sets the stored width that
// the sample kind beside it must match.
template <typename T>
std::vector<std::uint8_t> StoredBytes(std::initializer_list<T> values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// Which values a float32 holds rounded: at or beyond 2^24 in magnitude and not a float there.
TEST(PhysicalLoading, ValuesBeyondWhatAFloatHoldsExactlyAreFound) {
  const PhysicalScaling plain;
  PhysicalScaling unsigned32;  // BZERO 2^31: stored -2^31 is the physical 0
  unsigned32.Zero = 2147483648.0;
  PhysicalScaling blank;
  blank.HasBlank = true;
  // The very value that rounds in the "2^24 + 1" case, so only the BLANK test can make the answer
  // false.
  blank.Blank = 16777217;
  PhysicalScaling tenths;
  // 123456789 is stored beyond 2^24 but stands for 12345678.9, which is below it: the physical
  // value decides, not the stored one.
  tenths.Scale = 0.1;
  struct Case {
    const char* what;
    SampleKind kind;
    std::vector<std::uint8_t> stored;
    PhysicalScaling scaling;
    bool rounded;
  };
  // From 2^24 to 2^25 floats lie 2 apart, so 16777217 falls between two of them while 16777218 is
  // one. 2^62 + 1 is no double either, so a check made only through double would miss it. With
  // BZERO 2^31, the smallest int32 plus 5 is 5, and the largest is 2^32 - 1, which needs 32 bits.
  const Case cases[] = {
      {"16-bit samples", SampleKind::Word, StoredBytes<std::uint16_t>({0, 65535}), plain, false},
      {"2^24 itself", SampleKind::Integer, StoredBytes<std::int32_t>({16777216, -16777216}), plain,
       false},
      {"2^24 + 1", SampleKind::Integer, StoredBytes<std::int32_t>({5, 16777217}), plain, true},
      {"2^24 + 2 is a float", SampleKind::Integer, StoredBytes<std::int32_t>({16777218}), plain,
       false},
      {"-(2^24 + 1)", SampleKind::Comp, StoredBytes<std::int64_t>({-16777217}), plain, true},
      {"2^62 is a float", SampleKind::Comp, StoredBytes<std::int64_t>({std::int64_t(1) << 62}),
       plain, false},
      {"2^62 + 1", SampleKind::Comp, StoredBytes<std::int64_t>({(std::int64_t(1) << 62) + 1}),
       plain, true},
      {"BLANK is not a value", SampleKind::Integer, StoredBytes<std::int32_t>({16777217}), blank,
       false},
      {"unsigned 32-bit near 0", SampleKind::Integer,
       StoredBytes<std::int32_t>({std::numeric_limits<std::int32_t>::min() + 5}), unsigned32, false},
      {"unsigned 32-bit near 2^32", SampleKind::Integer,
       StoredBytes<std::int32_t>({std::numeric_limits<std::int32_t>::max()}), unsigned32, true},
      {"tenths below 2^24", SampleKind::Integer, StoredBytes<std::int32_t>({123456789}), tenths,
       false},
      {"doubles below 2^24", SampleKind::Double, StoredBytes<double>({0.1, 1e7 + 0.5}), plain,
       false},
      {"a double beyond 2^24 with a fraction", SampleKind::Double, StoredBytes<double>({2e7 + 0.5}),
       plain, true},
      {"NaN is missing", SampleKind::Double,
       StoredBytes<double>({std::numeric_limits<double>::quiet_NaN()}), plain, false},
      {"floats are floats", SampleKind::Single, StoredBytes<float>({3e9f, -1e30f}), plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bytes back to samples: two int32 values are 8 bytes, so the count is 2.
    const std::size_t count = c.stored.size() / std::size_t(StoredSampleBytes(c.kind));
    EXPECT_EQ(PhysicalSamplesRounded(c.kind, false, c.scaling, c.stored.data(), count), c.rounded);
    // Only kinds that may round are looked at by the readers.
    if (c.rounded) {
      // Checked one way only: the quick test may say yes for samples that turn out exact, such as
      // 2^24 itself, but a no for samples that round would lose them.
      EXPECT_TRUE(PhysicalValuesMayRound(c.kind, c.scaling));
    }
  }
  // Unscaled 16-bit samples stay within 65535 in magnitude, far below 2^24, and Single samples are
  // float32 already.
  EXPECT_FALSE(PhysicalValuesMayRound(SampleKind::Word, plain));
  EXPECT_FALSE(PhysicalValuesMayRound(SampleKind::SmallInt, plain));
  EXPECT_FALSE(PhysicalValuesMayRound(SampleKind::Single, plain));
  PhysicalScaling large;
  // A scale can carry 16-bit samples past the limit: 65535 * 1000 is 65535000, above 16777216.
  large.Scale = 1000.0;
  EXPECT_TRUE(PhysicalValuesMayRound(SampleKind::Word, large));
}

}  // namespace
}  // namespace framestack
