// The fast paths of the sample conversion against its one-sample rule, over random data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/base/Rounding.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {
namespace {

// Checks the bulk sample converters against a rule that handles one value at a time. Random or
// chosen values are laid out as raw bytes, converted in one call, and compared with the reference
// value by value. For integer kinds the reference is ConvertStoredSample, which a second test pins
// to fixed results; for floats it is RoundToSample of the scaled value. A last test covers the
// names and byte widths of the sample kinds.
struct ConversionCase {
  const char* type;
  bool hasBZero;
  double bZero;
};

// The fractional offsets reach the rounding and the 70000 pair reaches the clamps. With -70000
// even the largest stored value, 32767, gives -37233, so the whole frame becomes 0; with 70000,
// stored values from -4465 up give 65535.
const ConversionCase kConversions[] = {
    {"BYTE", false, 0.0},        {"WORD", false, 0.0},        {"SMALLINT", false, 0.0},
    {"SMALLINT", true, 32768.0}, {"SMALLINT", true, 100.0},   {"SMALLINT", true, -5.0},
    {"SMALLINT", true, 0.5},     {"SMALLINT", true, 70000.0}, {"SMALLINT", true, -70000.0},
    {"SMALLINT", true, 32767.5},
};

TEST(SampleConversion, FastPathsEqualTheOneSampleRule) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(20261221);
  for (const ConversionCase& c : kConversions) {
    for (bool swap : {false, true}) {
      TImgRec image;
      image.FileDataType = c.type;
      image.SwapBytes = swap;
      image.HasBZero = c.hasBZero;
      image.BZero = c.bZero;
      const std::size_t width = std::size_t(StoredSampleBytes(SampleKindOf(c.type)));
      // Lengths around the vector width, and a start that is not aligned.
      for (std::size_t count : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 1000u}) {
        for (std::size_t shift : {0u, 1u}) {
          std::vector<std::uint8_t> stored(count * width + shift + 16);
          for (auto& b : stored) b = std::uint8_t(random());
          const std::uint8_t* first = stored.data() + shift;
          std::vector<std::uint16_t> expected(count);
          for (std::size_t i = 0; i < count; ++i)
            expected[i] = ConvertStoredSample(image, first + i * width);

          // One element more than the call may write; its marker value shows an overrun, even at
          // count 0.
          std::vector<std::uint16_t> out(count + 1, 0xBEEF);
          ConvertStoredSamples(image, first, count, out.data());
          EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.begin() + long(count)), expected)
              << c.type << " swap " << swap << " BZero " << c.bZero << " count " << count;
          EXPECT_EQ(out[count], 0xBEEF) << "written past count";

          // In place, as the loader converts.
          std::vector<std::uint16_t> inPlace(count + 1, 0xBEEF);
          // BYTE samples fill only the first half of this buffer and widen over themselves. Sample
          // 1 is read from byte 1 but written to bytes 2 and 3, where samples 2 and 3 are stored,
          // so a plain forward pass would destroy input it has not read yet.
          std::memcpy(inPlace.data(), first, count * width);
          ConvertStoredSamples(image, reinterpret_cast<const std::uint8_t*>(inPlace.data()), count,
                               inPlace.data());
          EXPECT_EQ(std::vector<std::uint16_t>(inPlace.begin(), inPlace.begin() + long(count)),
                    expected)
              << c.type << " in place, swap " << swap << " count " << count;
        }
      }
    }
  }
}

// Without BZero a SMALLINT is shifted by 32768: 0xFFFF is -1 and gives 32767. With BZero 100,
// 0xFF6A is -150, and the sum -50 clamps to 0. Stored 7 with offsets 0.5 and 1.5 gives 7 and 9,
// which fits rounding the offset half to even first (0 and 2); rounding the sums 7.5 and 8.5 that
// way would give 8 twice.
TEST(SampleConversion, TheOneSampleRuleAtItsEdges) {
  struct Edge {
    const char* type;
    bool hasBZero;
    double bZero;
    std::uint16_t stored;
    std::uint16_t expected;
  } edges[] = {
      {"SMALLINT", false, 0.0, 0x8000, 0},        {"SMALLINT", false, 0.0, 0xFFFF, 32767},
      {"SMALLINT", false, 0.0, 0x0000, 32768},    {"SMALLINT", false, 0.0, 0x7FFF, 65535},
      {"SMALLINT", true, 100.0, 0xFF6A, 0},       {"SMALLINT", true, 100.0, 0x0000, 100},
      {"SMALLINT", true, 0.5, 0x0007, 7},         {"SMALLINT", true, 1.5, 0x0007, 9},
      {"SMALLINT", true, 70000.0, 0x0000, 65535}, {"WORD", false, 0.0, 0xFFFF, 65535},
  };
  for (const Edge& e : edges) {
    TImgRec image;
    image.FileDataType = e.type;
    image.HasBZero = e.hasBZero;
    image.BZero = e.bZero;
    std::uint8_t bytes[2];
    std::memcpy(bytes, &e.stored, 2);
    EXPECT_EQ(ConvertStoredSample(image, bytes), e.expected) << e.type << " " << e.stored;
  }
}

// 32-bit floats into 16-bit samples, in place, against RoundToSample of BZero + BScale x value
// (times 65535 when every finite value lies in [0, 1]): ties, clamps, NaN and infinities,
// either byte order, lengths around the converter's chunks.
TEST(SampleConversion, FloatsConvertByTheRoundingRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> specials{nan,    -1.0f,    -0.0f,    0.0f,     0.4f,     0.5f,
                                    1.5f,   2.5f,     65534.5f, 65535.4f, 65535.5f, 70000.0f,
                                    inf,    -inf,     1e-40f,   1e30f,    -1e30f,   3.5f};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> wide(-100.0f, 70000.0f), unit(0.0f, 1.0f);
  struct Scaling {
    double zero, scale;
    bool unitRange;  // values drawn from [0, 1] (with NaN): scaled by 65535
  };
  for (const Scaling& sc : {Scaling{0, 1, false}, Scaling{100, 2, false}, Scaling{0, 1, true}})
    for (bool swap : {false, true})
      for (std::size_t count : {1u, 255u, 256u, 257u, 1000u}) {
        std::vector<float> values(count);
        // The unit scaling depends on the whole frame, so the mix matters. In the wide cases of
        // 255 samples or more, sample 3 is -1.0, which rules the factor 65535 out; in the unit
        // case only NaN lies outside [0, 1], and it must not rule the factor out.
        for (std::size_t i = 0; i < count; ++i)
          values[i] = sc.unitRange ? (i % 7 == 3 ? nan : unit(random))
                                   : (i % 3 == 0 ? specials[(i / 3) % specials.size()] : wide(random));
        std::vector<std::uint8_t> data(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
          std::uint32_t bits;
          std::memcpy(&bits, &values[i], 4);
          if (swap) bits = __builtin_bswap32(bits);
          std::memcpy(data.data() + 4 * i, &bits, 4);
        }
        TImgRec image;
        image.FileDataType = "SINGLE";
        image.SwapBytes = swap;
        image.BZero = sc.zero;
        image.BScale = sc.scale;
        ConvertWideSamples(image, data.data(), count);
        const double factor = sc.unitRange ? 65535.0 : 1.0;
        for (std::size_t i = 0; i < count; ++i) {
          std::uint16_t got;
          // Four bytes go in and two come out, so the results lie packed in the first half of the
          // data.
          std::memcpy(&got, data.data() + 2 * i, 2);
          EXPECT_EQ(got, RoundToSample((sc.zero + sc.scale * double(values[i])) * factor))
              << "sample " << i << " = " << values[i] << ", " << count << " samples, swap " << swap;
        }
      }
}

// Kind names are case-sensitive, and an unknown kind has width 0. SINGLE is not converted sample
// by sample because its factor depends on the other values in the frame.
TEST(SampleConversion, KindsAndTheirTexts) {
  for (const char* text : {"BYTE", "WORD", "SMALLINT", "INTEGER", "SINGLE", "COMP", "DOUBLE"}) {
    EXPECT_STREQ(SampleKindText(SampleKindOf(text)), text);
  }
  EXPECT_EQ(SampleKindOf("word"), SampleKind::Unknown);
  EXPECT_EQ(StoredSampleBytes(SampleKind::Unknown), 0);
  EXPECT_EQ(StoredSampleBytes(SampleKind::Double), 8);
  EXPECT_TRUE(ConvertsSampleBySample("SMALLINT"));
  EXPECT_FALSE(ConvertsSampleBySample("SINGLE"));
}

}  // namespace
}  // namespace framestack
